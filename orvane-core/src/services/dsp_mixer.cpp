// The mixer's configuration, the aux buses through the intermediate mix and
// the sum of the buses.
#include "orvane_core/services/dsp_mixer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log.h"

namespace orvane_core::services {

namespace {

namespace mc = mixer_config;
namespace dirty = mixer_dirty;

// Mixes one frame of voice output down to stereo. apply_config first folds the guest's flagged
// changes into MixerState, which persists between frames. mix_dsp_output then fills the three
// buses, passing an enabled aux bus through the intermediate mix in guest memory, scales and sums
// them with saturation, and both returns the result and stores it in the final samples. Reads use
// the current read region and writes go to the other one.
float read_volume(memory::Memory& memory, std::uint32_t address) {
    float value = std::bit_cast<float>(memory::interp_read32(memory, address));
    // A NaN or infinite volume from the guest becomes 0, which makes the mix skip that bus.
    return std::isfinite(value) ? value : 0.0f;
}

// Reads just the fields whose dirty bit is set; the rest keep their values from earlier frames.
void apply_config(memory::Memory& memory, MixerState& mixer, std::uint32_t m) {
    std::uint32_t d = memory::interp_read32(memory, m + mc::dirty);
    if (d == 0) return;
    // This copy serves only to tell whether something really changed, so that rewriting equal
    // values logs nothing.
    MixerState before = mixer;
    bool mode_changed = false;
    if (d & dirty::master_volume) mixer.master_volume = read_volume(memory, m + mc::master_volume);
    if (d & dirty::aux_return_0) mixer.aux_return_volume[0] = read_volume(memory, m + mc::aux_return_0);
    if (d & dirty::aux_enable_0) mixer.aux_enabled[0] = memory::interp_read16(memory, m + mc::aux_enable_0) != 0;
    if (d & dirty::aux_return_1) mixer.aux_return_volume[1] = read_volume(memory, m + mc::aux_return_1);
    if (d & dirty::aux_enable_1) mixer.aux_enabled[1] = memory::interp_read16(memory, m + mc::aux_enable_1) != 0;
    if (d & dirty::output_mode) {
        ChannelMode mode = memory::interp_read16(memory, m + mc::output_mode) != 0 ? ChannelMode::Stereo : ChannelMode::Mono;
        mode_changed = mode != mixer.output;
        mixer.output = mode;
    }
    // `!=` on floats: a NaN compares different, as it should.
    bool volumes_changed = mixer.master_volume != before.master_volume ||
                           mixer.aux_return_volume[0] != before.aux_return_volume[0] ||
                           mixer.aux_return_volume[1] != before.aux_return_volume[1];
    if (mode_changed || volumes_changed || mixer.aux_enabled != before.aux_enabled) {
        std::array<float, 3> volumes{mixer.master_volume, mixer.aux_return_volume[0], mixer.aux_return_volume[1]};
        platform::log::debug(dsp_mixer_log_target, "dsp: mixer volumes {}, aux buses {}, {} output", volumes,
                             mixer.aux_enabled, mixer.output == ChannelMode::Stereo ? "Stereo" : "Mono");
    }
    // Clearing the flags tells the guest its changes were taken and keeps them from being applied
    // again.
    memory::interp_write32(memory, m + mc::dirty, 0);
}

// Four channels of one frame. Bus b starts at b * bus_values in a BusBuffers.
constexpr std::size_t bus_values = 4 * dsp_frame_samples;

// The bulk transfers skip unmapped pages chunk by chunk, so the mapped part
// of a buffer still moves.
void read_bus(memory::Memory& memory, std::uint32_t address, std::int32_t* bus) {
    std::array<std::uint8_t, intermediate_bus_bytes> bytes{};
    memory::read_bytes(memory, address, bytes);
    std::memcpy(bus, bytes.data(), bytes.size());
}

void write_bus(memory::Memory& memory, std::uint32_t address, const std::int32_t* bus) {
    std::array<std::uint8_t, intermediate_bus_bytes> bytes{};
    std::memcpy(bytes.data(), bus, bytes.size());
    memory::write_bytes(memory, address, bytes);
}

// The sum is formed in 32 bits before the clamp: 30000 + 10000 gives 32767 rather than wrapping to
// a negative value.
std::int16_t add_saturating(std::int16_t a, std::int16_t b) { return clamp_s16(std::int32_t{a} + b); }

std::int16_t to_s16(float value) { return clamp_s16(saturating_to_s32(value)); }

}  // namespace

FrameSamples mix_dsp_output(memory::Memory& memory, MixerState& mixer, const MixerAddresses& addresses,
                            std::uint32_t read_region, const BusBuffers& voice_buses) {
    // Relies on read_region being 0 or 1.
    std::uint32_t write_region = 1 - read_region;
    apply_config(memory, mixer, in_region(addresses.config, read_region));

    BusBuffers& buses = mixer.buses;
    std::copy_n(voice_buses.begin(), bus_values, buses.begin());
    for (std::uint32_t aux = 0; aux < 2; ++aux) {
        std::size_t first = (aux + 1) * bus_values;
        // A disabled aux bus takes this frame's voices directly, without the trip through guest
        // memory.
        if (!mixer.aux_enabled[aux]) {
            std::copy_n(voice_buses.begin() + first, bus_values, buses.begin() + first);
            continue;
        }
        std::uint32_t offset = aux * intermediate_bus_bytes;
        // The return is what the read region holds now, while this frame's voices go out to the
        // other region, so an enabled aux bus is heard later than the main one. Reading into
        // mixer.buses leaves voice_buses intact for the write.
        read_bus(memory, in_region(addresses.intermediate_mix, read_region) + offset, buses.data() + first);
        write_bus(memory, in_region(addresses.intermediate_mix, write_region) + offset, voice_buses.data() + first);
    }

    FrameSamples out{};
    std::array<float, 3> volumes{mixer.master_volume, mixer.aux_return_volume[0], mixer.aux_return_volume[1]};
    for (std::size_t bus = 0; bus < 3; ++bus) {
        float v = volumes[bus];
        if (v == 0.0f) continue;
        for (std::size_t k = 0; k < dsp_frame_samples; ++k) {
            float ch[4];
            for (std::size_t c = 0; c < 4; ++c) ch[c] = static_cast<float>(buses[bus_index(bus, c, k)]);
            if (mixer.output == ChannelMode::Stereo) {
                // Channels 0 and 2 feed the left side, 1 and 3 the right.
                float left = ch[0] * v + ch[2] * v;
                float right = ch[1] * v + ch[3] * v;
                // Saturation happens after each bus, so bus order affects the result: 30000, 10000
                // and -10000 give 32767 and then 22767, where a single wide sum would give 30000.
                out[k].left = add_saturating(out[k].left, to_s16(left));
                out[k].right = add_saturating(out[k].right, to_s16(right));
            } else {
                // Half the sum of all four channels goes to both sides: 1000, 2000, 0 and 0 at
                // volume 1 give 1500. Keep the order of the additions, since float rounding
                // depends on it.
                float both = (((ch[0] * v + ch[1] * v) + ch[2] * v) + ch[3] * v) * 0.5f;
                std::int16_t s = to_s16(both);
                out[k].left = add_saturating(out[k].left, s);
                out[k].right = add_saturating(out[k].right, s);
            }
        }
    }

    // Interleaved left and right, low byte first, four bytes a frame.
    std::array<std::uint8_t, 4 * dsp_frame_samples> bytes{};
    for (std::size_t k = 0; k < dsp_frame_samples; ++k) {
        auto left = static_cast<std::uint16_t>(out[k].left);
        auto right = static_cast<std::uint16_t>(out[k].right);
        bytes[4 * k] = static_cast<std::uint8_t>(left);
        bytes[4 * k + 1] = static_cast<std::uint8_t>(left >> 8);
        bytes[4 * k + 2] = static_cast<std::uint8_t>(right);
        bytes[4 * k + 3] = static_cast<std::uint8_t>(right >> 8);
    }
    memory::write_bytes(memory, in_region(addresses.final_samples, write_region), bytes);
    return out;
}

}  // namespace orvane_core::services

#pragma once
// Where the game and the audio engine meet in DSP RAM: the DSP's word
// addresses, its two-halfword u32, the two regions and the fifteen shared
// structures with the field offsets every reader and writer uses.
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "orvane_core/memory/memory.h"

namespace orvane_core::services {

// The DSP counts in 16-bit words from guest address 0x1FF40000; 32-bit
// arithmetic, as the conversion command answers it.
constexpr std::uint32_t dsp_to_guest(std::uint32_t dsp_address) {
    return static_cast<std::uint32_t>(0x1FF40000u + 2u * dsp_address);
}

inline constexpr std::uint32_t dsp_region_0 = 0x1FF50000;
inline constexpr std::uint32_t dsp_region_stride = 0x20000;  // region 1 = region 0 + this

struct DspStructure {
    std::uint16_t dsp_address = 0;
    std::uint32_t size = 0;  // bytes; 0 for the structures only published
};

// In the order pipe 2 publishes them.
inline constexpr std::array<DspStructure, 15> dsp_structures{{
    {0xBFFF, 2},         // frame counter
    {0x9E92, 24 * 192},  // voice configurations
    {0x8680, 24 * 12},   // voice statuses
    {0xA792, 24 * 32},   // ADPCM coefficients
    {0x9430, 196},       // mixer configuration
    {0x8400, 0},
    {0x8540, 640},   // final samples
    {0x9492, 5120},  // intermediate mix
    {0x8710, 0},
    {0x8410, 0},
    {0xA912, 0},
    {0xAA12, 0},
    {0xAAD2, 0},
    {0xAC52, 0},
    {0xAC5C, 0},
}};

enum class DspStructureId : std::uint8_t {
    FrameCounter = 0,
    VoiceConfigs = 1,
    VoiceStatuses = 2,
    AdpcmCoefficients = 3,
    MixerConfig = 4,
    FinalSamples = 6,
    IntermediateMix = 7,
};

// Region 0's guest address of a structure.
constexpr std::uint32_t dsp_structure_address(DspStructureId id) {
    return dsp_to_guest(dsp_structures[static_cast<std::size_t>(id)].dsp_address);
}
constexpr std::uint32_t dsp_structure_size(DspStructureId id) {
    return dsp_structures[static_cast<std::size_t>(id)].size;
}
constexpr std::uint32_t in_region(std::uint32_t region_0_address, std::uint32_t region) {
    return region_0_address + region * dsp_region_stride;
}

inline constexpr std::size_t dsp_voice_count = 24;
inline constexpr std::size_t dsp_frame_samples = 160;  // stereo frames per audio frame

namespace voice_config {
inline constexpr std::uint32_t size = 192;
inline constexpr std::uint32_t dirty = 0;
inline constexpr std::uint32_t gains = 4;  // bus b, channel c at + 16 b + 4 c
inline constexpr std::uint32_t rate = 52;
inline constexpr std::uint32_t interpolation = 56;
inline constexpr std::uint32_t filter_enables = 58;
inline constexpr std::uint32_t simple_b0 = 60;
inline constexpr std::uint32_t simple_a1 = 62;
inline constexpr std::uint32_t biquad_a2 = 64;
inline constexpr std::uint32_t biquad_a1 = 66;
inline constexpr std::uint32_t biquad_b2 = 68;
inline constexpr std::uint32_t biquad_b1 = 70;
inline constexpr std::uint32_t biquad_b0 = 72;
inline constexpr std::uint32_t buffers_mask = 74;
inline constexpr std::uint32_t slots = 76;  // slot i at + 20 i
inline constexpr std::uint32_t enable = 160;
inline constexpr std::uint32_t sync_count = 162;
inline constexpr std::uint32_t start_position = 164;  // DSP u32
inline constexpr std::uint32_t embedded_address = 172;  // DSP u32
inline constexpr std::uint32_t embedded_count = 176;    // DSP u32
inline constexpr std::uint32_t format = 180;
inline constexpr std::uint32_t embedded_previous = 184;
inline constexpr std::uint32_t embedded_before = 186;
inline constexpr std::uint32_t embedded_flags = 188;
inline constexpr std::uint32_t embedded_id = 190;
}  // namespace voice_config

// The dirty word's bits.
namespace voice_dirty {
inline constexpr std::uint32_t sample_format = 1u << 0;
inline constexpr std::uint32_t channel_count = 1u << 1;
inline constexpr std::uint32_t adpcm_coefficients = 1u << 2;
inline constexpr std::uint32_t embedded_count = 1u << 3;
inline constexpr std::uint32_t partial_reset = 1u << 4;
inline constexpr std::uint32_t enable = 1u << 16;
inline constexpr std::uint32_t interpolation = 1u << 17;
inline constexpr std::uint32_t rate = 1u << 18;
inline constexpr std::uint32_t queued_buffers = 1u << 19;
inline constexpr std::uint32_t start_position = 1u << 21;
inline constexpr std::uint32_t filter_enables = 1u << 22;
inline constexpr std::uint32_t simple_filter = 1u << 23;
inline constexpr std::uint32_t biquad_filter = 1u << 24;
inline constexpr std::uint32_t gains_bus_0 = 1u << 25;  // bus b at bit 25 + b
inline constexpr std::uint32_t sync_count = 1u << 28;
inline constexpr std::uint32_t reset = 1u << 29;
inline constexpr std::uint32_t embedded_buffer = 1u << 30;
}  // namespace voice_dirty

namespace queue_slot {
inline constexpr std::uint32_t size = 20;
inline constexpr std::uint32_t address = 0;  // DSP u32
inline constexpr std::uint32_t count = 4;    // DSP u32
inline constexpr std::uint32_t previous = 10;
inline constexpr std::uint32_t before = 12;
inline constexpr std::uint32_t history_present = 14;
inline constexpr std::uint32_t looping = 15;
inline constexpr std::uint32_t id = 16;
}  // namespace queue_slot

namespace voice_status {
inline constexpr std::uint32_t size = 12;
inline constexpr std::uint32_t enabled = 0;
inline constexpr std::uint32_t id_changed = 1;
inline constexpr std::uint32_t sync_count = 2;
inline constexpr std::uint32_t position = 4;  // DSP u32
inline constexpr std::uint32_t current_id = 8;
inline constexpr std::uint32_t last_id = 10;
}  // namespace voice_status

inline constexpr std::uint32_t adpcm_coefficients_size = 32;  // per voice

namespace mixer_config {
inline constexpr std::uint32_t dirty = 0;
inline constexpr std::uint32_t master_volume = 4;
inline constexpr std::uint32_t aux_return_0 = 8;
inline constexpr std::uint32_t aux_return_1 = 12;
inline constexpr std::uint32_t output_mode = 22;
inline constexpr std::uint32_t aux_enable_0 = 40;
inline constexpr std::uint32_t aux_enable_1 = 42;
}  // namespace mixer_config

namespace mixer_dirty {
inline constexpr std::uint32_t aux_enable_0 = 1u << 8;
inline constexpr std::uint32_t aux_enable_1 = 1u << 9;
inline constexpr std::uint32_t master_volume = 1u << 16;
inline constexpr std::uint32_t aux_return_0 = 1u << 24;
inline constexpr std::uint32_t aux_return_1 = 1u << 25;
inline constexpr std::uint32_t output_mode = 1u << 26;
}  // namespace mixer_dirty

inline constexpr std::uint32_t intermediate_bus_bytes = 2560;  // one aux bus: 4 channels x 160 s32

// A DSP u32: two little-endian halves, the high one first. Through guest
// virtual memory: unmapped halves read 0 and take no writes.
std::uint32_t read_dsp_u32(memory::Memory& memory, std::uint32_t address);
void write_dsp_u32(memory::Memory& memory, std::uint32_t address, std::uint32_t value);

enum class SampleFormat : std::uint8_t { Pcm8, Pcm16, Adpcm };
enum class Interpolation : std::uint8_t { Polyphase, Linear, None };

struct DspFormat {
    SampleFormat format = SampleFormat::Pcm16;
    bool stereo = false;
    bool operator==(const DspFormat&) const = default;
};

// Bits 2-3 the sample format (3 counts as Pcm16), bits 0-1 the channel
// count (2 is stereo).
constexpr SampleFormat sample_format_of(std::uint32_t word) {
    switch ((word >> 2) & 3) {
        case 0: return SampleFormat::Pcm8;
        case 2: return SampleFormat::Adpcm;
        default: return SampleFormat::Pcm16;
    }
}
constexpr bool stereo_of(std::uint32_t word) { return (word & 3) == 2; }
constexpr DspFormat dsp_format_of(std::uint32_t word) { return {sample_format_of(word), stereo_of(word)}; }

// The region an audio frame reads, from the two frame counters; the other
// one is written. The voices and the frame's tick both choose through this.
constexpr std::uint32_t dsp_read_region(std::uint16_t counter_0, std::uint16_t counter_1) {
    if (counter_0 == 0xFFFF && counter_1 != 0xFFFE) return 1;
    if (counter_1 == 0xFFFF && counter_0 != 0xFFFE) return 0;
    return counter_0 <= counter_1 ? 1 : 0;
}
// Reads both counters through guest memory and chooses.
std::uint32_t dsp_read_region(memory::Memory& memory, std::uint32_t frame_counter_address);

// f32 or f64 to s32 as the console converts: truncation toward zero, NaN 0,
// saturation at both ends.
template <class Float>
constexpr std::int32_t saturating_to_s32(Float value) {
    if (std::isnan(value)) return 0;
    if (value >= Float(2147483648.0)) return std::numeric_limits<std::int32_t>::max();
    if (value < Float(-2147483648.0)) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

constexpr std::int16_t clamp_s16(std::int64_t value) {
    return static_cast<std::int16_t>(value < -32768 ? -32768 : value > 32767 ? 32767 : value);
}

}  // namespace orvane_core::services

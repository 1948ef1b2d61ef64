// Playing the 32 csnd channels into the sample queue: the channel clock,
// PCM8, PCM16 and IMA ADPCM sample taking, the loop modes and the sums.
// Integers only, and no allocation in the channel loop.
#include <algorithm>
#include <array>

#include "orvane_core/machine.h"
#include "orvane_core/services/csnd.h"

namespace orvane_core::services {

namespace {

// Mixes the channels into the newest stretch of the sample queue, one output frame at a time.
// csnd_tick makes sure there is a stretch to mix into, mix_csnd_channels sums the channels, and
// mix_channel advances each channel's clock, calling take_sample whenever a period has passed.
// Playback state lives in CsndChannel between ticks, and the csnd commands change the same fields.
// An output frame is worth 2048 clock units.
constexpr std::uint32_t clock_per_frame = 2048;
// Limits the work per frame: 2048 / 66 is about 31 samples.
constexpr std::uint32_t period_floor = 66;

constexpr std::array<std::int32_t, 89> ima_steps{
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the low three bits of a nibble: small differences shrink the step slowly, large ones
// grow it fast.
constexpr std::array<std::int32_t, 8> ima_index_steps{-1, -1, -1, -1, 2, 4, 6, 8};

constexpr std::uint16_t control_on = 0x8000;
constexpr std::uint16_t control_running = 0x4000;

bool on(const CsndChannel& c) { return (c.control & control_on) != 0; }

// Saves the decoder for a later start. Volumes stay as they are, so a held sample remains audible.
void turn_off(CsndChannel& c) {
    c.adpcm_state = (std::uint32_t{c.adpcm_index} << 16) | static_cast<std::uint16_t>(c.adpcm_predictor);
    c.control = static_cast<std::uint16_t>(c.control & ~control_on);
}

// Undoes the stored subtraction: 0xFE00 gives 512 and 0 gives 65536. The floor also keeps the
// result from reaching zero, which mix_channel's loop and division rely on.
std::uint32_t period_of(const CsndChannel& c) {
    std::uint32_t period = 0x10000u - c.timer;
    return period < 67 ? period_floor : period;
}

// A byte of physical memory, 0 outside the backed blocks.
const std::uint8_t* bytes_at(const memory::PhysicalMemory& physical, std::uint64_t address, std::uint32_t width) {
    // The sum of address and position is 64 bits wide; past 2^32 it counts as unbacked instead of
    // wrapping to low memory.
    if (address > 0xFFFFFFFFu) return nullptr;
    return memory::physical_pointer(physical, static_cast<std::uint32_t>(address), width);
}

// Decodes one nibble: bit 3 is the sign, the rest scale the step. From predictor 0 and index 0
// (step 7), nibble 7 gives 0 + 7 + 3 + 1 = 11 and moves the index to 8.
std::int16_t ima_step(CsndChannel& c, std::uint32_t nibble) {
    std::int32_t step = ima_steps[std::min<std::uint32_t>(c.adpcm_index, 88)];
    std::int32_t diff = step >> 3;
    if (nibble & 4) diff += step;
    if (nibble & 2) diff += step >> 1;
    if (nibble & 1) diff += step >> 2;
    std::int32_t predictor = c.adpcm_predictor;
    predictor = (nibble & 8) ? predictor - diff : predictor + diff;
    c.adpcm_predictor = static_cast<std::int16_t>(std::clamp(predictor, -32767, 32767));
    std::int32_t index = std::int32_t{c.adpcm_index} + ima_index_steps[nibble & 7];
    c.adpcm_index = static_cast<std::uint8_t>(std::clamp(index, 0, 88));
    return c.adpcm_predictor;
}

void take_sample(CsndChannel& c, const memory::PhysicalMemory& physical) {
    std::uint32_t loop_mode = (c.control >> 10) & 3;
    // Loop mode 0 never tests for the end, so its position keeps advancing past the size.
    if (loop_mode != 0 && c.position >= c.current_size) {
        // One-shot: sample is left unchanged, so the hold bit can keep the last value sounding.
        if (loop_mode == 2) {
            turn_off(c);
            c.hold = (c.control & 0x80) != 0;
            return;
        }
        c.current_address = c.loop_address;
        // Mode 1 adopts the latest size at the loop; mode 3 goes on with the size it started with.
        if (loop_mode == 1) c.current_size = c.size;
        c.position = 0;
        c.adpcm_high_nibble = false;
        // Without bit 31 the decoder runs on across the loop with its current values.
        if (c.loop_adpcm_state & 0x80000000u) {
            c.adpcm_predictor = static_cast<std::int16_t>(c.loop_adpcm_state & 0xFFFF);
            c.adpcm_index = static_cast<std::uint8_t>(std::min<std::uint32_t>((c.loop_adpcm_state >> 16) & 0x7F, 88));
        }
        // A zero size would jump back before each sample, so the channel is stopped.
        if (c.current_size == 0) {
            turn_off(c);
            return;
        }
    }
    std::uint64_t address = std::uint64_t{c.current_address} + c.position;
    std::int16_t sample = 0;
    switch ((c.control >> 12) & 3) {
        case 0: {
            const std::uint8_t* p = bytes_at(physical, address, 1);
            sample = p != nullptr ? static_cast<std::int16_t>(static_cast<std::int8_t>(*p) * 256) : 0;
            c.position += 1;
            break;
        }
        case 1: {
            const std::uint8_t* p = bytes_at(physical, address, 2);
            sample = p != nullptr ? static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))) : 0;
            c.position += 2;
            break;
        }
        case 2: {
            const std::uint8_t* p = bytes_at(physical, address, 1);
            std::uint8_t byte = p != nullptr ? *p : 0;
            // The low nibble plays first and the position moves only after the high one, so one
            // byte yields two samples.
            std::uint32_t nibble = c.adpcm_high_nibble ? byte >> 4 : byte & 15;
            if (c.adpcm_high_nibble) c.position += 1;
            c.adpcm_high_nibble = !c.adpcm_high_nibble;
            sample = ima_step(c, nibble);
            break;
        }
        default: break;  // silence: the position stays
    }
    c.previous_sample = c.sample;
    c.sample = sample;
}

struct Sums {
    std::int64_t left = 0;
    std::int64_t right = 0;
    // Volume 0x8000 passes a sample unchanged; 1000 at 0x4000 adds 500.
    void add(std::int64_t sample, const CsndChannel& c) {
        // C++20 shifts negative values arithmetically: toward minus infinity.
        left += (sample * c.volume_left) >> 15;
        right += (sample * c.volume_right) >> 15;
    }
};

void mix_channel(CsndChannel& c, const memory::PhysicalMemory& physical, Sums& sums) {
    if (!on(c)) {
        if (c.hold) sums.add(c.sample, c);
        return;
    }
    std::uint32_t period = period_of(c);
    if (c.control & control_running) {
        // A period of 512 takes four samples per output frame, one of 4096 a sample every second
        // frame. The remainder carries over, which keeps the pitch exact.
        c.timer_accumulator += clock_per_frame;
        // on is tested again each round because take_sample may turn the channel off.
        while (c.timer_accumulator >= period && on(c)) {
            c.timer_accumulator -= period;
            take_sample(c, physical);
        }
    }
    // Catches a channel that ended in this very frame, so its held sample follows without a gap.
    if (!on(c)) {
        if (c.hold) sums.add(c.sample, c);
        return;
    }
    std::int64_t out = c.sample;
    if (c.control & 0x40) {
        // Interpolates by the fraction of the period elapsed: from 0 to 1000 with 2048 of 4096
        // gone gives 500.
        std::int64_t previous = c.previous_sample;
        out = previous + (std::int64_t{c.sample} - previous) * std::int64_t{c.timer_accumulator} / period;
    }
    sums.add(out, c);
}

std::int16_t add_saturating(std::int16_t a, std::int16_t b) { return clamp_s16(std::int32_t{a} + b); }

}  // namespace

bool csnd_has_work(const CsndState& state) {
    // A session holding channels counts as work even when they are all off.
    for (const auto& [id, session] : state.sessions) {
        if (session.channel_mask != 0) return true;
    }
    return std::any_of(state.channels.begin(), state.channels.end(), on);
}

void mix_csnd_channels(CsndState& state, const memory::PhysicalMemory& physical, SampleQueue& queue) {
    if (!csnd_has_work(state)) return;
    std::array<StereoSample, dsp_frame_samples> frames{};
    for (StereoSample& frame : frames) {
        Sums sums;
        for (CsndChannel& c : state.channels) mix_channel(c, physical, sums);
        // Clamping comes after the whole sum, so loud channels of opposite sign can cancel first.
        frame.left = clamp_s16((sums.left * state.master_volume) >> 15);
        frame.right = clamp_s16((sums.right * state.master_volume) >> 15);
    }
    auto& queued = queue.frames;
    if (queued.size() < dsp_frame_samples) queued.resize(dsp_frame_samples, 0);
    // Targets the newest frames, adding to what is already queued there.
    std::size_t first = queued.size() - dsp_frame_samples;
    for (std::size_t k = 0; k < dsp_frame_samples; ++k) {
        StereoSample now = unpack_frame(queued[first + k]);
        queued[first + k] = pack_frame({add_saturating(now.left, frames[k].left), add_saturating(now.right, frames[k].right)});
    }
}

void csnd_tick(Machine& machine) {
    CsndState& state = machine.csnd;
    SampleQueue& queue = machine.dsp.samples;
    // With the DSP stopped, silence is appended first; otherwise the mix would be added to frames
    // from an earlier tick.
    if (!machine.dsp.running && csnd_has_work(state)) {
        std::array<StereoSample, dsp_frame_samples> silence{};
        append_frames(queue, silence);
    }
    mix_csnd_channels(state, machine.memory.physical, queue);
    trim_queue(queue);
}

}  // namespace orvane_core::services

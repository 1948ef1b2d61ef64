#pragma once
// The arithmetic of one voice: sample fetch from the physical blocks, ADPCM
// decoding with its cache, stepping at the voice's rate, the two filters and
// the gains into the buses. Integer results match the console bit for bit.
#include <array>
#include <cstdint>

#include "orvane_core/memory/physical.h"
#include "orvane_core/services/dsp_voices.h"

namespace orvane_core::services::dsp_signal {

// Entry k = k / 159 in double, narrowed to f32.
const std::array<float, dsp_frame_samples>& ramp_table();

// Decodes the playing ADPCM buffer into the voice's decoded samples, or
// keeps them when the cache shows the same input; a buffer outside the
// blocks leaves them empty (silence).
void decode_adpcm(Voice& voice, const QueuedBuffer& buffer, const memory::PhysicalMemory& physical);

// Where the playing buffer's frames come from: one direct view when the
// whole buffer lies in one block, else the per-frame block check.
struct SampleSource {
    const memory::PhysicalMemory* physical = nullptr;
    SampleFormat format = SampleFormat::Pcm16;
    std::uint32_t base = 0;            // address with the two low bits cleared
    std::uint32_t channels = 1;
    std::uint32_t last = 0;            // the last sample index
    const std::uint8_t* view = nullptr;  // the whole buffer, when in one block
    bool playing = false;
};

SampleSource sample_source(const Voice& voice, const memory::PhysicalMemory& physical);

// Produces the next output frame from the playing buffer and advances the
// voice's position.
StereoSample step_frame(Voice& voice, const SampleSource& source);
// Advances without a buffer: silence, the position still moves.
void advance(Voice& voice);

// Filters the first `count` output frames, left then right per frame.
void run_filters(Voice& voice, std::size_t count);

// Adds the voice's output into the three buses with its gains and the ramps
// taken this frame.
void add_to_buses(const Voice& voice, const std::array<std::optional<Gains>, 3>& ramps, BusBuffers& buses);

}  // namespace orvane_core::services::dsp_signal

#pragma once
// What the machine keeps of the DSP: the dsp::DSP service's pipes, events
// and flags, the 24 voices, the mixer and the queue of stereo frames the
// audio frames fill and the shell drains. Field names and order follow what
// save states keep; the queue is not saved.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/services/dsp_mixer.h"
#include "orvane_core/services/dsp_voices.h"

namespace orvane_core::services {

// Stereo frames at 32728.498046875 Hz, each left s16 in the low half and
// right s16 in the high half of one u32, oldest first.
struct SampleQueue {
    static constexpr std::size_t capacity = 32768;
    std::vector<std::uint32_t> frames;
    bool operator==(const SampleQueue&) const = default;
};

constexpr std::uint32_t pack_frame(StereoSample sample) {
    return static_cast<std::uint16_t>(sample.left) | (std::uint32_t{static_cast<std::uint16_t>(sample.right)} << 16);
}
constexpr StereoSample unpack_frame(std::uint32_t frame) {
    return {static_cast<std::int16_t>(frame & 0xFFFF), static_cast<std::int16_t>(frame >> 16)};
}

void append_frames(SampleQueue& queue, std::span<const StereoSample> frames);
// Keeps the newest `capacity` frames, moved to the front in order.
void trim_queue(SampleQueue& queue);
// Every queued frame, leaving the queue empty.
std::vector<std::uint32_t> take_frames(SampleQueue& queue);

inline constexpr std::size_t dsp_pipe_count = 8;

struct DspState {
    bool component_loaded = false;
    bool running = false;
    std::optional<std::uint32_t> semaphore_event;  // kernel object id
    std::vector<std::uint32_t> interrupt_events;   // object ids, registration order
    std::uint32_t semaphore_mask = 0;
    std::uint32_t semaphore = 0;
    std::array<std::vector<std::uint8_t>, dsp_pipe_count> pipes;
    DspVoices voices{};
    MixerState mixer;
    SampleQueue samples;
    bool operator==(const DspState&) const = default;
};

}  // namespace orvane_core::services

#pragma once
// The audio engine's 24 voices: what each keeps between audio frames, the
// buffer queue the game fills through DSP RAM, and one frame of all of
// them into the three buses. Field names and order follow what save states
// keep of a voice.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/memory/memory.h"
#include "orvane_core/services/dsp_layout.h"

namespace orvane_core::services {

inline constexpr char dsp_voices_log_target[] = "orvane_core::services::dsp_voices";

using AdpcmHistory = std::pair<std::int16_t, std::int16_t>;  // previous sample, the one before it
using AdpcmCoefficients = std::array<std::int16_t, 16>;      // eight (coefficient 1, coefficient 2) pairs
using Gains = std::array<float, 4>;                          // one bus, channels 0 to 3

struct QueuedBuffer {
    std::uint32_t address = 0;  // guest physical
    std::uint32_t length = 0;   // samples
    SampleFormat format = SampleFormat::Pcm16;
    bool stereo = false;
    bool looping = false;
    std::uint16_t buffer_id = 0;
    std::optional<AdpcmHistory> adpcm_history;
    bool from_queue = false;  // from a queue slot rather than the embedded buffer
    std::uint32_t play_position = 0;
    bool has_played = false;
    bool operator==(const QueuedBuffer&) const = default;
};

// What the decoded samples were made from.
struct AdpcmCache {
    std::vector<std::uint8_t> bytes;
    std::uint64_t sample_count = 0;
    AdpcmCoefficients coefficients{};
    AdpcmHistory history_before{};
    AdpcmHistory history_after{};
    bool operator==(const AdpcmCache&) const = default;
};

// Per-channel state pairs are (left, right).
using ChannelPair = std::pair<std::int32_t, std::int32_t>;

struct SimpleFilter {
    std::int32_t b0 = 32768;
    std::int32_t a1 = 0;
    ChannelPair y1{};
    bool operator==(const SimpleFilter&) const = default;
};

struct BiquadFilter {
    std::int32_t b0 = 16384;
    std::int32_t b1 = 0;
    std::int32_t b2 = 0;
    ChannelPair feedback{};  // a1, a2
    ChannelPair x1{};
    ChannelPair x2{};
    ChannelPair y1{};
    ChannelPair y2{};
    bool operator==(const BiquadFilter&) const = default;
};

struct StereoSample {
    std::int16_t left = 0;
    std::int16_t right = 0;
    bool operator==(const StereoSample&) const = default;
};

using FrameSamples = std::array<StereoSample, dsp_frame_samples>;

struct Voice {
    bool enabled = false;
    std::uint16_t sync_count = 0;
    double rate = 1.0;
    SampleFormat format = SampleFormat::Pcm16;
    bool stereo = false;
    Interpolation interpolation = Interpolation::Polyphase;
    std::optional<SimpleFilter> simple_filter;  // present while on
    std::optional<BiquadFilter> biquad_filter;
    std::array<Gains, 3> gains{};
    std::array<std::optional<Gains>, 3> ramp_gains;  // per bus: a ramp pending from these gains
    AdpcmCoefficients adpcm_coefficients{};
    AdpcmHistory adpcm_history{};
    std::vector<QueuedBuffer> queue;  // in the order queued
    std::optional<QueuedBuffer> current;
    std::vector<std::int16_t> decoded;  // the current ADPCM buffer
    std::optional<AdpcmCache> adpcm_cache;
    std::uint32_t samples_left = 0;
    std::uint32_t length = 0;
    double fraction = 0.0;
    std::uint16_t buffer_id = 0;
    std::uint16_t previous_buffer_id = 0;
    bool buffer_changed = false;
    std::uint32_t position = 0;
    FrameSamples output{};
    bool ended_on_frame = false;  // the last frame used the buffer up with its 160th sample
    bool operator==(const Voice&) const = default;
};

using DspVoices = std::array<Voice, dsp_voice_count>;

// Three buses (0 main, 1 aux 0, 2 aux 1) of four channels of 160 s32,
// channel-major: bus b, channel c, frame k at (b * 4 + c) * 160 + k.
using BusBuffers = std::array<std::int32_t, 3 * 4 * dsp_frame_samples>;
constexpr std::size_t bus_index(std::size_t bus, std::size_t channel, std::size_t frame) {
    return (bus * 4 + channel) * dsp_frame_samples + frame;
}

// Region 0's addresses of what the voices read and write.
struct VoiceAddresses {
    std::uint32_t configs = dsp_structure_address(DspStructureId::VoiceConfigs);
    std::uint32_t statuses = dsp_structure_address(DspStructureId::VoiceStatuses);
    std::uint32_t coefficients = dsp_structure_address(DspStructureId::AdpcmCoefficients);
    std::uint32_t frame_counter = dsp_structure_address(DspStructureId::FrameCounter);
};

// One audio frame of every voice, 0 to 23: the game's changes applied, the
// buffers played and added into the buses, the statuses written back.
void mix_dsp_voices(memory::Memory& memory, DspVoices& voices, const VoiceAddresses& addresses, BusBuffers& buses);

// Makes the queued buffer with the lowest id the playing one; false when
// the queue is empty.
bool start_next_buffer(Voice& voice, const memory::PhysicalMemory& physical);

// "{id}@0x{address}×{count}" for each queued buffer, bracketed.
std::string describe_queue(const std::vector<QueuedBuffer>& queue);

}  // namespace orvane_core::services

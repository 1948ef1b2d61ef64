#pragma once
// The console's sound on the computer's output device. Once per emulated
// frame the shell hands the frame's 16-bit stereo samples to `push_audio`,
// which time-stretches them (up to twice as long when the output runs low)
// into a shared ring; the device's thread reads the ring through a linear
// resampler whose speed is nudged by at most 0.5 % to keep about 4096 frames
// queued. A ring that runs dry fades its last frame out instead of clicking.
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "orvane/audio/device.h"
#include "orvane/error.h"

namespace orvane::audio {

inline constexpr double console_sample_rate = 32728.498046875;  // 268,111,856 / 8192

struct StereoFrame {
    float left = 0.0f;
    float right = 0.0f;
    bool operator==(const StereoFrame&) const = default;
};

// Shared between the main thread and the device's thread; every field is
// guarded by `lock`.
struct OutputRing {
    std::mutex lock;
    std::deque<StereoFrame> frames;
    double position = 0.0;  // between the oldest frame and the next
    double step = 0.0;      // source rate / device rate
    StereoFrame last;       // the frame most recently handed to the device
    std::uint64_t underruns = 0;
    std::uint64_t refill = 1024;  // frames a starved ring waits for
    bool starved = true;
};

using BufferWriter = void (*)(OutputRing& ring, std::uint16_t channels, std::span<std::uint8_t> buffer);

inline constexpr std::size_t grain_frames = 256;
inline constexpr std::size_t grain_search = 128;

// Overlap-add of Hann-windowed 512-frame grains at 256-frame output steps,
// with the grain's start searched for the best match when stretching.
// Belongs to the main thread.
struct TimeStretcher {
    TimeStretcher();
    bool started = false;
    std::uint64_t last_grain = 0;  // input index of the previous grain's start
    std::vector<StereoFrame> input;
    std::array<StereoFrame, grain_frames> overlap{};
    std::array<float, 2 * grain_frames> window{};
    double position = 0.0;  // where the next grain nominally starts
    double stretch = 1.0;
};

// The device's open stream and the state its data handler reads; closing
// it (on drop) stops the handler before that state goes.
class OutputStream {
public:
    struct HandlerState {
        std::shared_ptr<OutputRing> ring;
        std::uint16_t channels = 0;
        BufferWriter write = nullptr;
    };
    OutputStream() = default;
    OutputStream(AudioDevice device, StreamHandle handle, std::unique_ptr<HandlerState> state);
    OutputStream(OutputStream&& other) noexcept;
    OutputStream& operator=(OutputStream&& other) noexcept;
    ~OutputStream();
    bool lost() const;

private:
    void close();
    AudioDevice device_;
    StreamHandle handle_ = nullptr;
    std::unique_ptr<HandlerState> state_;
};

struct AudioOutput {
    OutputStream stream;
    std::shared_ptr<OutputRing> ring;
    TimeStretcher stretcher;
    float volume = 1.0f;
    bool stop_reported = false;  // "the output device stopped" was logged
};

// Opens the default output device at its own configuration for sound made at
// `source_rate`; the error text says why there is no sound.
Result<AudioOutput> start_audio_output(const AudioDevice& device, double source_rate);

// One emulated frame's samples, each left in the low and right in the high
// half of a u32 (the machine's sample queue).
void push_audio(AudioOutput& output, std::span<const std::uint32_t> frames);
// Empties the ring (silence until 4096 frames are queued) and resets the
// stretcher; the volume stays.
void clear_audio(AudioOutput& output);
// Starves the ring until 4096 frames are queued, keeping what it holds.
void hold_audio(AudioOutput& output);
// How often the ring ran dry since the last call.
std::uint64_t take_underruns(AudioOutput& output);
// The volume the settings ask for: 0 when muted, else `volume` within 0..1.
float settings_volume(float volume, bool mute);

// The ring's next device frame; the caller holds the ring's lock.
StereoFrame next_output_frame(OutputRing& ring);
// The stretcher's work for one push: `frames` join its input and the grains
// made are returned; `queued` is what the ring held before.
std::vector<StereoFrame> stretch_frames(TimeStretcher& stretcher, std::size_t queued,
                                        std::span<const StereoFrame> frames);
// The candidate in [first, last] whose 256 input frames match `templ` best
// (normalised correlation of left + right); ties go to the candidate nearer
// `natural`, then to the later one.
std::size_t best_grain_start(std::span<const StereoFrame> input, std::size_t first, std::size_t last,
                             std::span<const StereoFrame> templ, std::size_t natural);

// Fills one device buffer of `channels`-sample chunks (the last may be
// shorter) from the ring, one frame per chunk, locking the ring once. One per
// served format; null for the others.
BufferWriter buffer_writer(SampleFormat format);

// What the device's error handler does with a device's error text.
void on_audio_error(std::string_view text);

}  // namespace orvane::audio

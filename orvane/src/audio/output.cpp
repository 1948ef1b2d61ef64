// Starting the output and the shell's calls on it (main thread).
#include <algorithm>
#include <cmath>
#include <utility>

#include "orvane/audio/output.h"
#include "orvane_core/services/dsp_state.h"
#include "platform/log.h"

namespace orvane::audio {
namespace {

constexpr char log_target[] = "orvane::audio";

// The device thread's entry: the format's writer over the whole buffer.
void on_audio_data(void* user, std::span<std::uint8_t> buffer) {
    auto* state = static_cast<OutputStream::HandlerState*>(user);
    state->write(*state->ring, state->channels, buffer);
}

}  // namespace

// Takes over an opened handle. The state must be the one whose address was given to the device's
// open, since the device thread goes on using it.
OutputStream::OutputStream(AudioDevice device, StreamHandle handle, std::unique_ptr<HandlerState> state)
    : device_(device), handle_(handle), state_(std::move(state)) {}

// The source is left with a null handle, so its destructor closes nothing. The handler state stays
// at the same heap address, which the device still holds.
OutputStream::OutputStream(OutputStream&& other) noexcept
    : device_(other.device_), handle_(std::exchange(other.handle_, nullptr)), state_(std::move(other.state_)) {}

OutputStream& OutputStream::operator=(OutputStream&& other) noexcept {
    if (this != &other) {
        close();
        device_ = other.device_;
        handle_ = std::exchange(other.handle_, nullptr);
        state_ = std::move(other.state_);
    }
    return *this;
}

OutputStream::~OutputStream() { close(); }

// The device closes before the state is freed, because the device thread reads that state while it
// fills a buffer. The handle is nulled on the way, so a second call does nothing.
void OutputStream::close() {
    if (handle_ != nullptr) device_.ops->close(device_.self, std::exchange(handle_, nullptr));
    state_.reset();
}

bool OutputStream::lost() const { return handle_ != nullptr && device_.ops->lost(device_.self, handle_); }

void on_audio_error(std::string_view text) { platform::log::warn(log_target, "sound output, {}", text); }

Result<AudioOutput> start_audio_output(const AudioDevice& device, double source_rate) {
    auto config = device.ops->default_config(device.self);
    if (!config) return std::unexpected(Error{config.error()});
    if (config->sample_rate == 0) return std::unexpected(Error{"the output device reports no sample rate"});

    auto ring = std::make_shared<OutputRing>();
    // Source frames used up per output frame: a 32000 Hz source on a 48000 Hz device gives about
    // 0.667.
    ring->step = source_rate / static_cast<double>(config->sample_rate);

    BufferWriter write = buffer_writer(config->format);
    if (write == nullptr) {
        return std::unexpected(Error{fmt::format("the output takes {} samples, which Orvane does not make",
                                                 sample_format_name(config->format))});
    }
    // The ring is shared between this state and the returned AudioOutput, so either side can go
    // first without leaving the other a dangling ring.
    auto state = std::make_unique<OutputStream::HandlerState>(OutputStream::HandlerState{ring, config->channels, write});
    auto handle = device.ops->open(device.self, *config, DataHandler{on_audio_data, state.get()});
    if (!handle) return std::unexpected(Error{handle.error()});
    // Wrapped before the start, so that a failed start still closes the handle.
    OutputStream stream(device, *handle, std::move(state));
    if (auto started = device.ops->start(device.self, *handle); !started) {
        return std::unexpected(Error{started.error()});  // the stream closes on the way out
    }
    AudioOutput output;
    output.stream = std::move(stream);
    output.ring = std::move(ring);
    return output;
}

void push_audio(AudioOutput& output, std::span<const std::uint32_t> frames) {
    // A lost device is reported once per output, not on every push.
    if (!output.stop_reported && output.stream.lost()) {
        output.stop_reported = true;
        on_audio_error("the output device stopped");
    }
    // Dividing by 32768 brings 16-bit samples into -1 to 1: at volume 0.5 a sample of 16384
    // becomes 0.25.
    float k = output.volume * 0x1p-15f;
    std::vector<StereoFrame> converted;
    converted.reserve(frames.size());
    for (std::uint32_t packed : frames) {
        auto sample = orvane_core::services::unpack_frame(packed);
        converted.push_back({static_cast<float>(sample.left) * k, static_cast<float>(sample.right) * k});
    }
    OutputRing& ring = *output.ring;
    // Held across the stretching too, because the amount of stretch depends on the queue length,
    // which the device thread shortens.
    std::lock_guard guard(ring.lock);
    auto grains = stretch_frames(output.stretcher, ring.frames.size(), converted);
    ring.frames.insert(ring.frames.end(), grains.begin(), grains.end());
    // Bounds the delay: past 16384 queued frames, just the newest 4096 are kept.
    if (ring.frames.size() > 16384) ring.frames.erase(ring.frames.begin(), ring.frames.end() - 4096);
}

void clear_audio(AudioOutput& output) {
    {
        OutputRing& ring = *output.ring;
        std::lock_guard guard(ring.lock);
        ring.frames.clear();
        ring.position = 0.0;
        ring.underruns = 0;
        // Starved with a refill of 4096, the output stays on its fading last frame until that many
        // frames are queued.
        ring.refill = 4096;
        ring.starved = true;
    }
    TimeStretcher& s = output.stretcher;
    s.input.clear();
    s.position = 0.0;
    s.started = false;
    s.overlap.fill({});
    s.stretch = 1.0;
}

// Makes the output wait for 4096 frames again but, unlike clear_audio, keeps the queued frames and
// the stretcher's state.
void hold_audio(AudioOutput& output) {
    OutputRing& ring = *output.ring;
    std::lock_guard guard(ring.lock);
    ring.starved = true;
    ring.refill = 4096;
    ring.underruns = 0;
}

std::uint64_t take_underruns(AudioOutput& output) {
    OutputRing& ring = *output.ring;
    std::lock_guard guard(ring.lock);
    return std::exchange(ring.underruns, 0);
}

float settings_volume(float volume, bool mute) {
    // NaN is caught here because std::clamp would hand it back unchanged.
    if (mute || std::isnan(volume)) return 0.0f;
    return std::clamp(volume, 0.0f, 1.0f);
}

}  // namespace orvane::audio

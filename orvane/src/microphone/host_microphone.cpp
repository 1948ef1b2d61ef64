/*
 * Turns the host's microphone into mono float samples at the rate a reader asks for. set_listening
 * starts or stops a thread that opens the default input device. The device's handler averages each
 * group of channels into one sample and appends it to a ring, and read resamples from the front of
 * that ring. The ring and its device rate are shared by both sides and touched under the ring's
 * lock, while an atomic flag tells the thread to end. When the blowing flag is set, read adds
 * noise, with or without a device.
 */
#include "orvane/microphone/host_microphone.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/log.h"

namespace orvane::microphone {
namespace {

constexpr char log_target[] = "orvane::microphone";

// The handler's state: the ring and how to take the device's samples.
struct Capture {
    std::shared_ptr<MicrophoneRing> ring;
    std::uint16_t channels = 1;
    audio::SampleFormat format = audio::SampleFormat::F32;
};

template <class Sample>
float sample_at(const std::uint8_t* p, float (*convert)(Sample)) {
    // Copied byte by byte because the device's buffer is plain bytes and p need not be aligned for
    // Sample.
    Sample value;
    std::memcpy(&value, p, sizeof value);
    return convert(value);
}

// Scales integers to -1 up to about 1 by their own half range. For I16, -32768 gives -1 and 16384
// gives 0.5; U16 is centred first, so 32768 gives 0. The default branch reads a float, which holds
// because capture lets just the formats named in taken get this far.
float convert_sample(audio::SampleFormat format, const std::uint8_t* p) {
    switch (format) {
        case audio::SampleFormat::I32:
            return sample_at<std::int32_t>(p, [](std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; });
        case audio::SampleFormat::I16:
            return sample_at<std::int16_t>(p, [](std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; });
        case audio::SampleFormat::U16:
            return sample_at<std::uint16_t>(
                p, [](std::uint16_t v) { return static_cast<float>(int{v} - 32768) * 0x1p-15f; });
        default: return sample_at<float>(p, [](float v) { return v; });
    }
}

bool taken(audio::SampleFormat format) {
    return format == audio::SampleFormat::F32 || format == audio::SampleFormat::I32 ||
           format == audio::SampleFormat::I16 || format == audio::SampleFormat::U16;
}

// On the device's thread: each group of channel-count samples (a last,
// shorter one averaged over what it has) becomes one queued sample; the ring
// keeps at most one second.
void on_microphone_data(void* user, std::span<std::uint8_t> buffer) {
    const auto& capture = *static_cast<const Capture*>(user);
    const std::size_t width = audio::sample_bytes(capture.format);
    // Bytes at the end that don't fill a whole sample are dropped by the division.
    const std::size_t count = buffer.size() / width;
    // A channel count of 0 is taken as 1; a group of 0 would keep the loop below from advancing.
    const std::size_t group = std::max<std::size_t>(capture.channels, 1);
    MicrophoneRing& ring = *capture.ring;
    std::lock_guard guard(ring.lock);
    for (std::size_t at = 0; at < count; at += group) {
        std::size_t n = std::min(group, count - at);
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += convert_sample(capture.format, buffer.data() + (at + i) * width);
        ring.samples.push_back(sum / static_cast<float>(n));
    }
    // The oldest samples go first, so a reader that stops reading costs at most a second of
    // memory: at 48000 Hz the ring is cut back to its newest 48000 samples.
    auto second = static_cast<std::size_t>(ring.device_rate);
    if (ring.samples.size() > second) ring.samples.erase(ring.samples.begin(), ring.samples.end() - second);
}

// Runs on the microphone thread from opening the device to closing it, and returns early with a
// logged warning when a step fails. The ring is then left empty, which read turns into silence.
void capture(const audio::AudioDevice& device, const std::shared_ptr<MicrophoneRing>& ring,
             const std::atomic<bool>& running) {
    auto input = device.ops->default_input(device.self);
    if (!input) {
        if (input.error().no_device) {
            platform::log::warn(log_target, "there is no microphone to listen with");
        } else {
            platform::log::warn(log_target, "the microphone can't be opened, {}", input.error().text);
        }
        return;
    }
    const audio::StreamConfig& config = input->config;
    {
        // Set before the stream opens, so the handler finds the new rate for its one-second limit
        // and no samples from an earlier device are mixed in.
        std::lock_guard guard(ring->lock);
        ring->samples.clear();
        ring->device_rate = static_cast<double>(config.sample_rate);
    }
    if (!taken(config.format)) {
        platform::log::warn(log_target, "the microphone can't be opened, it gives {} samples, which Orvane does not take",
                            audio::sample_format_name(config.format));
        return;
    }
    // The handler gets a pointer to this local, so the stream has to be closed before this
    // function returns; both ways out after a successful open do that.
    Capture capture{ring, config.channels, config.format};
    auto stream = device.ops->open_input(device.self, config, audio::DataHandler{on_microphone_data, &capture});
    if (!stream) {
        platform::log::warn(log_target, "the microphone can't be opened, {}", stream.error());
        return;
    }
    if (auto started = device.ops->start(device.self, *stream); !started) {
        device.ops->close(device.self, *stream);
        platform::log::warn(log_target, "the microphone can't be opened, {}", started.error());
        return;
    }
    platform::log::info(log_target, "the microphone is on, {} at {} Hz", input->name, config.sample_rate);
    // The flag is looked at about every 20 ms, so that is roughly how long set_listening(false)
    // can wait for this loop in its join.
    while (running.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (device.ops->lost(device.self, *stream)) {
            platform::log::warn(log_target, "the microphone, the input device stopped");
            break;
        }
    }
    device.ops->close(device.self, *stream);
    platform::log::info(log_target, "the microphone is off");
}

void capture_thread(audio::AudioDevice device, std::shared_ptr<MicrophoneRing> ring,
                    std::shared_ptr<std::atomic<bool>> running) {
    capture(device, ring, *running);
}

}  // namespace

HostMicrophone::HostMicrophone(audio::AudioDevice device, std::shared_ptr<std::atomic<bool>> blowing, bool allowed)
    : blowing(std::move(blowing)), allowed(allowed), device_(device) {}

// Stops and joins the thread before the members go away.
HostMicrophone::~HostMicrophone() { set_listening(false); }

// Asking for the state it is already in does nothing, as running_ is non-null just while a thread
// is held. Clearing allowed doesn't stop a running thread by itself; the next call does, whatever
// it asks for.
void HostMicrophone::set_listening(bool on) {
    if (on && allowed && running_ == nullptr) {
        auto running = std::make_shared<std::atomic<bool>>(true);
        // The thread holds its own copy of the device and shared ownership of the ring and flag,
        // so it needs no access to this object.
        auto thread = platform::NamedThread::spawn("microphone", 0, [device = device_, ring = shared, running] {
            capture_thread(device, ring, running);
        });
        if (!thread) {
            platform::log::warn(log_target, "could not start listening to the microphone, {}", thread.error().message);
            return;
        }
        running_ = std::move(running);
        thread_ = std::move(*thread);
        return;
    }
    if ((!on || !allowed) && running_ != nullptr) {
        // Joined before the ring is emptied, so nothing is appended after.
        running_->store(false);
        thread_.join();
        running_.reset();
        std::lock_guard guard(shared->lock);
        shared->samples.clear();
        shared->device_rate = 0.0;
        phase = 0.0;
    }
}

// Fills out completely: resampled input as far as the ring reaches, then zeros. The position
// between two device samples is kept in phase from one call to the next, so blocks join without a
// jump.
void HostMicrophone::read(double rate, std::span<float> out) {
    {
        MicrophoneRing& ring = *shared;
        std::lock_guard guard(ring.lock);
        std::fill(out.begin(), out.end(), 0.0f);
        if (!(rate > 0.0) || !(ring.device_rate > 0.0)) {
            phase = 0.0;
        } else {
            auto& s = ring.samples;
            // Holds the delay down when the reader falls behind. At 48000 Hz, more than 12000
            // waiting samples are cut to the newest 2400, from 250 ms to 50 ms.
            if (static_cast<double>(s.size()) > 0.25 * ring.device_rate) {
                auto keep = static_cast<std::size_t>(0.05 * ring.device_rate);
                s.erase(s.begin(), s.end() - static_cast<std::ptrdiff_t>(std::min(keep, s.size())));
                phase = 0.0;
            }
            const std::size_t q = s.size();
            // How many device samples one output sample covers. From 48000 to 32000 Hz it is 1.5,
            // so outputs fall on s[0], halfway between s[1] and s[2], then on s[3].
            const double step = ring.device_rate / rate;
            for (float& x : out) {
                auto i = static_cast<std::size_t>(phase);
                if (i + 1 >= q) break;  // the rest stays 0
                auto fraction = static_cast<float>(phase - std::trunc(phase));
                x = s[i] + (s[i + 1] - s[i]) * fraction;
                phase += step;
            }
            // Whole samples passed are removed and the fraction stays: a phase of 4.5 removes 4
            // and leaves 0.5. When phase has run past the end, min stops at q and the surplus is
            // skipped in the next call.
            std::size_t consumed = std::min(static_cast<std::size_t>(phase), q);
            s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(consumed));
            phase -= static_cast<double>(consumed);
        }
    }
    if (blowing && blowing->load()) {
        for (float& x : out) {
            // A linear congruential step. Seen as 24 bits, the shifted state scales to 0 up to 2
            // and then to -1 up to 1, so 0x800000 gives 0 before the amplitude is applied.
            noise_state = noise_state * 1664525u + 1013904223u;
            float noise = (static_cast<float>(noise_state >> 8) * 0x1p-23f - 1.0f) * noise_amplitude;
            x = std::clamp(x + noise, -1.0f, 1.0f);
        }
    }
}

orvane_core::MicrophoneSource microphone_source(std::unique_ptr<HostMicrophone> microphone) {
    // Static because the returned source keeps a pointer to it. Ownership of the microphone passes
    // to the source, whose last function deletes it and thereby joins the thread.
    static constexpr orvane_core::MicrophoneOps ops{
        [](void* self, bool on) { static_cast<HostMicrophone*>(self)->set_listening(on); },
        [](void* self, double rate, std::span<float> out) { static_cast<HostMicrophone*>(self)->read(rate, out); },
        [](void* self) { delete static_cast<HostMicrophone*>(self); },
    };
    return {&ops, microphone.release()};
}

}  // namespace orvane::microphone

#pragma once
// The game's microphone over the computer's default input device. While
// the game samples, a thread named "microphone" holds the device open; the
// device's data handler mixes each frame to one sample and queues it in a
// ring; `read` resamples the ring linearly to the rate the game asks for.
// While the player holds the blow key uniform noise is added, so games that
// listen for blowing react, with or without a microphone.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>

#include "orvane/audio/device.h"
#include "orvane_core/microphone_source.h"
#include "platform/thread.h"

namespace orvane::microphone {

// Filled by the device's handler, drained by `read`; guarded by `lock`.
struct MicrophoneRing {
    std::mutex lock;
    std::deque<float> samples;  // mono, oldest first
    double device_rate = 0.0;   // 0 while no device runs
};

class HostMicrophone {
public:
    // `allowed`: the microphone setting is the computer's microphone.
    HostMicrophone(audio::AudioDevice device, std::shared_ptr<std::atomic<bool>> blowing, bool allowed);
    ~HostMicrophone();  // stops listening
    HostMicrophone(const HostMicrophone&) = delete;
    HostMicrophone& operator=(const HostMicrophone&) = delete;

    void set_listening(bool on);
    void read(double rate, std::span<float> out);
    bool listening() const { return running_ != nullptr; }

    std::shared_ptr<MicrophoneRing> shared = std::make_shared<MicrophoneRing>();
    std::shared_ptr<std::atomic<bool>> blowing;
    double phase = 0.0;  // read position into the ring, in device samples
    float noise_amplitude = 0.8f;
    std::uint32_t noise_state = 1;
    bool allowed = false;

private:
    audio::AudioDevice device_;
    std::shared_ptr<std::atomic<bool>> running_;  // present while a thread runs
    platform::NamedThread thread_;
};

// The machine's view of a host microphone, which it then owns.
orvane_core::MicrophoneSource microphone_source(std::unique_ptr<HostMicrophone> microphone);

}  // namespace orvane::microphone

#pragma once
// A sound device that plays only when the test asks: `pull` calls the
// output's data handler with one buffer of the frames asked for, `deliver`
// hands the open input stream captured samples. The input side is used from
// the microphone's thread.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvane/audio/device.h"
#include "orvane/audio/output.h"

namespace audio_test {

namespace audio = orvane::audio;

class FakeAudioDevice {
public:
    audio::StreamConfig config{48000, 2, audio::SampleFormat::F32};
    std::optional<std::string> config_error;
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    bool stopped = false;
    int opens = 0;
    int starts = 0;
    int closes = 0;
    std::optional<audio::DataHandler> handler;  // while open
    std::optional<audio::StreamConfig> opened_with;

    // The input side: the default input device, or none.
    std::optional<audio::InputDevice> input =
        audio::InputDevice{"Test microphone", {48000, 1, audio::SampleFormat::F32}};
    std::optional<std::string> input_error;
    std::atomic<int> input_opens = 0;
    std::atomic<int> inputs_open = 0;
    std::atomic<int> most_inputs_open = 0;
    std::atomic<bool> input_stopped = false;

    audio::AudioDevice device() { return {&ops, this}; }

    // Hands `samples` to the open input stream; false when none is open.
    template <class T>
    bool deliver(const std::vector<T>& samples) {
        std::lock_guard guard(input_lock_);
        if (!input_handler_) return false;
        std::vector<std::uint8_t> bytes(samples.size() * sizeof(T));
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        input_handler_->fill(input_handler_->user, bytes);
        return true;
    }

    // One device buffer of `samples` interleaved samples of type T.
    template <class T>
    std::vector<T> pull_samples(std::size_t samples) {
        std::vector<std::uint8_t> bytes(samples * sizeof(T), 0xCD);
        if (handler) handler->fill(handler->user, bytes);
        std::vector<T> out(samples);
        std::memcpy(out.data(), bytes.data(), bytes.size());
        return out;
    }
    template <class T>
    std::vector<T> pull(std::size_t frames) {
        return pull_samples<T>(frames * config.channels);
    }

private:
    std::mutex input_lock_;
    std::optional<audio::DataHandler> input_handler_;
    char input_tag_ = 0;  // the input stream's handle

    static FakeAudioDevice& self(void* p) { return *static_cast<FakeAudioDevice*>(p); }
    static constexpr audio::DeviceOps ops{
        [](void* p) -> std::expected<audio::StreamConfig, std::string> {
            if (self(p).config_error) return std::unexpected(*self(p).config_error);
            return self(p).config;
        },
        [](void* p, const audio::StreamConfig& config,
           audio::DataHandler handler) -> std::expected<audio::StreamHandle, std::string> {
            auto& d = self(p);
            ++d.opens;
            if (d.open_error) return std::unexpected(*d.open_error);
            d.handler = handler;
            d.opened_with = config;
            return p;
        },
        [](void* p, audio::StreamHandle) -> std::expected<void, std::string> {
            ++self(p).starts;
            if (self(p).start_error) return std::unexpected(*self(p).start_error);
            return {};
        },
        [](void* p, audio::StreamHandle stream) {
            auto& d = self(p);
            if (stream == &d.input_tag_) {
                std::lock_guard guard(d.input_lock_);
                d.input_handler_.reset();
                --d.inputs_open;
                return;
            }
            ++d.closes;
            d.handler.reset();
        },
        [](void* p, audio::StreamHandle stream) {
            auto& d = self(p);
            return stream == &d.input_tag_ ? d.input_stopped.load() : d.stopped;
        },
        [](void* p) -> std::expected<audio::InputDevice, audio::InputError> {
            auto& d = self(p);
            if (d.input_error) return std::unexpected(audio::InputError{false, *d.input_error});
            if (!d.input) return std::unexpected(audio::InputError{true, {}});
            return *d.input;
        },
        [](void* p, const audio::StreamConfig&,
           audio::DataHandler handler) -> std::expected<audio::StreamHandle, std::string> {
            auto& d = self(p);
            std::lock_guard guard(d.input_lock_);
            ++d.input_opens;
            int open = ++d.inputs_open;
            d.most_inputs_open = std::max(d.most_inputs_open.load(), open);
            d.input_handler_ = handler;
            return &d.input_tag_;
        },
    };
};

// Packed stereo frames as the machine's sample queue holds them.
inline std::uint32_t packed(std::int16_t left, std::int16_t right) {
    return static_cast<std::uint16_t>(left) | (std::uint32_t{static_cast<std::uint16_t>(right)} << 16);
}

}  // namespace audio_test

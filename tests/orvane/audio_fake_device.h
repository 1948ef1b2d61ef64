#pragma once
// A sound output device that plays only when the test asks: `pull` calls
// the output's data handler with one buffer of the frames asked for.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "orvane/audio/device.h"
#include "orvane/audio/output.h"

namespace audio_test {

namespace audio = orvane::audio;

class FakeAudioDevice {
public:
    audio::OutputConfig config{48000, 2, audio::SampleFormat::F32};
    std::optional<std::string> config_error;
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    bool stopped = false;
    int opens = 0;
    int starts = 0;
    int closes = 0;
    std::optional<audio::DataHandler> handler;  // while open
    std::optional<audio::OutputConfig> opened_with;

    audio::AudioDevice device() { return {&ops, this}; }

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
    static FakeAudioDevice& self(void* p) { return *static_cast<FakeAudioDevice*>(p); }
    static constexpr audio::DeviceOps ops{
        [](void* p) -> std::expected<audio::OutputConfig, std::string> {
            if (self(p).config_error) return std::unexpected(*self(p).config_error);
            return self(p).config;
        },
        [](void* p, const audio::OutputConfig& config,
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
        [](void* p, audio::StreamHandle) {
            ++self(p).closes;
            self(p).handler.reset();
        },
        [](void* p, audio::StreamHandle) { return self(p).stopped; },
    };
};

// Packed stereo frames as the machine's sample queue holds them.
inline std::uint32_t packed(std::int16_t left, std::int16_t right) {
    return static_cast<std::uint16_t>(left) | (std::uint32_t{static_cast<std::uint16_t>(right)} << 16);
}

}  // namespace audio_test

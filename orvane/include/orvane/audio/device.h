#pragma once
// The sound devices as the audio output and the microphone see them: a small
// table of operations that the audio library's adapter (SDL) and the tests'
// double fill. A user asks for the default device's configuration, opens a
// stream with exactly that configuration and a data handler, starts it, asks
// now and then whether the device was lost, and closes it when done.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::audio {

// Sample formats a device may ask for. Only F32, I16, U16 and I32 are served;
// the rest are named in the refusal.
enum class SampleFormat : std::uint8_t {
    F32,
    I16,
    U16,
    I32,
    I8,
    U8,
    F32Swapped,
    I16Swapped,
    U16Swapped,
    I32Swapped,
};

// "f32", "i16", "u8", "i16 (byte-swapped)" ...
std::string_view sample_format_name(SampleFormat format);
std::size_t sample_bytes(SampleFormat format);

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const StreamConfig&) const = default;
};

// Called on the device's own thread with one device buffer of interleaved
// samples: to fill completely for output, captured samples for input.
struct DataHandler {
    void (*fill)(void* user, std::span<std::uint8_t> buffer) = nullptr;
    void* user = nullptr;
};

// An open stream of one device, as the device's operations know it.
using StreamHandle = void*;

// The default input device: its name ("the microphone" when it gives none)
// and its configuration.
struct InputDevice {
    std::string name;
    StreamConfig config;
};
struct InputError {
    bool no_device = false;  // else `text` says what failed
    std::string text;
};

struct DeviceOps {
    // The default output device's default configuration, or why there is none.
    std::expected<StreamConfig, std::string> (*default_config)(void* device);
    // Opens an output stream (not yet playing) with exactly `config`.
    std::expected<StreamHandle, std::string> (*open)(void* device, const StreamConfig& config, DataHandler handler);
    std::expected<void, std::string> (*start)(void* device, StreamHandle stream);
    // Stops the stream; the handler is never called again afterwards.
    void (*close)(void* device, StreamHandle stream);
    // Whether the device stopped on its own.
    bool (*lost)(void* device, StreamHandle stream);
    // The input side; start, close and lost serve its streams too.
    std::expected<InputDevice, InputError> (*default_input)(void* device);
    std::expected<StreamHandle, std::string> (*open_input)(void* device, const StreamConfig& config,
                                                           DataHandler handler);
};

struct AudioDevice {
    const DeviceOps* ops = nullptr;
    void* self = nullptr;
};

// The computer's default devices through SDL2's audio subsystem. Makes no
// SDL call until a user opens one.
AudioDevice sdl_audio_device();

}  // namespace orvane::audio

// The output device through SDL2's audio subsystem. The subsystem is
// started on its own for each use and stopped again, so the count SDL keeps
// stays balanced whatever else of SDL the program starts.
#include <SDL.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "orvane/audio/device.h"

namespace orvane::audio {
namespace {

// One open device. Its heap address serves both as the callback's user pointer and as the
// StreamHandle, so it must not move while the device is open.
struct SdlStream {
    SDL_AudioDeviceID id = 0;
    DataHandler handler;
};

// Copies the text at once, since SDL keeps it in a buffer that later SDL calls can overwrite.
std::string sdl_error() { return SDL_GetError(); }

// Pairs one successful SDL_InitSubSystem with one SDL_QuitSubSystem on every way out of a scope.
// It cannot be copied, which would quit twice; clearing started passes the duty to someone else.
struct SubsystemUse {
    SubsystemUse(const SubsystemUse&) = delete;
    SubsystemUse& operator=(const SubsystemUse&) = delete;
    explicit SubsystemUse(bool started) : started(started) {}
    ~SubsystemUse() {
        if (started) SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    bool started;
};

std::expected<SampleFormat, std::string> from_sdl(SDL_AudioFormat format) {
    struct Entry {
        SDL_AudioFormat sdl;
        SampleFormat ours;
    };
    // The SYS constants are in the computer's own byte order, so flipping the endian bit gives the
    // swapped variants. The 8-bit formats have no byte order and appear once.
    static constexpr Entry table[] = {
        {AUDIO_F32SYS, SampleFormat::F32},
        {AUDIO_S16SYS, SampleFormat::I16},
        {AUDIO_U16SYS, SampleFormat::U16},
        {AUDIO_S32SYS, SampleFormat::I32},
        {AUDIO_S8, SampleFormat::I8},
        {AUDIO_U8, SampleFormat::U8},
        {AUDIO_F32SYS ^ SDL_AUDIO_MASK_ENDIAN, SampleFormat::F32Swapped},
        {AUDIO_S16SYS ^ SDL_AUDIO_MASK_ENDIAN, SampleFormat::I16Swapped},
        {AUDIO_U16SYS ^ SDL_AUDIO_MASK_ENDIAN, SampleFormat::U16Swapped},
        {AUDIO_S32SYS ^ SDL_AUDIO_MASK_ENDIAN, SampleFormat::I32Swapped},
    };
    for (const Entry& e : table) {
        if (e.sdl == format) return e.ours;
    }
    return std::unexpected(fmt::format("the output takes samples of SDL format 0x{:04X}, which Orvane does not make",
                                       format));
}

SDL_AudioFormat to_sdl(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return AUDIO_S16SYS;
        case SampleFormat::U16: return AUDIO_U16SYS;
        case SampleFormat::I32: return AUDIO_S32SYS;
        // Formats without a case of their own are opened as native 32-bit float.
        default: return AUDIO_F32SYS;
    }
}

std::expected<StreamConfig, std::string> from_spec(const SDL_AudioSpec& spec) {
    auto format = from_sdl(spec.format);
    if (!format) return std::unexpected(format.error());
    // A negative rate becomes 0, which start_audio_output turns into an error.
    return StreamConfig{static_cast<std::uint32_t>(spec.freq < 0 ? 0 : spec.freq), spec.channels, *format};
}

// The default device of one side: SDL's answer where the driver gives one,
// else the default device opened with SDL's own defaults (which
// SDL_AUDIO_FREQUENCY and SDL_AUDIO_CHANNELS set), taking what it obtained;
// drivers such as dummy and disk cannot say. Null config: there is no
// device. Runs with the subsystem started.
struct DefaultDevice {
    std::optional<SDL_AudioSpec> spec;
    std::string name;
};

// capture is 0 for output and 1 for input, as SDL numbers them.
std::expected<DefaultDevice, std::string> default_device(int capture) {
    SDL_AudioSpec spec{};
    char* name = nullptr;
    if (SDL_GetDefaultAudioInfo(&name, &spec, capture) == 0) {
        // SDL allocates the name and may leave it null, so it is copied into a string before being
        // freed.
        DefaultDevice found{spec, name != nullptr ? name : ""};
        SDL_free(name);
        return found;
    }
    // Just an exact 0 means there is no device. SDL returns -1 when it cannot list the devices,
    // and then opening the default one is still worth trying.
    if (SDL_GetNumAudioDevices(capture) == 0) return DefaultDevice{};
    SDL_AudioSpec desired{};
    SDL_AudioSpec obtained{};
    // Allowing any change makes SDL report the format the device really has instead of converting
    // to the desired one. The device is opened just to learn this and closed at once.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, capture, &desired, &obtained, SDL_AUDIO_ALLOW_ANY_CHANGE);
    if (id == 0) return std::unexpected(sdl_error());
    SDL_CloseAudioDevice(id);
    return DefaultDevice{obtained, ""};
}

// The subsystem runs just for the length of this query; the result holds plain values that outlive
// it.
std::expected<StreamConfig, std::string> sdl_default_config(void*) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(sdl_error());
    SubsystemUse use(true);
    auto found = default_device(0);
    if (!found) return std::unexpected(found.error());
    if (!found->spec) return std::unexpected(std::string("there is no sound output device"));
    return from_spec(*found->spec);
}

std::expected<InputDevice, InputError> sdl_default_input(void*) {
    // The first field of InputError is true just where no input device exists; SDL failures set it
    // to false and carry SDL's text.
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(InputError{false, sdl_error()});
    SubsystemUse use(true);
    auto found = default_device(1);
    if (!found) return std::unexpected(InputError{false, found.error()});
    if (!found->spec) return std::unexpected(InputError{true, {}});
    // Unlike the output side, a format missing from the table is no error here: the config then
    // says U8.
    SampleFormat format = SampleFormat::U8;
    if (auto ours = from_sdl(found->spec->format)) format = *ours;
    StreamConfig config{static_cast<std::uint32_t>(std::max(found->spec->freq, 0)), found->spec->channels, format};
    return InputDevice{found->name.empty() ? "the microphone" : found->name, config};
}

// Called by SDL on its audio thread. The length is in bytes, not in samples or frames.
void SDLCALL sdl_callback(void* user, Uint8* stream, int length) {
    auto* s = static_cast<SdlStream*>(user);
    s->handler.fill(s->handler.user, std::span<std::uint8_t>(stream, static_cast<std::size_t>(length)));
}

// Opens the default device of one side, still paused. Every early return frees the SdlStream and
// stops the subsystem again.
std::expected<StreamHandle, std::string> open_stream(int capture, const StreamConfig& config, DataHandler handler) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return std::unexpected(sdl_error());
    SubsystemUse use(true);
    auto stream = std::make_unique<SdlStream>();
    stream->handler = handler;
    SDL_AudioSpec desired{};
    desired.freq = static_cast<int>(config.sample_rate);
    desired.format = to_sdl(config.format);
    desired.channels = static_cast<Uint8>(config.channels);
    desired.callback = sdl_callback;
    desired.userdata = stream.get();
    SDL_AudioSpec obtained{};
    // With no changes allowed, SDL converts between the device's format and the desired one, so
    // the handler sees the format, rate and channels asked for.
    stream->id = SDL_OpenAudioDevice(nullptr, capture, &desired, &obtained, 0);
    if (stream->id == 0) return std::unexpected(sdl_error());
    use.started = false;  // the stream keeps the subsystem until it closes
    // Ownership passes to the handle, and sdl_close takes it back.
    return stream.release();
}

std::expected<StreamHandle, std::string> sdl_open(void*, const StreamConfig& config, DataHandler handler) {
    return open_stream(0, config, handler);
}
std::expected<StreamHandle, std::string> sdl_open_input(void*, const StreamConfig& config, DataHandler handler) {
    return open_stream(1, config, handler);
}

std::expected<void, std::string> sdl_start(void*, StreamHandle handle) {
    // SDL opens devices paused; no callback runs before this. The call returns no status, so
    // starting cannot report a failure.
    SDL_PauseAudioDevice(static_cast<SdlStream*>(handle)->id, 0);
    return {};
}

// Closing comes first so that no callback can still use the SdlStream, which is freed when the
// function ends. The quit balances the start that open_stream left in place.
void sdl_close(void*, StreamHandle handle) {
    std::unique_ptr<SdlStream> stream(static_cast<SdlStream*>(handle));
    SDL_CloseAudioDevice(stream->id);  // waits for a running callback
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

bool sdl_lost(void*, StreamHandle handle) {
    // A device that is opened but not yet started counts as paused, not stopped, so it is not
    // taken for lost.
    return SDL_GetAudioDeviceStatus(static_cast<SdlStream*>(handle)->id) == SDL_AUDIO_STOPPED;
}

// Filled by position, so the order must follow the members of DeviceOps.
constexpr DeviceOps sdl_ops{sdl_default_config, sdl_open,          sdl_start,     sdl_close,
                            sdl_lost,           sdl_default_input, sdl_open_input};

}  // namespace

// The self pointer is null because the functions in the table ignore it.
AudioDevice sdl_audio_device() { return {&sdl_ops, nullptr}; }

}  // namespace orvane::audio

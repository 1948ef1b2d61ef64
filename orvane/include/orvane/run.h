#pragma once
#include <memory>
#include <span>
#include <string>

#include "orvane/audio/device.h"
#include "orvane/error.h"

namespace orvane {

struct App;

// The window's event loop: runs with the App as its handler until the
// window closes; an error is the loop's own failure text, shown after
// "Fennix Clash: " unless it is empty (reported already).
class EventLoop {
public:
    virtual ~EventLoop() = default;
    virtual Result<void> run(App& app) = 0;
};
// Makes the event loop on the main thread, or says why it cannot.
using EventLoopFactory = Result<std::unique_ptr<EventLoop>> (*)();

// This build has no window yet: the factory always fails.
Result<std::unique_ptr<EventLoop>> no_event_loop();

// The program's start-up: logging, the command line, then the chosen run.
// The windowed run plays sound on `audio_device`. Returns the process's exit
// status.
int run(std::span<const std::string> args, EventLoopFactory make_event_loop = no_event_loop,
        const audio::AudioDevice& audio_device = audio::sdl_audio_device());

}  // namespace orvane

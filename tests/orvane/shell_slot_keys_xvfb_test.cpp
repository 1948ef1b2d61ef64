// F5 to F8 as a player presses them: the App's own event loop runs the demo
// title in a window on the virtual X server, the keys come from xdotool, and
// each outcome is read from the App between two frames. The save-state codec
// is a fake whose state is the frame counter. The folder's CMakeLists runs
// this under xvfb-run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "build_paths.h"
#include "orvane/app.h"
#include "orvane/lifecycle.h"
#include "orvane/window/event_loop.h"
#include "platform/file.h"
#include "platform/process.h"
#include "testkit/testkit.h"
#include "x_tools.h"

#ifdef ORVANE_DEMO_3DS
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

using x_tools::tool;

// One thing the player does, then what the App shows for it. The action
// runs off the main thread (xdotool waits on the X server, which waits on
// nobody here); the check runs between two frames until it holds.
struct Step {
    std::string name;
    std::function<void()> player;       // may be empty
    std::function<void(orvane::App&)> before;  // on the main thread, before the player
    std::function<bool(orvane::App&)> shows;
};

struct Script {
    std::vector<Step> steps;
    std::size_t at = 0;
    bool started = false;
    std::future<void> playing;
    std::chrono::steady_clock::time_point since;
    std::string failed;

    // Once a frame; true when the script is over.
    bool step(orvane::App& app) {
        if (at == steps.size()) return true;
        Step& s = steps[at];
        if (!started) {
            started = true;
            since = std::chrono::steady_clock::now();
            if (s.before) s.before(app);
            std::function<void()> player = s.player ? s.player : std::function<void()>([] {});
            playing = std::async(std::launch::async, std::move(player));
        }
        const bool done = playing.wait_for(0s) == std::future_status::ready;
        if (done && s.shows(app)) {
            at += 1;
            started = false;
            return at == steps.size();
        }
        if (std::chrono::steady_clock::now() - since > 60s) {
            failed = s.name;
            return true;
        }
        return false;
    }
};

std::string toast(const orvane::App& app) { return app.menus.toast ? app.menus.toast->first : ""; }

TEST(SlotKeysXvfb, F5ToF8AsAPlayerPressesThem) {
    ASSERT_TRUE(x_tools::tools_present({{"xdotool", "xdotool"}, {"openbox", "openbox"}, {"wmctrl", "wmctrl"}}));
    // The window manager gives the window the keyboard when asked.
    x_tools::WindowManager manager;

    testkit::TempDir dir;
    testkit::ScopedEnv settings_path{"FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string()};
    const fs::path data = dir / "D";
    fs::create_directories(data);
    orvane::cli::CommandLine line;
    line.renderer = orvane::cli::Renderer::Software;
    line.game = ORVANE_DEMO_3DS;
    auto settings = orvane::settings::default_settings();
    settings.hardware_rasterizer = false;
    orvane::App app = orvane::make_app(line, settings, data, std::chrono::steady_clock::now());

    // The fakes: the state is the frame counter; finishing a recording is
    // counted and then done for real.
    // The counter saved, and the counter a load found and the one it left.
    std::optional<std::uint64_t> saved, loaded_over, restored;
    int finished = 0;
    app.calls.save_state = [&](orvane_core::Machine& machine) -> orvane::Result<Bytes> {
        saved = machine.frame_count;
        Bytes bytes(8);
        std::memcpy(bytes.data(), &machine.frame_count, 8);
        return bytes;
    };
    app.calls.load_state = [&](orvane_core::Machine& machine, std::span<const std::uint8_t> bytes) -> orvane::Result<void> {
        if (bytes.size() != 8) return std::unexpected(orvane::Error{"not a state"});
        loaded_over = machine.frame_count;
        std::memcpy(&machine.frame_count, bytes.data(), 8);
        restored = machine.frame_count;
        return {};
    };
    const auto finish = orvane::default_shell_calls().finish_input_recording;
    app.calls.finish_input_recording = [&](orvane_core::loader::RunningGame& game) {
        finished += 1;
        return finish(game);
    };

    const fs::path replay = data / "replays" / "0004000000F1A200" / "latest.replay";
    std::string window;
    const auto key = [&](std::string name) {
        return [&, name] { tool({"xdotool", "key", "--delay", "50", name}); };
    };
    const auto frame = [&] { return app.game ? app.game->machine->frame_count : 0; };
    const auto forget = [](orvane::App& a) {
        a.menus.toast.reset();
        a.menus.notice.reset();
    };
    Script script;
    script.steps = {
        {"the window has the keyboard",
         [&] {
             auto found = tool({"xdotool", "search", "--sync", "--pid", std::to_string(::getpid())}, 30s);
             window = found.out.substr(0, found.out.find('\n'));
             if (!window.empty()) tool({"xdotool", "windowactivate", "--sync", window});
         },
         nullptr, [&](orvane::App& a) { return !window.empty() && a.game && frame() > 10; }},
        {"F5 saves", key("F5"), forget, [&](orvane::App& a) { return toast(a) == "Saved to slot 1"; }},
        {"frames pass", nullptr, nullptr, [&](orvane::App&) { return frame() > *saved + 20; }},
        {"F8 loads", key("F8"), forget,
         [&](orvane::App& a) {
             return toast(a) == "Loaded slot 1" && restored == saved && loaded_over > *saved + 20;
         }},
        {"F6 records", key("F6"), forget,
         [&](orvane::App& a) {
             return toast(a) == "Recording match — F6 stops and saves" && a.game && a.game->recording &&
                    a.game->recording->path == replay;
         }},
        {"F6 saves the recording", key("F6"), forget,
         [&](orvane::App& a) {
             return toast(a) == "Match recording saved" && finished == 1 && a.game && !a.game->recording;
         }},
        {"F6 records again", key("F6"), forget,
         [&](orvane::App& a) { return a.game && a.game->recording && frame() > 5; }},
        {"F7 finishes the recording and plays it back", key("F7"), forget,
         [&](orvane::App& a) {
             return toast(a) == "Playing back the last match — F7 restarts it" && finished == 2 && a.game &&
                    a.game->replay && !a.game->recording;
         }},
        {"F7 stops the replay", key("F7"), forget,
         [&](orvane::App& a) {
             return toast(a) == "Replay stopped" && a.paused && a.menus.menu_open && a.game && !a.game->replay;
         }},
        {"F7 without a recording",
         key("F7"),
         [&](orvane::App& a) {
             forget(a);
             a.menus.menu_open = false;
             a.paused = false;
             fs::remove(replay);
         },
         [&](orvane::App& a) { return a.menus.notice == "There is no recorded match to replay yet."; }},
        // F9 after it shows the keys were taken in.
        {"F6 without a game does nothing",
         [&] {
             tool({"xdotool", "key", "--delay", "50", "F6"});
             tool({"xdotool", "key", "--delay", "50", "F9"});
         },
         [&](orvane::App& a) {
             forget(a);
             orvane::close_game(a);
         },
         [&](orvane::App& a) {
             return a.settings.layout == orvane::settings::Layout::SideBySide && !a.game && !a.menus.toast &&
                    !a.menus.notice && !a.record_to;
         }},
    };

    // The script runs in the step after the frame and the menus.
    const auto pump = app.calls.pump_room;
    app.calls.pump_room = [&](orvane::App& a) {
        pump(a);
        if (script.step(a)) a.calls.exit_event_loop(a, std::nullopt);
    };
    auto loop = orvane::window::sdl_event_loop();
    ASSERT_TRUE(loop) << loop.error().message;
    auto ran = (*loop)->run(app);
    EXPECT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(script.failed, "") << "the App never showed it; toast \"" << toast(app) << "\", notice \""
                                 << app.menus.notice.value_or("") << "\"";
    EXPECT_EQ(script.at, script.steps.size());
    if (script.playing.valid()) script.playing.wait();
    app.game.reset();
}

}  // namespace
#endif

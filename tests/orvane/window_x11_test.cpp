// The real program's window on a virtual X server, driven as a player
// would: found by its process, focused, sent keys, closed through the
// window manager. The folder's CMakeLists runs these under xvfb-run with a
// 1920 x 1080 screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "build_paths.h"
#include "platform/file.h"
#include "platform/process.h"
#include "testkit/testkit.h"
#include "x_tools.h"

namespace {

using namespace std::chrono_literals;

using x_tools::tool;
using x_tools::within;
using x_tools::WindowManager;

// Every tool these tests use, with the package that brings it.
testing::AssertionResult tools_present() {
    return x_tools::tools_present({{"xdotool", "xdotool"}, {"xwininfo", "x11-utils"}, {"xprop", "x11-utils"},
                                   {"openbox", "openbox"}, {"wmctrl", "wmctrl"}});
}

struct Fennix {
    // Starts the program and waits for its window. If the start fails, child stays empty, and if
    // no window appears the id stays empty, so tests assert on window before they send keys or
    // call close(), which uses child unchecked.
    Fennix(const testkit::TempDir& dir, std::vector<std::string> args, std::vector<std::string> environment = {}) {
        // SDL's D-Bus connection keeps a buffer the library never frees.
        dir.write("lsan.supp", "leak:libdbus-1.so\n");
        platform::ProcessOptions options;
        // Settings and the leak list live in the test's own folder, so runs share no state. env
        // takes assignments up to the first word that is not one, so the extra environment must go
        // in before the binary.
        options.argv = {"env", "FENNIX_CLASH_SETTINGS_PATH=" + (dir / "settings.toml").string(),
                        "LSAN_OPTIONS=suppressions=" + (dir / "lsan.supp").string(), "SDL_AUDIODRIVER=dummy"};
        options.argv.insert(options.argv.end(), environment.begin(), environment.end());
        options.argv.push_back(FENNIX_BINARY);
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        options.stdout_mode = platform::Stream::Capture;
        options.stderr_mode = platform::Stream::Capture;
        options.cwd = dir.path();
        auto started = platform::Child::start(options);
        EXPECT_TRUE(started) << started.error().message;
        if (!started) return;
        child.emplace(std::move(*started));
        // env replaces itself with the program, so the child's process id is also the one the
        // window belongs to. The search waits until a window exists, with 30 seconds as its limit,
        // and the first id printed is taken.
        auto found = tool({"xdotool", "search", "--sync", "--pid", std::to_string(child->pid())}, 30s);
        std::istringstream lines(found.out);
        std::getline(lines, window);
        EXPECT_FALSE(window.empty()) << "no window: " << found.err << err();
    }

    std::string err() {
        // A wait of zero lets a failing check ask for the error text while the program still runs.
        if (child) child->poll(0ms);
        return child ? child->result().err : std::string();
    }

    void key(const std::string& name) {
        // Without a window argument xdotool sends the key to whatever has the focus, so the focus
        // must have arrived first.
        EXPECT_TRUE(tool({"xdotool", "windowfocus", "--sync", window}).success());
        EXPECT_TRUE(tool({"xdotool", "key", name}).success());
    }

    std::pair<int, int> size() {
        auto info = tool({"xwininfo", "-id", window}).out;
        std::smatch w, h;
        // Output without both numbers, as when the window is gone, counts as 0 x 0, so sized()
        // goes on polling instead of failing in stoi.
        if (!std::regex_search(info, w, std::regex("Width: (\\d+)")) ||
            !std::regex_search(info, h, std::regex("Height: (\\d+)"))) {
            return {0, 0};
        }
        return {std::stoi(w[1]), std::stoi(h[1])};
    }
    bool sized(std::pair<int, int> want) {
        // Resizing passes through the X server and the window manager, so the new size is polled
        // for, not read once.
        return within(10s, [&] { return size() == want; });
    }

    std::string title() {
        auto name = tool({"xdotool", "getwindowname", window}).out;
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    // WM_DELETE_WINDOW through the window manager, then the exit.
    const platform::ProcessResult& close() {
        EXPECT_TRUE(tool({"wmctrl", "-i", "-c", window}).success());
        // A program that ignores the request for 20 seconds is killed, so that the wait below can
        // end; the exit code checks then show the failure.
        if (!within(20s, [&] { return child->poll(50ms); })) child->kill();
        return child->wait();
    }

    std::optional<platform::Child> child;
    std::string window;
};

TEST(WindowX11, OpensAsAPlayerStartsItAndFollowsF9AndF11) {
    ASSERT_TRUE(tools_present());
    // Declared before the program, so it is destroyed after it and is still there to pass on the
    // close request.
    WindowManager manager;
    testkit::TempDir dir;
    Fennix fennix(dir, {"--renderer", "software", "--data", (dir / "D").string()});
    ASSERT_FALSE(fennix.window.empty());

    EXPECT_TRUE(fennix.sized({800, 960})) << fennix.size().first << " x " << fennix.size().second;
    EXPECT_NE(tool({"xprop", "-id", fennix.window, "WM_CLASS"}).out.find("\"Window Class\""), std::string::npos);
    // The first statistics step names the program.
    EXPECT_TRUE(within(10s, [&] { return fennix.title() == "Fennix Clash Recomp"; })) << fennix.title();

    fennix.key("F9");
    // The new width and height fit screens 800 and 640 wide placed next to each other, 480 high,
    // where 960 was two such heights stacked.
    EXPECT_TRUE(fennix.sized({1440, 480}));
    // Checked while the program runs, so the layout must be saved on the key press and not only at
    // exit. A file not written yet reads as empty text and is tried again.
    EXPECT_TRUE(within(5s, [&] {
        return platform::read_text_file(dir / "settings.toml").value_or("").find("layout = \"side_by_side\"") !=
               std::string::npos;
    }));

    fennix.key("F11");
    EXPECT_TRUE(fennix.sized({1920, 1080}));
    fennix.key("F11");
    // Leaving fullscreen returns to the size F9 chose, not to the 800 x 960 of the start.
    EXPECT_TRUE(fennix.sized({1440, 480}));

    const auto& ended = fennix.close();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    // The log is read after the exit, when no more lines can be added.
    EXPECT_NE(platform::read_text_file(dir / "D" / "orvane.log").value_or("").find("presenting with the none backend"),
              std::string::npos);
}

TEST(WindowX11, StartsFullscreenForBigPictureOrTheOption) {
    ASSERT_TRUE(tools_present());
    WindowManager manager;
    struct Case {
        std::vector<std::string> environment;
        std::vector<std::string> args;
        bool fullscreen;
    };
    // The value is compared with its case: "bigpicture" starts fullscreen, while "BigPicture"
    // leaves the usual 800 x 960 window.
    const Case cases[] = {
        {{"VELDRAKE_MODE=bigpicture"}, {}, true},
        {{"VELDRAKE_MODE=BigPicture"}, {}, false},
        {{}, {"--fullscreen"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.environment) + testing::PrintToString(c.args));
        testkit::TempDir dir;
        std::vector<std::string> args{"--renderer", "software", "--data", (dir / "D").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Fennix fennix(dir, args, c.environment);
        ASSERT_FALSE(fennix.window.empty());
        EXPECT_TRUE(fennix.sized(c.fullscreen ? std::pair{1920, 1080} : std::pair{800, 960}));
        EXPECT_EQ(fennix.close().exit_code, 0);
    }
}

#ifdef ORVANE_DEMO_3DS
// The frame number of the title's status line.
std::optional<long> frame_number(const std::string& title) {
    std::smatch m;
    // A title without a number gives an empty result, not zero, so the tests can tell "not shown
    // yet" from frame 0.
    if (!std::regex_search(title, m, std::regex("frame (\\d+)"))) return std::nullopt;
    return std::stol(m[1]);
}

TEST(WindowX11, EscapeHoldsTheDemoAndASecondOneLetsItRun) {
    ASSERT_TRUE(tools_present());
    WindowManager manager;
    testkit::TempDir dir;
    // The 3D in software too: the check is of the window, and a Vulkan driver
    // unloaded at exit would hand the leak check its one-time set-up.
    Fennix fennix(dir, {"--renderer", "software", "--rasterizer", "software", "--interpreter", "--data",
                        (dir / "D").string(), ORVANE_DEMO_3DS});
    ASSERT_FALSE(fennix.window.empty());
    // The demo's own first log line shows that it is running before Escape is sent.
    EXPECT_TRUE(within(20s, [&] {
        return platform::read_text_file(dir / "D" / "orvane.log").value_or("").find("[guest] demo: start") !=
               std::string::npos;
    })) << fennix.err();
    ASSERT_TRUE(within(10s, [&] { return frame_number(fennix.title()).has_value(); })) << fennix.title();

    fennix.key("Escape");
    // The title follows within a statistics step; once it has settled it
    // must stay.
    EXPECT_TRUE(within(10s, [&] {
        // Two equal readings 700 ms apart mean the title has settled; if the number still moves,
        // the pair is read again.
        auto before = frame_number(fennix.title());
        std::this_thread::sleep_for(700ms);
        return before == frame_number(fennix.title());
    }));
    auto held = frame_number(fennix.title());
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(frame_number(fennix.title()), held) << fennix.title();

    fennix.key("Escape");
    // An empty optional compares below any number, so a title that lacks a frame for a moment does
    // not pass as progress.
    EXPECT_TRUE(within(10s, [&] { return frame_number(fennix.title()) > held; })) << fennix.title();
    EXPECT_EQ(fennix.close().exit_code, 0);
}
#endif

TEST(WindowX11, BackendsThatCannotStartEndTheProgramWithStatusOne) {
    ASSERT_TRUE(tools_present());
    // Each line must turn up in the error output in the order given. Non-empty settings are
    // written to settings.toml before the start, and a non-empty absent text must not turn up at
    // all.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        std::string settings;
        std::string absent;
    };
    // A scale of 100 asks for a window larger than SDL will create, which brings about the failure
    // without touching the display's set-up.
    const Case cases[] = {
        // Vulkan's fall back to OpenGL has its own test beside the presenter.
        {{"--renderer", "gl", "--scale", "100"},
         {"Fennix Clash: could not start the OpenGl backend: no OpenGL configuration: Window is too large.\n"}},
        {{"--renderer", "software", "--scale", "100"},
         {"Fennix Clash: could not start the Software backend: Window is too large.\n"}},
        // A game that cannot be opened, told once.
        {{"--renderer", "software", "missing.3ds"}, {"Fennix Clash Recomp: could not open missing.3ds, "}, "",
         "Fennix Clash: "},
        // Without "--renderer" the settings choose.
        {{"--scale", "100"},
         {"Fennix Clash: could not start the OpenGl backend: no OpenGL configuration: Window is too large.\n"},
         "renderer = \"opengl\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        testkit::TempDir dir;
        dir.write("lsan.supp", "leak:libdbus-1.so\n");
        if (!c.settings.empty()) dir.write("settings.toml", c.settings);
        std::vector<std::string> argv{"env", "FENNIX_CLASH_SETTINGS_PATH=" + (dir / "settings.toml").string(),
                                      "LSAN_OPTIONS=suppressions=" + (dir / "lsan.supp").string(), FENNIX_BINARY,
                                      "--data", (dir / "D").string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No window has to be found or closed here: the program is expected to end by itself
        // within the 60 seconds.
        auto run = tool(argv, 60s);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        std::size_t at = 0;
        for (const auto& line : c.lines) {
            // The search goes on from the last match, which enforces the order. After a miss the
            // position is npos, so the lines that follow are reported as missing too.
            at = run.err.find(line, at);
            EXPECT_NE(at, std::string::npos) << line << "\nin\n" << run.err;
        }
        // "Fennix Clash: " does not match inside "Fennix Clash Recomp: ", so the missing game's
        // one message passes while a second one with the shorter prefix fails.
        if (!c.absent.empty()) {
            EXPECT_EQ(run.err.find(c.absent), std::string::npos) << run.err;
        }
    }
}

// The library would fall back to its offscreen driver and run a window
// nobody sees or can close; the run's time-out catches that.
TEST(WindowX11, WithoutADisplayTheWindowedStartFails) {
    testkit::TempDir dir;
    // The variables are removed, not emptied, so neither X11 nor Wayland can be reached and no
    // driver is forced by name. The test needs no X server itself and so skips the tools check.
    auto run = tool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "SDL_VIDEODRIVER",
                     "FENNIX_CLASH_SETTINGS_PATH=" + (dir / "settings.toml").string(), FENNIX_BINARY,
                     "--renderer", "software", "--data", (dir / "D").string()},
                    60s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("Fennix Clash: could not create an event loop, there is no display to open a window on\n"),
              std::string::npos)
        << run.err;
}

}  // namespace

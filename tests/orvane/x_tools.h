#pragma once
// What the tests that run under xvfb-run share: the X tools they drive, the
// check that those tools and the X server are there, and the window manager
// that gives a window the keyboard when asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace x_tools {

using namespace std::chrono_literals;

// A tool and the package that brings it.
struct Tool {
    const char* name;
    const char* package;
};

// Runs a tool to its end, its output kept.
inline platform::ProcessResult tool(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = timeout;
    auto result = platform::run_process(options);
    EXPECT_TRUE(result) << options.argv[0] << ": " << result.error().message;
    return result ? *result : platform::ProcessResult{};
}

inline bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// A missing X server or tool fails the test and names its package.
inline testing::AssertionResult tools_present(std::initializer_list<Tool> tools) {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        return testing::AssertionFailure() << "no X server: these tests run under xvfb-run (package xvfb)";
    }
    for (const Tool& tool : tools) {
        if (!on_path(tool.name)) {
            return testing::AssertionFailure() << tool.name << " is missing: install the package " << tool.package
                                               << " (scripts/setup.sh)";
        }
    }
    return testing::AssertionSuccess();
}

// Polls `done` for up to `limit`.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The window manager (openbox), up once it owns the screen's window-manager
// selection; without one the keyboard follows the pointer, and fullscreen
// and a polite close do nothing. Stopped with the record.
struct WindowManager {
    WindowManager() {
        platform::ProcessOptions options;
        options.argv = {"openbox"};
        options.stdout_mode = platform::Stream::Null;
        options.stderr_mode = platform::Stream::Null;
        auto started = platform::Child::start(options);
        EXPECT_TRUE(started) << started.error().message;
        if (started) child.emplace(std::move(*started));
        EXPECT_TRUE(within(10s, [] { return tool({"wmctrl", "-m"}).success(); }));
    }
    std::optional<platform::Child> child;
};

}  // namespace x_tools

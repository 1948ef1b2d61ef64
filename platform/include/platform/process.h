#pragma once
// Child processes, always from an argument vector and never through a shell.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

enum class Stream { Inherit, Null, Capture };

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::optional<std::filesystem::path> cwd;
    Stream stdin_mode = Stream::Null;
    Stream stdout_mode = Stream::Inherit;
    Stream stderr_mode = Stream::Inherit;
    // Killed (and reaped) when it runs longer than this.
    std::optional<std::chrono::milliseconds> timeout;
    // Below normal priority: the child gets niceness 10 right after it starts
    // (its own children inherit that), so no wrapper program is needed.
    bool background = false;
};

struct ProcessResult {
    int exit_code = -1;       // -1 when ended by a signal
    int signal = 0;           // the signal that ended it, 0 for a normal exit
    bool timed_out = false;
    std::string out;          // captured standard output
    std::string err;          // captured standard error
    bool success() const { return signal == 0 && exit_code == 0 && !timed_out; }
};

// A start failure's `cause` holds the system's own words ("No such file or
// directory").
Result<ProcessResult> run_process(const ProcessOptions& options);

// Starts a process and does not wait for it; the child is reaped by a thread.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace platform

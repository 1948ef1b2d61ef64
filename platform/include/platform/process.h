#pragma once
// Child processes, always from an argument vector and never through a shell.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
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
    // What a captured stream keeps at most; the rest is read and dropped.
    std::size_t capture_limit = SIZE_MAX;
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

// A started child that its owner looks at now and then, and may kill, while
// it runs. The options' time-out is not applied here. Dropping a child that
// still runs kills it and reaps it.
class Child {
public:
    // A start failure's `cause` holds the system's own words.
    static Result<Child> start(const ProcessOptions& options);

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Waits up to `wait` for output or the child's end, takes in what it wrote
    // to captured streams and reaps it once it has ended. True when it has
    // ended and its captured streams are closed.
    bool poll(std::chrono::milliseconds wait);
    // It has ended (streams a grandchild keeps open aside).
    bool exited() const;
    // Its process id, for tools that find its windows.
    int pid() const;
    bool finished() const;
    // Ends it and its process group with SIGKILL, and reaps it; what it
    // wrote after the last poll is dropped.
    void kill();
    // Polls until finished.
    const ProcessResult& wait();
    // The captured output so far, and the exit once it has ended.
    const ProcessResult& result() const;

private:
    struct State;
    explicit Child(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Starts a process and does not wait for it; the child is reaped by a thread.
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace platform

/*
 * Starts child processes, collects their output through pipes and reaps them. Child::start fills a
 * State with the pid and the pipes, and the caller then repeats poll until it returns true, which
 * takes both a reaped child and the end of each captured stream. wait and run_process are loops
 * around poll; the second adds a deadline that leads to kill. A State that goes away while its
 * child still runs kills and reaps it, whereas spawn_detached ties the program to no Child.
 */
#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.h"

extern char** environ;

namespace platform {
namespace {

// Owns both ends of a pipe. -1 marks an end that is closed or was not opened, so closing twice is
// harmless. Pass it by reference: a copy would close the same descriptors again.
struct Pipe {
    int read = -1;
    int write = -1;
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
};

Result<void> make_pipe(Pipe& pipe) {
    int fds[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile, where a stray write
    // end would hold back the end of the stream. The copy that dup2 makes in the child does not
    // carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("create", "a pipe", errno));
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Points `target` of the child at /dev/null or the pipe's write end.
void route(posix_spawn_file_actions_t& actions, Stream mode, int target, const Pipe& pipe, bool input) {
    // Any other mode adds no action, so the child inherits our stream.
    if (mode == Stream::Null) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stream::Capture) {
        posix_spawn_file_actions_adddup2(&actions, pipe.write, target);
    }
}

}  // namespace

struct Child::State {
    // Stays 0 until the spawn succeeds. The destructor tests for that, since kill with pid 0 would
    // signal our own process group.
    pid_t pid = 0;
    Pipe out, err;
    bool exited = false;
    std::size_t capture_limit = SIZE_MAX;
    ProcessResult result;

    // Signals the group first, then the child itself in case it moved to another group, and waits
    // so that no zombie stays. Once the child is reaped its pid may be reused, so it is not
    // signalled any more.
    ~State() {
        if (pid > 0 && !exited) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            reap(0);
        }
    }

    // waitpid with `flags`; true once the child is reaped.
    bool reap(int flags) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, flags);
        } while (done < 0 && errno == EINTR);
        // With WNOHANG a result of 0 means that the child still runs, and exited stays false.
        if (done != pid) {
            // Someone else reaped it (a SIGCHLD handler); it is gone either way.
            if (done < 0) exited = true;
            return exited;
        }
        exited = true;
        // A normal end sets the exit code, a death by signal sets the signal; the other field
        // keeps its default.
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
        }
        return true;
    }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

// An early return is cleaned up by State: its pid is still 0, so nothing is killed, and the pipes
// close themselves.
Result<Child> Child::start(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(Error{"could not start a process, no program given"});
    const std::string& program = options.argv.front();

    auto state = std::make_unique<State>();
    state->capture_limit = options.capture_limit;
    if (options.stdout_mode == Stream::Capture) {
        if (auto made = make_pipe(state->out); !made) return std::unexpected(made.error());
    }
    if (options.stderr_mode == Stream::Capture) {
        if (auto made = make_pipe(state->err); !made) return std::unexpected(made.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Pipe no_pipe;
    // There is no pipe for input, so Capture is treated as Null here and no_pipe goes unused by
    // route.
    route(actions, options.stdin_mode == Stream::Capture ? Stream::Null : options.stdin_mode, 0, no_pipe, true);
    route(actions, options.stdout_mode, 1, state->out, false);
    route(actions, options.stderr_mode, 2, state->err, false);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out or a kill ends its children too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child's own pid the group id, which is what the later kill of -pid relies
    // on.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Ignored signals and the signal mask survive exec, so both are reset; the child would
    // otherwise start with whatever this process ignores or blocks.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<char*> argv;
    // posix_spawnp takes pointers to non-const char but does not write through them. They point
    // into options.argv, which outlives the call.
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (spawned != 0) {
        Error error = errno_error("start", program, spawned);
        error.cause = std::strerror(spawned);
        return std::unexpected(std::move(error));
    }
    state->pid = pid;
    // The child may already run; what it started before this keeps its
    // priority, which for a compiler is nothing yet.
    if (options.background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    // The child has its own copies by now. As long as we held a write end, our reads would not see
    // the end of the stream.
    state->out.close_write();
    state->err.close_write();
    return Child(std::move(state));
}

// Waits up to `wait`, held between 0 and 60 s, and reads at most one buffer from each stream.
// Returns true once the child is finished, so callers repeat it.
bool Child::poll(std::chrono::milliseconds wait) {
    State& s = *state_;
    pollfd fds[2];
    int count = 0;
    if (s.out.read >= 0) fds[count++] = {s.out.read, POLLIN, 0};
    if (s.err.read >= 0) fds[count++] = {s.err.read, POLLIN, 0};
    if (s.exited && count == 0) return true;

    const int wait_ms = static_cast<int>(std::clamp<long long>(wait.count(), 0, 60'000));
    if (count > 0) {
        int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready > 0) {
            for (int i = 0; i < count; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buffer[8192];
                ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                // Compares descriptors because index 0 is stderr when stdout is closed or not
                // captured.
                bool is_out = fds[i].fd == s.out.read;
                if (got > 0) {
                    std::string& kept = is_out ? s.result.out : s.result.err;
                    // With a limit of 10, 8 bytes kept and 5 read, 2 are added and 3 dropped.
                    // Reading goes on past the limit, since a full pipe would block the child.
                    const std::size_t room = kept.size() < s.capture_limit ? s.capture_limit - kept.size() : 0;
                    kept.append(buffer, std::min(room, static_cast<std::size_t>(got)));
                } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                    (is_out ? s.out : s.err).close_read();
                }
            }
        }
    } else {
        // Nothing to read: look for its end in short steps, so an end soon
        // after the streams closed is seen soon.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (!s.reap(WNOHANG) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 5)));
        }
    }
    // Also looked at while streams are open, so that exited is up to date even if a grandchild
    // keeps a pipe busy.
    if (!s.exited) s.reap(WNOHANG);
    return finished();
}

int Child::pid() const { return static_cast<int>(state_->pid); }

bool Child::exited() const { return state_->exited; }

// Exit alone is not enough, as output may still be in the pipes. A stream that was not captured
// has -1 here and counts as ended.
bool Child::finished() const { return state_->exited && state_->out.read < 0 && state_->err.read < 0; }

// Blocks until the child is reaped. The read ends are closed without draining, so unread output is
// lost, but finished is then true even if some other process still holds a write end.
void Child::kill() {
    State& s = *state_;
    if (!s.exited) {
        ::kill(-s.pid, SIGKILL);
        ::kill(s.pid, SIGKILL);
        s.reap(0);
    }
    s.out.close_read();
    s.err.close_read();
}

const ProcessResult& Child::wait() {
    // Goes on until the captured streams end too, so a grandchild holding a pipe open keeps this
    // waiting.
    while (!poll(std::chrono::milliseconds(50))) {
    }
    return state_->result;
}

const ProcessResult& Child::result() const { return state_->result; }

Result<ProcessResult> run_process(const ProcessOptions& options) {
    auto started = Child::start(options);
    if (!started) return std::unexpected(std::move(started.error()));
    Child& child = *started;

    bool timed_out = false;
    const auto deadline =
        options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
    for (;;) {
        auto wait = std::chrono::milliseconds(50);
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !timed_out) {
                timed_out = true;
                child.kill();
            }
            // With 200 ms left it polls for 50, with 30 left for 30. Past the deadline the value
            // is negative and becomes 0.
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        if (child.poll(wait)) break;
        // A child that left its pipes to a grandchild still ends at the deadline.
        if (child.exited() && timed_out) break;
    }
    // Copied, because the State that holds it dies with the child on return.
    ProcessResult result = child.result();
    result.timed_out = timed_out;
    return result;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(Error{"could not start a process, no program given"});
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Just stdin is redirected; output, process group and signal mask stay those of this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(errno_error("start", argv.front(), spawned));
    try {
        // The thread waits so that the ended program does not remain a zombie. It captures the pid
        // by value, as it can outlive this call and its arguments.
        std::thread([pid] {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }).detach();
    } catch (const std::system_error& error) {
        // The program runs all the same; it stays a zombie until we exit.
        platform::log::warn("platform", "could not start a thread to wait for {}, {}", argv.front(), error.what());
    }
    return {};
}

}  // namespace platform

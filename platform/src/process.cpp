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
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_error("create", "a pipe", errno));
    pipe.read = fds[0];
    pipe.write = fds[1];
    return {};
}

// Points `target` of the child at /dev/null or the pipe's write end.
void route(posix_spawn_file_actions_t& actions, Stream mode, int target, const Pipe& pipe, bool input) {
    if (mode == Stream::Null) {
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
    } else if (mode == Stream::Capture) {
        posix_spawn_file_actions_adddup2(&actions, pipe.write, target);
    }
}

}  // namespace

Result<ProcessResult> run_process(const ProcessOptions& options) {
    if (options.argv.empty()) return std::unexpected(Error{"could not start a process, no program given"});
    const std::string& program = options.argv.front();

    Pipe out, err;
    if (options.stdout_mode == Stream::Capture) {
        if (auto made = make_pipe(out); !made) return std::unexpected(made.error());
    }
    if (options.stderr_mode == Stream::Capture) {
        if (auto made = make_pipe(err); !made) return std::unexpected(made.error());
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    Pipe no_pipe;
    route(actions, options.stdin_mode == Stream::Capture ? Stream::Null : options.stdin_mode, 0, no_pipe, true);
    route(actions, options.stdout_mode, 1, out, false);
    route(actions, options.stderr_mode, 2, err, false);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so a time-out ends its children too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);

    std::vector<char*> argv;
    for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        Error error = errno_error("start", program, spawned);
        error.cause = std::strerror(spawned);
        return std::unexpected(std::move(error));
    }
    // The child may already run; what it started before this keeps its
    // priority, which for a compiler is nothing yet.
    if (options.background) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
    out.close_write();
    err.close_write();

    ProcessResult result;
    auto deadline = options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
    bool exited = false;
    int status = 0;
    for (;;) {
        pollfd fds[2];
        int count = 0;
        if (out.read >= 0) fds[count++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[count++] = {err.read, POLLIN, 0};
        if (exited && count == 0) break;

        int wait_ms = 50;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 && !result.timed_out) {
                result.timed_out = true;
                ::kill(-pid, SIGKILL);
                ::kill(pid, SIGKILL);
            }
            wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 50));
        }
        if (count > 0) {
            int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
            if (ready > 0) {
                for (int i = 0; i < count; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    char buffer[8192];
                    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
                    bool is_out = fds[i].fd == out.read;
                    if (got > 0) {
                        (is_out ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
                    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                        (is_out ? out : err).close_read();
                    }
                }
            }
        } else if (!exited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(wait_ms, 1)));
        }
        if (!exited) {
            pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) exited = true;
            // A child that left its pipes to a grandchild still ends at the deadline.
            if (exited && result.timed_out) break;
        }
    }
    if (!exited) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(Error{"could not start a process, no program given"});
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, argv.front().c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::unexpected(errno_error("start", argv.front(), spawned));
    try {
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

#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "platform/error.h"

namespace platform {

// A joinable thread with a name (shown in crash lines and debuggers) and a
// stack of the given size.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    NamedThread(const NamedThread&) = delete;
    NamedThread& operator=(const NamedThread&) = delete;
    ~NamedThread();  // joins

    static Result<NamedThread> spawn(std::string name, std::size_t stack_size, std::function<void()> body);
    bool joinable() const { return started_; }
    void join();

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

// Names the calling thread for crash lines.
void set_current_thread_name(std::string name);
// "main" on the main thread, else the thread's given name, else "<unnamed>".
std::string current_thread_name();
// Marks the calling thread as the main thread; done by init_logging.
void mark_main_thread();

// Raises the soft stack limit to at least 8 MiB (new threads and re-exec).
void raise_main_stack_limit();
inline constexpr std::size_t main_stack_size = 8u << 20;

}  // namespace platform

/*
 * Starts named POSIX threads and gives the caller a handle that joins when it is destroyed or
 * overwritten. spawn passes name and body to thread_entry in a heap-held Start, and the new thread
 * stores its name in a thread-local before it runs the body. started_ says whether a handle still
 * owes a join, so a second join or a moved-from handle returns at once.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>

namespace platform {
namespace {

thread_local std::string thread_name;

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_entry(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    set_current_thread_name(start->name);
    start->body();
    return nullptr;
}

}  // namespace

Result<NamedThread> NamedThread::spawn(std::string name, std::size_t stack_size, std::function<void()> body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack_size > 0) pthread_attr_setstacksize(&attributes, stack_size);
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t handle{};
    int made = pthread_create(&handle, &attributes, thread_entry, start.get());
    pthread_attr_destroy(&attributes);
    if (made != 0) return std::unexpected(errno_error("start", "thread " + start->name, made));
    // From here the new thread owns the Start and frees it through the unique_ptr in thread_entry.
    // On failure it stays owned here, so the error above can still read the name.
    start.release();
    NamedThread thread;
    thread.handle_ = handle;
    thread.started_ = true;
    return thread;
}

NamedThread::NamedThread(NamedThread&& other) noexcept : handle_(other.handle_), started_(other.started_) {
    other.started_ = false;
}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
    if (this != &other) {
        join();
        handle_ = other.handle_;
        started_ = other.started_;
        other.started_ = false;
    }
    return *this;
}

NamedThread::~NamedThread() { join(); }

void NamedThread::join() {
    if (!started_) return;
    pthread_join(static_cast<pthread_t>(handle_), nullptr);
    started_ = false;
}

void set_current_thread_name(std::string name) {
    // The kernel keeps 15 bytes of a name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    thread_name = std::move(name);
}

std::string current_thread_name() {
    // On Linux the initial thread's id equals the process id, so this answer wins over whatever
    // thread_name holds.
    if (::gettid() == ::getpid()) return "main";
    if (!thread_name.empty()) return thread_name;
    return "<unnamed>";
}

void mark_main_thread() { thread_name = "main"; }

void raise_main_stack_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) != 0) return;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < main_stack_size) {
        rlim_t wanted = main_stack_size;
        // setrlimit refuses a soft limit above the hard one, so the request is capped at rlim_max.
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) wanted = limit.rlim_max;
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_STACK, &limit);
    }
}

}  // namespace platform

#include "platform/worker_pool.h"

#include <algorithm>
#include <cfenv>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {
namespace {

// The library hands work to its threads through code ThreadSanitizer does
// not see, so a sanitized build tells it that what the caller wrote before
// handing work over happens before the work runs.
char handoff = 0;
void handed_over() {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&handoff);
#endif
}
void taken_over() {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&handoff);
#endif
}

// Runs `work` under `env` and gives the thread its own environment back.
template <typename Work>
void with_environment(const std::fenv_t& env, Work&& work) {
    std::fenv_t own;
    std::fegetenv(&own);
    std::fesetenv(&env);
    work();
    std::fesetenv(&own);
}

}  // namespace

struct WorkerPool::Impl {
    explicit Impl(unsigned threads) : arena(static_cast<int>(threads)) {}
    tbb::task_arena arena;
    tbb::task_group tasks;
};

WorkerPool::WorkerPool(unsigned threads) : threads_(std::max(1u, threads)) {
    impl_ = std::make_unique<Impl>(threads_);
}

WorkerPool::~WorkerPool() { wait(); }

void WorkerPool::run_chunks(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    std::fenv_t env;
    std::fegetenv(&env);
    handed_over();
    impl_->arena.execute([&] {
        // One chunk per task: the chunks are already sized for the pool.
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(0, count, 1),
            [&](const tbb::blocked_range<std::size_t>& range) {
                taken_over();
                with_environment(env, [&] {
                    for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                });
                handed_over();
            },
            tbb::simple_partitioner());
    });
    taken_over();
}

void WorkerPool::enqueue(std::function<void()> task) {
    std::fenv_t env;
    std::fegetenv(&env);
    tbb::task_handle handle = impl_->tasks.defer([env, task = std::move(task)] {
        taken_over();
        with_environment(env, task);
        handed_over();
    });
    handed_over();
    impl_->arena.enqueue(std::move(handle));
}

void WorkerPool::wait() {
    impl_->arena.execute([this] { impl_->tasks.wait(); });
    taken_over();
}

}  // namespace platform

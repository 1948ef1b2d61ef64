/*
 * Keeps started jobs for the test to run by index, or gives each its own thread, which join() and
 * the destructor wait for.
 */
#include "testkit/held_jobs.h"

#include <utility>

namespace testkit {

HeldJobs::~HeldJobs() { join(); }

void HeldJobs::start(std::function<void()> job) {
    started += 1;
    if (!threaded) {
        held.push_back(std::move(job));
        return;
    }
    // An empty slot keeps indexes in step with start order; run() skips it.
    held.emplace_back();
    threads_.emplace_back(std::move(job));
    if (after_start) after_start();
}

void HeldJobs::run(std::size_t i) {
    if (i >= held.size() || !held[i]) return;
    // The slot is emptied before the call, so the job can't run twice, even if it calls run() for
    // itself, and `held` may grow meanwhile.
    std::function<void()> job = std::exchange(held[i], nullptr);
    job();
}

void HeldJobs::join() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
    threads_.clear();
}

}  // namespace testkit

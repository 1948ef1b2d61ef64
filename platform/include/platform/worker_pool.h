#pragma once
// A pool of worker threads for work that splits into independent chunks:
// shading large vertex batches, geometry shading, the software rasterizer's
// bands and jobs started ahead of their use. The thread library stays behind
// this header.
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/env.h"

namespace platform {

class WorkerPool {
public:
    // `threads` workers (at least 1); the calling thread counts as one of
    // them while it waits for a run of chunks.
    explicit WorkerPool(unsigned threads = processor_count());
    ~WorkerPool();  // waits for the enqueued tasks
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    unsigned threads() const { return threads_; }

    // Runs body(i) for every chunk i below `count` on the pool and returns
    // once all have run. Each chunk runs in the caller's floating-point
    // environment (rounding and flush-to-zero modes).
    void run_chunks(std::size_t count, const std::function<void(std::size_t)>& body);

    // The results of every chunk, in chunk order.
    template <typename Result, typename Body>
    std::vector<Result> map_chunks(std::size_t count, Body&& body) {
        std::vector<Result> results(count);
        run_chunks(count, [&](std::size_t i) { results[i] = body(i); });
        return results;
    }

    // Starts a task on a worker without waiting for it; it runs in the
    // floating-point environment the caller has now.
    void enqueue(std::function<void()> task);
    // Returns once every enqueued task has finished (the caller helps).
    void wait();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    unsigned threads_ = 1;
};

}  // namespace platform

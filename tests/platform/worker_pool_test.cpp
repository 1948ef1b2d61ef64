/*
 * Checks that the pool runs each chunk and task, hands chunk results back in index order and
 * carries the caller's floating-point rounding mode to the work. Chunked calls return when their
 * results are ready, while enqueued tasks are only known to be done after wait() or the pool's
 * destructor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cfenv>
#include <vector>

#include "platform/worker_pool.h"

namespace {

TEST(WorkerPool, ChunksAllRunAndJoinInOrder) {
    for (unsigned threads : {1u, 2u, 4u}) {
        platform::WorkerPool pool(threads);
        EXPECT_EQ(pool.threads(), threads);
        std::vector<std::size_t> squares = pool.map_chunks<std::size_t>(100, [](std::size_t i) { return i * i; });
        ASSERT_EQ(squares.size(), 100u);
        for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(squares[i], i * i) << threads << " threads";
        std::atomic<int> runs{0};
        // With zero chunks the function must not be called at all.
        pool.run_chunks(0, [&](std::size_t) { runs += 1; });
        EXPECT_EQ(runs, 0);
    }
    // A request for no threads is raised to one.
    EXPECT_EQ(platform::WorkerPool(0).threads(), 1u);
}

TEST(WorkerPool, ChunksAndTasksRunInTheCallersRoundingMode) {
    platform::WorkerPool pool(2);
    int before = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    std::vector<int> modes = pool.map_chunks<int>(16, [](std::size_t) { return std::fegetround(); });
    std::atomic<int> task_mode{-1};
    pool.enqueue([&] { task_mode = std::fegetround(); });
    // The mode is put back before wait(), so the task may start after the change. It must still
    // see FE_DOWNWARD, the mode in force when it was enqueued.
    std::fesetround(before);
    pool.wait();
    for (int mode : modes) EXPECT_EQ(mode, FE_DOWNWARD);
    EXPECT_EQ(task_mode, FE_DOWNWARD);
    EXPECT_EQ(std::fegetround(), before);
}

TEST(WorkerPool, EnqueuedTasksFinishByWaitAndOnASingleThread) {
    for (unsigned threads : {1u, 3u}) {
        std::atomic<int> done{0};
        {
            platform::WorkerPool pool(threads);
            for (int i = 0; i < 20; ++i) pool.enqueue([&] { done += 1; });
            pool.wait();
            EXPECT_EQ(done, 20);
            // These five are left without a wait(), so the count can reach 25 only if the
            // destructor finishes them.
            for (int i = 0; i < 5; ++i) pool.enqueue([&] { done += 1; });
        }  // the destructor waits too
        EXPECT_EQ(done, 25);
    }
}

}  // namespace

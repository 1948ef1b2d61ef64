#pragma once
// A stand-in for the worker pool that shade-ahead jobs start on: it holds
// every job back until the test runs it, or (threaded) runs each on a thread
// of its own as soon as it starts.
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "orvane_gpu/command_list.h"

namespace testkit {

class HeldJobs final : public orvane_gpu::JobStarter {
public:
    HeldJobs() = default;
    HeldJobs(const HeldJobs&) = delete;
    HeldJobs& operator=(const HeldJobs&) = delete;
    ~HeldJobs() override;  // joins the threads and drops the jobs never run

    void start(std::function<void()> job) override;
    // Runs held job i on the calling thread (once).
    void run(std::size_t i);
    void join();

    bool threaded = false;               // run each job on a thread of its own at once
    std::function<void()> after_start;   // called by start() after a threaded job began
    std::vector<std::function<void()>> held;  // in start order; emptied by run
    std::size_t started = 0;                  // jobs handed to start()

private:
    std::vector<std::thread> threads_;
};

}  // namespace testkit

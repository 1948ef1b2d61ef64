#pragma once
// The compile service: one process-wide cache of compiled programs keyed by
// (program hash, entry point), filled by a small pool of compile threads so
// that shading never waits for a compile. A key compiles on the first tier
// when first looked up and on the full tier once its code has run 4096
// groups.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/unit.h"
#include "platform/thread.h"

namespace orvane_gpu::shader {

inline constexpr std::size_t compiled_programs_capacity = 1024;
inline constexpr std::uint64_t full_compile_groups = 4096;

// The value of a cache entry: a first compile still running, or its result
// (nothing after a failed compile: the key is not compiled again).
struct CompileState {
    bool compiling = true;
    std::shared_ptr<CompiledProgram> program;  // when done
};

struct CompileKey {
    std::uint64_t hash = 0;
    std::uint32_t entry = 0;
    bool operator==(const CompileKey&) const = default;
};

// The compile step: a new compiled program, or nothing when it fails.
using CompileStep = std::function<std::shared_ptr<CompiledProgram>(const PreparedProgram&, std::uint32_t entry, bool full)>;

// How many compile threads a service runs: half the processors, 1 to 4.
unsigned compile_pool_size();

class CompileService {
public:
    // `threads` 0: compile_pool_size().
    explicit CompileService(CompileStep compile, bool enabled = true, unsigned threads = 0);
    ~CompileService();  // stops and joins the pool
    CompileService(const CompileService&) = delete;
    CompileService& operator=(const CompileService&) = delete;

    // The code of `program` at the unit's entry point when it is ready to
    // run, else nothing (a compile may have been queued). Never waits.
    std::shared_ptr<CompiledProgram> find(const ShaderUnit& unit, const SharedProgram& program);

    // Stops taking jobs, drops the queued ones and joins the threads once
    // their running compiles have recorded their results.
    void stop();

    // For tests and checks: the entry of a key, if present.
    std::optional<CompileState> state_of(CompileKey key) const;
    struct Counts {
        std::size_t entries = 0;
        std::size_t queued = 0;
        std::size_t running = 0;
        std::size_t threads = 0;
    };
    Counts counts() const;
    // Blocks until no compile is queued or running.
    void wait_idle() const;
    // Fills the map with placeholder keys (`Done` holding nothing) up to
    // `entries`, as if that many programs had failed to compile.
    void fill_for_test(std::size_t entries);

private:
    struct KeyHash {
        std::size_t operator()(const CompileKey& key) const noexcept;
    };
    struct Job {
        SharedProgram program;
        CompileKey key;
        std::shared_ptr<CompiledProgram> first;  // a full compile's first-tier program
    };
    void start_first_compile(const SharedProgram& program, CompileKey key);
    void start_full_compile(const SharedProgram& program, CompileKey key, std::shared_ptr<CompiledProgram> first);
    // Queues a job and starts the pool on first need; false when no thread
    // runs to take it (the start error is logged with `warning`).
    bool queue_job(Job job, bool full, const char* warning);
    void run_first_compile(const Job& job);
    void run_full_compile(const Job& job);
    void pool_loop();
    friend CompileService& compile_service();

    CompileStep compile_;
    bool enabled_;
    unsigned pool_size_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::unordered_map<CompileKey, CompileState, KeyHash> map_;
    std::deque<Job> first_jobs_;
    std::deque<Job> full_jobs_;
    std::size_t running_ = 0;
    bool pool_started_ = false;
    bool stopping_ = false;
    bool join_at_exit_ = false;  // the process-wide service
    std::vector<platform::NamedThread> threads_;
};

// Whether the JIT is on: read from "ORVANE_SHADER_JIT" once per process; off
// only when it is exactly "0".
bool shader_jit_enabled();

// The process-wide service, compiling with compile_program; created on first
// use and never destroyed (its pool is joined at exit).
CompileService& compile_service();

}  // namespace orvane_gpu::shader

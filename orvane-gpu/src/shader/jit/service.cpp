// The compile service: the cache of compiled programs, its two tiers, and
// the bounded pool of "shader jit" threads that runs the compiles.
#include "orvane_gpu/shader/jit/service.h"

#include <algorithm>
#include <cstdlib>

#include "orvane_gpu/shader/compiled.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

namespace {

constexpr const char* thread_name = "shader jit";

}  // namespace

// Half the processors, held between 1 and 4: one processor gives 1, six give 3, sixteen give 4.
unsigned compile_pool_size() { return std::max(1u, std::min(4u, platform::processor_count() / 2)); }

std::size_t CompileService::KeyHash::operator()(const CompileKey& key) const noexcept {
    std::uint64_t h = key.hash ^ (std::uint64_t{key.entry} * 0x9E3779B97F4A7C15ull);
    return static_cast<std::size_t>(h ^ (h >> 29));
}

// Zero `threads` means the default size. No thread starts here; the first queued job does that.
CompileService::CompileService(CompileStep compile, bool enabled, unsigned threads)
    : compile_(std::move(compile)), enabled_(enabled), pool_size_(threads ? threads : compile_pool_size()) {}

CompileService::~CompileService() { stop(); }

// Never waits for a compile. Null means there is no code to use now: the service is off, the
// compile is pending or gave nothing, or the program was sent back to the interpreter. The first
// request for a key queues its compile, and a program used for enough groups gets a full one.
std::shared_ptr<CompiledProgram> CompileService::find(const ShaderUnit& unit, const SharedProgram& program) {
    if (!enabled_) return nullptr;
    CompileKey key{program->hash, unit.entry_point};
    // Released after unlocking: the last release of a compiled program frees
    // its code, which takes the code generator's own lock.
    std::vector<CompileState> released;
    std::deque<Job> dropped;
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) {
        const CompileState& state = it->second;
        // An entry without a program that is no longer compiling records a failure, so the key
        // isn't compiled again as long as the entry stays.
        if (state.compiling || !state.program) return nullptr;
        std::shared_ptr<CompiledProgram> p = state.program;
        if (p->interpreted.load()) return nullptr;
        if (p->full || p->groups.load() < full_compile_groups) return p;
        // Only the caller that flips `upgrading` queues the full compile; the others go on with
        // the first tier.
        if (p->upgrading.exchange(true)) return p;
        // queue_job takes the mutex itself, so it has to be free by then. `p` keeps the program
        // alive even if the map is cleared in between.
        lock.unlock();
        start_full_compile(program, key, p);
        return p;
    }
    if (map_.size() >= compiled_programs_capacity) {
        released.reserve(map_.size());
        for (auto& [k, state] : map_) released.push_back(std::move(state));
        map_.clear();
        // Queued compiles go with their keys.
        dropped = std::move(first_jobs_);
        dropped.insert(dropped.end(), std::make_move_iterator(full_jobs_.begin()), std::make_move_iterator(full_jobs_.end()));
        first_jobs_.clear();
        full_jobs_.clear();
    }
    // The entry goes in under the same lock as the lookup and before the job is queued, so another
    // thread asking for this key finds it and queues no second compile.
    map_.emplace(key, CompileState{});
    lock.unlock();
    start_first_compile(program, key);
    return nullptr;
}

void CompileService::start_first_compile(const SharedProgram& program, CompileKey key) {
    if (queue_job(Job{program, key, nullptr}, false, "could not start compiling a shader, {}")) return;
    std::lock_guard lock(mutex_);
    // The job was refused, so the entry is settled as having no program instead of staying in
    // compilation forever. It is looked up again because the map may have changed while unlocked.
    if (auto it = map_.find(key); it != map_.end() && it->second.compiling) it->second = CompileState{false, nullptr};
}

void CompileService::start_full_compile(const SharedProgram& program, CompileKey key,
                                        std::shared_ptr<CompiledProgram> first) {
    // On failure `first` keeps `upgrading`, so its code stays in use and the
    // full compile is not asked for again.
    queue_job(Job{program, key, std::move(first)}, true, "could not start compiling a shader in full, {}");
}

bool CompileService::queue_job(Job job, bool full, const char* warning) {
    bool start_pool = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        (full ? full_jobs_ : first_jobs_).push_back(std::move(job));
        // The caller that finds the pool not started marks it as started before unlocking, so no
        // one else spawns threads too. Its own job is already queued and is picked up as soon as a
        // thread runs.
        start_pool = !pool_started_;
        pool_started_ = true;
        if (!start_pool) {
            changed_.notify_all();
            return true;
        }
    }
    std::vector<platform::NamedThread> started;
    std::optional<platform::Error> failure;
    // Threads are spawned without the lock, so lookups aren't held up. The first failure ends the
    // loop, but threads started before it are kept: even one is enough to work through the queues.
    for (unsigned i = 0; i < pool_size_; ++i) {
        auto thread = platform::NamedThread::spawn(thread_name, 0, [this] { pool_loop(); });
        if (!thread) {
            failure = std::move(thread.error());
            break;
        }
        started.push_back(std::move(*thread));
    }
    if (failure)
        platform::log::warn(jit::log_target, fmt::runtime(warning),
                            failure->cause.empty() ? failure->message : failure->cause);
    std::deque<Job> dropped;
    std::lock_guard lock(mutex_);
    for (auto& thread : started) threads_.push_back(std::move(thread));
    if (!threads_.empty()) {
        // Only the shared service sets `join_at_exit_`. It is never destroyed, so this handler is
        // what stops and joins its threads.
        if (join_at_exit_ && !started.empty()) std::atexit([] { compile_service().stop(); });
        changed_.notify_all();
        return true;
    }
    // No thread runs to take the jobs: first compiles end with nothing, full
    // ones leave the first tier in place; the next need tries again.
    pool_started_ = false;
    for (Job& queued : first_jobs_)
        if (auto it = map_.find(queued.key); it != map_.end() && it->second.compiling) it->second = CompileState{false, nullptr};
    dropped = std::move(first_jobs_);
    dropped.insert(dropped.end(), std::make_move_iterator(full_jobs_.begin()), std::make_move_iterator(full_jobs_.end()));
    first_jobs_.clear();
    full_jobs_.clear();
    return false;
}

void CompileService::pool_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !first_jobs_.empty() || !full_jobs_.empty(); });
        if (stopping_) return;
        // First compiles before full ones.
        auto& queue = first_jobs_.empty() ? full_jobs_ : first_jobs_;
        bool full = &queue == &full_jobs_;
        Job job = std::move(queue.front());
        queue.pop_front();
        ++running_;
        // Compiling runs unlocked, so find and queue_job can go on meanwhile. `running_` was
        // raised first, so wait_idle doesn't take the empty queues for being done.
        lock.unlock();
        if (full)
            run_full_compile(job);
        else
            run_first_compile(job);
        // The job may hold the last reference to a program, so it is emptied before the mutex is
        // taken again.
        job = Job{};
        lock.lock();
        --running_;
        changed_.notify_all();
    }
}

void CompileService::run_first_compile(const Job& job) {
    std::shared_ptr<CompiledProgram> result = compile_(*job.program, job.key.entry, false);
    CompileState replaced;
    std::lock_guard lock(mutex_);
    if (auto it = map_.find(job.key); it != map_.end()) {
        replaced = std::exchange(it->second, CompileState{false, std::move(result)});
    } else if (map_.size() < compiled_programs_capacity) {
        // The map was cleared meanwhile: the key goes back in, unless that
        // would take the map past its capacity.
        map_.emplace(job.key, CompileState{false, std::move(result)});
    } else {
        replaced.program = std::move(result);
    }
    // `replaced` and `result` are released after `lock`.
}

void CompileService::run_full_compile(const Job& job) {
    std::shared_ptr<CompiledProgram> result = compile_(*job.program, job.key.entry, true);
    // If the full compile gives nothing, the first tier's code stays in use.
    if (!result) return;
    CompileState replaced;
    std::lock_guard lock(mutex_);
    auto it = map_.find(job.key);
    // The result goes in only if the entry still holds the very program it was made to replace. If
    // the map was cleared, the key compiled afresh or the program judged unfit meanwhile, it is
    // discarded.
    if (!job.first->interpreted.load() && it != map_.end() && !it->second.compiling && it->second.program == job.first)
        replaced = std::exchange(it->second, CompileState{false, std::move(result)});
}

// Queued jobs are dropped, but a compile that is already running is waited for. Since the threads
// are moved out under the lock, a second call finds none to join.
void CompileService::stop() {
    std::vector<platform::NamedThread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped = std::move(first_jobs_);
        dropped.insert(dropped.end(), std::make_move_iterator(full_jobs_.begin()), std::make_move_iterator(full_jobs_.end()));
        first_jobs_.clear();
        full_jobs_.clear();
        threads = std::move(threads_);
        threads_.clear();
        changed_.notify_all();
    }
    // Joined after unlocking, because pool_loop needs the mutex to see `stopping_` and return.
    for (auto& thread : threads) thread.join();
}

std::optional<CompileState> CompileService::state_of(CompileKey key) const {
    std::lock_guard lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

CompileService::Counts CompileService::counts() const {
    std::lock_guard lock(mutex_);
    return Counts{map_.size(), first_jobs_.size() + full_jobs_.size(), running_, threads_.size()};
}

void CompileService::wait_idle() const {
    std::unique_lock lock(mutex_);
    // Stopping also ends the wait.
    changed_.wait(lock, [this] { return (first_jobs_.empty() && full_jobs_.empty() && running_ == 0) || stopping_; });
}

void CompileService::fill_for_test(std::size_t entries) {
    std::lock_guard lock(mutex_);
    // Tests the map's size and not `i`, as a key that is already present adds nothing. Keys count
    // down from the largest hash.
    for (std::uint64_t i = 0; map_.size() < entries; ++i)
        map_.emplace(CompileKey{~i, 0xFFFF'FFFFu}, CompileState{false, nullptr});
}

bool shader_jit_enabled() {
    static const bool enabled = [] {
        // Read once, on the first call; later changes to the variable have no effect. Only the
        // exact value "0" turns compiling off, so unset or empty leaves it on.
        std::optional<std::string> value = platform::env_var("ORVANE_SHADER_JIT");
        return !(value && *value == "0");
    }();
    return enabled;
}

CompileService& compile_service() {
    // Allocated and never freed, so code that still runs during exit can call it. After stop, new
    // jobs are refused.
    static CompileService* const service = [] {
        auto* made = new CompileService(
            [](const PreparedProgram& program, std::uint32_t entry, bool full) {
                return compile_program(program, entry, full);
            },
            shader_jit_enabled());
        made->join_at_exit_ = true;
        return made;
    }();
    return *service;
}

std::shared_ptr<CompiledProgram> find_compiled_program(const ShaderUnit& unit, const SharedProgram& program) {
    return compile_service().find(unit, program);
}

}  // namespace orvane_gpu::shader

// The compile service with a compile step of the test's own: the cache's
// states and tiers, its capacity, the bounded pool, and count and judge.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvane_gpu/shader/compiled.h"
#include "orvane_gpu/shader/jit/service.h"
#include "platform/thread.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_gpu::shader;

// A compile step that can be held at a gate; it counts its calls per tier,
// the most compiles running at once and the threads it ran on.
class FakeCompiler {
public:
    // The returned step captures this object by pointer, so the compiler has to outlive every
    // service built on it. A null result stands for a refused program, and a result carries
    // nothing but its tier.
    CompileStep step() {
        return [this](const PreparedProgram& program, std::uint32_t, bool full) -> std::shared_ptr<CompiledProgram> {
            // One mutex covers the counters, the gate and the lists, since the service may run
            // this step on several pool threads at once.
            std::unique_lock lock(mutex_);
            ++(full ? full_calls : first_calls);
            compiled_hashes.push_back(program.hash);
            thread_names.insert(platform::current_thread_name());
            // Counted before the gate, so compiles held there count as running together: with
            // three threads held at a closed gate, max_running reaches 3.
            max_running = std::max(max_running, ++running_);
            // Waiting releases the mutex, which lets other pool threads enter and be counted, and
            // lets open() take it. With the gate open the predicate holds at once and nothing
            // blocks.
            opened_.wait(lock, [this] { return open_; });
            --running_;
            if (refuse) return nullptr;
            auto made = std::make_shared<CompiledProgram>();
            made->full = full;
            return made;
        };
    }
    // Holds steps that reach the gate from now on; one already past it runs to its end. A test
    // that closes the gate must open it again before wait_idle(), or the held step would keep it
    // waiting.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Wakes all waiters, because several pool threads can be held at the same gate.
        opened_.notify_all();
    }
    // These are plain fields written under the mutex by pool threads. The tests read them without
    // it, after wait_idle() or when no thread was started.
    int first_calls = 0;
    int full_calls = 0;
    int max_running = 0;
    bool refuse = false;
    std::vector<std::uint64_t> compiled_hashes;
    std::set<std::string> thread_names;

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
    int running_ = 0;
};

// Fills in nothing but the hash, which together with the unit's entry point makes the cache key.
// Two calls with the same hash give separate objects that share one key.
SharedProgram program_of(std::uint64_t hash) {
    auto program = std::make_shared<PreparedProgram>();
    program->hash = hash;
    return program;
}

ShaderUnit unit_at(std::uint32_t entry) {
    ShaderUnit unit = create_shader_unit();
    unit.entry_point = entry;
    return unit;
}

// Gives each test its own service with a pool of two and tier counters starting at zero, so no
// cache state carries over between tests.
class ShaderJitService : public ::testing::Test {
protected:
    FakeCompiler compiler;
    // Declared after compiler on purpose: members are destroyed in reverse order, so the service
    // goes first and its threads cannot call into a compiler that no longer exists.
    CompileService service{compiler.step(), true, 2};
    ShaderUnit unit = unit_at(0);

    // Looks the program up until its first compile has been recorded.
    std::shared_ptr<CompiledProgram> compiled(const SharedProgram& program) {
        // The first lookup queues the compile and its null result is dropped; the second returns
        // what was recorded, which is null for a refused program. The gate must be open here.
        service.find(unit, program);
        service.wait_idle();
        return service.find(unit, program);
    }
};

TEST_F(ShaderJitService, FirstLookupQueuesOneCompileAndLaterOnesWait) {
    SharedProgram program = program_of(1);
    compiler.close();
    EXPECT_EQ(service.find(unit, program), nullptr);
    // Repeated lookups while the compile is held must return without blocking and must not queue
    // it again; first_calls staying at 1 below shows that.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service.find(unit, program), nullptr);
    auto state = service.state_of({1, 0});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->compiling);
    compiler.open();
    service.wait_idle();
    auto code = service.find(unit, program);
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->full);
    EXPECT_EQ(compiler.first_calls, 1);
}

TEST_F(ShaderJitService, RefusedProgramIsNeverCompiledAgain) {
    compiler.refuse = true;
    SharedProgram program = program_of(2);
    EXPECT_EQ(compiled(program), nullptr);
    // A refusal is kept as an entry with no program and no compile under way, so these ten lookups
    // find it and start nothing.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(service.find(unit, program), nullptr);
    service.wait_idle();
    EXPECT_EQ(compiler.first_calls, 1);
    auto state = service.state_of({2, 0});
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->compiling);
    EXPECT_EQ(state->program, nullptr);
}

TEST_F(ShaderJitService, BusyFirstTierUpgradesOnceToTheFullTier) {
    SharedProgram program = program_of(3);
    auto first = compiled(program);
    ASSERT_NE(first, nullptr);
    // One group below the threshold: the lookup returns the first-tier code and asks for no
    // upgrade.
    first->groups = full_compile_groups - 1;
    EXPECT_EQ(service.find(unit, program), first);
    service.wait_idle();
    EXPECT_EQ(compiler.full_calls, 0);
    EXPECT_FALSE(first->upgrading);

    compiler.close();
    // Exactly at the threshold the upgrade is asked for, so the limit is inclusive. The gate is
    // closed, which keeps the upgrade pending during the next lookups.
    first->groups = full_compile_groups;
    EXPECT_EQ(service.find(unit, program), first);
    EXPECT_TRUE(first->upgrading);
    // A second lookup during the upgrade still gets the first-tier code, and the upgrading flag
    // keeps it from queuing another full compile.
    EXPECT_EQ(service.find(unit, program), first);
    compiler.open();
    service.wait_idle();
    EXPECT_EQ(compiler.full_calls, 1);
    auto full = service.find(unit, program);
    ASSERT_NE(full, nullptr);
    EXPECT_TRUE(full->full);
    // Far over the threshold, yet full code has no higher tier, so its group count must not start
    // a compile.
    full->groups = 100 * full_compile_groups;
    EXPECT_EQ(service.find(unit, program), full);
    service.wait_idle();
    EXPECT_EQ(compiler.full_calls, 1);
    EXPECT_FALSE(full->upgrading);
}

TEST_F(ShaderJitService, FullCodeOfAProgramGoneBackToTheInterpreterIsDropped) {
    SharedProgram program = program_of(4);
    auto first = compiled(program);
    ASSERT_NE(first, nullptr);
    compiler.close();
    first->groups = full_compile_groups;
    EXPECT_EQ(service.find(unit, program), first);
    // Set while the full compile is held at the gate, so the verdict is already there when the
    // compile finishes and its result has to be discarded.
    first->interpreted = true;
    compiler.open();
    service.wait_idle();
    EXPECT_EQ(compiler.full_calls, 1);
    // The entry keeps the first-tier program as the record of the verdict. Lookups then return
    // null, and neither tier is compiled again.
    EXPECT_EQ(service.state_of({4, 0})->program, first);
    EXPECT_EQ(service.find(unit, program), nullptr);
    service.wait_idle();
    EXPECT_EQ(compiler.first_calls, 1);
    EXPECT_EQ(compiler.full_calls, 1);
}

TEST_F(ShaderJitService, MissAtCapacityEmptiesTheMap) {
    compiler.close();
    // Leaves room for one more entry. Program 5 fills the map to capacity, and the miss on program
    // 6 then empties it before adding its own entry, which leaves 1.
    service.fill_for_test(compiled_programs_capacity - 1);
    service.find(unit, program_of(5));
    EXPECT_EQ(service.counts().entries, compiled_programs_capacity);
    service.find(unit, program_of(6));
    EXPECT_EQ(service.counts().entries, 1u);
    auto state = service.state_of({6, 0});
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->compiling);
    // Compiles may still be held here; without this they would wait at the gate while the service
    // is being destroyed.
    compiler.open();
}

TEST_F(ShaderJitService, UnitsShareAnEntryPerProgramAndEntryPoint) {
    SharedProgram program = program_of(7);
    ShaderUnit other = unit_at(0);
    // Same program hash with entry point 12 instead of 0 gives a different key, hence a second
    // compile and separate code.
    ShaderUnit elsewhere = unit_at(12);
    auto code = compiled(program);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(service.find(other, program), code);
    EXPECT_EQ(compiler.first_calls, 1);
    service.find(elsewhere, program);
    service.wait_idle();
    auto apart = service.find(elsewhere, program);
    ASSERT_NE(apart, nullptr);
    EXPECT_NE(apart, code);
    EXPECT_EQ(compiler.first_calls, 2);
}

TEST_F(ShaderJitService, ProgramChangedDuringItsCompileIsStoredUnderTheOldKey) {
    compiler.close();
    SharedProgram old_program = program_of(8);
    service.find(unit, old_program);
    SharedProgram new_program = program_of(9);
    service.find(unit, new_program);
    // Drops the test's last reference while the compile is held, so the program must stay alive
    // through the service alone.
    old_program.reset();  // the compile keeps its own reference
    compiler.open();
    service.wait_idle();
    EXPECT_NE(service.state_of({8, 0})->program, nullptr);
    EXPECT_NE(service.find(unit, new_program), nullptr);
    EXPECT_EQ(std::set<std::uint64_t>(compiler.compiled_hashes.begin(), compiler.compiled_hashes.end()),
              (std::set<std::uint64_t>{8, 9}));
}

TEST_F(ShaderJitService, SwitchedOffServiceStartsNothing) {
    CompileService off(compiler.step(), false, 2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(off.find(unit, program_of(10)), nullptr);
    EXPECT_EQ(off.counts().threads, 0u);
    EXPECT_EQ(off.counts().entries, 0u);
    EXPECT_EQ(compiler.first_calls, 0);
}

TEST(ShaderJitPool, ManyProgramsNeverRunMoreCompilesThanThePool) {
    FakeCompiler compiler;
    constexpr unsigned pool = 3;
    CompileService service(compiler.step(), true, pool);
    ShaderUnit unit = unit_at(0);
    std::vector<SharedProgram> programs;
    compiler.close();
    // With the gate closed, at most three compiles can be running and the rest stay queued, so the
    // loop checks the limits under the largest backlog.
    for (std::uint64_t i = 0; i < 50; ++i) {
        programs.push_back(program_of(100 + i));
        EXPECT_EQ(service.find(unit, programs.back()), nullptr);  // returns while compiles are held
        auto counts = service.counts();
        EXPECT_LE(counts.threads, pool);
        EXPECT_LE(counts.queued + counts.running, counts.entries);
    }
    compiler.open();
    service.wait_idle();
    EXPECT_LE(compiler.max_running, static_cast<int>(pool));
    EXPECT_EQ(compiler.first_calls, 50);
    // A set with this single name means every compile ran on a pool thread and none on the calling
    // thread.
    EXPECT_EQ(compiler.thread_names, std::set<std::string>{"shader jit"});
    for (const SharedProgram& program : programs) {
        auto state = service.state_of({program->hash, 0});
        ASSERT_TRUE(state);
        EXPECT_FALSE(state->compiling);
        EXPECT_NE(state->program, nullptr);
    }
}

TEST(ShaderJitPool, ClearDropsQueuedCompilesAndTheKeyQueuesAgain) {
    FakeCompiler compiler;
    CompileService service(compiler.step(), true, 1);
    ShaderUnit unit = unit_at(0);
    compiler.close();
    service.find(unit, program_of(1));  // taken by the one thread, held
    while (service.counts().running == 0) std::this_thread::yield();
    // The one thread is already held on program 1, so programs 2 and 3 must stay queued.
    service.find(unit, program_of(2));
    service.find(unit, program_of(3));
    EXPECT_EQ(service.counts().queued, 2u);
    // Fills the map so that the miss on program 4 empties it. The queued compiles of 2 and 3 go
    // with their entries, leaving only 4 in the queue.
    service.fill_for_test(compiled_programs_capacity);
    service.find(unit, program_of(4));
    EXPECT_EQ(service.counts().queued, 1u);
    compiler.open();
    service.wait_idle();
    // The order shows that 1 was already running and finished, and that 2 and 3 never reached the
    // compiler before 4 did.
    EXPECT_EQ(compiler.compiled_hashes, (std::vector<std::uint64_t>{1, 4}));
    // The running compile recorded its result under its key again.
    EXPECT_NE(service.state_of({1, 0})->program, nullptr);
    EXPECT_FALSE(service.state_of({2, 0}));
    // With its entry gone, program 2 is a plain miss again and is queued as if new.
    EXPECT_EQ(service.find(unit, program_of(2)), nullptr);
    service.wait_idle();
    EXPECT_EQ(compiler.compiled_hashes.back(), 2u);
}

struct JudgeCase {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;  // groups, give-ups
    bool goes_back;
    std::vector<std::string> lines;
};

// The verdict needs at least 64 groups and more than a quarter of them given up: 16 of 64 is
// exactly a quarter and stays compiled, 17 goes back. Counts add up over calls, so 40 and 24
// groups with 0 and 17 give-ups reach the same verdict.
TEST(ShaderJitJudge, ProgramsMostlyPartingWaysGoBack) {
    const JudgeCase cases[] = {
        {"63 groups all given up", {{63, 63}}, false, {}},
        {"64 with 16", {{64, 16}}, false, {}},
        {"64 with 17",
         {{64, 17}},
         true,
         {"a program whose vertices part ways 17 times in 64 goes back to the interpreter"}},
        {"spanning two calls",
         {{40, 0}, {24, 17}},
         true,
         {"a program whose vertices part ways 17 times in 64 goes back to the interpreter"}},
        {"a call with no records", {{0, 0}}, false, {}},
    };
    for (const JudgeCase& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
        CompiledProgram program;
        for (std::size_t i = 0; i < c.calls.size(); ++i) {
            count_and_judge(program, c.calls[i].first, c.calls[i].second);
            // Judged at the end of each call only.
            if (i + 1 < c.calls.size()) EXPECT_FALSE(program.interpreted);
        }
        EXPECT_EQ(program.interpreted.load(), c.goes_back);
        EXPECT_EQ(capture.messages("orvane_gpu::shader::jit"), c.lines);
    }
    // A call without groups leaves both counters at zero and must not be judged on them.
    CompiledProgram untouched;
    count_and_judge(untouched, 0, 0);
    EXPECT_EQ(untouched.groups.load(), 0u);
    EXPECT_EQ(untouched.diverged.load(), 0u);
}

// Each thread's own 64 of 64 is enough for the verdict, so several may reach it together. Just one
// of them may log the line.
TEST(ShaderJitJudge, OneLineWhenFourThreadsJudgeOneProgram) {
    testkit::LogCapture capture("orvane_gpu::shader::jit=debug");
    CompiledProgram program;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { count_and_judge(program, 64, 64); });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(program.interpreted);
    EXPECT_EQ(capture.messages("orvane_gpu::shader::jit").size(), 1u);
}

}  // namespace

// Refused kernel records: bytes that do not decode, and kernels that decode
// but name what is not there, each refused with the machine left as it was;
// and what a running kernel leaves stale by itself, which loads and runs.
#include <gtest/gtest.h>

#include <functional>

#include "kernel_scene_fixture.h"
#include "orvane_core/frame.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/state/kernel_record.h"
#include "state_machine_fixture.h"

namespace {

using namespace state_test;
using st::EncodingError;

// Encodes one thread by itself. The tests use these bytes to find where the thread sits in a whole
// state and, by their length, where its record ends.
Bytes thread_record(const k::Thread& thread) {
    return encoded([&](st::Encoder& e) { st::write_thread(e, thread); });
}

// A state holding the machine's processor and the kernel given.
Bytes state_with(const core::Machine& machine, const k::Kernel& kernel) {
    // The processor comes first and the kernel follows straight after it, so the length of the
    // encoded processor part is also the offset of the kernel. Nothing here checks the kernel,
    // which lets a test write one that the loader must refuse.
    return encoded([&](st::Encoder& e) {
        st::write_cpu_state(e, machine.cpu, machine.ticks);
        st::write_kernel(e, kernel);
    });
}

// Members are built in the order declared, so source has to stay above scene, whose initializer
// fills it. The scene never touches target, which receives the loads.
struct Scene {
    Scene() : scene(build_kernel_scene(source)) {}
    LoopMachine source;
    LoopMachine target;
    KernelScene scene;

    const k::Kernel& kernel() { return source.kernel(); }
    // Turns a handle into an object id. The lookup throws if the handle is not in the table, so it
    // only suits handles the scene still holds open.
    std::uint32_t object(std::uint32_t handle) { return kernel().handles.map.at(handle); }
    // Where a thread's record starts in a state of the source.
    std::size_t thread_at(const Bytes& state, std::uint32_t index) {
        return offset_of(state, thread_record(kernel().threads.at(index)));
    }
    // Takes its own snapshot on each call, so cases don't depend on what an earlier one did to
    // target. A failed ASSERT returns from this helper only, and the caller's loop goes on to the
    // next case.
    void expect_refused(const Bytes& state, const std::string& text, const std::string& label) {
        const CoreParts before = core_parts(target.machine());
        auto loaded = load(target.machine(), state);
        ASSERT_FALSE(loaded.has_value()) << label;
        EXPECT_EQ(loaded.error().message, text) << label;
        EXPECT_TRUE(core_parts(target.machine()) == before) << label;
    }
};

TEST(KernelCheck, BytesThatDoNotDecodeAreRefused) {
    Scene s;
    const Bytes good = save(s.source.machine());
    const core::Machine& machine = s.source.machine();
    const std::size_t kernel_start =
        encoded([&](st::Encoder& e) { st::write_cpu_state(e, machine.cpu, machine.ticks); }).size();
    // A timed-out thread's record ends with its wait result (01 01), its
    // wait call (01 00) and its one-byte id.
    const std::size_t timed_out_end =
        s.thread_at(good, s.scene.timed_out) + thread_record(s.kernel().threads[s.scene.timed_out]).size();
    // A thread made at low priority and never run carries 38 01 and its
    // entry: its priority, then its state.
    const std::size_t ready_state =
        s.thread_at(good, s.scene.ready) +
        offset_of(thread_record(s.kernel().threads[s.scene.ready]), Bytes{0x38, 0x01, 0x80, 0x80, 0x40}) + 1;
    // The title id's varint is followed by the memory region.
    const Bytes title = encoded([&](st::Encoder& e) { e.write_u64(s.kernel().program_id); });
    // The search starts at the kernel so that equal bytes in the processor part can't match first.
    // Its result is relative to that start, hence kernel_start is added back.
    const std::size_t region =
        kernel_start + offset_of(std::span(good).subspan(kernel_start), title) + title.size();
    // The slot count takes one byte; the first slot (01, its kind) follows.
    ASSERT_LT(s.kernel().objects.slots.size(), 0x80u);
    // An empty slot is a lone 00 with no kind after it. With a one-byte count and slot 0 filled,
    // kernel_start is the count, +1 the slot's tag and +2 its kind.
    ASSERT_TRUE(s.kernel().objects.slots.at(0).has_value());

    struct Case {
        std::string label;
        std::size_t at;
        std::uint8_t was;  // the byte there in the good state
        std::uint8_t value;
        EncodingError error;
    };
    // Counting back from timed_out_end, whose record ends 01 01 01 00 id: -1 is the id, -2 the
    // wait call's value, -3 its tag, -4 the wait result's value and -5 its tag. So -4 and -2
    // change values and leave the tags alone.
    const std::vector<Case> cases = {
        {"a kernel object kind of 11", kernel_start + 2, 0x01, 11, EncodingError::ReadRefused},
        {"an object slot's tag of 2", kernel_start + 1, 0x01, 2, EncodingError::InvalidOptionTag},
        {"a thread state of 7", ready_state, 0x01, 7, EncodingError::ReadRefused},
        {"a wait result of 2", timed_out_end - 4, 0x01, 2, EncodingError::ReadRefused},
        {"a wait call of 4", timed_out_end - 2, 0x00, 4, EncodingError::ReadRefused},
        {"a memory region of 3", region, 0x00, 3, EncodingError::ReadRefused},
    };
    for (const Case& c : cases) {
        // Confirms the offset before the byte is overwritten. If the layout moved, the wrong byte
        // would be changed and the case could be refused for some other reason.
        EXPECT_EQ(good.at(c.at), c.was) << c.label;
        Bytes state = good;
        state.at(c.at) = c.value;
        s.expect_refused(state, st::read_failure(c.error).message, c.label);
    }
    // Everything but the last byte is intact, so the reader gets through the rest and runs out of
    // input only at the end.
    Bytes cut(good.begin(), good.end() - 1);
    s.expect_refused(cut, st::read_failure(EncodingError::InputEnded).message, "the record cut short");

    // Dormant (5) is read and written as it is.
    Bytes dormant = good;
    // The same byte that is refused as 7 loads as 5, which shows that the value was at fault there
    // and not the place.
    dormant.at(ready_state) = 5;
    ASSERT_TRUE(load(s.target.machine(), dormant).has_value());
    EXPECT_EQ(s.target.kernel().threads[s.scene.ready].state, k::ThreadState::Dormant);
    EXPECT_EQ(hex(save(s.target.machine())), hex(dormant));
}

TEST(KernelCheck, AKernelNamingWhatIsNotThereIsRefused) {
    Scene s;
    const KernelScene& n = s.scene;
    const std::uint32_t mutex = s.object(n.mutex);
    // Ids are slot indices, so this one is within the table but its slot is empty. The slot count
    // below is the first id past the end: with 20 slots, ids run from 0 to 19.
    const std::uint32_t freed = s.kernel().objects.free.back();
    const std::uint32_t thread_object = s.object(n.timed_out_handle);
    const auto slots = static_cast<std::uint32_t>(s.kernel().objects.slots.size());
    const auto threads = static_cast<std::uint32_t>(s.kernel().threads.size());
    // The cases that assign thread_objects[n.timed_out] are meant to replace an entry. Without
    // one, operator[] would add it instead.
    ASSERT_TRUE(s.kernel().thread_objects.contains(n.timed_out));

    struct Case {
        std::string label;
        // Must make its change through the kernel it is passed, a copy made for the case, and not
        // through the scene's own.
        std::function<void(k::Kernel&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a handle naming a freed slot", [&](k::Kernel& kn) { kn.handles.map[n.mutex] = freed; }},
        {"a handle naming an id past the table", [&](k::Kernel& kn) { kn.handles.map[n.mutex] = slots; }},
        {"the current thread past the threads", [&](k::Kernel& kn) { kn.current = threads; }},
        {"a Thread object's thread past the threads",
         [&](k::Kernel& kn) { k::object_as<k::ThreadObject>(kn, thread_object)->thread = threads; }},
        {"a mutex owner past the threads", [&](k::Kernel& kn) { k::object_as<k::Mutex>(kn, mutex)->owner = threads; }},
        {"an arbiter waiter past the threads",
         [&](k::Kernel& kn) {
             k::object_as<k::AddressArbiter>(kn, s.object(n.arbiter))->waiters.at(1).thread = threads + 7;
         }},
        {"a Thread object kept for a thread past the threads",
         [&](k::Kernel& kn) { kn.thread_objects[threads] = thread_object; }},
        {"a thread's Thread object in a freed slot", [&](k::Kernel& kn) { kn.thread_objects[n.timed_out] = freed; }},
        {"a thread's Thread object that is a Mutex", [&](k::Kernel& kn) { kn.thread_objects[n.timed_out] = mutex; }},
        {"the Process object in a freed slot", [&](k::Kernel& kn) { kn.process_object = freed; }},
        {"the Process object that is a Mutex", [&](k::Kernel& kn) { kn.process_object = mutex; }},
        {"a free entry naming an object", [&](k::Kernel& kn) { kn.objects.free.push_back(mutex); }},
        {"a free entry given twice", [&](k::Kernel& kn) { kn.objects.free.push_back(freed); }},
        {"a free entry past the table", [&](k::Kernel& kn) { kn.objects.free.push_back(slots); }},
        {"a thread out of its place", [&](k::Kernel& kn) { kn.threads.at(n.ready).index = n.sleeping; }},
        {"a free TLS block between two blocks", [&](k::Kernel& kn) { kn.free_tls.insert(k::tls_first + 0x100); }},
        {"a free TLS block below the first", [&](k::Kernel& kn) { kn.free_tls.insert(k::tls_first - k::tls_size); }},
        {"a thread's TLS block off the blocks", [&](k::Kernel& kn) { kn.threads.at(n.ready).tls += 4; }},
        {"a priority of 64", [&](k::Kernel& kn) { kn.threads.at(n.ready).priority = 64; }},
    };
    // The untouched kernel has to pass first, or every refusal below could come from something
    // already wrong in the scene.
    ASSERT_TRUE(st::check_kernel_record(s.kernel()).has_value());
    for (const Case& c : cases) {
        k::Kernel spoilt = s.kernel();
        c.spoil(spoilt);
        auto checked = st::check_kernel_record(spoilt);
        EXPECT_FALSE(checked.has_value()) << c.label;
        if (checked) continue;
        // The wording is typed out here, while the load below is compared with the named constant.
        // That load also shows that such a kernel still encodes and decodes, and is turned down
        // for its ids.
        EXPECT_EQ(checked.error().message,
                  "the state could not be read, the kernel's state names something that is not there")
            << c.label;
        s.expect_refused(state_with(s.source.machine(), spoilt), std::string(st::kernel_ids_refused), c.label);
    }
}

TEST(KernelCheck, WhatARunningKernelLeavesStaleLoadsAndRuns) {
    struct Case {
        std::string label;
        std::function<void(LoopMachine&)> make;
    };
    const std::vector<Case> cases = {
        {"a timer closed, its id still listed, its slot an Event's",
         [](LoopMachine& m) {
             const std::uint32_t timer = m.made(0x1A, {0, 0});
             // Read while the handle is open, since closing it takes it out of the map.
             const std::uint32_t id = m.kernel().handles.map.at(timer);
             m.call(0x1B, {timer, 1 * ms, 1 * ms, 0, 0});
             m.call(0x23, {timer});
             const std::uint32_t event = m.made(0x17, {0, 0});
             // Proves that the Event took the freed slot. The timer list then holds an id that
             // names a live object of another kind, which a load has to accept.
             ASSERT_EQ(m.kernel().handles.map.at(event), id);
             ASSERT_EQ(m.kernel().timers, std::vector<std::uint32_t>{id});
         }},
        {"a wait on an object already gone",
         [](LoopMachine& m) {
             const std::uint32_t waiter = start_high_thread(m);
             const std::uint32_t event = m.made(0x17, {0, 0});
             const std::uint32_t id = m.kernel().handles.map.at(event);
             m.call(0x23, {event});
             // Called directly with the object id, because the handle is already closed. The wait
             // list then holds 0xFFFFFFFF in place of the id, as asserted below.
             k::begin_wait(m.kernel(), {id}, false, std::nullopt, m.machine().ticks);
             // Saved before the next pass, which ends such a wait at once.
             ASSERT_EQ(m.kernel().threads[waiter].wait_list, std::vector<std::uint32_t>{0xFFFFFFFF});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        LoopMachine source;
        LoopMachine target;
        source.schedule();
        c.make(source);
        // An ASSERT inside make returns from the lambda alone, so the test has to stop itself
        // here.
        if (testing::Test::HasFatalFailure()) return;
        expect_round_trip(source.machine(), target.machine());
        EXPECT_TRUE(target.kernel() == source.kernel());
        // Equal kernels only show that the stale entries were carried over. Running frames makes
        // the loaded kernel work with them, and the error list must still be empty afterwards.
        for (int frame = 0; frame < 10; ++frame) {
            ASSERT_EQ(core::run_frame(target.machine()), core::FrameOutcome::Completed) << "frame " << frame;
        }
        EXPECT_EQ(target.machine().fatal_errors, std::vector<std::string>{});
    }
}

}  // namespace

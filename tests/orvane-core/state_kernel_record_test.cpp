// The saved kernel: its bytes typed from the field list, a busy kernel saved,
// loaded into another machine booted from the same title and saved again,
// and that machine going on as the saved one would have.
#include <gtest/gtest.h>

#include <set>

#include "kernel_scene_fixture.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/state/kernel_record.h"
#include "state_machine_fixture.h"

namespace {

using namespace state_test;

Bytes kernel_record(const k::Kernel& kernel) {
    return encoded([&](st::Encoder& e) { st::write_kernel(e, kernel); });
}

Bytes prefix(const Bytes& bytes, std::size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

TEST(KernelRecord, BytesFollowTheFieldList) {
    LoopMachine m;
    m.schedule();
    ASSERT_TRUE(m.kernel().objects.slots.empty());
    m.made(0x15, {0, 0, 1});
    const std::uint32_t timer = m.made(0x1A, {0, 0});
    m.call(0x1B, {timer, 1 * ms, 1 * ms, 0, 0});
    m.call(0x1C, {timer});
    m.made(0x27, {0, k::current_process_handle});
    m.made(0x38, {0, k::current_process_handle});
    m.made(0x17, {0, 2});
    const std::uint32_t gone = m.made(0x17, {0, 0});
    m.call(0x23, {gone});
    const std::uint32_t block = m.made(0x1E, {0, 0, 0x1000, 3, 3});
    m.call(0x1F, {block, 0, 3, 3});
    const auto* shared = k::object_as<k::SharedMemory>(m.kernel(), m.kernel().handles.map.at(block));
    ASSERT_NE(shared, nullptr);
    ASSERT_TRUE(shared->mapped_at.has_value());
    auto u32 = [](std::uint32_t value) { return encoded([&](st::Encoder& e) { e.write_u32(value); }); };

    const Bytes first_five = cat({
        {0x01, 0x03}, text("Semaphore"), {0x00, 0x02},  // count 0, maximum 1
        {0x01},                                         // one reference
        {0x01, 0x04}, text("Timer"), {0x00, 0x00},      // one-shot, not signalled
        {0x00, 0xCF, 0xAE, 0x10},                       // not armed, 1 ms between firings
        {0x01},
        {0x01, 0x09, 0x02},  // the Process: the kernel's reference and a handle
        {0x01, 0x0A, 0x01},  // the ResourceLimit
        {0x01, 0x01}, text("Event"), {0x02, 0x00, 0x01},  // pulse, not signalled
    });
    // The closed event's slot went to the memory block: the address given
    // (0), the size, where its memory is, where it was mapped.
    const Bytes block_slot = cat({{0x01, 0x06}, text("MemoryBlock@00000000"), {0x00, 0x80, 0x20},
                                  u32(shared->physical), {0x01}, u32(*shared->mapped_at), {0x01}});
    const Bytes table = cat({{0x06}, first_five, block_slot, {0x00}});
    const Bytes got_table = prefix(kernel_record(m.kernel()), table.size());
    m.call(0x23, {block});
    const Bytes freed_table = cat({{0x06}, first_five, {0x00}, {0x01, 0x05}});

    expect_golden({
        {"the object table", got_table, table},
        {"a freed slot is 00 and its id is on the free list", prefix(kernel_record(m.kernel()), freed_table.size()),
         freed_table},
        {"a new kernel", kernel_record(k::new_kernel()),
         {0x00, 0x00,              // no slots, nothing freed
          0x00, 0x80, 0x80, 0x04,  // no handles, the next one 0x10000
          0x00,                    // no names
          0x00, 0x00,              // no threads, none current
          0x00, 0x00, 0x00,        // no TLS blocks made or given back, next thread id 0
          0x22, 0x00, 0x00,        // process 34, title 0, region 0
          0x80, 0x80, 0x80, 0x40,  // heap end 0x08000000
          0x80, 0x80, 0x80, 0xA0, 0x01, 0x80, 0x80, 0x80, 0xA0, 0x01,  // linear heap end and base 0x14000000
          0x00, 0x00, 0x00, 0x00,  // the four flags
          0x00, 0x00, 0x00, 0x00}},  // no Thread objects, Process object, timers or pulsed objects
    });
}

TEST(KernelRecord, TheProcessFieldsFollowTheThreads) {
    LoopMachine m;
    m.schedule();
    m.call(0x01, {3, 0x08000000, 0, 0x2000, 3});  // heap pages up to 0x08002000
    ASSERT_EQ(m.r(0), 0u);
    m.call(0x0C, {k::current_thread_handle, 0x30});  // asks for a pass
    const Bytes record = kernel_record(m.kernel());
    const Bytes main = encoded([&](st::Encoder& e) { st::write_thread(e, m.kernel().threads.at(0)); });
    const std::size_t after_threads = offset_of(record, main) + main.size();
    expect_golden({
        {"the fields after the threads", Bytes(record.begin() + static_cast<std::ptrdiff_t>(after_threads),
                                               record.end()),
         {0x01, 0x00,  // thread 0 current
          0x01, 0x00,  // one TLS block made, none given back
          0x01, 0x22,  // next thread id 1, process 34
          0x80, 0xC4, 0xC6, 0x87, 0x80, 0x80, 0x80, 0x02,  // title 0004000000F1A200
          0x00,                                            // the application region
          0x80, 0xC0, 0x80, 0x40,                          // heap end 0x08002000
          0x80, 0x80, 0x80, 0xA0, 0x01, 0x80, 0x80, 0x80, 0xA0, 0x01,  // linear heap end and base
          0x00, 0x01, 0x00, 0x00,  // blocks from region 2, a pass asked for, not idle, no slice toggle
          0x00, 0x00, 0x00, 0x00}},
    });
}

TEST(KernelRecord, ANewKernelReadsBackWithNoThreadCurrent) {
    expect_record_round_trip(k::new_kernel(), st::write_kernel, st::read_kernel);
    auto back = decoded(kernel_record(k::new_kernel()), st::read_kernel);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->current.has_value());
}

TEST(KernelRecord, ABusyKernelComesBackWhole) {
    LoopMachine source;
    LoopMachine target;
    const KernelScene scene = build_kernel_scene(source);
    const k::Kernel& saved = source.kernel();
    // What the scene holds, so the round trip below carries all of it.
    std::set<std::uint32_t> kinds;
    for (const auto& slot : saved.objects.slots) {
        if (slot) kinds.insert(k::kind_of(slot->object));
    }
    EXPECT_EQ(kinds.size(), k::kind_count);
    std::set<k::ThreadState> states;
    for (const k::Thread& thread : saved.threads) states.insert(thread.state);
    EXPECT_EQ(states, (std::set<k::ThreadState>{k::ThreadState::Running, k::ThreadState::Ready,
                                                 k::ThreadState::Sleeping, k::ThreadState::WaitingObjects,
                                                 k::ThreadState::WaitingAddress, k::ThreadState::Exited}));
    EXPECT_FALSE(saved.objects.free.empty());
    EXPECT_EQ(saved.free_tls.size(), 2u);
    ASSERT_TRUE(saved.process_object.has_value());
    EXPECT_EQ(k::object_as<k::Mutex>(saved, saved.handles.map.at(scene.mutex))->count, 2u);
    EXPECT_EQ(k::object_as<k::AddressArbiter>(saved, saved.handles.map.at(scene.arbiter))->waiters.size(), 2u);
    EXPECT_EQ(k::object_as<k::ClientSession>(saved, saved.handles.map.at(scene.file))->name, "FSFile");

    expect_round_trip(source.machine(), target.machine());
    EXPECT_TRUE(target.kernel() == saved);
    // The running thread's record is its last switch-out's, older than the
    // processor's registers, and comes back as it was.
    EXPECT_NE(target.kernel().threads[0].regs, target.machine().cpu.regs);
    EXPECT_EQ(target.kernel().threads[0], saved.threads[0]);
}

TEST(KernelRecord, ALoadedKernelGoesOnAsTheSavedOne) {
    LoopMachine source;
    LoopMachine target;
    const KernelScene scene = build_kernel_scene(source);
    const k::Kernel saved = source.kernel();
    ASSERT_TRUE(load(target.machine(), save(source.machine())).has_value());
    EXPECT_EQ(target.machine().ticks, 300'000u);

    // Handles name the same objects, and the next one is the saved next.
    for (std::uint32_t handle : {scene.mutex, scene.block, scene.file, scene.own_thread, scene.timed_out_handle}) {
        auto id = k::resolve_handle(target.kernel(), handle);
        ASSERT_EQ(id, saved.handles.map.at(handle)) << std::hex << handle;
        EXPECT_TRUE(*k::object_at(target.kernel(), *id) == *k::object_at(saved, *id)) << std::hex << handle;
    }
    EXPECT_EQ(target.made(0x17, {0, 0}), saved.handles.next_handle);

    // The armed timer fires at its saved tick and not before.
    const std::uint32_t timer_id = saved.handles.map.at(scene.timer);
    const std::uint64_t deadline = *k::object_as<k::Timer>(saved, timer_id)->deadline;
    k::fire_due_timers(target.kernel(), deadline - 1);
    EXPECT_FALSE(k::object_as<k::Timer>(target.kernel(), timer_id)->signalled);
    k::fire_due_timers(target.kernel(), deadline);
    const auto* fired = k::object_as<k::Timer>(target.kernel(), timer_id);
    EXPECT_TRUE(fired->signalled);
    EXPECT_EQ(fired->deadline, deadline + fired->interval);

    // A new thread gets the next thread id and the lowest TLS block given back.
    target.made(0x08, {low_priority, loop_entry, 0, thread_stack, 0});
    const k::Thread& made = target.kernel().threads.back();
    EXPECT_EQ(made.id, saved.thread_count);
    EXPECT_EQ(made.tls, *saved.free_tls.begin());
    EXPECT_EQ(made.tls, saved.threads[scene.exited_first].tls);

    // With the main thread asleep the unresumed threads run in index order
    // and get their answers: the time-out, then position 2.
    target.call(0x0A, {static_cast<std::uint32_t>(1000 * ms), 0});
    target.schedule();
    ASSERT_EQ(target.kernel().current, scene.timed_out);
    EXPECT_EQ(target.r(0), k::timeout_result);
    target.call(0x0A, {static_cast<std::uint32_t>(1000 * ms), 0});
    target.schedule();
    ASSERT_EQ(target.kernel().current, scene.satisfied);
    EXPECT_EQ(target.r(0), 0u);
    EXPECT_EQ(target.r(1), 2u);
}

}  // namespace

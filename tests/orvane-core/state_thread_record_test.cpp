// The saved thread, typed from its field list for threads the kernel made
// through supervisor calls: one created and never run, one waiting on two
// handles, one whose wait its third handle ended, one whose wait timed out.
#include <gtest/gtest.h>

#include "kernel_scene_fixture.h"
#include "orvane_core/state/kernel_record.h"
#include "state_fixture.h"

namespace {

using namespace state_test;

Bytes thread_record(const k::Thread& thread) {
    return encoded([&](st::Encoder& e) { st::write_thread(e, thread); });
}

// Parts every thread made by CreateThread at the loop shares.
const Bytes entry{0x80, 0x80, 0x40};             // 0x00100000
const Bytes stack{0x80, 0x80, 0x80, 0x70};       // 0x0E000000
const Bytes exit_lr{0xF0, 0xFF, 0xFF, 0xFF, 0x0F};  // 0xFFFFFFF0
const Bytes minus_one{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
const Bytes system_psr = cat({Bytes(11, 0x00), {0x06}});
// s0-s31 and FPSCR 0, FPEXC 0x40000000.
const Bytes fresh_vfp = cat({Bytes(33, 0x00), {0x80, 0x80, 0x80, 0x80, 0x04}});
// The TLS blocks 1 to 4, 0x1FF82200 on.
const Bytes tls[] = {{}, {0x80, 0xC4, 0xE0, 0xFF, 0x01}, {0x80, 0xC8, 0xE0, 0xFF, 0x01},
                     {0x80, 0xCC, 0xE0, 0xFF, 0x01}, {0x80, 0xD0, 0xE0, 0xFF, 0x01}};

TEST(ThreadRecord, ThreadsTheKernelMadeFollowTheFieldList) {
    LoopMachine m;
    m.schedule();
    auto object = [&](std::uint32_t handle) { return m.kernel().handles.map.at(handle); };

    create_loop_thread(m, low_priority, 7, static_cast<std::uint32_t>(-2));
    const std::uint32_t first = m.made(0x17, {0, 0});
    const std::uint32_t second = m.made(0x17, {0, 0});

    const std::uint32_t two = start_high_thread(m);
    const std::uint32_t pair[] = {first, second};
    m.set_words(loop_data, pair);
    m.call(0x25, {0xFFFFFFFF, loop_data, 2, 0, 0xFFFFFFFF});
    back_to_main(m);

    const std::uint32_t third = m.made(0x17, {0, 0});
    std::uint32_t three_handle = 0;
    const std::uint32_t three = start_high_thread(m, &three_handle);
    const std::uint32_t triple[] = {first, second, third};
    m.set_words(loop_data + 0x40, triple);
    m.call(0x25, {0xFFFFFFFF, loop_data + 0x40, 3, 0, 0xFFFFFFFF});
    back_to_main(m);
    m.call(0x0C, {three_handle, low_priority});
    m.call(0x18, {third});
    back_to_main(m);

    std::uint32_t four_handle = 0;
    const std::uint32_t four = start_high_thread(m, &four_handle);
    m.call(0x24, {first, 0, 1 * ms, 0});
    back_to_main(m);
    m.call(0x0C, {four_handle, low_priority});
    m.machine().ticks = 300'000;
    m.schedule();
    ASSERT_EQ(m.kernel().current, 0u);

    // The numbers the records carry: handles count up from 0x10000 (the
    // first thread's), object ids from 0 (its Thread object).
    ASSERT_EQ(first, 0x10001u);
    ASSERT_EQ(object(first), 1u);
    ASSERT_EQ(object(second), 2u);
    ASSERT_EQ(object(third), 4u);
    const auto& threads = m.kernel().threads;

    expect_golden({
        {"created and never run", thread_record(threads.at(1)),
         cat({{0x01}, text("thread1"), {0x07}, Bytes(12, 0x00), stack, exit_lr, entry, system_psr, fresh_vfp, tls[1],
              {0x38, 0x01}, entry, stack, tls[1],
              {0x03,         // processor -2
               0x00, 0x00,   // no waits, not wait-all
               0x00, 0x00,   // no wake tick, run_start 0
               0x01,         // restart_pending
               0x00, 0x00, 0x00,  // no arbiter address, wait result or wait call
               0x01}})},
        {"waiting on two handles without a time-out", thread_record(threads.at(two)),
         cat({{0x02}, text("thread2"), minus_one, {0x80, 0xC0, 0x40, 0x02, 0x00}, minus_one, Bytes(8, 0x00), stack,
              exit_lr, entry, system_psr, fresh_vfp, tls[2], {0x20, 0x03}, entry, stack, tls[2],
              {0x00,              // processor 0
               0x02, 0x01, 0x02,  // waits on objects 1 and 2
               0x00, 0x00, 0x00,  // not wait-all, no wake tick, run_start 0
               0x01,              // restart_pending: it blocked
               0x00, 0x00,        // no arbiter address, no result yet
               0x01, 0x01,        // in WaitSynchronizationN
               0x02}})},
        {"its third handle ended the wait", thread_record(threads.at(three)),
         cat({{0x03}, text("thread3"), minus_one, {0xC0, 0xC0, 0x40, 0x03, 0x00}, minus_one, Bytes(8, 0x00), stack,
              exit_lr, entry, system_psr, fresh_vfp, tls[3], {0x38, 0x01}, entry, stack, tls[3],
              {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
               0x01, 0x00, 0x02,  // Satisfied by position 2
               0x01, 0x01, 0x03}})},
        {"its wait timed out", thread_record(threads.at(four)),
         cat({{0x04}, text("thread4"), {0x81, 0x80, 0x04, 0x00, 0xC0, 0x84, 0x3D}, Bytes(10, 0x00), stack, exit_lr,
              entry, system_psr, fresh_vfp, tls[4], {0x38, 0x01}, entry, stack, tls[4],
              {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
               0x01, 0x01,  // TimedOut
               0x01, 0x00,  // in WaitSynchronization1
               0x04}})},
    });
    for (std::uint32_t i = 0; i < threads.size(); ++i) {
        expect_record_round_trip(threads[i], st::write_thread, st::read_thread, threads[i].name);
    }
}

}  // namespace

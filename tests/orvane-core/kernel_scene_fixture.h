#pragma once
// A busy kernel made the way a game makes one, through supervisor calls on
// the loop title's machine: every kind of object, a freed slot, and a thread
// in each state the kernel enters. A new thread gets a better priority than
// the main thread so that the next pass makes it current and its calls are
// its own; once it blocks the main thread runs again, and the threads whose
// wait ends here are lowered below the main thread so they stay unresumed.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "loop_title_fixture.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/fs.h"

namespace state_test {

namespace k = orvane_core::kernel;

inline constexpr std::uint32_t high_priority = 0x20;  // above the main thread's 0x30
inline constexpr std::uint32_t low_priority = 0x38;
inline constexpr std::uint32_t thread_stack = 0x0E000000;  // never touched by the loop
inline constexpr std::uint32_t arbiter_word = loop_data + 0x80;
inline constexpr std::uint64_t ms = 1'000'000;  // nanoseconds

struct KernelScene {
    // Handles, each made by the main thread.
    std::uint32_t pulse_event = 0;
    std::uint32_t event = 0;
    std::uint32_t wake_event = 0;
    std::uint32_t mutex = 0;  // held twice by the main thread
    std::uint32_t semaphore = 0;
    std::uint32_t timer = 0;  // armed, repeating every 20 ms from tick 0
    std::uint32_t arbiter = 0;
    std::uint32_t block = 0;  // shared memory, mapped
    std::uint32_t file = 0;   // an "FSFile" session
    std::uint32_t port = 0;
    std::uint32_t own_thread = 0;   // from the current-thread pseudo-handle
    std::uint32_t own_process = 0;  // from the current-process pseudo-handle
    std::uint32_t limit = 0;
    // Thread indices; the main thread is 0 and runs.
    std::uint32_t timed_out = 0;  // WaitSynchronization1 timed out, not resumed
    std::uint32_t satisfied = 0;  // WaitSynchronizationN ended by its third handle, not resumed
    std::uint32_t two_handles = 0;  // waits on two handles without a time-out
    std::uint32_t arbitrated = 0;   // waits on the arbiter without a time-out
    std::uint32_t arbitrated_timed = 0;  // and one with a time-out
    std::uint32_t sleeping = 0;
    std::uint32_t exited_first = 0;
    std::uint32_t exited_second = 0;
    std::uint32_t ready = 0;  // created, never run
    std::uint32_t timed_out_handle = 0;
    std::uint32_t satisfied_handle = 0;
};

// Creates a thread of `priority` at the loop; its handle.
inline std::uint32_t create_loop_thread(LoopMachine& m, std::uint32_t priority, std::uint32_t argument = 0,
                                        std::uint32_t processor = 0) {
    return m.made(0x08, {priority, loop_entry, argument, thread_stack, processor});
}

// Creates a thread above the main thread and makes it current; its index.
inline std::uint32_t start_high_thread(LoopMachine& m, std::uint32_t* handle = nullptr) {
    std::uint32_t made = create_loop_thread(m, high_priority);
    if (handle != nullptr) *handle = made;
    const auto index = static_cast<std::uint32_t>(m.kernel().threads.size() - 1);
    m.schedule();
    EXPECT_EQ(m.kernel().current, index);
    return index;
}

// Back to the main thread once the current one has blocked.
inline void back_to_main(LoopMachine& m) {
    m.schedule();
    EXPECT_EQ(m.kernel().current, 0u);
}

inline KernelScene build_kernel_scene(LoopMachine& m) {
    KernelScene s;
    m.schedule();
    EXPECT_EQ(m.kernel().current, 0u);

    s.pulse_event = m.made(0x17, {0, 2});
    s.event = m.made(0x17, {0, 0});
    s.wake_event = m.made(0x17, {0, 0});
    s.mutex = m.made(0x13, {0, 1});
    m.call(0x24, {s.mutex, 0, 0, 0});  // taken a second time at once
    s.semaphore = m.made(0x15, {0, 0, 1});
    s.timer = m.made(0x1A, {0, 1});
    m.call(0x1B, {s.timer, 20 * ms, 20 * ms, 0, 0});
    s.arbiter = m.made(0x21);
    s.block = m.made(0x1E, {0, 0, 0x1000, 3, 3});
    m.call(0x1F, {s.block, 0, 3, 3});
    s.file = orvane_core::services::fs::new_file_session(m.kernel(), 7);
    constexpr std::string_view port_name{"srv:\0", 5};
    std::uint32_t name_word = 0;
    std::memcpy(&name_word, port_name.data(), 4);
    const std::uint32_t name_words[] = {name_word, 0};
    m.set_words(loop_data + 0x200, name_words);
    s.port = m.made(0x2D, {0, loop_data + 0x200});
    s.own_thread = m.made(0x27, {0, k::current_thread_handle});
    s.own_process = m.made(0x27, {0, k::current_process_handle});
    s.limit = m.made(0x38, {0, k::current_process_handle});

    s.timed_out = start_high_thread(m, &s.timed_out_handle);
    m.call(0x24, {s.event, 0, 1 * ms, 0});
    back_to_main(m);
    m.call(0x0C, {s.timed_out_handle, low_priority});

    s.satisfied = start_high_thread(m, &s.satisfied_handle);
    const std::uint32_t three[] = {s.semaphore, s.mutex, s.wake_event};
    m.set_words(loop_data, three);
    m.call(0x25, {0xFFFFFFFF, loop_data, 3, 0, 0xFFFFFFFF});
    back_to_main(m);
    m.call(0x0C, {s.satisfied_handle, low_priority});
    m.call(0x18, {s.wake_event});
    back_to_main(m);

    s.two_handles = start_high_thread(m);
    const std::uint32_t two[] = {s.pulse_event, s.event};
    m.set_words(loop_data + 0x40, two);
    m.call(0x25, {0xFFFFFFFF, loop_data + 0x40, 2, 0, 0xFFFFFFFF});
    back_to_main(m);

    s.arbitrated = start_high_thread(m);
    m.call(0x22, {s.arbiter, arbiter_word, 1, 1, 0, 0});
    back_to_main(m);
    s.arbitrated_timed = start_high_thread(m);
    m.call(0x22, {s.arbiter, arbiter_word, 3, 1, 100 * ms, 0});
    back_to_main(m);

    s.sleeping = start_high_thread(m);
    m.call(0x0A, {50 * ms, 0});
    back_to_main(m);

    create_loop_thread(m, low_priority);
    s.ready = static_cast<std::uint32_t>(m.kernel().threads.size() - 1);

    // Both made before either ends, so neither takes the other's TLS block.
    create_loop_thread(m, high_priority);
    s.exited_first = static_cast<std::uint32_t>(m.kernel().threads.size() - 1);
    create_loop_thread(m, high_priority);
    s.exited_second = s.exited_first + 1;
    m.schedule();
    EXPECT_EQ(m.kernel().current, s.exited_first);
    m.call(0x09);
    m.schedule();
    EXPECT_EQ(m.kernel().current, s.exited_second);
    m.call(0x09);
    back_to_main(m);

    // Past the 1 ms time-out, well inside the main thread's slice.
    m.machine().ticks = 300'000;
    m.schedule();
    EXPECT_EQ(m.kernel().current, 0u);

    // Last, so that nothing takes the freed slot again.
    std::uint32_t gone = m.made(0x17, {0, 0});
    m.call(0x23, {gone});
    return s;
}

}  // namespace state_test

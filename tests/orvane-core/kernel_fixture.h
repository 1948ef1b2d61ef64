/*
 * Builds kernels, threads and synchronisation objects directly in kernel state, so a test can
 * reach a situation without issuing supervisor calls. The object helpers return the id of the new
 * slot, not a handle, and take no reference of their own; a test that needs a handle makes it
 * itself. Threads are named by their index in creation order, so the first one added to an empty
 * kernel is 0.
 */
#pragma once
// Small helpers shared by the scheduler and thread tests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "testkit/testkit.h"

namespace kernel_test {

namespace k = orvane_core::kernel;

// The index is read before the thread is added and spreads the two addresses: thread 2 gets
// 0x00100200 and 0x0FFFE000.
inline std::uint32_t add_thread(k::Kernel& kernel, std::uint32_t priority = 0x30) {
    auto n = static_cast<std::uint32_t>(kernel.threads.size());
    return k::create_thread(kernel, "thread" + std::to_string(n), 0x00100000 + 0x100 * n, 0x10000000 - 0x1000 * n,
                            n, priority, 0);
}

// Makes `thread` begin a wait as if it were the current one, leaving the
// current thread as it was.
inline void block_on(k::Kernel& kernel, std::uint32_t thread, std::vector<std::uint32_t> list, bool wait_all = false,
                     std::optional<std::uint64_t> timeout = std::nullopt, std::uint64_t now = 0) {
    std::optional<std::uint32_t> saved = kernel.current;
    kernel.current = thread;
    k::begin_wait(kernel, std::move(list), wait_all, timeout, now);
    kernel.current = saved;
}

inline std::uint32_t add_event(k::Kernel& kernel, k::ResetType reset = k::ResetType::OneShot, bool signalled = false) {
    return k::insert_object(kernel, k::Event{"Event", signalled, reset});
}

inline std::uint32_t add_mutex(k::Kernel& kernel, std::optional<std::uint32_t> owner = std::nullopt,
                               std::uint32_t count = 0) {
    return k::insert_object(kernel, k::Mutex{"Mutex", owner, count});
}

inline std::uint32_t add_timer(k::Kernel& kernel, std::optional<std::uint64_t> deadline, std::uint64_t interval = 0,
                               k::ResetType reset = k::ResetType::OneShot) {
    std::uint32_t id = k::insert_object(kernel, k::Timer{"Timer", deadline, interval, false, reset});
    // The object table alone is not enough: the timer's id must be listed here too.
    kernel.timers.push_back(id);
    return id;
}

// A freed slot or an id past the table throws here, which fails the test.
inline std::uint32_t refs(const k::Kernel& kernel, std::uint32_t id) { return kernel.objects.slots.at(id).value().refs; }

inline orvane_core::Machine fresh_machine() {
    testkit::FakeClock clock;
    orvane_core::MachineConfig config;
    config.fixed_clock_ms = 0;
    return orvane_core::new_machine(std::move(config), clock);
}

}  // namespace kernel_test

#pragma once
// A guest thread as the kernel keeps it while its registers are not in the
// CPU state. Only the record and its constants live here; what threads do is
// the scheduler's.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane_cpu/state.h"

namespace orvane_core::kernel {

inline constexpr std::uint64_t time_slice = 17'924'544;  // ticks, four video frames
inline constexpr std::uint32_t tls_first = 0x1FF82000;
inline constexpr std::uint32_t tls_size = 0x200;
inline constexpr std::uint32_t thread_exit_address = 0xFFFFFFF0;
inline constexpr std::uint32_t max_priority = 63;
inline constexpr std::uint32_t timeout_result = 0x09401BFE;

// Saved states store these numbers.
enum class ThreadState : std::uint8_t {
    Running = 0,  // the current thread
    Ready = 1,
    Sleeping = 2,
    WaitingObjects = 3,
    WaitingAddress = 4,
    // Never entered; a state read back may carry it, and the scheduler then
    // treats the thread as neither runnable nor blocked.
    Dormant = 5,
    Exited = 6,
};

inline bool runnable(ThreadState state) { return state == ThreadState::Running || state == ThreadState::Ready; }
inline bool blocked(ThreadState state) {
    return state == ThreadState::Sleeping || state == ThreadState::WaitingObjects ||
           state == ThreadState::WaitingAddress;
}

// The supervisor call a thread waits in, so the scheduler can write its result.
enum class WaitKind : std::uint8_t {
    WaitSynchronization1 = 0,
    WaitSynchronizationN = 1,
    ArbitrateAddress = 2,
    NoCaller = 3,
};

struct WaitOutcome {
    enum class Kind : std::uint8_t { Satisfied = 0, TimedOut = 1 };
    Kind kind = Kind::Satisfied;
    // For Satisfied: the position in the wait list of the object that ended
    // the wait (0 for wait-all and address waits).
    std::uint64_t index = 0;
    bool operator==(const WaitOutcome&) const = default;
};

struct Thread {
    std::uint32_t index = 0;  // its place in Kernel::threads, reused after it ends
    std::string name;
    std::array<std::uint32_t, 16> regs{};  // r0-r15 while it does not run
    orvane_cpu::Psr flags{};
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
    std::uint32_t fpexc = 0;
    std::uint32_t thread_register = 0;  // CP15 c13 user read-only: its TLS address
    std::uint32_t priority = 0;         // 0 to 63, lower is more important
    ThreadState state = ThreadState::Ready;
    std::uint32_t entry = 0;  // bit 0 set for Thumb
    std::uint32_t stack_top = 0;
    std::uint32_t tls = 0;
    std::int32_t processor = 0;           // kept, not used for scheduling
    std::vector<std::uint32_t> wait_list;  // object ids, one reference each
    bool wait_all = false;
    std::optional<std::uint64_t> wake_tick;
    std::uint64_t slice_start = 0;
    bool fresh_slice = false;  // it gets a new slice when next picked
    std::optional<std::uint32_t> arbiter_address;
    std::optional<WaitOutcome> outcome;
    std::optional<WaitKind> wait_kind;
    std::uint32_t id = 0;

    bool operator==(const Thread&) const = default;
};

}  // namespace orvane_core::kernel

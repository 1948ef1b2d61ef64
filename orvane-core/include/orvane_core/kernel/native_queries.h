#pragma once
// What native code's supervisor-call fast paths ask the kernel: whether the
// current thread may keep running, and whether a wait or a mutex release
// would finish at once. Called on hot paths, so nothing here allocates or
// changes the kernel.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/kernel/kernel.h"

namespace orvane_core::kernel {

inline constexpr std::size_t max_wait_handles = 8;

// The current thread is Running with no new slice, no wait result to write,
// and no pulse clean-up is pending.
bool current_steady(const Kernel& kernel);

// The current thread may run on at tick `t`: it is steady, its slice has not
// run out, no timer is due and no other thread is runnable.
bool may_run_on(const Kernel& kernel, std::uint64_t t);

// Someone waits on the mutex, or a runnable thread is more important than
// the current one.
bool contended(const Kernel& kernel, std::uint32_t mutex);

// A wait that would be satisfied at once: its objects and the position of
// the one that satisfies it (0 for wait-all).
struct ImmediateWait {
    std::array<std::uint32_t, max_wait_handles> objects{};
    std::uint32_t count = 0;
    std::uint64_t index = 0;
    bool operator==(const ImmediateWait&) const = default;
};
// None when the wait would block, or when it cannot be judged here: no
// current thread, more than eight handles, a timer due, a pseudo-handle or
// an unknown handle. No handles at all is none unless wait-all.
std::optional<ImmediateWait> try_wait_now(const Kernel& kernel, std::span<const std::uint32_t> handles,
                                          bool wait_all, std::uint64_t t);

enum class ReleaseKind : std::uint8_t {
    StaysHeld = 0,    // the mutex was taken more than once: releasing counts down
    Released = 1,     // nobody else is affected: it may be freed here
    ThroughCall = 2,  // the release must go through the supervisor call
};
struct ReleaseVerdict {
    std::optional<std::uint32_t> object;  // the object behind the handle
    ReleaseKind kind = ReleaseKind::ThroughCall;
    bool operator==(const ReleaseVerdict&) const = default;
};
ReleaseVerdict release_verdict(const Kernel& kernel, std::uint32_t handle, std::uint64_t t);

// The Mutex behind the handle when the current thread may take it without
// anyone else being involved: free or already its own, and nobody waits.
std::optional<std::uint32_t> mutex_free_for_current(const Kernel& kernel, std::uint32_t handle);

// A mutex native code may hold on the current thread's behalf until `until`:
// the end of the slice plus one tick, or an earlier timer deadline.
struct MutexLoan {
    std::uint32_t object = 0;
    std::uint32_t count = 0;
    std::uint64_t until = 0;
    bool operator==(const MutexLoan&) const = default;
};
std::optional<MutexLoan> lend_mutex(const Kernel& kernel, std::uint32_t handle, std::uint64_t t);

}  // namespace orvane_core::kernel

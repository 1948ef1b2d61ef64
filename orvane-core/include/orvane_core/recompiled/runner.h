#pragma once
// The runner of a title's native library: builds a `Context` from the
// machine's processor state, calls generated functions one after another as
// they return or unwind, accounts the ticks they used and writes the state
// back. The `Host` callbacks it installs live in host_table.h.
#include <cstdint>
#include <optional>

#include "orvane_core/loader/native_seams.h"
#include "orvane_core/native_seam.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/recompiled/code_cache.h"
#include "orvane_core/spin/spin_seam.h"
#include "orvane_cpu/state.h"
#include "vantrel/abi/native_library.h"
#include "vantrel/abi/recomp_abi.h"

namespace orvane_core::recompiled {

// What one answered GetSystemTick costs, here and in generated code.
inline constexpr std::int32_t tick_cost = 150;
// The most a run's budget can be: it travels as an int32_t.
inline constexpr std::uint64_t max_budget = 0x7FFFFFFF;

class LibraryRunner final : public NativeRunner {
public:
    explicit LibraryRunner(vantrel::abi::NativeLibrary library);

    bool code_at(std::uint32_t key) override { return lookup(key) != nullptr; }
    NativeExit run_native(Machine& machine, std::uint64_t budget, std::optional<std::uint64_t> stop_at,
                          std::optional<std::uint64_t> event_at, std::uint64_t deadline) override;
    std::uint64_t interpreted() const override { return interpreted_count; }
    vantrel::abi::NativeLibrary* library() override { return &library_; }
    CodeCache* cache() override { return &cache_; }

    // The code for `key` (address with the Thumb bit) through the cache.
    vantrel::abi::Code lookup(std::uint32_t key) { return cache_.lookup(library_, key); }
    const vantrel::abi::NativeLibrary& loaded() const { return library_; }

    std::uint64_t interpreted_count = 0;  // instructions handed to the interpreter
    std::uint64_t answered = 0;           // supervisor calls served without leaving native code
    // Return addresses (Thumb bit set) of the GetSystemTick, WaitSynchronizationN
    // and ReleaseMutex native code was last let answer itself; 0 none.
    std::uint32_t tick_site = 0;
    std::uint32_t wait_site = 0;
    std::uint32_t release_site = 0;

private:
    vantrel::abi::NativeLibrary library_;
    CodeCache cache_;
};

// An exit a callback wants `run_native` to report.
struct PendingExit {
    std::int32_t kind = -1;  // -1 none
    std::uint32_t a = 0;
    std::uint32_t b = 0;
};

// The host's record of one `run_native` call, reached from callbacks
// through the context's `user`. It lives on the runner's stack frame.
struct RunState {
    std::optional<std::uint64_t> stop_at;
    std::optional<std::uint64_t> event_at;
    bool ticking = false;  // native GetSystemTick answers allowed
    std::uint64_t tick_deadline = 0;
    std::optional<std::uint32_t> lent;  // object index of the mutex lent to native code
    std::uint64_t held_deadline = 0;
    LibraryRunner* runner = nullptr;
    Machine* machine = nullptr;
    std::uint64_t start = 0;  // the tick the current stretch of budget began at
    std::uint64_t extra = 0;  // guest work accounted in earlier stretches
    std::uint64_t deadline = 0;
    PendingExit pending;
    std::int32_t initial = 0;  // the budget the current stretch began with
    bool stop = false;
    bool answered = false;
    bool lending = false;  // the library lends mutexes (interface 8 on)
    bool recheck = false;  // the next host GetSystemTick recomputes the tick fields
};

// A loaded library (taken over) as the machine's runner. "ORVANE_NATIVES"
// set to "0" turns the library's own division routines off.
loader::NativesSwitchResult natives_switch(vantrel::abi::NativeLibrary library);

// Folds the supervisor calls native code answered itself into the machine's
// time and pass history.
void account_time(RunState& state, vantrel::abi::Context& ctx);

// The machine's processor state into a context and back (registers, flags,
// exclusive monitor; `tls` and the VFP pointers only into it).
void context_from_cpu(vantrel::abi::Context& ctx, const orvane_cpu::CpuState& cpu);
void context_to_cpu(const vantrel::abi::Context& ctx, orvane_cpu::CpuState& cpu);

// Whether native GetSystemTick answers are allowed now, and below which
// tick they must stay.
void evaluate_ticking(RunState& state);
// `tick_end`, `tick_floor` and `held_floor` from the state.
void recompute_tick_fields(RunState& state, vantrel::abi::Context& ctx);

// The lowest host stack address generated code called from a frame at
// `frame` may reach: 1 MiB below it, but never closer than 64 KiB to the
// calling thread's own stack end.
std::uintptr_t native_stack_limit(std::uintptr_t frame);

// The word at `address` as native code reads it: through the native read
// table, inside one page; none where native code would ask the host.
std::optional<std::uint32_t> native_word(const memory::Memory& memory, std::uint32_t address);

// The processor state a probe would start from, as the context holds it.
spin::ProbeSnapshot snapshot_of(const vantrel::abi::Context& ctx);

// An int64 clamped into the int32 range.
std::int32_t clamp_i32(std::int64_t value);

}  // namespace orvane_core::recompiled

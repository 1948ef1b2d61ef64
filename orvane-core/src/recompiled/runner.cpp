// Running the current guest thread through the native library.
#include "orvane_core/recompiled/runner.h"

#include <pthread.h>

#include <algorithm>
#include <limits>

#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/machine.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "orvane_core/recompiled/host_table.h"
#include "orvane_core/recompiled/in_place.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane_core::recompiled {

namespace {

using vantrel::abi::Context;

// No 32-bit budget is greater than this, so it serves as the floor when generated code must not
// answer by itself.
constexpr std::int32_t no_floor = std::numeric_limits<std::int32_t>::max();
// Native code may go 1 MiB below the frame that starts it, and must stay 64 KiB above the low end
// of the thread's stack.
constexpr std::uintptr_t native_stack_margin = std::uintptr_t{1} << 20;
constexpr std::uintptr_t stack_guard = std::uintptr_t{64} << 10;

// The lowest address of the calling thread's stack. Asked once per thread:
// for the main thread the C library reads the process's memory map for it.
std::uintptr_t thread_stack_end() {
    // The initialiser runs on a thread's first call and its result is kept for that thread. 0
    // means that the stack could not be found out.
    thread_local const std::uintptr_t end = [] {
        pthread_attr_t attributes;
        if (pthread_getattr_np(pthread_self(), &attributes) != 0) return std::uintptr_t{0};
        void* address = nullptr;
        std::size_t size = 0;
        // The result is held in `got` so that the attributes are destroyed on failure too.
        const int got = pthread_attr_getstack(&attributes, &address, &size);
        pthread_attr_destroy(&attributes);
        return got == 0 ? reinterpret_cast<std::uintptr_t>(address) : std::uintptr_t{0};
    }();
    return end;
}

// A site native code may answer at: its page is mapped and it has code.
std::uint32_t usable_site(Machine& machine, LibraryRunner& runner, std::uint32_t site) {
    // 0 stands for "no site", both in the argument and in the result.
    if (site == 0 || machine.memory.full_read_pages[site >> 12] == nullptr) return 0;
    return runner.lookup(site) != nullptr ? site : 0;
}

std::uint64_t earliest(std::uint64_t tick, std::optional<std::uint64_t> other) {
    return other ? std::min(tick, *other) : tick;
}

}  // namespace

// Saturates where a cast would wrap: 3,000,000,000 becomes 2,147,483,647 and not a negative
// number.
std::int32_t clamp_i32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Stacks grow downwards, so the higher of the two limits is the stricter. A frame 8 MiB above the
// stack's end gets frame - 1 MiB, and one only 512 KiB above it gets end + 64 KiB. If the end is
// unknown, the margin alone decides.
std::uintptr_t native_stack_limit(std::uintptr_t frame) {
    const std::uintptr_t limit = frame > native_stack_margin ? frame - native_stack_margin : 0;
    const std::uintptr_t end = thread_stack_end();
    if (end == 0) return limit;
    return std::max(limit, end + stack_guard);
}

// Reads a little-endian word byte by byte, so the address needs no alignment. The word must lie
// within one page, because the next guest page may be elsewhere in host memory: with pages of 4096
// bytes, offset 4092 is the last one accepted.
std::optional<std::uint32_t> native_word(const memory::Memory& memory, std::uint32_t address) {
    const std::uint32_t offset = address & (memory::page_size - 1);
    if (offset > memory::page_size - 4) return std::nullopt;
    const std::uint8_t* page = memory.read_pages[address >> 12];
    if (page == nullptr) return std::nullopt;
    const std::uint8_t* at = page + offset;
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}

spin::ProbeSnapshot snapshot_of(const Context& ctx) {
    spin::ProbeSnapshot snapshot;
    // ctx.vfp and ctx.fpscr point at live registers, so their contents are copied; a copied
    // pointer would follow later changes.
    std::copy(ctx.vfp, ctx.vfp + snapshot.vfp.size(), snapshot.vfp.begin());
    std::copy(std::begin(ctx.r), std::end(ctx.r), snapshot.r.begin());
    snapshot.n = ctx.n;
    snapshot.z = ctx.z;
    snapshot.c = ctx.c;
    snapshot.v = ctx.v;
    snapshot.q = ctx.q;
    snapshot.thumb = ctx.thumb;
    snapshot.ge = ctx.ge;
    snapshot.exclusive = ctx.exclusive;
    snapshot.exclusive_address = ctx.exclusive_address;
    snapshot.tls = ctx.tls;
    snapshot.fpscr = *ctx.fpscr;
    return snapshot;
}

LibraryRunner::LibraryRunner(vantrel::abi::NativeLibrary library) : library_(std::move(library)) {}

loader::NativesSwitchResult natives_switch(vantrel::abi::NativeLibrary library) {
    // The switch is written through the library's own pointer before the runner takes the library
    // over. A library without that pointer is left unchanged.
    if (platform::env_var("ORVANE_NATIVES") == std::optional<std::string>{"0"} && library.natives != nullptr) {
        *library.natives = 0;
        platform::log::info(log_target, "the library's natives are off, the title's own code runs for them");
    }
    return std::make_unique<LibraryRunner>(std::move(library));
}

// The vector registers and fpscr are left out, since run_native points the context straight at
// those of the CPU. The optional exclusive address becomes a flag and a number, with 0 when there
// is none.
void context_from_cpu(Context& ctx, const orvane_cpu::CpuState& cpu) {
    std::copy(cpu.regs.begin(), cpu.regs.end(), ctx.r);
    ctx.n = cpu.cpsr.n ? 1 : 0;
    ctx.z = cpu.cpsr.z ? 1 : 0;
    ctx.c = cpu.cpsr.c ? 1 : 0;
    ctx.v = cpu.cpsr.v ? 1 : 0;
    ctx.q = cpu.cpsr.q ? 1 : 0;
    ctx.thumb = cpu.cpsr.t ? 1 : 0;
    ctx.ge = cpu.cpsr.ge & 0xF;
    ctx.exclusive = cpu.exclusive ? 1 : 0;
    ctx.exclusive_address = cpu.exclusive.value_or(0);
    ctx.tls = cpu.cp15.tpidruro;
}

// Takes back the core registers, the flags and the exclusive state. Vector registers need no copy,
// as native code works on the CPU's own.
void context_to_cpu(const Context& ctx, orvane_cpu::CpuState& cpu) {
    std::copy(std::begin(ctx.r), std::end(ctx.r), cpu.regs.begin());
    cpu.cpsr.n = ctx.n != 0;
    cpu.cpsr.z = ctx.z != 0;
    cpu.cpsr.c = ctx.c != 0;
    cpu.cpsr.v = ctx.v != 0;
    cpu.cpsr.q = ctx.q != 0;
    cpu.cpsr.ge = ctx.ge & 0xF;
    cpu.cpsr.t = ctx.thumb != 0;
    cpu.exclusive = ctx.exclusive != 0 ? std::optional<std::uint32_t>{ctx.exclusive_address} : std::nullopt;
}

// Decides whether generated code may answer tick reads by itself, on the same machine conditions
// as may_answer_in_place. When it may not, tick_deadline keeps its old value, which
// recompute_tick_fields then ignores; so this must run before that function.
void evaluate_ticking(RunState& state) {
    const Machine& machine = *state.machine;
    state.ticking = !machine.exited && !machine.faulted && !machine.kernel.reschedule &&
                    kernel::current_thread(machine.kernel) != nullptr && !machine.profile &&
                    !platform::log::enabled(platform::log::Level::Trace, orvane_core::log_target);
    if (!state.ticking) return;
    std::uint64_t deadline = std::min({machine.frame_deadline, machine.device_deadline, machine.slice_deadline});
    state.tick_deadline = earliest(earliest(deadline, state.event_at), state.stop_at);
}

// A budget counts down to tick_end, so a remaining budget b means the tick tick_end - b. With
// start 1000, initial 500 and a deadline of 1200, the tick floor is 300 + tick_cost: a budget
// above it leaves room for an answer that ends before 1200. The held floor adds no cost, since
// releases and waits charge none.
void recompute_tick_fields(RunState& state, Context& ctx) {
    ctx.tick_end = state.start + static_cast<std::uint64_t>(std::max(state.initial, 0));
    const auto end = static_cast<std::int64_t>(ctx.tick_end);
    ctx.tick_floor =
        state.ticking ? clamp_i32(end - static_cast<std::int64_t>(state.tick_deadline) + tick_cost) : no_floor;
    ctx.held_floor = state.lent ? clamp_i32(end - static_cast<std::int64_t>(state.held_deadline)) : no_floor;
}

// Brings the machine and the run state up to date with the answers generated code gave since it
// was entered. The last answer becomes the new starting point for counting time.
void account_time(RunState& state, Context& ctx) {
    Machine& machine = *state.machine;
    const std::uint64_t a = ctx.ticks;
    const std::uint64_t b = ctx.done;
    // Both counters are cleared here so that the next pass through the loop in run_native doesn't
    // book these answers again.
    ctx.ticks = 0;
    ctx.done = 0;

    // With no trail entries the answers were tick reads alone; otherwise the newest entry tells. A
    // tick read at 1200 ends at 1200 + tick_cost, any other answer at 1200.
    const bool last_was_tick = b == 0 || ctx.trail[(b - 1) % vantrel::abi::RECOMP_TRAIL] == ctx.tick_at;
    const std::uint64_t last = ctx.tick_last + (last_was_tick ? static_cast<std::uint64_t>(ctx.tick_cost) : 0);
    // Nothing remains when the last answer went past the end of the budget.
    const std::int64_t left =
        last >= ctx.tick_end ? 0 : static_cast<std::int64_t>(std::min<std::uint64_t>(ctx.tick_end - last, max_budget));
    // Time spent up to the last answer, less the cost of the tick reads. If tick_cost were 10, an
    // initial budget of 500 with 200 left and two reads would give 300 - 20 = 280. It goes to
    // `extra`, because the new start hides it from the final count in run_native.
    const std::int64_t work = std::max<std::int64_t>(state.initial - left, 0) -
                              static_cast<std::int64_t>(a) * static_cast<std::int64_t>(ctx.tick_cost);
    if (work > 0) state.extra += static_cast<std::uint64_t>(work);
    state.start = last;
    state.initial = static_cast<std::int32_t>(left);
    state.answered = true;
    // The larger count and not the sum, as the trail holds tick reads too and they would be
    // counted twice.
    state.runner->answered += std::max(a, b);

    if (state.lent) {
        // While the mutex is lent, its count lives in ctx.holding, so the kernel's object is
        // brought level here.
        if (auto* mutex = kernel::object_as<kernel::Mutex>(machine.kernel, *state.lent)) {
            // A count of 0 means native code handed the mutex back: it has
            // no owner then, or every other thread would wait on it for ever.
            mutex->count = ctx.holding;
            const bool held = ctx.holding > 0 && machine.kernel.current.has_value();
            mutex->owner = held ? machine.kernel.current : std::nullopt;
        }
    }

    if (b > 0) {
        account_trail(machine, ctx.trail, b, ctx.tick_last, last);
    } else {
        account_tick_answers(machine, ctx.tick_at, a, ctx.tick_last);
    }
}

// Enters native code again and again until there is a reason to leave, then writes the registers
// and the clock back. The budget is capped first because the context keeps it in 32 signed bits.
NativeExit LibraryRunner::run_native(Machine& machine, std::uint64_t budget, std::optional<std::uint64_t> stop_at,
                                     std::optional<std::uint64_t> event_at, std::uint64_t deadline) {
    budget = std::min(budget, max_budget);
    const std::uint64_t now = machine.ticks;
    orvane_cpu::CpuState& cpu = machine.cpu;

    RunState state;
    state.stop_at = stop_at;
    state.event_at = event_at;
    state.runner = this;
    state.machine = &machine;
    state.start = now;
    state.deadline = deadline;
    state.initial = static_cast<std::int32_t>(budget);
    // The lending of a mutex is allowed from library interface 8 on.
    state.lending = library_.abi >= 8;

    Context ctx{};
    context_from_cpu(ctx, cpu);
    ctx.budget = static_cast<std::int32_t>(budget);
    ctx.read_pages = machine.memory.read_pages.data();
    ctx.write_pages = machine.memory.write_pages.data();
    ctx.vfp = cpu.vfp.data();
    ctx.fpscr = &cpu.fpscr;
    ctx.host = &main_host_table();
    ctx.user = &state;
    ctx.tick_cost = tick_cost;
    evaluate_ticking(state);
    recompute_tick_fields(state, ctx);
    ctx.tick_at = usable_site(machine, *this, tick_site);
    ctx.wait_at = usable_site(machine, *this, wait_site);
    ctx.release_at = usable_site(machine, *this, release_site);

    const std::uintptr_t stack_limit = native_stack_limit(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)));

    NativeExit exit;
    for (;;) {
        // Tested before each entry, so code that returns normally with its budget used up is not
        // entered again.
        if (ctx.budget <= 0) {
            exit.kind = NativeExitKind::Stopped;
            break;
        }
        // Bit 0 of the key carries the instruction set, so the same address can have separate
        // Thumb and ARM code.
        vantrel::abi::Code code = lookup(ctx.r[15] | ctx.thumb);
        if (code == nullptr) {
            exit.kind = NativeExitKind::Stopped;
            break;
        }
        // These fields may hold what the last entry left behind, and a stale exit reason would be
        // acted on again.
        ctx.exit = vantrel::abi::EXIT_NONE;
        ctx.depth = 0;
        ctx.stack_limit = stack_limit;
        code(&ctx);
        // Must come before the exits below: the idle test and the final tick count rely on the
        // start and initial budget it sets.
        if (ctx.ticks != 0 || ctx.done != 0) account_time(state, ctx);
        // A negative kind means that nothing is pending. A pending exit takes precedence over the
        // stop mark and over ctx.exit.
        if (state.pending.kind >= 0) {
            exit.kind = static_cast<NativeExitKind>(state.pending.kind);
            exit.a = state.pending.a;
            exit.b = state.pending.b;
            state.pending = PendingExit{};
            break;
        }
        if (state.stop) {
            exit.kind = NativeExitKind::Stopped;
            break;
        }
        if (ctx.exit == vantrel::abi::EXIT_BUDGET) {
            // After an answer, `initial` is the budget that was left at that point. Leaving with
            // the same amount means no time has passed since: 200 and 200 is Idle, 200 and 150 is
            // Stopped.
            exit.kind = state.answered && ctx.budget == state.initial ? NativeExitKind::Idle : NativeExitKind::Stopped;
            break;
        }
        if (ctx.exit == vantrel::abi::EXIT_SVC) {
            exit.kind = NativeExitKind::ServeCall;
            exit.a = ctx.svc;
            break;
        }
        // Returned or unwound: go on from r15 with the whole stack.
    }

    context_to_cpu(ctx, cpu);
    // An overdrawn budget counts as 0, so the time used never exceeds the initial budget: 200 with
    // -3 left is 200 used.
    const std::int64_t used =
        std::max<std::int64_t>(clamp_i32(std::int64_t{state.initial} - std::max(ctx.budget, 0)), 0);
    machine.ticks = state.start + static_cast<std::uint64_t>(used);
    // machine.ticks needs no `extra`, because state.start has already moved past that work; the
    // reported ticks do need it.
    exit.ticks = static_cast<std::uint64_t>(used) + state.extra;
    exit.event_at = state.event_at;
    return exit;
}

}  // namespace orvane_core::recompiled

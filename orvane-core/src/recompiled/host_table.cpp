// The main callback table of native runs.
#include "orvane_core/recompiled/host_table.h"

#include <algorithm>
#include <array>
#include <limits>

#include "orvane_core/front_end.h"
#include "orvane_core/kernel/native_queries.h"
#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "orvane_core/recompiled/guarded.h"
#include "orvane_core/recompiled/in_place.h"
#include "orvane_core/recompiled/runner.h"
#include "platform/log.h"

namespace orvane_core::recompiled {

namespace {

using vantrel::abi::Code;
using vantrel::abi::Context;

// Largest 32-bit value, put in held_floor when a loan ends and in tick_floor when the next
// GetSystemTick has to reach the host.
constexpr std::int32_t no_floor = std::numeric_limits<std::int32_t>::max();
constexpr std::uint32_t svc_release_mutex = 0x14;
constexpr std::uint32_t svc_wait_synchronization_n = 0x25;
constexpr std::uint32_t svc_get_system_tick = 0x28;
// Longest repeating loop, in history entries, that history_period tries.
constexpr std::size_t max_period = 16;

// The callbacks are entered from generated code, and they and this wrapper are noexcept, so an
// exception that got past guarded would end the process. The result type is the body's own, so one
// wrapper serves both reads and writes.
template <class F>
auto guard(const char* callback, F&& body) noexcept -> decltype(body()) {
    return recompiled::guarded(log_target, callback, std::forward<F>(body));
}

// The cast is unchecked: ctx->user has to point at the RunState of the current run before any
// callback is made.
RunState& state_of(Context* ctx) { return *static_cast<RunState*>(ctx->user); }
Machine& machine_of(Context* ctx) { return *state_of(ctx).machine; }

// Generated fast paths call the memory callbacks without storing their
// registers first, so nothing here may read the context's registers.
std::uint8_t host_read8(Context* ctx, std::uint32_t address) noexcept {
    return guard("read8", [&] { return memory::interp_read8(machine_of(ctx).memory, address); });
}
std::uint16_t host_read16(Context* ctx, std::uint32_t address) noexcept {
    return guard("read16", [&] { return memory::interp_read16(machine_of(ctx).memory, address); });
}
std::uint32_t host_read32(Context* ctx, std::uint32_t address) noexcept {
    return guard("read32", [&] { return memory::interp_read32(machine_of(ctx).memory, address); });
}
void host_write8(Context* ctx, std::uint32_t address, std::uint8_t value) noexcept {
    guard("write8", [&] { memory::interp_write8(machine_of(ctx).memory, address, value); });
}
void host_write16(Context* ctx, std::uint32_t address, std::uint16_t value) noexcept {
    guard("write16", [&] { memory::interp_write16(machine_of(ctx).memory, address, value); });
}
void host_write32(Context* ctx, std::uint32_t address, std::uint32_t value) noexcept {
    guard("write32", [&] { memory::interp_write32(machine_of(ctx).memory, address, value); });
}

Code host_lookup(Context* ctx, std::uint32_t address) noexcept {
    return guard("lookup", [&] { return state_of(ctx).runner->lookup(address); });
}

// What native code answered since the host last looked goes into the
// machine's time; a lent mutex comes back to the kernel.
void take_back(RunState& state, Context& ctx) {
    if (ctx.ticks != 0 || ctx.done != 0) account_time(state, ctx);
    state.lent.reset();
    ctx.held_floor = no_floor;
}

// Runs one instruction on the machine's processor state and copies the registers back. Native code
// goes on only if execution simply falls through to the next instruction; otherwise the step's
// result waits in state.pending and the native frames unwind.
void interpret(Context& ctx, std::uint32_t address) {
    RunState& state = *static_cast<RunState*>(ctx.user);
    Machine& machine = *state.machine;
    state.runner->interpreted_count += 1;
    take_back(state, ctx);

    orvane_cpu::CpuState& cpu = machine.cpu;
    context_to_cpu(ctx, cpu);
    cpu.regs[15] = address;
    machine.ticks += 1;

    // Memory's instruction, not the opcode native code was built from: the
    // code may have changed since.
    const bool thumb = ctx.thumb != 0;
    const std::uint32_t size = thumb ? 2 : 4;
    const Interpreter& interpreter = machine.interpreter;
    // While an instruction runs, register 15 reads ahead of it; pc_written tells afterwards
    // whether the instruction set it. ARM code at 0x1000 sees 0x1008 and, without a branch, ends
    // at 0x1004; Thumb code there sees 0x1004 and ends at 0x1002.
    cpu.pc_written = false;
    cpu.instructions += 1;
    orvane_cpu::StepExit step;
    if (thumb) {
        const std::uint16_t instruction = memory::interp_read16(machine.memory, address);
        cpu.regs[15] = address + 4;
        step = interpreter.thumb != nullptr ? interpreter.thumb(interpreter.context, cpu, machine.memory, instruction)
                                            : orvane_cpu::undefined_instruction(cpu, instruction);
    } else {
        const std::uint32_t instruction = memory::interp_read32(machine.memory, address);
        cpu.regs[15] = address + 8;
        step = interpreter.arm != nullptr ? interpreter.arm(interpreter.context, cpu, machine.memory, instruction)
                                          : orvane_cpu::undefined_instruction(cpu, instruction);
    }
    if (cpu.pc_written) {
        cpu.pc_written = false;
    } else {
        cpu.regs[15] = address + size;
    }
    context_from_cpu(ctx, cpu);

    // A taken branch unwinds too, even when the step says Continue, because the native caller can
    // only resume at the instruction that follows.
    if (step.kind == orvane_cpu::StepKind::Continue && ctx.r[15] == address + size) return;
    state.pending = PendingExit{static_cast<std::int32_t>(step.kind), step.first, step.second};
    ctx.exit = vantrel::abi::EXIT_UNWIND;
}

void host_interpret(Context* ctx, std::uint32_t address, std::uint32_t) noexcept {
    guard("interpret", [&] { interpret(*ctx, address); });
}

// Ticks used since the budget was last set. From an initial 1000 with 300 left it gives 700; a
// budget overrun to -20 from 100 gives 120. The subtraction is done in 64 bits so it can't
// overflow, and a budget above the initial one counts as 0.
std::int64_t used_of(const RunState& state, const Context& ctx) {
    return std::max<std::int64_t>(std::int64_t{state.initial} - ctx.budget, 0);
}

// The mutex behind the handle the current thread may let native code hold.
void lend(RunState& state, Context& ctx, std::uint32_t handle, std::uint64_t now) {
    const auto loan = kernel::lend_mutex(state.machine->kernel, handle, now);
    if (!loan) return;
    state.lent = loan->object;
    // The loan ends at the earlier of its own limit and the tick deadline.
    state.held_deadline = std::min(state.tick_deadline, loan->until);
    ctx.held = handle;
    ctx.holding = loan->count;
    // A deadline turned into a budget level: the budget counts down to 0 at tick_end, so with
    // tick_end 5000 and a held deadline of 4200 the floor is 800, the budget left at tick 4200.
    ctx.held_floor = clamp_i32(static_cast<std::int64_t>(ctx.tick_end) - static_cast<std::int64_t>(state.held_deadline));
}

// The spin check before a GetSystemTick is answered: a thread whose pass
// history repeats may only be polling, and the decision may skip passes.
void check_spin(RunState& state, Context& ctx, std::uint64_t& now, std::uint32_t at) {
    Machine& machine = *state.machine;
    if (now < machine.spin_check_tick || !machine.spin_decision) return;
    const auto period = history_period(machine, at);
    if (!period) return;
    const auto skip =
        machine.spin_decision(machine, snapshot_of(ctx), now, at, *period, state.stop_at, state.event_at, *state.runner);
    if (!skip) return;
    // The caller's time moves past the skipped passes, so the tick it then answers is the later
    // one. Their work and calls are added to the counters as if they had run.
    now = kernel::saturating_add(now, skip->ticks);
    state.extra += skip->work;
    state.runner->answered += skip->svcs;
}

// The generic way: the dispatcher serves the call on the processor state.
void serve_generic(RunState& state, Context& ctx, std::uint32_t number, std::uint64_t used) {
    Machine& machine = *state.machine;
    context_to_cpu(ctx, machine.cpu);
    // Kernel code reads the time from machine.ticks, so it is brought up to date before the call;
    // start is taken from it again afterwards because serving may move it.
    machine.ticks = state.start + used;
    const auto go = run_svc_in_place(machine, number, state.event_at, state.stop_at, *state.runner);
    context_from_cpu(ctx, machine.cpu);
    state.start = machine.ticks;
    if (!go) {
        state.event_at.reset();
        state.stop = true;
        ctx.exit = vantrel::abi::EXIT_UNWIND;
        // Making initial equal to the budget leaves used_of at 0, so time already counted isn't
        // counted again while the run unwinds.
        state.initial = ctx.budget;
        return;
    }
    ctx.budget = static_cast<std::int32_t>(std::min(go->budget, max_budget));
    state.event_at = go->event_at;
    state.deadline = go->deadline;
    state.answered = true;
    state.runner->answered += 1;
    state.initial = ctx.budget;
    evaluate_ticking(state);
    recompute_tick_fields(state, ctx);
}

void svc(Context& ctx, std::uint32_t number) {
    RunState& state = *static_cast<RunState*>(ctx.user);
    Machine& machine = *state.machine;
    LibraryRunner& runner = *state.runner;

    // 1. What native code answered, and the loan, come back first.
    const bool was_lent = state.lent.has_value();
    take_back(state, ctx);

    // 2. Left to the run loop.
    if (!svc_in_place() || !served_in_place(number)) {
        ctx.svc = number;
        ctx.exit = vantrel::abi::EXIT_SVC;
        return;
    }

    // 3. The time reached.
    const auto used = static_cast<std::uint64_t>(used_of(state, ctx));
    state.extra += used;
    std::uint64_t now = state.start + used;
    // The call site's address with the Thumb state in bit 0: Thumb code at 0x1234 gives 0x1235.
    const std::uint32_t at = ctx.r[15] | ctx.thumb;

    // 4. The fast paths.
    const std::uint64_t slice_before = machine.slice_deadline;
    // Copied because the answers overwrite r0 and r1, while the lending step still needs the
    // handle or the address of the handles.
    const std::array<std::uint32_t, 5> args{ctx.r[0], ctx.r[1], ctx.r[2], ctx.r[3], ctx.r[4]};
    std::optional<InPlaceAnswer> answer;
    switch (number) {
    case svc_release_mutex:
        answer = answer_release_mutex(machine, now, at, args[0], state.stop_at, state.event_at, state.deadline, runner);
        if (answer) ctx.r[0] = 0;
        break;
    case svc_get_system_tick:
        // Has to come before the answer: it may move `now` forward, and r0 and r1 return that time
        // as low and high words.
        check_spin(state, ctx, now, at);
        answer = answer_get_system_tick(machine, now, at, state.stop_at, state.event_at, state.deadline, runner);
        if (answer) {
            ctx.r[0] = static_cast<std::uint32_t>(now);
            ctx.r[1] = static_cast<std::uint32_t>(now >> 32);
        }
        break;
    case svc_wait_synchronization_n:
        answer = answer_wait_synchronization_n(machine, now, at, args, state.stop_at, state.event_at, state.deadline, runner);
        if (answer) {
            ctx.r[0] = 0;
            ctx.r[1] = answer->index;
        }
        break;
    default: break;
    }

    // 5. Not served by a fast path.
    if (!answer) {
        // Uses now - start instead of used, so that ticks skipped by the spin check are kept when
        // the fast path declines.
        serve_generic(state, ctx, number, now - state.start);
        return;
    }

    // 6. Served by a fast path.
    state.start = machine.ticks;
    ctx.budget = static_cast<std::int32_t>(std::min(answer->budget, max_budget));
    state.answered = true;
    runner.answered += 1;
    state.initial = ctx.budget;
    const bool tick = number == svc_get_system_tick;
    // The tick fields are recomputed only when they may be out of date: after a slice change, at a
    // GetSystemTick with a recheck pending, or when the end of the budget moved. Start 1000 with
    // budget 500 and tick_end 1500 needs nothing; with tick_end 1600 it does. A GetSystemTick
    // clears recheck first, as the check it asked for has been made.
    if (machine.slice_deadline != slice_before) {
        evaluate_ticking(state);
        if (tick) state.recheck = false;
        recompute_tick_fields(state, ctx);
    } else if (tick && state.recheck) {
        state.recheck = false;
        recompute_tick_fields(state, ctx);
    } else if (state.start + static_cast<std::uint64_t>(ctx.budget) != ctx.tick_end) {
        recompute_tick_fields(state, ctx);
    }
    if (tick) {
        ctx.tick_at = at;
        runner.tick_site = at;
    }

    // 8. Mutex lending: the next release or wait at this site may stay native.
    if (state.lending && state.ticking) {
        if (number == svc_release_mutex) {
            lend(state, ctx, args[0], machine.ticks);
            if (state.lent) {
                ctx.release_at = at;
                runner.release_site = at;
            }
        } else if (number == svc_wait_synchronization_n && args[2] == 1) {
            // The handle word as native code would read it: inside one page
            // with a native entry, else nothing is lent.
            if (const auto handle = native_word(machine.memory, args[1])) {
                lend(state, ctx, *handle, machine.ticks);
                if (state.lent) {
                    ctx.wait_at = at;
                    runner.wait_site = at;
                }
            }
        } else if (tick && was_lent) {
            lend(state, ctx, ctx.held, machine.ticks);
            if (state.lent) runner.release_site = ctx.release_at;
        }
    }

    // 9. Spin hints: the next GetSystemTick goes to the host and its check.
    if (tick) {
        if (machine.force_host_tick) {
            machine.force_host_tick = false;
            ctx.tick_floor = no_floor;
            state.recheck = true;
        }
    } else if (state.start >= machine.spin_check_tick && history_period(machine, std::nullopt)) {
        ctx.tick_floor = no_floor;
        state.recheck = true;
    }
}

void host_svc(Context* ctx, std::uint32_t number) noexcept {
    guard("svc", [&] { svc(*ctx, number); });
}

// The entries are matched by position, so their order has to follow the fields of Host.
constexpr vantrel::abi::Host main_table{host_read8,  host_read16,     host_read32, host_write8, host_write16,
                                        host_write32, host_interpret, host_lookup, host_svc};

// The memory's watch hooks as they were, put back on every way out.
class HooksLifted {
public:
    // Hooks set while this object lives are lost, since the destructor puts the saved ones back
    // over them. It can't be copied, so they are restored once.
    explicit HooksLifted(memory::Memory& memory) : memory_(memory), saved_(memory.watch_hooks) {
        memory_.watch_hooks.reset();
    }
    ~HooksLifted() { memory_.watch_hooks = saved_; }
    HooksLifted(const HooksLifted&) = delete;
    HooksLifted& operator=(const HooksLifted&) = delete;

private:
    memory::Memory& memory_;
    std::optional<memory::WatchHooks> saved_;
};

void sample_pass(Machine& machine, std::uint32_t pc) {
    if (!machine.profile) return;
    machine.profile_samples += 1;
    // One pass in 61 is recorded, under its thread and address: 610 passes give 10 samples if a
    // thread is current at each. A full count stays at its maximum instead of wrapping to 0.
    if (machine.profile_samples % 61 == 0 && machine.kernel.current) {
        std::uint32_t& count = (*machine.profile)[{*machine.kernel.current, pc}];
        if (count != UINT32_MAX) count += 1;
    }
}

}  // namespace

const vantrel::abi::Host& main_host_table() { return main_table; }

bool served_in_place(std::uint32_t number) {
    static constexpr std::array<std::uint8_t, 37> numbers{
        0x02, 0x0A, 0x0B, 0x0C, 0x11, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x21, 0x22, 0x23,
        0x24, 0x25, 0x27, 0x28, 0x2A, 0x2B, 0x35, 0x37, 0x38, 0x39, 0x3A, 0x3D, 0x54, 0x55, 0x56, 0x7C, 0x94, 0xB3};
    // The range test comes before the narrowing; without it 0x128 would be cut to 0x28 and match.
    return number <= 0xFF && std::ranges::find(numbers, static_cast<std::uint8_t>(number)) != numbers.end();
}

// Finds the shortest period, up to max_period, with which the whole history repeats. Given `at`,
// the loop must also be about to reach that address: for a history ending A B A B and `at` A,
// period 1 fails because the last entry is B, and period 2 fits. The history has to be longer than
// max_period, or a long period would pass with nothing compared.
std::optional<std::uint64_t> history_period(const Machine& machine, std::optional<std::uint32_t> at) {
    const auto& history = machine.pc_history;
    const std::size_t size = history.size();
    const std::size_t position = machine.pc_history_position % size;
    // Entry k of the history in the order it was written, 0 the oldest.
    auto entry = [&](std::size_t k) { return history[(position + k) % size]; };
    if (entry(size - 1) == 0) return std::nullopt;
    for (std::size_t i = 1; i <= max_period; ++i) {
        if (at && entry(size - i) != *at) continue;
        bool periodic = true;
        for (std::size_t k = 0; k + i < size && periodic; ++k) periodic = entry(k) == entry(k + i);
        if (periodic) return i;
    }
    return std::nullopt;
}

// Serves one call and tells whether the same thread may go on in native code right behind it. An
// empty result doesn't mean the call was refused: it has been dispatched by then, so the caller
// must leave the native run and not serve it again.
std::optional<InPlaceGo> run_svc_in_place(Machine& machine, std::uint32_t number,
                                          std::optional<std::uint64_t> event_at, std::optional<std::uint64_t> stop_at,
                                          LibraryRunner& runner) {
    kernel::Kernel& kernel = machine.kernel;
    orvane_cpu::CpuState& cpu = machine.cpu;

    // 1. Who runs where; the GPU hooks stay off while the call is served.
    const std::optional<std::uint32_t> thread = kernel::current_thread(kernel) != nullptr
                                                    ? kernel.current
                                                    : std::nullopt;
    const std::uint32_t pc = cpu.regs[15];
    const bool thumb = cpu.cpsr.t;
    HooksLifted lifted(machine.memory);

    // 2.
    if (event_at && machine.ticks >= *event_at) kernel.reschedule = true;
    note_answered(machine, machine.ticks);

    // 3.
    kernel::dispatch_svc(machine, number);

    // 4.
    if (machine.ticks >= machine.slice_deadline) {
        machine.slice_deadline = kernel::saturating_add(machine.ticks, slice_ticks);
        kernel.reschedule = true;
    }

    // 5.
    if (machine.exited || machine.faulted) return std::nullopt;
    if (stop_at && machine.ticks >= *stop_at) return std::nullopt;
    if (machine.ticks >= machine.frame_deadline || machine.ticks >= machine.device_deadline) return std::nullopt;

    // 6.
    if (kernel.reschedule || kernel::current_thread(kernel) == nullptr) kernel::schedule(machine);
    // The native frames belong to the thread and address that made the call. If the scheduler
    // chose another thread, or the call moved the program counter or changed the instruction set,
    // they can't be resumed.
    if (!thread || kernel.current != thread || kernel::current_thread(kernel) == nullptr) return std::nullopt;
    if (cpu.regs[15] != pc || cpu.cpsr.t != thumb) return std::nullopt;

    // 7.
    const std::uint32_t key = cpu.regs[15] | (cpu.cpsr.t ? 1u : 0u);
    // Going on needs a directly readable page and native code at this address; the shift gives the
    // 4 KiB page, so 0x00101234 is in page 0x101.
    if (machine.memory.full_read_pages[cpu.regs[15] >> 12] == nullptr || !runner.code_at(key)) return std::nullopt;

    // 8.
    push_history(machine, key);
    sample_pass(machine, cpu.regs[15]);

    // 9.
    std::uint64_t limit = std::min(machine.frame_deadline, machine.device_deadline);
    const std::optional<std::uint64_t> wake = kernel::next_wake_tick(kernel);
    if (wake && *wake <= machine.ticks) {
        kernel.reschedule = true;
        return std::nullopt;
    }
    if (wake) limit = std::min(limit, *wake);
    // The slice matters only when another thread could use the processor. With frame 9000, device
    // 8000, wake 7500 and slice 7000, the limit is 7000 if another thread is runnable and 7500 if
    // not.
    if (kernel::other_runnable(kernel)) limit = std::min(limit, machine.slice_deadline);

    // 10.
    const std::uint64_t deadline = stop_at ? std::min(limit, *stop_at) : limit;
    // The budget is the distance to the deadline, at tick 6000 and deadline 7000 thus 1000, and at
    // least 1, so the unsigned subtraction can't wrap. The wake tick goes along as the next event.
    return InPlaceGo{wake, deadline > machine.ticks ? deadline - machine.ticks : 1, deadline};
}

}  // namespace orvane_core::recompiled

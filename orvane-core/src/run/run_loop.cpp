// One pass of the run loop.
#include <algorithm>
#include <span>

#include "orvane_core/frame.h"
#include "orvane_core/front_end.h"
#include "orvane_core/kernel/scheduler.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/interpreter_bus.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "platform/log.h"
#include "platform/text.h"
#include "run/loop_detection.h"
#include "run/passes.h"

namespace orvane_core {

namespace {

using orvane_cpu::StepExit;
using orvane_cpu::StepKind;

constexpr std::size_t history_lines = 8;

// The memory's watch hooks for the length of a native run or an interpreted
// step.
class WatchHooksInstalled {
public:
    explicit WatchHooksInstalled(Machine& machine) : memory_(machine.memory) {
        memory_.watch_hooks = machine_watch_hooks(machine);
    }
    ~WatchHooksInstalled() { memory_.watch_hooks.reset(); }
    WatchHooksInstalled(const WatchHooksInstalled&) = delete;
    WatchHooksInstalled& operator=(const WatchHooksInstalled&) = delete;

private:
    memory::Memory& memory_;
};

void call(const std::function<void(Machine&)>& operation, Machine& machine) {
    if (operation) operation(machine);
}

bool dsp_running(const Machine& machine) { return machine.devices.dsp_running && machine.devices.dsp_running(machine); }

void set_fallback(Machine& machine, bool on) {
    if (InterpretedHints* hints = machine.hints.get()) hints->set_fallback(on);
}

std::uint32_t saturating_increment(std::uint32_t count) { return count == UINT32_MAX ? count : count + 1; }

// The CPU state's text form names the instruction r15 points 8 (ARM) or 4
// (Thumb) bytes past, as while it executes; between instructions r15 holds
// the address itself, so the dump gets a copy that points past `address`.
std::string cpu_dump_at(const orvane_cpu::CpuState& cpu, std::uint32_t address) {
    orvane_cpu::CpuState copy = cpu;
    copy.regs[15] = address + (cpu.cpsr.t ? 4 : 8);
    return orvane_cpu::format_cpu_state(copy);
}

void tick_devices(Machine& machine) {
    machine.device_deadline = kernel::saturating_add(machine.ticks, device_ticks);
    cancel_spin_snapshot(machine);
    const DeviceCalls& devices = machine.devices;
    if (dsp_running(machine)) {
        call(devices.dsp_tick, machine);
        call(devices.signal_dsp_interrupt, machine);
    }
    call(devices.csnd_tick, machine);
    call(devices.update_ir_rst, machine);
    call(devices.update_circle_pad_pro, machine);
    call(devices.update_cameras, machine);
    call(devices.update_microphone, machine);
    call(devices.uds_room_pump, machine);
    call(devices.dlp_host_pump, machine);
}

// Nobody can run: time goes to the next wake-up, or to the end of what this
// pass may cover. Time never goes backwards, whatever the limit.
void skip_idle_time(Machine& machine, std::uint64_t limit) {
    std::uint64_t target = limit;
    if (dsp_running(machine)) target = std::min(target, machine.device_deadline);
    std::optional<std::uint64_t> wake = kernel::next_wake_tick(machine.kernel);
    std::uint64_t to = wake && machine.ticks < *wake && *wake < target ? *wake : target;
    machine.ticks = std::max(machine.ticks, to);
    machine.kernel.reschedule = true;
}

void report_unmapped_branch(Machine& machine, std::uint32_t pc) {
    std::uint32_t& seen = machine.unmapped_seen[pc];
    seen = saturating_increment(seen);
    if (seen != 1) return;

    const kernel::Thread* thread = kernel::current_thread(machine.kernel);
    std::string_view name = thread != nullptr && !thread->name.empty() ? std::string_view{thread->name} : "?";
    std::uint32_t lr = machine.cpu.regs[14];
    platform::log::error(log_target, "prefetch abort: {} branched to unmapped 0x{:08X} from 0x{:08X}", name, pc, lr);
    platform::log::error(log_target, "{}", cpu_dump_at(machine.cpu, pc));
    platform::log::error(log_target, "the instructions leading here were:");
    std::vector<std::uint32_t> history = history_in_order(machine);
    std::size_t first = history.size() > history_lines ? history.size() - history_lines : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        std::uint32_t entry = history[i];
        std::array<std::uint8_t, 8> bytes{};
        memory::read_bytes(machine.memory, entry & ~3u, bytes);
        platform::log::error(log_target, "  0x{:08X} {} {}", entry & ~1u, (entry & 1) != 0 ? "T" : "A",
                             platform::format_byte_list(bytes));
    }
    machine.fatal_errors.push_back(fmt::format("branch to unmapped 0x{:08X} (lr 0x{:08X})", pc, lr));
}

// One pass counted for sampling, with a profile present: every 61st counts
// its thread and address.
void sample_pass(Machine& machine, std::uint32_t pc) {
    machine.profile_samples += 1;
    if (machine.profile_samples % 61 == 0) {
        std::uint32_t& count = (*machine.profile)[{*machine.kernel.current, pc}];
        count = saturating_increment(count);
    }
}

void record_pass(Machine& machine, std::uint32_t pc, bool thumb) {
    std::size_t position = machine.pc_history_position % machine.pc_history.size();
    machine.pc_history[position] = pc | (thumb ? 1u : 0u);
    machine.pc_history_position = (position + 1) % machine.pc_history.size();
    if (machine.profile) sample_pass(machine, pc);
}

// What the pass does after its native attempt.
struct NativeOutcome {
    enum class Next : std::uint8_t { Interpret, EndPass, ServeExit } next = Next::Interpret;
    StepExit exit{};
};

NativeOutcome native_attempt(Machine& machine, std::uint64_t limit, std::uint32_t key) {
    using Next = NativeOutcome::Next;
    if (!machine.runner->code_at(key)) return {Next::Interpret};

    kernel::Kernel& kernel = machine.kernel;
    std::uint64_t end = std::min(machine.frame_deadline, machine.device_deadline);
    std::optional<std::uint64_t> wake = kernel::next_wake_tick(kernel);
    if (wake && *wake <= machine.ticks) {
        kernel.reschedule = true;
        cancel_spin_snapshot(machine);
        set_fallback(machine, false);
        return {Next::EndPass};
    }
    if (wake) end = std::min(end, *wake);
    if (kernel::other_runnable(kernel)) end = std::min(end, machine.slice_deadline);
    end = std::min(end, limit);
    std::uint64_t budget = end > machine.ticks ? end - machine.ticks : 1;

    // The runner is out of the machine for the run: what runs meanwhile may
    // install another one, which is dropped when this one goes back.
    std::unique_ptr<NativeRunner> runner = std::move(machine.runner);
    NativeExit exit;
    {
        WatchHooksInstalled hooks(machine);
        exit = runner->run_native(machine, budget, limit, wake, end);
    }
    machine.runner = std::move(runner);

    machine.native_ticks += exit.ticks;
    if (wake && machine.ticks >= *wake) kernel.reschedule = true;

    switch (exit.kind) {
    case NativeExitKind::Idle:
        set_fallback(machine, true);
        return {Next::Interpret};
    case NativeExitKind::ServeCall:
        set_fallback(machine, false);
        return {Next::ServeExit, StepExit{StepKind::SupervisorCall, exit.a, 0}};
    case NativeExitKind::Handled:
    case NativeExitKind::SupervisorCall:
    case NativeExitKind::UndefinedInstruction:
    case NativeExitKind::Breakpoint:
    case NativeExitKind::Hint:
        set_fallback(machine, false);
        return {Next::ServeExit, StepExit{static_cast<StepKind>(exit.kind), exit.a, exit.b}};
    case NativeExitKind::Stopped:
    default:
        // A kind no runner gives counts as a plain stop.
        if (exit.ticks == 0) {
            set_fallback(machine, true);
            return {Next::Interpret};
        }
        cancel_spin_snapshot(machine);
        set_fallback(machine, false);
        return {Next::EndPass};
    }
}

// Runs the instruction fetched from `pc`: r15 as the executors expect it
// while they run, and the advance when the instruction did not write r15.
// `direct` calls the CPU library's executors in place, for a machine whose
// interpreter table holds them.
template <bool direct>
[[gnu::always_inline]] inline StepExit run_fetched(Machine& machine, std::uint32_t pc, bool thumb,
                                                   std::uint32_t instruction) {
    orvane_cpu::CpuState& cpu = machine.cpu;
    const Interpreter& interpreter = machine.interpreter;
    cpu.pc_written = false;
    StepExit exit;
    if (thumb) {
        auto half = static_cast<std::uint16_t>(instruction);
        cpu.regs[15] = pc + 4;
        if constexpr (direct) {
            memory::InterpreterBus bus{machine.memory};
            exit = orvane_cpu::execute_thumb(cpu, bus, half);
        } else {
            exit = interpreter.thumb != nullptr ? interpreter.thumb(interpreter.context, cpu, machine.memory, half)
                                                : orvane_cpu::undefined_instruction(cpu, half);
        }
        if (!cpu.pc_written) cpu.regs[15] = pc + 2;
    } else {
        cpu.regs[15] = pc + 8;
        if constexpr (direct) {
            memory::InterpreterBus bus{machine.memory};
            exit = orvane_cpu::execute_arm(cpu, bus, instruction);
        } else {
            exit = interpreter.arm != nullptr ? interpreter.arm(interpreter.context, cpu, machine.memory, instruction)
                                              : orvane_cpu::undefined_instruction(cpu, instruction);
        }
        if (!cpu.pc_written) cpu.regs[15] = pc + 4;
    }
    cpu.pc_written = false;
    return exit;
}

inline std::uint32_t fetch(memory::Memory& memory, std::uint32_t pc, bool thumb) {
    return thumb ? memory::interp_read16(memory, pc) : memory::interp_read32(memory, pc);
}

// The instruction at `pc` with the watch hooks installed; one tick.
StepExit execute_at(Machine& machine, std::uint32_t pc, bool thumb) {
    machine.ticks += 1;
    machine.cpu.instructions += 1;
    return run_fetched<false>(machine, pc, thumb, fetch(machine.memory, pc, thumb));
}

StepExit interpret_one(Machine& machine, std::uint32_t pc, bool thumb) {
    machine.interpreted_count += 1;
    if (machine.hints && machine.runner && !machine.runner->code_at(pc | (thumb ? 1u : 0u))) {
        note_interpreted_address(*machine.hints.get(), pc, thumb ? 1 : 0);
    }
    WatchHooksInstalled hooks(machine);
    return execute_at(machine, pc, thumb);
}

std::uint32_t instruction_size(const orvane_cpu::CpuState& cpu) { return cpu.cpsr.t ? 2 : 4; }

void serve_step_exit(Machine& machine, const StepExit& exit) {
    cancel_spin_snapshot(machine);
    machine.spin_next_probe =
        std::max(machine.spin_next_probe, kernel::saturating_add(machine.ticks, run::probe_delay_after_exit));
    orvane_cpu::CpuState& cpu = machine.cpu;
    switch (exit.kind) {
    case StepKind::Continue:
    case StepKind::Handled: return;
    case StepKind::SupervisorCall: kernel::dispatch_svc(machine, exit.first); return;
    case StepKind::UndefinedInstruction: {
        std::uint32_t& seen = machine.undefined_seen[exit.first];
        seen = saturating_increment(seen);
        if (seen == 1) {
            platform::log::error(log_target, "undefined instruction 0x{:08X} at 0x{:08X}", exit.second, exit.first);
            platform::log::error(log_target, "{}", cpu_dump_at(cpu, exit.first));
        }
        cpu.regs[15] = exit.first + instruction_size(cpu);
        return;
    }
    case StepKind::Breakpoint:
        platform::log::warn(log_target, "bkpt #{} at 0x{:08X}", exit.second, exit.first);
        cpu.regs[15] = exit.first + instruction_size(cpu);
        return;
    case StepKind::Hint:
        cpu.core_flag = 0;
        machine.kernel.reschedule = true;
        return;
    }
}

FrameOutcome end_pass(Machine& machine) {
    if (machine.ticks >= machine.slice_deadline) {
        machine.slice_deadline = kernel::saturating_add(machine.ticks, slice_ticks);
        machine.kernel.reschedule = true;
    }
    if (machine.exited) return FrameOutcome::Exited;
    if (machine.faulted) return FrameOutcome::Faulted;
    return FrameOutcome::Completed;
}

// Whether the pass that starts now would only record its address, count a
// visit for loop detection and interpret one instruction: no title end, no
// device tick, no scheduling, no thread exit or unmapped code, no native
// library, and loop detection neither due nor at its snapshot's address nor
// about to give up.
[[gnu::always_inline]] inline bool plain_pass_next(const Machine& machine) {
    if (machine.exited || machine.faulted || machine.runner || machine.ticks >= machine.device_deadline) return false;
    const kernel::Kernel& kernel = machine.kernel;
    if (kernel.reschedule || !kernel.current || *kernel.current >= kernel.threads.size()) return false;
    std::uint32_t pc = machine.cpu.regs[15];
    if (pc == kernel::thread_exit_address || machine.memory.full_read_pages[pc >> 12] == nullptr) return false;
    if (const std::optional<CpuSnapshot>& snapshot = machine.spin_snapshot) {
        return snapshot->visits < run::max_visits && snapshot->thread == *kernel.current && pc != snapshot->address;
    }
    return machine.ticks < machine.spin_next_probe;
}

// The tick at which the passes after a plain one stop being plain by time
// alone: the limit, the device tick, the end of the slice (whose pass ends
// with a reschedule), and loop detection's next probe, or with a snapshot
// its visit limit (one visit a pass, one tick a pass).
std::uint64_t plain_run_end(const Machine& machine, std::uint64_t limit) {
    std::uint64_t end = std::min({limit, machine.device_deadline, machine.slice_deadline});
    if (const std::optional<CpuSnapshot>& snapshot = machine.spin_snapshot) {
        return std::min(end, kernel::saturating_add(machine.ticks, run::max_visits - snapshot->visits));
    }
    return std::min(end, machine.spin_next_probe);
}

// The code page the passes run in, for the CPU library's executors: while
// r15 stays in it, it is mapped and holds neither address that ends a run of
// plain passes, and its fetches go straight through the host pointer the
// read table had for it. A slow access drops it (the table may have changed
// in it); so does leaving the page. Code written into the page is seen
// through the same pointer at once.
class CodePage {
public:
    CodePage(const memory::Memory& memory, std::uint32_t exit_address, std::uint32_t snapshot_address)
        : memory_(memory), exit_page_(exit_address & ~page_mask), snapshot_page_(snapshot_address & ~page_mask) {}

    // Whether `pc` lies in the page with room for a whole instruction of
    // either size, and the pointer still stands.
    bool holds(std::uint32_t pc) const { return pc - base_ < span_ && memory_.slow_accesses == slow_accesses_; }
    std::uint32_t fetch(std::uint32_t pc, bool thumb) const {
        const std::uint8_t* at = host_ + (pc - base_);
        return thumb ? memory::fast::load_le<2>(at) : memory::fast::load_le<4>(at);
    }
    // Takes the page of `pc` after a fetch that went the whole way.
    void take(std::uint32_t pc) {
        base_ = pc & ~page_mask;
        host_ = memory_.read_pages[pc >> 12];
        slow_accesses_ = memory_.slow_accesses;
        bool ends_runs = base_ == exit_page_ || base_ == snapshot_page_;
        span_ = host_ != nullptr && !ends_runs ? memory::page_size - 3 : 0;
    }

private:
    static constexpr std::uint32_t page_mask = memory::page_size - 1;
    const memory::Memory& memory_;
    const std::uint32_t exit_page_;
    const std::uint32_t snapshot_page_;
    std::uint32_t base_ = 0;
    std::uint32_t span_ = 0;  // 0: holds nothing
    const std::uint8_t* host_ = nullptr;
    std::uint64_t slow_accesses_ = 0;
};

// Plain passes one after the other from the one that starts now, each what
// run_loop would do for it, with the watch hooks installed once around them:
// nothing between two instructions here touches guest memory. What a pass
// checks that an instruction cannot change is checked once, before the
// first (plain_pass_next); what the passes count is counted in locals and
// stored once at the end.
template <bool direct>
FrameOutcome run_plain_passes(Machine& machine, std::uint64_t limit) {
    orvane_cpu::CpuState& cpu = machine.cpu;
    const memory::PageTable& code_pages = machine.memory.full_read_pages;
    const std::uint64_t start = machine.ticks;
    const std::uint64_t end = plain_run_end(machine, limit);
    // Only the exit address ends a run without a snapshot.
    const std::uint32_t snapshot_address =
        machine.spin_snapshot ? machine.spin_snapshot->address : kernel::thread_exit_address;
    auto& history = machine.pc_history;
    std::size_t position = machine.pc_history_position % history.size();
    const bool sampling = machine.profile.has_value();
    CodePage code(machine.memory, kernel::thread_exit_address, snapshot_address);

    std::uint64_t ticks = start;
    std::uint64_t counted = start;
    // The counts as a pass-by-pass run leaves them: once at the end, and
    // before each call of an interpreter table other than the CPU library's,
    // which may look at them.
    auto commit = [&] {
        const std::uint64_t passes = ticks - counted;
        counted = ticks;
        machine.ticks = ticks;
        machine.interpreted_count += passes;
        cpu.instructions += passes;
        machine.pc_history_position = position;
        if (machine.spin_snapshot) machine.spin_snapshot->visits += static_cast<std::uint32_t>(passes);
    };
    StepExit exit;
    {
        WatchHooksInstalled hooks(machine);
        bool in_page = false;
        for (;;) {
            const std::uint32_t pc = cpu.regs[15];
            const bool thumb = cpu.cpsr.t;
            history[position] = pc | (thumb ? 1u : 0u);
            position = (position + 1) % history.size();
            if (sampling) [[unlikely]] sample_pass(machine, pc);
            ticks += 1;
            std::uint32_t instruction = 0;
            if constexpr (direct) {
                if (in_page) {
                    instruction = code.fetch(pc, thumb);
                } else {
                    instruction = fetch(machine.memory, pc, thumb);
                    code.take(pc);
                }
            } else {
                commit();
                instruction = fetch(machine.memory, pc, thumb);
            }
            StepExit step = run_fetched<direct>(machine, pc, thumb, instruction);
            if (step.kind != StepKind::Continue) [[unlikely]] {
                exit = step;
                break;
            }
            if (ticks >= end) break;
            const std::uint32_t next = cpu.regs[15];
            if constexpr (direct) in_page = code.holds(next);
            if (!in_page && (next == kernel::thread_exit_address || next == snapshot_address ||
                             code_pages[next >> 12] == nullptr)) [[unlikely]] {
                break;
            }
        }
    }

    commit();
    if (exit.kind != StepKind::Continue) serve_step_exit(machine, exit);
    return end_pass(machine);
}

}  // namespace

FrameOutcome run_passes(Machine& machine, std::uint64_t limit) {
    if (!machine.fuse_plain_passes || !plain_pass_next(machine)) return run_loop(machine, limit);
    const Interpreter cpu = cpu_interpreter();
    const Interpreter& table = machine.interpreter;
    bool direct = table.arm == cpu.arm && table.thumb == cpu.thumb;
    return direct ? run_plain_passes<true>(machine, limit) : run_plain_passes<false>(machine, limit);
}

FrameOutcome run_loop(Machine& machine, std::uint64_t limit) {
    if (machine.exited) return FrameOutcome::Exited;
    if (machine.faulted) return FrameOutcome::Faulted;

    if (machine.ticks >= machine.device_deadline) tick_devices(machine);

    kernel::Kernel& kernel = machine.kernel;
    if (kernel.reschedule || !kernel.current) kernel::schedule(machine);

    if (kernel::current_thread(kernel) == nullptr) {
        skip_idle_time(machine, limit);
        return FrameOutcome::Completed;
    }

    std::uint32_t pc = machine.cpu.regs[15];
    bool thumb = machine.cpu.cpsr.t;
    if (pc == kernel::thread_exit_address) {
        kernel::exit_thread(kernel, *kernel.current);
        return FrameOutcome::Completed;
    }
    if (machine.memory.full_read_pages[pc >> 12] == nullptr) {
        report_unmapped_branch(machine, pc);
        kernel::exit_thread(kernel, *kernel.current);
        return FrameOutcome::Completed;
    }

    record_pass(machine, pc, thumb);

    std::optional<StepExit> exit;
    bool interpret = true;
    if (machine.runner) {
        NativeOutcome outcome = native_attempt(machine, limit, pc | (thumb ? 1u : 0u));
        interpret = outcome.next == NativeOutcome::Next::Interpret;
        if (outcome.next == NativeOutcome::Next::ServeExit) exit = outcome.exit;
        // A run without progress may still have moved the thread on (a
        // function returning to code it does not know); interpret where the
        // thread is now.
        pc = machine.cpu.regs[15];
        thumb = machine.cpu.cpsr.t;
    }

    if (interpret && kernel::current_thread(kernel) != nullptr) {
        if (run::detect_loop(machine, limit, pc) == run::LoopVerdict::Skipped) return FrameOutcome::Completed;
        StepExit step = interpret_one(machine, pc, thumb);
        if (step.kind != StepKind::Continue) exit = step;
    }

    if (exit) serve_step_exit(machine, *exit);
    return end_pass(machine);
}

}  // namespace orvane_core

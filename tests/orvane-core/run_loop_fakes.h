/*
 * Scripts what the run loop's collaborators answer and writes down what they were asked, so a test
 * can check the order and arguments of calls without real devices. The device calls, GPU calls and
 * GPU hooks share one CallLog, which shows their order among each other. The hints and the native
 * runner write into records that the test owns; they hold only references, so a record must
 * outlive its fake. The interpreter and the rasterizer keep their records in themselves, and the
 * installed interpreter table points back at its fake, which must therefore stay in place while
 * the machine runs.
 */
#pragma once
// Stand-ins for what the run loop reaches through its seams: a scripted
// interpreter, recording devices and GPU calls, a scripted native runner, a
// recording hints recorder and a fake hardware rasterizer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/gpu.h"
#include "orvane_core/interpreted_hints.h"
#include "orvane_core/interpreter.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/native_seam.h"

namespace run_test {

namespace core = orvane_core;
namespace mem = orvane_core::memory;
using orvane_cpu::StepExit;
using orvane_cpu::StepKind;

// What one scripted instruction does, applied in this order: registers set,
// registers added to, words written and words incremented through the
// interpreter accessors, a branch (written as the executors write r15, so it
// sets the pc-written mark), then its step exit.
struct ScriptedStep {
    // Setting register 15 here changes it without the pc-written mark; a jump belongs in branch. A
    // register that is in both lists is set first, so set 5 and add 1 gives 6.
    std::vector<std::pair<unsigned, std::uint32_t>> set;
    std::vector<std::pair<unsigned, std::uint32_t>> add;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // (address, word)
    // Each word is read at its turn, after the writes above, so an address that was just written
    // with 7 ends as 8, and one listed twice goes up by two.
    std::vector<std::uint32_t> increments;                        // words read, plus one, written back
    std::optional<std::uint32_t> branch;
    StepExit exit{};
};

// Steps by instruction address; an address without a step just goes on.
class FakeInterpreter {
public:
    // Steps are looked up by address alone and are not used up: a loop runs the same step on each
    // visit, in ARM as in Thumb.
    std::map<std::uint32_t, ScriptedStep> script;
    // (instruction address, fetched instruction, Thumb) of every step.
    struct Executed {
        std::uint32_t address;
        std::uint32_t instruction;
        bool thumb;
        std::uint32_t r15;  // as the executor saw it
        // Whether the memory had its watch hooks while this instruction ran.
        bool hooks_installed;
    };
    // Grows by one entry for each instruction, scripted or not, in the order they ran.
    std::vector<Executed> executed;
    // Set by install for the test's own use; a step works on the memory it is handed.
    mem::Memory* memory = nullptr;

    // The table carries this object's address as its context, so the fake must not be moved or
    // destroyed while a machine holds the table.
    core::Interpreter table() { return core::Interpreter{&arm, &thumb, this}; }
    void install(core::Machine& machine) {
        memory = &machine.memory;
        machine.interpreter = table();
    }

private:
    // Both instruction sets end up here. The entry is recorded before the step changes a register,
    // so it shows the state the executor was given.
    static StepExit run(void* context, orvane_cpu::CpuState& cpu, mem::Memory& memory, std::uint32_t instruction,
                        bool thumb) {
        auto* self = static_cast<FakeInterpreter*>(context);
        // During execution r15 is two instructions ahead: 0x100008 means the ARM instruction at
        // 0x100000, and 0x100006 means the Thumb one at 0x100002.
        std::uint32_t address = cpu.regs[15] - (thumb ? 4 : 8);
        self->executed.push_back({address, instruction, thumb, cpu.regs[15], memory.watch_hooks.has_value()});
        auto found = self->script.find(address);
        if (found == self->script.end()) return orvane_cpu::step_continue;
        const ScriptedStep& step = found->second;
        for (auto [r, value] : step.set) cpu.regs[r] = value;
        for (auto [r, value] : step.add) cpu.regs[r] += value;
        for (auto [at, word] : step.writes) mem::interp_write32(memory, at, word);
        for (std::uint32_t at : step.increments) mem::interp_write32(memory, at, mem::interp_read32(memory, at) + 1);
        // Without a branch r15 is left alone here, and moving on to the next instruction stays the
        // run loop's job.
        if (step.branch) orvane_cpu::write_pc(cpu, *step.branch);
        return step.exit;
    }
    // The table takes plain function pointers, so the entries are static and find their object
    // through the context.
    static StepExit arm(void* context, orvane_cpu::CpuState& cpu, mem::Memory& memory, std::uint32_t instruction) {
        return run(context, cpu, memory, instruction, false);
    }
    // The 16-bit instruction is widened to 32 bits, so both kinds share one record type.
    static StepExit thumb(void* context, orvane_cpu::CpuState& cpu, mem::Memory& memory, std::uint16_t instruction) {
        return run(context, cpu, memory, instruction, true);
    }
};

// Names of the calls in the order they came.
struct CallLog {
    std::vector<std::string> calls;
    // The ids given to raise_gsp_interrupt, one for each entry of that name in calls.
    std::vector<std::uint32_t> interrupts;
    // The input of the latest update_hid; empty until the first one.
    std::optional<core::ConsoleInput> hid_input;
    // What the device answers when it is asked; the test sets it.
    bool dsp_running = false;
    // Answered once by take_gx_queue_deferred, which then resets it to false.
    bool gx_deferred = false;

    // Forgets the calls and interrupts only. The last input and the two answers stay, so a test
    // can clear in the middle of a run without changing the machine's behaviour.
    void clear() { calls.clear(), interrupts.clear(); }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& call : calls) n += call == name ? 1 : 0;
        return n;
    }
};

// The installed functions hold the log by reference, so it must live as long as the machine may
// call them.
inline void install_recording_devices(core::Machine& machine, CallLog& log) {
    // Makes a device call that only logs its name. The inner function copies the name, because the
    // argument is gone once record returns.
    auto record = [&log](std::string name) {
        return [&log, name](core::Machine&) { log.calls.push_back(name); };
    };
    core::DeviceCalls& d = machine.devices;
    // A mere question is not logged, so it does not show up between the calls whose order a test
    // checks.
    d.dsp_running = [&log](const core::Machine&) { return log.dsp_running; };
    d.dsp_tick = record("dsp_tick");
    d.signal_dsp_interrupt = record("signal_dsp_interrupt");
    d.csnd_tick = record("csnd_tick");
    d.update_ir_rst = record("update_ir_rst");
    d.update_circle_pad_pro = record("update_circle_pad_pro");
    d.update_cameras = record("update_cameras");
    d.update_microphone = record("update_microphone");
    d.uds_room_pump = record("uds_room_pump");
    d.dlp_host_pump = record("dlp_host_pump");
    d.update_hid = [&log](core::Machine&, const core::ConsoleInput& input) {
        log.calls.push_back("update_hid");
        log.hid_input = input;
    };
    d.run_cheats = record("run_cheats");

    core::GpuCalls& g = machine.gpu_calls;
    g.apply_framebuffer_info = record("apply_framebuffer_info");
    g.take_gx_queue_deferred = [&log](core::Machine&) {
        log.calls.push_back("take_gx_queue_deferred");
        // Reads and clears in one go: a flag set by the test gives true for the first call and
        // false for the next.
        return std::exchange(log.gx_deferred, false);
    };
    g.run_gx_queue = record("run_gx_queue");
    g.raise_gsp_interrupt = [&log](core::Machine&, std::uint32_t id) {
        log.calls.push_back("raise_gsp_interrupt");
        log.interrupts.push_back(id);
    };
}

// Only the end of a frame is logged; draws and command words are accepted and dropped.
class RecordingGpuHooks final : public core::GpuHooks {
public:
    explicit RecordingGpuHooks(CallLog& log) : log_(log) {}
    std::string_view name() const override { return "recording"; }
    void draw(std::span<const std::uint32_t, 768>, bool) override {}
    void program_word(std::uint32_t) override {}
    void descriptor_word(std::uint32_t) override {}
    void frame_end() override { log_.calls.push_back("frame_end"); }

private:
    CallLog& log_;
};

struct HintsRecord {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> notes;
    // Repeated values are kept too, so a test can tell one switch from several; fallback below
    // holds just the latest.
    std::vector<bool> fallbacks;  // every set_fallback, in order
    bool fallback = false;
    std::size_t saves = 0;
};

// Writes into a record outside itself, so the test can still read it after the recorder has been
// destroyed.
class RecordingHints final : public core::InterpretedHints {
public:
    explicit RecordingHints(HintsRecord& record) : record_(record) {}
    // Every note, whatever the fallback flag: what a recorder keeps of them
    // is its own business.
    void note(std::uint32_t address, std::uint32_t thumb) override { record_.notes.emplace_back(address, thumb); }
    void set_fallback(bool on) override {
        record_.fallback = on;
        record_.fallbacks.push_back(on);
    }
    void save() override { record_.saves += 1; }

private:
    HintsRecord& record_;
};

// One scripted native run: how far it moves the thread and what it answers.
struct ScriptedRun {
    // Ignored when past_budget is set.
    std::uint64_t ticks = 0;
    // With a budget of 1000 and a value of 5 here, the run takes 1005 ticks. This scripts an
    // overrun without knowing the budget beforehand.
    std::optional<std::uint64_t> past_budget;  // when set, the run uses its budget and this many ticks more
    core::NativeExitKind kind = core::NativeExitKind::Stopped;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    // When empty, r15 stays as it was, or as during left it.
    std::optional<std::uint32_t> r15;  // where the thread is afterwards
    // Runs before the clock moves, so it sees the ticks from the start of the run.
    std::function<void(core::Machine&)> during;  // what else happens inside the run
};

// The call fields are taken on entry, before during can change the machine.
struct RunnerRecord {
    struct Call {
        std::uint64_t budget;
        std::optional<std::uint64_t> stop_at;
        std::optional<std::uint64_t> event_at;
        std::uint64_t deadline;
        bool runner_in_machine;
        bool hooks_installed;
    };
    std::vector<Call> calls;
    // Each key that was asked for, found or not.
    std::vector<std::uint32_t> lookups;
};

class FakeRunner final : public core::NativeRunner {
public:
    // The keys are fixed from here on, while the runs are used up from the front, one for each
    // run_native.
    FakeRunner(RunnerRecord& record, std::vector<std::uint32_t> keys, std::deque<ScriptedRun> runs,
               std::uint64_t interpreted = 0)
        : record_(record), keys_(std::move(keys)), runs_(std::move(runs)), interpreted_(interpreted) {}

    bool code_at(std::uint32_t key) override {
        record_.lookups.push_back(key);
        return std::ranges::find(keys_, key) != keys_.end();
    }
    core::NativeExit run_native(core::Machine& machine, std::uint64_t budget, std::optional<std::uint64_t> stop_at,
                                std::optional<std::uint64_t> event_at, std::uint64_t deadline) override {
        record_.calls.push_back(
            {budget, stop_at, event_at, deadline, machine.runner != nullptr, machine.memory.watch_hooks.has_value()});
        // Once the script is empty a run takes no ticks, leaves r15 alone and answers Stopped.
        ScriptedRun run;
        if (!runs_.empty()) {
            run = std::move(runs_.front());
            runs_.pop_front();
        }
        if (run.during) run.during(machine);
        // The overrun must be worked out before the clock is moved, since the clock and the answer
        // have to report the same ticks.
        if (run.past_budget) run.ticks = budget + *run.past_budget;
        machine.ticks += run.ticks;
        if (run.r15) machine.cpu.regs[15] = *run.r15;
        // The caller's event_at goes back unchanged.
        return core::NativeExit{run.ticks, run.kind, run.a, run.b, event_at};
    }
    // A constant given at construction; runs do not raise it.
    std::uint64_t interpreted() const override { return interpreted_; }

private:
    RunnerRecord& record_;
    std::vector<std::uint32_t> keys_;
    std::deque<ScriptedRun> runs_;
    std::uint64_t interpreted_;
};

// A rasterizer that holds any framebuffer: each call answers a surface whose
// identity is the call's number, and remembers what it was given.
class FakeRasterizer final : public core::HardwareRasterizer {
public:
    struct SurfaceCall {
        std::uint32_t address;
        std::uint32_t height;
        std::uint32_t width;
        std::uint32_t stride_pixels;
        std::uint32_t format;
        // The pointer tells which memory was passed, but the bytes behind it may change later, so
        // first_bytes keeps a copy of the start.
        const std::uint8_t* data;
        std::size_t size;
        std::vector<std::uint8_t> first_bytes;
    };

    std::uint32_t scale = 1;
    bool shows = false;
    // When false, the call is still recorded but answers an empty surface.
    bool holds_surfaces = true;
    bool fixed_identity = false;  // every call answers the same surface
    std::vector<SurfaceCall> surface_calls;
    std::vector<bool> drawing_modes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;   // write_back_for_cpu
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // write_back_range
    // When set, both write-backs fail with this text, after recording their range.
    std::optional<std::string> failure;
    std::function<void()> on_write_back;  // called by both write-backs

    std::uint32_t resolution_scale() const override { return scale; }
    bool shows_screens() const override { return shows; }
    // Keeps the history and also sets the inherited flag, which holds only the latest mode.
    void set_drawing_mode(bool flag) override {
        drawing_modes.push_back(flag);
        in_between_mode = flag;
    }
    core::ScreenSurface screen_surface(std::uint32_t address, std::uint32_t height, std::uint32_t width,
                                       std::uint32_t stride_pixels, std::uint32_t format,
                                       std::span<const std::uint8_t> bytes) override {
        // At most 16 bytes are copied; a shorter span is copied whole.
        std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 16));
        surface_calls.push_back({address, height, width, stride_pixels, format, bytes.data(), bytes.size(), first});
        if (!holds_surfaces) return core::ScreenSurface{};
        core::ScreenSurface surface;
        // The call was recorded just above, so the first surface gets identity 1 and each later
        // one a new number.
        surface.identity_low = fixed_identity ? 1 : surface_calls.size();
        surface.address = address;
        surface.width = width;
        surface.height = height;
        surface.format = static_cast<std::uint8_t>(format);
        return surface;
    }
    std::expected<void, std::string> write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t, std::uint32_t start,
                                                        std::uint32_t length) override {
        reads.emplace_back(start, length);
        // Called before the failure is looked at, so it also runs for a write-back that fails.
        if (on_write_back) on_write_back();
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::expected<void, std::string> write_back_range(orvane_gpu::GpuMemory&, std::uint32_t, std::uint32_t start,
                                                      std::uint32_t length) override {
        writes.emplace_back(start, length);
        if (on_write_back) on_write_back();
        if (failure) return std::unexpected(*failure);
        return {};
    }
};

}  // namespace run_test

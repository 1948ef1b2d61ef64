/*
 * Runs each guest case twice, on the interpreter and as C made by the translator, and reports
 * where the two differ. build_case runs the interpreter first, because its trace helps to find the
 * functions to translate and is later what the callbacks are checked against. run_cases puts the C
 * of all cases into one unit, compiles it once and then runs the cases in turn on one shared host,
 * which run_native must set up afresh for each. agree decides whether a case passed, and report
 * writes out the ones that did not.
 */
#include "diff_harness.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_cpu/arm/execute_arm.h"
#include "generator.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "testkit/c_compile.h"
#include "testkit/c_frame.h"
#include "testkit/c_test_host.h"
#include "vantrel/discover.h"
#include "vantrel/codegen/recomp_header.h"

namespace vantrel_diff {
namespace {

using orvane_cpu_test::GuestResult;
using orvane_cpu_test::InterpreterOutcome;
using testkit::CTestHost;
using vantrel::abi::Code;
using vantrel::abi::Context;
using Fn = std::uint32_t(Context*);

// The host's memory: the code area and the window, one flat range.
constexpr std::uint32_t host_size = window_base - code_base + orvane_cpu_test::reference_max_window;
// The bits lie where the CPSR has them, 31-27 and 19-16. T, bit 5, is not among them, so code that
// needs it adds 0x20.
constexpr std::uint32_t status_flags = 0xF80F0000u;  // N Z C V Q and GE
// The mode bits of the status. The Context holds no mode, so both sides get this same value and
// the mode can make no difference between them.
constexpr std::uint32_t system_mode = 0x1Fu;
// Counts the rounds of run_native's loop, including those that interpret a single instruction.
constexpr unsigned call_cap = 256;  // entries into the code per case

// The interpreter's memory over the host's window, byte for byte the same.
struct HostBus {
    // A reference, so that what an interpreted instruction stores is there for the generated code
    // that runs next.
    CTestHost& host;
    std::uint8_t read8(std::uint32_t a) { return static_cast<std::uint8_t>(host.peek(a, 1)); }
    std::uint16_t read16(std::uint32_t a) { return static_cast<std::uint16_t>(host.peek(a, 2)); }
    std::uint32_t read32(std::uint32_t a) { return host.peek(a, 4); }
    void write8(std::uint32_t a, std::uint8_t v) { host.poke(a, v, 1); }
    void write16(std::uint32_t a, std::uint16_t v) { host.poke(a, v, 2); }
    void write32(std::uint32_t a, std::uint32_t v) { host.poke(a, v, 4); }
};

// A Thumb case gets the exit word after its own code, because run_native takes the end only with
// the Thumb bit clear. Both the build and the run take the code from here, so they agree on where
// it ends.
std::vector<std::uint32_t> placed_code(const GuestCase& guest) {
    std::vector<std::uint32_t> code = guest.code;
    if (guest.thumb) code.push_back(orvane_cpu_test::thumb_exit_word);
    return code;
}

// The address just past the last word, exit word included: three words end at code_base + 12.
std::uint32_t end_of(const std::vector<std::uint32_t>& code) {
    return code_base + 4 * static_cast<std::uint32_t>(code.size());
}

// What one case became: its C, the host's table from address (Thumb bit
// included) to function, and the interpreter's run of it.
struct Built {
    std::string text;
    // Function starts come before block labels, an order that build_case keeps on purpose.
    std::vector<std::pair<std::uint32_t, std::string>> codes;
    // The instructions of the functions, so that the host interprets only
    // what no function holds (a start that discovery found to be data).
    std::set<std::uint32_t> held;
    InterpreterOutcome expected;
    // Used twice: discover_case reads the addresses executed and landed on, and check_seen reads
    // the states.
    orvane_cpu_test::InterpreterTrace trace;
    // When set, run_cases copies it over the native failure, so the case is reported whatever the
    // run gave.
    std::string failure;  // the pipeline refused a function
};

// r0-r14, the address with the Thumb bit and N Z C V Q and GE, as the
// interpreter's trace holds them.
using State = std::array<std::uint32_t, 17>;

// The Context as a callback saw it, which must be whole there.
struct Seen {
    const char* kind;
    State state;
};

// The native side's result, in the interpreter's terms.
struct NativeOutcome {
    GuestResult result;
    bool thumb = false;
    // The address held by the exclusive monitor, or nothing while the monitor is open.
    std::optional<std::uint32_t> exclusive;
    std::vector<orvane_cpu_test::SvcRecord> svcs;
    // Also set when a callback saw a Context that differs from the trace. Any text here makes
    // agree say no.
    std::string failure;  // the run did not reach the end
};

// Slot 15 is the given address and not ctx.r[15], as callbacks know their instruction's address in
// different ways. Slot 16 has no T or mode bits, since T is bit 0 of the address; n and c alone
// give 0xA0000000.
State state_of(const Context& ctx, std::uint32_t address) {
    State state{};
    std::copy_n(ctx.r, 15, state.begin());
    state[15] = address;
    state[16] = std::uint32_t{ctx.n} << 31 | std::uint32_t{ctx.z} << 30 | std::uint32_t{ctx.c} << 29 |
                std::uint32_t{ctx.v} << 28 | std::uint32_t{ctx.q} << 27 | std::uint32_t{ctx.ge & 0xFu} << 16;
    return state;
}

// Each callback's Context against the interpreter's state before the same
// instruction, found at or after where the previous one matched. Empty when
// all agree, else the first difference, named.
std::string check_seen(const std::vector<Seen>& seen, const std::vector<State>& trace) {
    // Only the trace's word is masked: it may carry mode and T bits, while state_of never puts
    // them in.
    auto differs = [](const State& want, const State& got) -> std::string {
        for (unsigned k = 0; k < 15; ++k)
            if (want[k] != got[k]) return fmt::format("r{} 0x{:08X} where the interpreter has 0x{:08X}", k, got[k], want[k]);
        if ((want[16] & status_flags) != got[16])
            return fmt::format("flags 0x{:08X} where the interpreter has 0x{:08X}", got[16], want[16] & status_flags);
        return {};
    };
    std::size_t cursor = 0;
    for (const Seen& s : seen) {
        // The first state at the callback's address, kept for the message in case none at that
        // address matches in full.
        std::optional<std::size_t> first;
        std::size_t at = cursor;
        // An address inside a loop occurs many times. If r0 is 3, 2 and 1 on its three passes, a
        // callback with r0 = 1 skips the first two and matches the third.
        for (; at < trace.size(); ++at) {
            if (trace[at][15] != s.state[15]) continue;
            if (!first) first = at;
            if (differs(trace[at], s.state).empty()) break;
        }
        const std::uint32_t address = s.state[15];
        const char* state = address & 1u ? " (Thumb)" : "";
        if (at < trace.size()) {
            // The cursor stays on the match and does not step past it, because two callbacks may
            // belong to one instruction: a lookup of its address and then its handing back to the
            // interpreter.
            cursor = at;
        } else if (!first) {
            return fmt::format("at the {} at 0x{:08X}{}: the interpreter never gets there", s.kind, address & ~1u, state);
        } else {
            return fmt::format("at the {} at 0x{:08X}{}: {}", s.kind, address & ~1u, state, differs(trace[*first], s.state));
        }
    }
    return {};
}

// The flags of state_of with T and the mode added, which is the form agree compares. Thumb state
// with only z set gives 0x4000003F.
std::uint32_t status_of(const Context& ctx) {
    return std::uint32_t{ctx.n} << 31 | std::uint32_t{ctx.z} << 30 | std::uint32_t{ctx.c} << 29 |
           std::uint32_t{ctx.v} << 28 | std::uint32_t{ctx.q} << 27 | std::uint32_t{ctx.ge & 0xFu} << 16 |
           std::uint32_t{ctx.thumb} << 5 | system_mode;
}

// One instruction on the interpreter, over a copy of the Context's state.
void interpret(CTestHost& host, Context& ctx, std::uint32_t address, std::uint32_t opcode, std::string& failure) {
    // Everything the instruction may read is copied in and everything it may change is copied
    // back. VFP registers and FPSCR live in the host and not in the Context.
    orvane_cpu::CpuState state;
    for (unsigned k = 0; k < 15; ++k) state.regs[k] = ctx.r[k];
    state.cpsr.mode = orvane_cpu::Mode::System;
    state.cpsr.n = ctx.n, state.cpsr.z = ctx.z, state.cpsr.c = ctx.c, state.cpsr.v = ctx.v, state.cpsr.q = ctx.q;
    state.cpsr.ge = ctx.ge & 0xF;
    state.cpsr.t = ctx.thumb;
    state.vfp = host.vfp;
    state.fpscr = host.fpscr;
    if (ctx.exclusive) state.exclusive = ctx.exclusive_address;
    HostBus bus{host};
    orvane_cpu::StepExit exit;
    if (ctx.thumb) {
        // An instruction that reads r15 sees its own address plus 4 in Thumb state and plus 8 in
        // ARM state.
        state.regs[15] = address + 4;
        exit = orvane_cpu::execute_thumb(state, bus, static_cast<std::uint16_t>(opcode));
    } else {
        state.regs[15] = address + 8;
        exit = orvane_cpu::execute_arm(state, bus, opcode);
    }
    for (unsigned k = 0; k < 15; ++k) ctx.r[k] = state.regs[k];
    ctx.n = state.cpsr.n, ctx.z = state.cpsr.z, ctx.c = state.cpsr.c, ctx.v = state.cpsr.v, ctx.q = state.cpsr.q;
    ctx.ge = state.cpsr.ge;
    ctx.thumb = state.cpsr.t;
    host.vfp = state.vfp;
    host.fpscr = state.fpscr;
    ctx.exclusive = state.exclusive.has_value();
    // An open monitor leaves 0 here, so no old address stays behind.
    ctx.exclusive_address = state.exclusive.value_or(0);
    // Supervisor calls made on the interpreter go into the same list as those of the generated
    // code, so the order of all calls can be compared. The registers are taken after the copy back
    // above.
    if (exit.kind == orvane_cpu::StepKind::SupervisorCall) {
        host.svcs.push_back({exit.first, address, {ctx.r[0], ctx.r[1], ctx.r[2], ctx.r[3]}});
    } else if (exit.kind != orvane_cpu::StepKind::Continue && failure.empty()) {
        failure = fmt::format("the interpreter stopped on the handed-back 0x{:08X} at 0x{:08X} (exit {})", opcode,
                              address, static_cast<int>(exit.kind));
    }
    // A branch must leave the code that called: the new address goes into r15 and EXIT_UNWIND
    // sends control back to run_native's loop, which looks that address up.
    if (state.pc_written) {
        ctx.r[15] = state.regs[15];
        ctx.exit = vantrel::abi::EXIT_UNWIND;
    }
}

// Pages of the window out of the tables for some cases: 0 none, 1 reads,
// 2 writes, 3 both.
unsigned null_pages_for(std::uint64_t seed, std::size_t index) {
    // Depends on the seed and index alone, so the report can name the same pages that the run
    // used.
    orvane_cpu_test::Random random(seed * 0x9E37u + index);
    return random.below(4);
}

NativeOutcome run_native(CTestHost& host, const GuestCase& guest, const std::vector<std::uint32_t>& code,
                         const Built& built, unsigned null_pages) {
    const std::set<std::uint32_t>& held = built.held;
    NativeOutcome outcome;
    host.reset_context();
    host.svcs.clear();
    host.interprets.clear();
    // The host still holds the last case's memory. The whole window is cleared because
    // guest.window may be shorter than it.
    std::fill(host.window().begin(), host.window().end(), 0);
    for (std::size_t k = 0; k < code.size(); ++k) host.poke(code_base + 4 * static_cast<std::uint32_t>(k), code[k]);
    for (std::size_t k = 0; k < guest.window.size(); ++k)
        host.poke(window_base + static_cast<std::uint32_t>(k), guest.window[k], 1);
    // Bit 0 takes away direct reads and bit 1 direct writes: with 1, a page is still written
    // directly but not read so.
    for (std::uint32_t page = window_base; page < window_base + orvane_cpu_test::reference_max_window;
         page += CTestHost::page_size)
        host.set_direct(page, !(null_pages & 1), !(null_pages & 2));

    Context& ctx = host.context;
    for (unsigned k = 0; k < 15; ++k) ctx.r[k] = guest.regs[k];
    ctx.r[15] = code_base;
    ctx.n = (guest.status >> 31) & 1, ctx.z = (guest.status >> 30) & 1, ctx.c = (guest.status >> 29) & 1;
    ctx.v = (guest.status >> 28) & 1, ctx.q = (guest.status >> 27) & 1;
    ctx.ge = (guest.status >> 16) & 0xF;
    ctx.thumb = guest.thumb;
    host.vfp = guest.vfp;
    host.fpscr = guest.fpscr;
    const std::uint32_t end = end_of(code);
    std::vector<Seen> seen;
    host.on_interpret = [&](Context& c, std::uint32_t address, std::uint32_t opcode) {
        // Recorded before the instruction runs, since the trace holds the state before each
        // instruction.
        seen.push_back({"interpret", state_of(c, address | c.thumb)});
        interpret(host, c, address, opcode, outcome.failure);
    };
    host.on_svc = [&](Context& c, std::uint32_t) {
        // r15 is already past the call here, so the instruction's length is taken off to get the
        // address that the trace has.
        seen.push_back({"svc", state_of(c, (c.r[15] - (c.thumb ? 2u : 4u)) | c.thumb)});
    };
    host.on_lookup = [&](Context& c, std::uint32_t address) {
        // No instruction runs at the end address, so the trace has no state to hold a lookup of it
        // against.
        if (address != end) seen.push_back({"lookup", state_of(c, address)});
    };

    bool reached = false;
    for (unsigned call = 0; call < call_cap && outcome.failure.empty(); ++call) {
        // Tested before the lookup, because the end has a function of its own in the table, and
        // entering it would only use up rounds.
        if (ctx.r[15] == end && !ctx.thumb) {
            reached = true;
            break;
        }
        const Code entry = ctx.host->lookup(&ctx, ctx.r[15] | ctx.thumb);
        // A function holds this instruction but has no entry there. Interpreting it would hide
        // that the generated code left at a place it should have handled itself, so the case
        // fails.
        if (!entry && held.contains(ctx.r[15] | ctx.thumb)) {
            outcome.failure = fmt::format("the code left for 0x{:08X}{}", ctx.r[15], ctx.thumb ? " (Thumb)" : "");
            break;
        }
        if (!entry) {
            // What no function holds runs on the interpreter, as the runtime runs it.
            const std::uint32_t at = ctx.r[15], length = ctx.thumb ? 2 : 4;
            ctx.exit = 0;
            interpret(host, ctx, at, host.peek(at, length), outcome.failure);
            // An instruction that did not branch leaves exit at 0, and only then is r15 moved on
            // by its length.
            if (ctx.exit == 0) ctx.r[15] = at + length;
            continue;
        }
        ctx.exit = 0;
        entry(&ctx);
        // EXIT_UNWIND is the normal way out with a new address in r15, and the next round goes on
        // from there. Any other non-zero exit ends the case.
        if (ctx.exit != 0 && ctx.exit != vantrel::abi::EXIT_UNWIND)
            outcome.failure = fmt::format("the code stopped with exit {}", ctx.exit);
    }
    if (!reached && outcome.failure.empty()) outcome.failure = "the code did not reach its end";
    // Checked only after a run that reached its end, so an earlier failure keeps its own message.
    if (outcome.failure.empty()) outcome.failure = check_seen(seen, built.trace.states);
    // These callbacks refer to locals of this function, and the host outlives it, so they must be
    // gone before the return.
    host.on_interpret = nullptr;
    host.on_svc = nullptr;
    host.on_lookup = nullptr;

    for (unsigned k = 0; k < 15; ++k) outcome.result.regs[k] = ctx.r[k];
    outcome.result.status = status_of(ctx);
    outcome.result.vfp = host.vfp;
    outcome.result.fpscr = host.fpscr;
    // Only as many bytes as the case gave are read back; the rest of the window is not compared.
    outcome.result.window.resize(guest.window.size());
    for (std::size_t k = 0; k < guest.window.size(); ++k)
        outcome.result.window[k] = static_cast<std::uint8_t>(host.peek(window_base + static_cast<std::uint32_t>(k), 1));
    outcome.thumb = ctx.thumb;
    if (ctx.exclusive) outcome.exclusive = ctx.exclusive_address;
    for (const auto& svc : host.svcs) outcome.svcs.push_back({svc.number, svc.r});
    return outcome;
}

std::string show_registers(const std::array<std::uint32_t, 15>& regs) {
    std::string text;
    // Five registers to a line: a new line starts at r0, r5 and r10.
    for (unsigned k = 0; k < 15; ++k)
        fmt::format_to(std::back_inserter(text), "{}r{:<2}=0x{:08X}", k % 5 == 0 ? "\n      " : "  ", k, regs[k]);
    return text;
}

std::string show_vfp(const std::array<std::uint32_t, 32>& vfp, std::uint32_t fpscr) {
    std::string text = fmt::format("\n      fpscr=0x{:08X}", fpscr);
    for (unsigned k = 0; k < 32; ++k)
        fmt::format_to(std::back_inserter(text), "{}s{:<2}=0x{:08X}", k % 8 == 0 ? "\n      " : "  ", k, vfp[k]);
    return text;
}

std::string show_status(std::uint32_t word) {
    return fmt::format("n{} z{} c{} v{} q{} ge {:X} thumb {}", (word >> 31) & 1, (word >> 30) & 1, (word >> 29) & 1,
                       (word >> 28) & 1, (word >> 27) & 1, (word >> 16) & 0xF, (word >> 5) & 1);
}

std::string show_monitor(const std::optional<std::uint32_t>& monitor) {
    return monitor ? fmt::format("0x{:08X}", *monitor) : std::string("open");
}

std::string show_svcs(const std::vector<orvane_cpu_test::SvcRecord>& svcs) {
    std::string text;
    for (const auto& s : svcs)
        fmt::format_to(std::back_inserter(text), " svc 0x{:X} (r0-r3 {:08X})", s.number, fmt::join(s.r, " "));
    return text.empty() ? " none" : text;
}

std::string show_result(const GuestResult& result, const std::optional<std::uint32_t>& monitor,
                        const std::vector<orvane_cpu_test::SvcRecord>& svcs) {
    return fmt::format("{}{}{}\n      monitor {}, calls:{}", show_status(result.status), show_registers(result.regs),
                       show_vfp(result.vfp, result.fpscr), show_monitor(monitor), show_svcs(svcs));
}

// Writes out all that is needed to follow one case by hand: its seed and index, the code, the
// start state, both results and the C. Window bytes are listed only where the two sides differ.
std::string report(const RunOptions& options, std::size_t index, const GuestCase& guest, unsigned null_pages,
                   const InterpreterOutcome& expected, const NativeOutcome& got, const Built& built) {
    std::string text = fmt::format("{}seed 0x{:X} case {}: {} code at 0x{:08X}\n",
                                   options.label.empty() ? "" : options.label + ", ", options.seed, index,
                                   guest.thumb ? "Thumb" : "ARM", code_base);
    text += orvane_cpu_test::disassemble(guest.code, guest.thumb);
    fmt::format_to(std::back_inserter(text), "  start: {}{}{}\n      window pages null for {}\n",
                   show_status((guest.status & status_flags) | (guest.thumb ? 0x20u : 0u)), show_registers(guest.regs),
                   show_vfp(guest.vfp, guest.fpscr),
                   std::array{"nothing", "reads", "writes", "reads and writes"}[null_pages]);
    fmt::format_to(std::back_inserter(text), "  interpreter: {}\n", show_result(expected.result, expected.exclusive, expected.svcs));
    if (!expected.reached_end)
        fmt::format_to(std::back_inserter(text), "      the interpreter stopped at 0x{:08X}\n", expected.final_pc);
    fmt::format_to(std::back_inserter(text), "  native:      {}\n", show_result(got.result, got.exclusive, got.svcs));
    if (!got.failure.empty()) fmt::format_to(std::back_inserter(text), "      {}\n", got.failure);
    for (std::size_t k = 0; k < guest.window.size() && k < expected.result.window.size(); ++k) {
        if (expected.result.window[k] != got.result.window[k])
            fmt::format_to(std::back_inserter(text), "  window byte 0x{:08X}: interpreter 0x{:02X}, native 0x{:02X}\n",
                           window_base + k, expected.result.window[k], got.result.window[k]);
    }
    if (!built.failure.empty()) fmt::format_to(std::back_inserter(text), "  the pipeline: {}\n", built.failure);
    text += "  C:\n" + built.text;
    return text;
}

// A run that did not finish on either side never agrees, even if the registers happen to match.
bool agree(const GuestCase& guest, const InterpreterOutcome& expected, const NativeOutcome& got) {
    if (!expected.reached_end || !got.failure.empty()) return false;
    // Only what the generated code keeps: the flags, Q, GE and T of the
    // status, FPSCR's flags.
    GuestResult interpreter = expected.result;
    interpreter.status = (interpreter.status & (status_flags | 0x20u)) | system_mode;
    // Cut down on both sides, so an FPSCR of 0x20000010 compares as 0x20000000.
    interpreter.fpscr &= 0xF0000000u;
    GuestResult native = got.result;
    native.fpscr &= 0xF0000000u;
    return orvane_cpu_test::results_agree(guest, interpreter, native) && expected.exclusive == got.exclusive &&
           expected.svcs == got.svcs;
}

}  // namespace

bool writes_mode(const GuestCase& guest) {
    if (guest.thumb) return false;
    return std::ranges::any_of(guest.code, [](std::uint32_t w) {
        // The first pattern is MSR with an immediate, the second MSR from a register; condition 15
        // is left out because it encodes other instructions.
        const bool msr = ((w & 0x0FB0F000u) == 0x0320F000u || (w & 0x0FB0FFF0u) == 0x0120F000u) && (w >> 28) != 15;
        // Bit 16 selects the control field, which holds the mode, and bit 22 the SPSR. So
        // 0xE121F000 (cpsr_c) counts, while 0xE328F20F (cpsr_f) does not. The words are tested
        // whether or not they are ever executed.
        return msr && (w & 0x00410000u) != 0;
    });
}

namespace {

// True for the first halfword of a BL or BLX pair. At offset 6 it looks at word 1, shifted down by
// 16. An address below code_base wraps the offset, which the range test catches.
bool thumb_pair_prefix(const std::vector<std::uint32_t>& code, std::uint32_t address) {
    const std::uint32_t offset = address - code_base;
    if (address < code_base || offset / 4 >= code.size()) return false;
    return ((code[offset / 4] >> (16 * ((offset / 2) % 2))) & 0xF800u) == 0xF000u;
}

// The case's image, its functions found from its start and from where the
// interpreter went that they do not reach: an address run that no function
// holds in its state (the first of each such run) and a landing place that
// is no block label of one.
vantrel::Discovery discover_case(vantrel::CodeImage& image, const std::vector<std::uint32_t>& code,
                                 const orvane_cpu_test::InterpreterTrace& trace) {
    // Each round may uncover code that calls for more starts, hence the loop. What is still not
    // held after the last round is left to the interpreter in run_native.
    const std::uint32_t end = end_of(code);
    auto inside = [&](std::uint32_t at) { return (at & ~1u) >= code_base && (at & ~1u) < end; };
    vantrel::Discovery found = vantrel::discover_functions(image);
    for (int round = 0; round < 8; ++round) {
        std::set<std::uint32_t> held, labels;
        for (const auto& [start, info] : found.functions) {
            const std::uint32_t state = info.thumb ? 1u : 0u;
            for (std::uint32_t at : info.instructions) {
                held.insert(at | state);
                // The second half of a BL or BLX pair, which the interpreter steps on its own.
                if (info.thumb && thumb_pair_prefix(code, at)) held.insert((at + 2) | state);
            }
            for (std::uint32_t at : info.labels) labels.insert(at | state);
        }
        std::set<std::uint32_t> wanted;
        for (std::uint32_t at : trace.executed) {
            // Stepping back by one instruction keeps the Thumb bit. If 0x100, 0x104 and 0x108 ran
            // and no function holds them, only 0x100 is wanted, since the others follow from it.
            const std::uint32_t before = at - ((at & 1u) ? 2u : 4u);
            if (inside(at) && !held.contains(at) && (!trace.executed.contains(before) || held.contains(before)))
                wanted.insert(at);
        }
        // A landing place must be a label even if a function holds it, because run_native can
        // enter code only at starts and labels.
        for (std::uint32_t at : trace.landed)
            if (inside(at) && !labels.contains(at)) wanted.insert(at);
        if (wanted.empty()) break;
        // The starts stay in the caller's image and add up over the rounds, and build_case then
        // emits from that same image.
        for (std::uint32_t at : wanted) image.starts.push_back({at, vantrel::StartKind::Hint});
        found = vantrel::discover_functions(image);
    }
    return found;
}

// One case through the pipeline: its tables, declarations and functions.
Built build_case(std::size_t index, const GuestCase& guest, const RunOptions& options) {
    Built built;
    const auto code = placed_code(guest);
    auto& trace = built.trace;
    // Must be set before the run, or check_seen would have no states to search.
    trace.record_states = true;
    built.expected =
        orvane_cpu_test::run_on_interpreter(guest, (guest.status & status_flags) | system_mode, 4096, true, &trace);

    vantrel::CodeImage image;
    image.name = "executable";
    image.base = code_base;
    // Words are stored low byte first: 0xE12FFF1E becomes 1E FF 2F E1.
    for (std::uint32_t word : code)
        for (unsigned k = 0; k < 4; ++k) image.code.push_back(static_cast<std::uint8_t>(word >> (8 * k)));
    image.starts.push_back({code_base | (guest.thumb ? 1u : 0u), vantrel::StartKind::EntryPoint});
    const vantrel::Discovery discovery = discover_case(image, code, trace);

    // All cases share one C unit and the same addresses, so the index keeps their names apart: a
    // Thumb start at 0x00100000 in case 3 is c3_00100000t.
    const std::string prefix = fmt::format("c{}_", index);
    vantrel::codegen::NameMap names;
    auto name_of = [&](std::uint32_t start, bool thumb) {
        return fmt::format("{}{:08X}{}", prefix, start, thumb ? "t" : "a");
    };
    // Filled in before anything is emitted, so that a function can name one that comes after it.
    for (const auto& [start, info] : discovery.functions)
        if (!info.instructions.empty()) names[start | (info.thumb ? 1u : 0u)] = name_of(start, info.thumb);

    std::string starts, declarations, bodies;
    std::vector<std::pair<std::uint32_t, std::string>> labels;
    std::size_t count = 0;
    for (const auto& [start, info] : discovery.functions) {
        const std::uint32_t state = info.thumb ? 1u : 0u;
        const std::string name = name_of(start, info.thumb);
        vantrel::codegen::TranslationContext context;
        context.names = &names;
        context.prefix = prefix;
        // A start on data has no instructions, and nothing to write.
        if (info.instructions.empty()) continue;
        // The count goes up only for functions that are written, in the order in which their
        // starts are listed, so a function's number is also its place in the starts table.
        auto emitted = vantrel::codegen::emit_function(bodies, image, context, start, info, count++, name, options.emit);
        if (!emitted) {
            built.failure = fmt::format("{}: {}", name, emitted.error().message);
            return built;
        }
        fmt::format_to(std::back_inserter(starts), "0x{:08X}u, ", start);
        fmt::format_to(std::back_inserter(declarations), "uint32_t {}(Context *ctx);\n", name);
        built.codes.emplace_back(start | state, name);
        for (std::uint32_t at : info.instructions) built.held.insert(at | state);
        for (std::uint32_t label : *emitted) labels.emplace_back(label | state, name);
    }
    // Starts first, so that an address that is a start belongs to its function.
    built.codes.insert(built.codes.end(), labels.begin(), labels.end());
    // A case without functions still gets one element in each array, as C has no arrays of length
    // zero. The declarations come before the bodies so that functions may call each other in any
    // order.
    built.text = fmt::format("uint32_t {0}recomp_starts[] = {{ {1}}};\nuint8_t {0}recomp_stale[{2}];\n{3}\n{4}", prefix,
                             starts.empty() ? "0u " : starts, std::max<std::size_t>(count, 1), declarations, bodies);
    // Called after the text is complete and before it is compiled, so a change made here reaches
    // both the library and the report.
    if (options.edit) options.edit(index, built.text);
    return built;
}

}  // namespace

std::vector<std::string> run_cases(const std::vector<GuestCase>& cases, const RunOptions& options) {
    std::string unit = fmt::format("#include \"recomp.h\"\n{}\n", testkit::recomp_natives_definition);
    // Stands at the end address, so that generated code which jumps there finds a function. It
    // changes nothing and returns the current address with its Thumb bit.
    unit += "RECOMP_EXPORT uint32_t diff_end(Context *ctx) { return ctx->r[15] | ctx->thumb; }\n\n";
    std::vector<Built> built(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Skipped here and again in the run below; the two tests must stay the same, since a
        // skipped case has nothing built.
        if (writes_mode(cases[i])) continue;
        built[i] = build_case(i, cases[i], options);
        unit += built[i].text + "\n";
    }
    testkit::TempDir dir;
    testkit::CBuild build;
    build.files = {{std::string(vantrel::codegen::recomp_header_name), std::string(vantrel::codegen::recomp_header())},
                   {"cases.c", unit}};
    auto library = testkit::compile_c_library(dir, build);
    // One unit holds every case, so an error in it stops them all and gives a single report, cut
    // to 20000 characters.
    if (!library) return {fmt::format("{}seed 0x{:X}: the unit did not compile: {}", options.label.empty() ? "" : options.label + ", ",
                                      options.seed, library.error().substr(0, 20000))};
    auto* end_code = library->get<Fn>("diff_end");

    std::vector<std::string> reports;
    std::size_t mismatches = 0;
    CTestHost host(code_base, host_size);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const GuestCase& guest = cases[i];
        if (writes_mode(guest)) continue;
        const auto code = placed_code(guest);
        // Every case starts at the same code_base, so the functions of the one before must go
        // first.
        host.clear_codes();
        host.add_code(end_of(code), end_code);
        for (const auto& [address, name] : built[i].codes) host.add_code(address, library->get<Fn>(name));
        const unsigned null_pages = null_pages_for(options.seed, i);
        NativeOutcome got = run_native(host, guest, code, built[i], null_pages);
        if (!built[i].failure.empty()) got.failure = built[i].failure;
        const InterpreterOutcome& expected = built[i].expected;
        if (agree(guest, expected, got)) continue;
        // Every mismatch is counted but only the first options.reported are written out; the line
        // added after the loop gives the total. An empty list means that no case differed.
        if (++mismatches <= options.reported) reports.push_back(report(options, i, guest, null_pages, expected, got, built[i]));
    }
    if (mismatches > options.reported)
        reports.push_back(fmt::format("{} mismatches in all of {} cases", mismatches, cases.size()));
    return reports;
}

std::string summary(const std::vector<std::string>& reports) {
    return fmt::format("{} reports:\n{}", reports.size(), fmt::join(reports, "\n"));
}

}  // namespace vantrel_diff

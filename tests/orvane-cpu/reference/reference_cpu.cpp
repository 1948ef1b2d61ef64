/*
 * Runs guest cases on qemu-arm and on the interpreter, decides whether the two results agree, and
 * prints the differences. A batch is packed into one file for one qemu-arm process, whose output
 * is cut back into an outcome per case in the same order. Each outcome carries the status the
 * reference began with, which the interpreter run takes as its own start, so the reference has to
 * run first. The byte layouts written and read here must match those of the program that qemu-arm
 * runs.
 */
#include "reference_cpu.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "build_paths.h"
#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "platform/file.h"
#include "platform/process.h"
#include "test_bus.h"
#include "testkit/testkit.h"

namespace orvane_cpu_test {
namespace {

constexpr std::string_view setup_hint = "install it with scripts/setup.sh";
// The fixed part of one result: start status 4, fifteen registers 60, status 4, 32 VFP registers
// 128 and FPSCR 4 make 200 bytes. The window follows it.
constexpr std::size_t result_bytes = 200;

// Least significant byte first on any host: 0x00100000 becomes 00 00 10 00.
void put_u32(std::string& out, std::uint32_t value) {
    for (unsigned k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

std::uint32_t get_u32(const std::string& in, std::size_t offset) {
    std::uint32_t value = 0;
    // The step through uint8_t matters where char is signed: a byte of 0x80 would otherwise carry
    // its sign into the upper bits.
    for (unsigned k = 0; k < 4; ++k) value |= std::uint32_t{static_cast<std::uint8_t>(in[offset + k])} << (8 * k);
    return value;
}

// A record is 51 words (two byte lengths, 15 registers, status, 32 VFP registers, FPSCR), then
// code and window without padding. Two code words and a 16-byte window take 204 + 8 + 16 = 228
// bytes.
std::string encode_cases(const std::vector<GuestCase>& cases) {
    std::string out;
    for (const auto& c : cases) {
        put_u32(out, static_cast<std::uint32_t>(4 * c.code.size()));
        put_u32(out, static_cast<std::uint32_t>(c.window.size()));
        for (std::uint32_t r : c.regs) put_u32(out, r);
        // The T bit comes from `thumb` alone; whatever the status holds there is dropped.
        put_u32(out, (c.status & ~0x20u) | (c.thumb ? 0x20u : 0u));
        for (std::uint32_t s : c.vfp) put_u32(out, s);
        put_u32(out, c.fpscr);
        for (std::uint32_t w : c.code) put_u32(out, w);
        out.append(reinterpret_cast<const char*>(c.window.data()), c.window.size());
    }
    return out;
}

// For example 0x600F0010 shows as [-ZC--] ge=F.
std::string show_status(std::uint32_t word) {
    return fmt::format("0x{:08X} [{}{}{}{}{}] ge={:X}", word, (word >> 31) & 1 ? 'N' : '-', (word >> 30) & 1 ? 'Z' : '-',
                       (word >> 29) & 1 ? 'C' : '-', (word >> 28) & 1 ? 'V' : '-', (word >> 27) & 1 ? 'Q' : '-',
                       (word >> 16) & 0xF);
}

std::string show_vfp(const std::array<std::uint32_t, 32>& vfp, std::uint32_t fpscr) {
    std::string text = fmt::format("\n    fpscr=0x{:08X}", fpscr);
    for (unsigned k = 0; k < 32; ++k) {
        fmt::format_to(std::back_inserter(text), "{}s{:<2}=0x{:08X}", k % 8 == 0 ? "\n    " : "  ", k, vfp[k]);
    }
    return text;
}

// All exponent bits set and a fraction other than zero; 0x7F800000 is infinity and does not count.
bool is_nan_single(std::uint32_t bits) { return (bits & 0x7F800000) == 0x7F800000 && (bits & 0x007FFFFF) != 0; }
bool is_nan_double(std::uint32_t low, std::uint32_t high) {
    // The fraction spans both words, so a high word of 0x7FF00000 is a NaN as soon as the low word
    // is not zero.
    return (high & 0x7FF00000) == 0x7FF00000 && ((high & 0x000FFFFF) != 0 || low != 0);
}

std::string show_registers(const std::array<std::uint32_t, 15>& regs) {
    std::string text;
    for (unsigned k = 0; k < 15; ++k) {
        fmt::format_to(std::back_inserter(text), "{}r{:<2}=0x{:08X}", k % 5 == 0 ? "\n    " : "  ", k, regs[k]);
    }
    return text;
}

}  // namespace

// Core registers, status and window must match bit for bit. VFP registers may differ only where
// the case's compare mode allows it, and then only between two NaNs.
bool results_agree(const GuestCase& guest, const GuestResult& reference, const GuestResult& interpreter) {
    if (reference.regs != interpreter.regs || reference.status != interpreter.status ||
        reference.window != interpreter.window) {
        return false;
    }
    // The exception flags are masked out on both sides; every other FPSCR bit counts.
    if ((reference.fpscr & ~fpscr_exception_flags) != (interpreter.fpscr & ~fpscr_exception_flags)) return false;
    for (unsigned k = 0; k < 32; ++k) {
        if (reference.vfp[k] == interpreter.vfp[k]) continue;
        switch (guest.float_compare) {
        case FloatCompare::Bits: return false;
        case FloatCompare::Singles:
            if (!is_nan_single(reference.vfp[k]) || !is_nan_single(interpreter.vfp[k])) return false;
            break;
        case FloatCompare::Doubles: {
            // Singles pair up into doubles, so a difference in s5 is judged on s4 and s5 together,
            // with the even register as the low word.
            unsigned low = k & ~1u;
            if (!is_nan_double(reference.vfp[low], reference.vfp[low + 1]) ||
                !is_nan_double(interpreter.vfp[low], interpreter.vfp[low + 1])) {
                return false;
            }
            break;
        }
        }
    }
    return true;
}

// The first halfword goes into the low half, as little-endian memory holds it: 0x1234, 0x5678
// become 0x56781234. An odd count is filled up with thumb_padding.
std::vector<std::uint32_t> pack_thumb(const std::vector<std::uint16_t>& halfwords) {
    std::vector<std::uint32_t> words;
    for (std::size_t k = 0; k < halfwords.size(); k += 2) {
        std::uint32_t high = k + 1 < halfwords.size() ? halfwords[k + 1] : thumb_padding;
        words.push_back(halfwords[k] | (high << 16));
    }
    return words;
}

std::optional<std::string> reference_tools_missing() {
    std::string_view missing = ORVANE_CPU_MISSING_TOOL;
    if (missing.empty()) return std::nullopt;
    return fmt::format("{} was not found when the tests were built, {}", missing, setup_hint);
}

// Gives one outcome per case, in order, or an error for the whole batch; partial results are never
// returned.
platform::Result<std::vector<ReferenceOutcome>> run_on_reference(const std::vector<GuestCase>& cases) {
    if (auto missing = reference_tools_missing()) return std::unexpected(platform::Error{*missing});
    // One oversized case refuses the batch before anything is written or started.
    for (const auto& c : cases) {
        if (c.code.size() > reference_max_code_words || c.window.size() > reference_max_window) {
            return std::unexpected(platform::Error{"could not run a case on the reference, code or window too large"});
        }
    }
    testkit::TempDir folder;
    auto input = folder / "cases.bin";
    if (auto written = platform::write_file_atomic(input, encode_cases(cases)); !written) {
        return std::unexpected(written.error());
    }

    platform::ProcessOptions options;
    options.argv = {"qemu-arm", "-cpu", "arm11mpcore", ORVANE_CPU_REFERENCE_PROGRAM, input.string()};
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    // The limit covers the whole batch, not a single case.
    options.timeout = std::chrono::seconds(120);
    auto ran = platform::run_process(options);
    if (!ran) {
        return std::unexpected(platform::Error{fmt::format("qemu-arm did not start ({}), {}", ran.error().message, setup_hint)});
    }
    // Tested ahead of success() so that a timeout gets its own message.
    if (ran->timed_out) return std::unexpected(platform::Error{"the reference process timed out"});
    if (!ran->success()) {
        return std::unexpected(platform::Error{fmt::format("the reference process failed, exit {} signal {}: {}",
                                                           ran->exit_code, ran->signal, ran->err)});
    }

    std::vector<ReferenceOutcome> outcomes;
    std::size_t offset = 0;
    const std::string& out = ran->out;
    for (const auto& c : cases) {
        // The subtraction cannot wrap: offset grows only by amounts this test has already found
        // present.
        if (out.size() - offset < result_bytes + c.window.size()) {
            return std::unexpected(platform::Error{fmt::format("the reference output was cut after {} of {} cases",
                                                               outcomes.size(), cases.size())});
        }
        ReferenceOutcome outcome;
        outcome.start_status = get_u32(out, offset);
        // Registers fill bytes 4 to 63, status 64 to 67, VFP 68 to 195 and FPSCR 196 to 199, which
        // adds up to result_bytes.
        for (unsigned k = 0; k < 15; ++k) outcome.result.regs[k] = get_u32(out, offset + 4 + 4 * k);
        outcome.result.status = get_u32(out, offset + 64);
        for (unsigned k = 0; k < 32; ++k) outcome.result.vfp[k] = get_u32(out, offset + 68 + 4 * k);
        outcome.result.fpscr = get_u32(out, offset + 196);
        // The output holds no window length, so it is taken from the case that was sent.
        auto window = out.begin() + static_cast<std::ptrdiff_t>(offset + result_bytes);
        outcome.result.window.assign(window, window + static_cast<std::ptrdiff_t>(c.window.size()));
        offset += result_bytes + c.window.size();
        outcomes.push_back(std::move(outcome));
    }
    // Left-over bytes mean the two sides disagree about the layout, so the outcomes already cut
    // out are not to be relied on either.
    if (offset != out.size()) return std::unexpected(platform::Error{"the reference wrote more than its cases"});
    return outcomes;
}

// Steps through the code until r15 reaches its end in ARM state, an instruction exits, or step_cap
// steps are used up. At the cap neither reached_end nor stopped is set by the loop. A trace, if
// given, is filled along the way.
InterpreterOutcome run_on_interpreter(const GuestCase& guest, std::uint32_t start_status, unsigned step_cap,
                                      bool continue_after_svc, InterpreterTrace* trace) {
    TestBus bus;
    std::vector<std::uint32_t> code = guest.code;
    // The end is accepted only in ARM state, so Thumb code gets an extra word behind it;
    // code_bytes counts that word, which puts `end` after it.
    if (guest.thumb) code.push_back(thumb_exit_word);
    const auto code_bytes = static_cast<std::uint32_t>(4 * code.size());
    bus.map(reference_code_base, code_bytes);
    bus.place_words(reference_code_base, code);
    // A reference to the bus's own storage: the guest's stores land in it, and the result copies
    // it after the run.
    auto& window = bus.map(reference_window_base, guest.window.size());
    std::copy(guest.window.begin(), guest.window.end(), window.begin());

    orvane_cpu::CpuState state;
    for (unsigned k = 0; k < 15; ++k) state.regs[k] = guest.regs[k];
    state.cpsr = psr_from_word(start_status);
    // Set after the conversion, so the case's own state wins over the T bit in start_status.
    state.cpsr.t = guest.thumb;
    state.regs[15] = reference_code_base;
    state.vfp = guest.vfp;
    state.fpscr = guest.fpscr;

    InterpreterOutcome outcome;
    const std::uint32_t end = reference_code_base + code_bytes;
    for (unsigned step = 0; step < step_cap; ++step) {
        const std::uint32_t address = state.regs[15];
        // Tested before the fetch, because the mapping of the code stops at `end`.
        if (address == end && !state.cpsr.t) {
            outcome.reached_end = true;
            break;
        }
        orvane_cpu::StepExit exit;
        const bool thumb = state.cpsr.t;
        if (trace) trace->executed.insert(address | (thumb ? 1u : 0u));
        // Recorded before the instruction runs. Slot 15 is the address with the Thumb state in bit
        // 0, slot 16 the status word.
        if (trace && trace->record_states) {
            auto& before = trace->states.emplace_back();
            std::copy_n(state.regs.begin(), 15, before.begin());
            before[15] = address | (thumb ? 1u : 0u);
            before[16] = orvane_cpu::psr_word(state.cpsr);
        }
        if (thumb) {
            const std::uint16_t half = bus.read16(address);
            // An instruction that reads r15 sees its own address plus 4 in Thumb state, and plus 8
            // in ARM state below.
            state.regs[15] = address + 4;
            exit = orvane_cpu::execute_thumb(state, bus, half);
        } else {
            const std::uint32_t word = bus.read32(address);
            state.regs[15] = address + 8;
            exit = orvane_cpu::execute_arm(state, bus, word);
        }
        // The flag, not a changed r15, tells a branch: a jump to A + 8 in ARM state leaves r15 at
        // the value it already had. It must be cleared here, or the next step would look like a
        // branch too.
        if (state.pc_written) {
            state.pc_written = false;
            if (trace) trace->landed.insert(state.regs[15] | (state.cpsr.t ? 1u : 0u));
        } else {
            // Takes back the read-ahead: an ARM instruction at A ran with r15 = A + 8 and goes on
            // at A + 4. `thumb` is the state the instruction was fetched in.
            state.regs[15] = address + (thumb ? 2 : 4);
        }
        // The call is logged with r0 to r3 as they stand, and the run goes on from the r15 settled
        // above. It still uses up a step.
        if (exit.kind == orvane_cpu::StepKind::SupervisorCall && continue_after_svc) {
            outcome.svcs.push_back({exit.first, {state.regs[0], state.regs[1], state.regs[2], state.regs[3]}});
            continue;
        }
        if (exit.kind != orvane_cpu::StepKind::Continue) {
            outcome.stopped = exit;
            break;
        }
    }
    outcome.final_pc = state.regs[15];
    outcome.thumb = state.cpsr.t;
    outcome.exclusive = state.exclusive;
    for (unsigned k = 0; k < 15; ++k) outcome.result.regs[k] = state.regs[k];
    outcome.result.status = orvane_cpu::psr_word(state.cpsr);
    outcome.result.vfp = state.vfp;
    outcome.result.fpscr = state.fpscr;
    outcome.result.window = window;
    return outcome;
}

// Falls back to plain addresses and words when there is no objdump or it fails, so a mismatch
// report always has its code.
std::string disassemble(const std::vector<std::uint32_t>& words, bool thumb) {
    std::string bare;
    for (std::size_t k = 0; k < words.size(); ++k) {
        fmt::format_to(std::back_inserter(bare), "    {:08X}: {:08X}\n", reference_code_base + 4 * k, words[k]);
    }
    std::string_view objdump = ORVANE_ARM_OBJDUMP;
    if (objdump.empty()) return bare;
    testkit::TempDir folder;
    std::string bytes;
    for (std::uint32_t w : words) put_u32(bytes, w);
    auto file = folder / "code.bin";
    if (!platform::write_file_atomic(file, bytes)) return bare;
    platform::ProcessOptions options;
    // The adjusted address must equal reference_code_base for both kinds of listing to show the
    // same addresses.
    options.argv = {std::string(objdump), "-D", "-b", "binary", "-marm", "--adjust-vma=0x00100000", file.string()};
    // Index 4 is the place of -marm; inserting there keeps "-b binary" together.
    if (thumb) options.argv.insert(options.argv.begin() + 4, "-Mforce-thumb");
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Null;
    options.timeout = std::chrono::seconds(20);
    auto ran = platform::run_process(options);
    if (!ran || !ran->success()) return bare;
    // Keep the instruction lines only: "  100000:\te0910002 \tadds\tr0, r1, r2".
    std::string text;
    std::size_t start = 0;
    while (start < ran->out.size()) {
        std::size_t stop = ran->out.find('\n', start);
        // A last line without a newline still counts.
        if (stop == std::string::npos) stop = ran->out.size();
        std::string_view line(ran->out.data() + start, stop - start);
        // A colon followed by a tab marks an instruction line; headings and blank lines lack it.
        if (line.find(":\t") != std::string_view::npos) fmt::format_to(std::back_inserter(text), "    {}\n", line);
        start = stop + 1;
    }
    return text.empty() ? bare : text;
}

std::string describe_mismatch(const GuestCase& guest, const ReferenceOutcome& reference,
                              const InterpreterOutcome& interpreter) {
    std::string text = fmt::format("  code ({}):\n", guest.thumb ? "Thumb" : "ARM") + disassemble(guest.code, guest.thumb);
    fmt::format_to(std::back_inserter(text), "  start: status {}{}\n", show_status(reference.start_status),
                   show_registers(guest.regs));
    fmt::format_to(std::back_inserter(text), "  reference:   status {}{}\n", show_status(reference.result.status),
                   show_registers(reference.result.regs));
    fmt::format_to(std::back_inserter(text), "  interpreter: status {}{}\n", show_status(interpreter.result.status),
                   show_registers(interpreter.result.regs));
    // Integer cases skip this long block unless VFP state was set or differs. The test is exact,
    // so exception flags that results_agree ignores can bring it up.
    if (guest.vfp != std::array<std::uint32_t, 32>{} || guest.fpscr != 0 ||
        reference.result.vfp != interpreter.result.vfp || reference.result.fpscr != interpreter.result.fpscr) {
        fmt::format_to(std::back_inserter(text), "  vfp start:{}\n  vfp reference:{}\n  vfp interpreter:{}\n",
                       show_vfp(guest.vfp, guest.fpscr), show_vfp(reference.result.vfp, reference.result.fpscr),
                       show_vfp(interpreter.result.vfp, interpreter.result.fpscr));
    }
    // Neither end nor exit means the step cap ran out; the address alone is shown then.
    if (!interpreter.reached_end) {
        fmt::format_to(std::back_inserter(text), "  the interpreter stopped at 0x{:08X}", interpreter.final_pc);
        if (interpreter.stopped) {
            fmt::format_to(std::back_inserter(text), " with exit {} (0x{:08X}, 0x{:08X})",
                           static_cast<int>(interpreter.stopped->kind), interpreter.stopped->first,
                           interpreter.stopped->second);
        }
        text += '\n';
    }
    for (std::size_t k = 0; k < guest.window.size(); ++k) {
        // A window shorter than the case's reads as zero here instead of running past its end.
        std::uint8_t ours = k < interpreter.result.window.size() ? interpreter.result.window[k] : 0;
        std::uint8_t theirs = k < reference.result.window.size() ? reference.result.window[k] : 0;
        if (ours != theirs) {
            fmt::format_to(std::back_inserter(text), "  window byte 0x{:08X}: reference 0x{:02X}, interpreter 0x{:02X}\n",
                           reference_window_base + k, theirs, ours);
        }
    }
    return text;
}

}  // namespace orvane_cpu_test

#pragma once
// Running guest code on the reference CPU (the start file under
// qemu-arm -cpu arm11mpcore) and on execute_arm over the test bus, from the
// same start, so the two results can be compared.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orvane_cpu/state.h"
#include "platform/error.h"

namespace orvane_cpu_test {

inline constexpr std::uint32_t reference_code_base = 0x00100000;
inline constexpr std::uint32_t reference_window_base = 0x00200000;
inline constexpr std::size_t reference_max_code_words = 0x8000 / 4;
inline constexpr std::size_t reference_max_window = 0x1000;

// How the VFP registers of two results are compared: bit for bit, or with
// any two NaNs as equal, taking the registers as singles or as doubles. A
// NaN result is the host's on one side and the ARM rules' on the other.
enum class FloatCompare { Bits, Singles, Doubles };

// One case: the words placed at the code base, r0-r14, the status (N Z C V Q
// and GE are applied; the reference process runs in User mode), s0-s31 and
// FPSCR, the bytes of the window, and the state the code is entered in.
// Thumb code is halfwords packed two to a word, the first in the low half,
// and ends on a word.
struct GuestCase {
    std::vector<std::uint32_t> code;
    std::array<std::uint32_t, 15> regs{};
    std::uint32_t status = 0;
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
    std::vector<std::uint8_t> window;
    bool thumb = false;
    FloatCompare float_compare = FloatCompare::Bits;
};

// The cumulative exception flags of FPSCR (bits 0-4 and 7), which this
// interpreter never sets and the comparison leaves out.
inline constexpr std::uint32_t fpscr_exception_flags = 0x9F;

// Thumb code leaves for the ARM epilogue through this word at its end:
// "bx pc" at a word address (to ARM at the next word), then "mov r8, r8",
// never reached. Neither changes a register or a flag.
inline constexpr std::uint32_t thumb_exit_word = 0x46C04778;
inline constexpr std::uint16_t thumb_padding = 0x46C0;  // mov r8, r8

// Halfwords as a case's code words, padded to a whole word.
std::vector<std::uint32_t> pack_thumb(const std::vector<std::uint16_t>& halfwords);

struct GuestResult {
    std::array<std::uint32_t, 15> regs{};
    std::uint32_t status = 0;
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
    std::vector<std::uint8_t> window;
    bool operator==(const GuestResult&) const = default;
};

// Whether two results agree: registers, status and window exactly, FPSCR
// without its exception flags, the VFP registers by the case's FloatCompare.
bool results_agree(const GuestCase& guest, const GuestResult& reference, const GuestResult& interpreter);

// What the reference reported for one case: the status the code started
// from and the result.
struct ReferenceOutcome {
    std::uint32_t start_status = 0;
    GuestResult result;
};

// Runs every case in one reference process. Fails when a tool is missing
// (with its name and the setup script), the process fails or times out, or
// its output is cut.
platform::Result<std::vector<ReferenceOutcome>> run_on_reference(const std::vector<GuestCase>& cases);

// The interpreter's side, the callers' contract: r15 = A + 8 (A + 4 in Thumb
// state) before each instruction, A + 4 (A + 2) after unless the instruction
// wrote r15, until r15 reaches the end of the code (for Thumb code, the word
// after the exit word that the reference runs too) or `step_cap` instructions
// ran. An exit other than Continue stops the run.
//
// With `continue_after_svc` a supervisor call does not stop the run: it is
// recorded and the code goes on after it, for callers whose other side
// answers calls by recording them.
struct SvcRecord {
    std::uint32_t number = 0;
    std::array<std::uint32_t, 4> r{};  // r0 to r3 at the call
    bool operator==(const SvcRecord&) const = default;
};
struct InterpreterOutcome {
    GuestResult result;
    bool reached_end = false;
    std::optional<orvane_cpu::StepExit> stopped;
    std::uint32_t final_pc = 0;
    bool thumb = false;                      // the T bit at the end
    std::optional<std::uint32_t> exclusive;  // the monitor at the end
    std::vector<SvcRecord> svcs;             // with continue_after_svc
};
// Where a run went, for callers that build code from it: every address it
// executed and every address a write of r15 led to, Thumb code with bit 0 set.
// With `record_states`, also the state before every step: r0-r14, the
// address with the Thumb bit, and the status word.
struct InterpreterTrace {
    std::set<std::uint32_t> executed;
    std::set<std::uint32_t> landed;
    bool record_states = false;
    std::vector<std::array<std::uint32_t, 17>> states;
};
InterpreterOutcome run_on_interpreter(const GuestCase& guest, std::uint32_t start_status,
                                      unsigned step_cap = 4096, bool continue_after_svc = false,
                                      InterpreterTrace* trace = nullptr);

// The words as the cross disassembler shows them, one line each with its
// address; the bare words when the disassembler cannot run.
std::string disassemble(const std::vector<std::uint32_t>& words, bool thumb = false);

// The words, start and both results of a case, for a mismatch report.
std::string describe_mismatch(const GuestCase& guest, const ReferenceOutcome& reference,
                              const InterpreterOutcome& interpreter);

// Runs the cases on the reference and on the interpreter; the mismatch
// reports, the first few in full, then the count. `label` and `names` (one
// per case, or none) head each report.
std::vector<std::string> compare_with_reference(const std::vector<GuestCase>& cases, const std::string& label,
                                                const std::vector<std::string>& names = {});

// One hand-picked snippet of an assembled snippets file.
struct Snippet {
    std::string name;
    std::vector<std::uint32_t> code;
    bool thumb = false;
};

// An assembled snippets file: for each snippet its code length in bytes, its
// state (0 ARM, 1 Thumb), its name (NUL-terminated, padded to a word) and its
// code. Empty with `error` set when it cannot be read or is cut.
std::vector<Snippet> load_snippets(const std::filesystem::path& path, std::string& error);

// Each snippet from `starts` random starts (random_start with a window of
// random bytes), the snippet's name for each case in `names`.
std::vector<GuestCase> snippet_cases(const std::vector<Snippet>& snippets, unsigned starts, std::uint64_t seed,
                                     std::vector<std::string>& names);

// The keys of a deviation list: the bold words that start its items,
// "- **key**: ...". Empty with `error` set when it cannot be read.
std::set<std::string> deviation_keys(const std::filesystem::path& path, std::string& error);

// Why the reference tests cannot run, when a tool was missing at build time.
std::optional<std::string> reference_tools_missing();

}  // namespace orvane_cpu_test

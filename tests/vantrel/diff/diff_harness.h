#pragma once
// The differential harness: guest code translated into C, compiled with gcc
// and run on the C test host, against the interpreter on the same bytes and
// start state.
//
// A case is an orvane_cpu_test::GuestCase: the words placed at 0x00100000
// (Thumb code as halfwords packed two to a word), r0-r14, the status word's
// N Z C V Q and GE, s0-s31 and FPSCR, the bytes of the window at 0x00200000,
// and whether the code is entered in Thumb state. Code runs from 0x00100000
// until r15 reaches the word after the code in ARM state (the end address;
// Thumb cases get the reference's exit word appended, which leads there).
//
// Every case becomes an image of its code at 0x00100000, entered at its
// start in its state. discover_functions finds its functions; code the
// interpreter runs or jumps to that no function holds in that state (the
// far side of a computed jump, say) becomes a start too, as the runtime's
// hints make it. Each function is written by the emission pipeline (with
// hoisting and caching unless the options leave them out) under a prefix of
// the case's own, beside the case's recomp_starts and recomp_stale tables;
// all cases of a run share one C unit, compiled once as a shared library and
// loaded. The host enters the code through its lookup at r15, every start
// and block label of a function leading to it, with budget to spare. What
// the translated code leaves to the interpreter runs on the interpreter
// through the host's callback, one instruction on a copy of the Context's
// state; supervisor calls are recorded with r0 to r3 and go on. Some cases
// see the window's pages as null pointers in the page tables, served by the
// callbacks with the same bytes.
//
// Compared: r0-r14, N Z C V Q, GE, the Thumb state, the exclusive monitor,
// s0-s31 (NaNs by the case's FloatCompare), FPSCR bits 31-28, every byte of
// the window and the supervisor calls at the end; and at every interpret,
// svc and lookup callback, where the Context must be whole, its r0-r14,
// N Z C V Q and GE against the interpreter's state before the same
// instruction. A mismatch report holds the seed, the case's index, its words
// with their disassembly, the start state, both results, the first callback
// that saw a different Context, and the generated C.
//
// Example:
//     auto cases = orvane_cpu_test::generate_media_cases(seed, 500);
//     auto reports = vantrel_diff::run_cases(cases, {.seed = seed, .label = "media"});
//     EXPECT_TRUE(reports.empty()) << vantrel_diff::summary(reports);
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "reference_cpu.h"
#include "vantrel/codegen/function.h"

namespace vantrel_diff {

using orvane_cpu_test::GuestCase;
using vantrel::codegen::TranslationContext;

inline constexpr std::uint32_t code_base = orvane_cpu_test::reference_code_base;
inline constexpr std::uint32_t window_base = orvane_cpu_test::reference_window_base;

struct RunOptions {
    std::uint64_t seed = 0;  // named in the reports, so that a run can be repeated
    std::string label;       // names the run in the reports
    vantrel::codegen::EmitOptions emit;  // the pipeline's stages
    // Edits the C of a case (its tables and functions) before it is
    // compiled, for checking that a wrong translation is caught. Arguments:
    // the case's index and its text.
    std::function<void(std::size_t, std::string&)> edit;
    std::size_t reported = 5;  // mismatches reported in full; the rest are counted
};

// Runs every case; the mismatch reports (empty when all agree), the last one
// giving the count when more than `reported` disagree. A unit that does not
// compile is one report with the compiler's output.
std::vector<std::string> run_cases(const std::vector<GuestCase>& cases, const RunOptions& options);

// Whether a case holds an MSR of the control field or of the SPSR. The
// reference's cases run in User mode, where those do nothing; the harness
// runs them in System mode, where they would leave it, which translated code
// never does. run_cases skips such cases.
bool writes_mode(const GuestCase& guest);

// The reports joined for a test's failure message.
std::string summary(const std::vector<std::string>& reports);

}  // namespace vantrel_diff

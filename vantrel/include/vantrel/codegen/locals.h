#pragma once
// Register caching: a generated function keeps every guest register, flag,
// VFP word and fpscr it mentions in C locals, written back to the Context
// only where the host or another function can look at it.
//
// The line scanner reads the function's final text one line at a time by the
// translators' fixed forms ("ctx->r[N]", "ctx->n", "vfp_s(ctx, N)" ...),
// replaces each form by its local and reports what the line reads, writes,
// and how control leaves it. cache_locals runs a forward pass (which locals
// may differ from the Context) and a backward pass (which may still be
// needed) over those events and writes the body with its prologue, the
// per-line SYNC_OUT write-back sets and the shared ways out of budget.
//
// A form the scanner does not recognise stays as it was, in the Context.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/error.h"

namespace vantrel::codegen {

// Local ids: 0-15 core registers, 16-19 the flags n z c v, 20-51 the VFP
// words s0-s31, 52 fpscr. A set of ids is a mask with bit id set.
inline constexpr std::uint32_t local_flag_n = 16;
inline constexpr std::uint32_t local_vfp0 = 20;
inline constexpr std::uint32_t local_fpscr = 52;
inline constexpr std::uint32_t local_count = 53;

constexpr std::uint64_t local_bit(std::uint32_t id) { return std::uint64_t{1} << id; }

struct LocalDescription {
    std::string name;        // "reg3_", "flag_z_", "vfp7_", "fpscr_"
    std::string type;        // "uint32_t" or "uint8_t"
    std::string expression;  // "ctx->r[3]", "ctx->z", "ctx->vfp[7]", "*ctx->fpscr"
    bool operator==(const LocalDescription&) const = default;
};

// id must be below local_count.
LocalDescription describe_local(std::uint32_t id);

struct LocalEvent {
    // The order is the events' number.
    enum class Kind : std::uint8_t { Read, Write, Boundary, Sync, Exit, Dispatch, Goto, Block };
    Kind kind = Kind::Boundary;
    std::uint32_t id = 0;      // Read and Write
    bool whole = false;        // Write: a plain assignment, not an update
    bool conditional = false;  // need not happen every time the line runs
    std::string label;         // Goto
    bool operator==(const LocalEvent&) const = default;
};

struct LineScan {
    std::string text;  // the line with every form replaced by its local
    std::vector<LocalEvent> events;
    std::optional<std::string> label;  // "dispatch" or "L_..." for a label line
    bool operator==(const LineScan&) const = default;
};

// Carried from one line of a body to the next by the caller.
struct ScanState {
    std::uint64_t used = 0;     // every id met so far
    bool conditional = false;   // after if, for, else, case, while, switch or "?" up to the next ";"
    std::vector<bool> nesting;  // per open "{": whether it was opened conditionally
};

// One line without its line end.
LineScan scan_line(std::string_view line, ScanState& state);

// How the token [start, end) of the line is used: 0 read, 1 plain write,
// 2 read and update.
int classify_access(std::string_view line, std::size_t start, std::size_t end);

struct NumberedMatch {
    std::uint32_t number = 0;
    std::size_t length = 0;  // prefix, digits and suffix
    bool operator==(const NumberedMatch&) const = default;
};

// The text starts with prefix, decimal digits forming a number that fits in
// 32 bits, and suffix.
std::optional<NumberedMatch> match_numbered(std::string_view text, std::string_view prefix, std::string_view suffix);

// The length of the text's leading run of hexadecimal digits.
std::size_t hex_digits_len(std::string_view text);

// Splits a body at its line ends ("\r\n" as "\n"; no empty line after a
// final line end) and scans every line with one state.
struct BodyScan {
    std::vector<LineScan> lines;
    std::uint64_t used = 0;
};
BodyScan scan_body(std::string_view body);

// Label text to line index; a label met twice keeps its later line.
std::map<std::string, std::size_t, std::less<>> index_labels(std::span<const LineScan> lines);

// "#undef SYNC_OUT\n#define SYNC_OUT() do { ... } while (0)\n" writing back
// the mask's locals (fpscr last) and, with the budget flag, the budget.
std::string format_sync_out(std::uint64_t mask, bool budget);

// The most ways out of budget a function has: sixteen sets of their own and
// one for the union of the rest.
inline constexpr std::size_t max_budget_ways = 17;

// The cached body: prologue and rewritten lines. body is the text before the
// scan. Fails with "a block's check" when a line with a budget check does not
// end in ");".
Result<std::string> cache_locals(std::span<const LineScan> lines, std::uint64_t used, std::string_view body);

// What follows a cached function's closing brace: the header's defaults again.
std::string_view restore_defaults();

}  // namespace vantrel::codegen

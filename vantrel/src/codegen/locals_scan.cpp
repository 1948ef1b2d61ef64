// The line scanner of register caching: one pass over each line, comparing
// bytes at each position against the fixed forms the translators write.
#include <array>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "vantrel/codegen/locals.h"

#include "c_text.h"

namespace vantrel::codegen {
namespace {

// Rewrites accesses to the Context in generated C into names of local variables, and lists as
// events what each line does with them. scan_body feeds the lines in order to scan_line, which
// runs a fresh LineScanner on each; step finds the next token, identifier handles names, and both
// report through add and replace. ScanState is shared by the lines of a body because braces,
// conditions and the set of used locals carry over, so source order matters. Events follow the
// text: ctx->r[0] = ctx->r[1]; gives the write of 0, the read of 1, then a boundary.
std::optional<std::string> label_of(std::string_view line) {
    const std::string_view text = trim(line);
    if (text == "dispatch:") return std::string("dispatch");
    // A size above 3 demands at least one character between L_ and the colon; a space or tab
    // inside rules the line out.
    if (text.size() > 3 && text.starts_with("L_") && text.ends_with(':') &&
        text.find_first_of(" \t") == std::string_view::npos) {
        return std::string(text.substr(0, text.size() - 1));
    }
    return std::nullopt;
}

struct ConditionMacro {
    std::string_view name;
    std::string_view replacement;
    std::array<char, 3> flags;  // read in this order; 0 ends the list
};

// These mirror the C_ macros of recomp.h with flag locals in place of the Context's fields, so the
// two must change together. The flags must name whatever the replacement reads, or that read goes
// unreported.
constexpr std::array<ConditionMacro, 14> condition_macros = {{
    {"C_EQ", "(flag_z_)", {'z'}},
    {"C_NE", "(!flag_z_)", {'z'}},
    {"C_CS", "(flag_c_)", {'c'}},
    {"C_CC", "(!flag_c_)", {'c'}},
    {"C_MI", "(flag_n_)", {'n'}},
    {"C_PL", "(!flag_n_)", {'n'}},
    {"C_VS", "(flag_v_)", {'v'}},
    {"C_VC", "(!flag_v_)", {'v'}},
    {"C_HI", "(flag_c_ && !flag_z_)", {'c', 'z'}},
    {"C_LS", "(!flag_c_ || flag_z_)", {'c', 'z'}},
    {"C_GE", "(flag_n_ == flag_v_)", {'n', 'v'}},
    {"C_LT", "(flag_n_ != flag_v_)", {'n', 'v'}},
    {"C_GT", "(!flag_z_ && flag_n_ == flag_v_)", {'z', 'n', 'v'}},
    {"C_LE", "(flag_z_ || flag_n_ != flag_v_)", {'z', 'n', 'v'}},
}};

// The order n, z, c, v must agree with the string describe_local indexes; any other letter counts
// as v.
std::uint32_t flag_id(char letter) {
    switch (letter) {
    case 'n': return local_flag_n;
    case 'z': return local_flag_n + 1;
    case 'c': return local_flag_n + 2;
    default: return local_flag_n + 3;
    }
}

// In recomp.h these run SYNC_OUT, work on the Context and then run SYNC_IN, so the locals are
// stored before and loaded again after.
constexpr std::array<std::string_view, 7> sync_macros = {"SVC",       "SVC_TICK", "SVC_WAIT",      "SVC_RELEASE",
                                                         "INTERPRET", "CALL",     "CALL_RETURNING"};
// These store the locals and leave the function, so no SYNC_IN follows.
constexpr std::array<std::string_view, 5> exit_macros = {"RETURN", "RETURN_TO", "RETURN_TO_A", "RETURN_TO_T",
                                                         "TAIL_CALL"};
constexpr std::array<std::string_view, 6> keywords = {"if", "for", "else", "case", "while", "switch"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view word) {
    for (auto name : names)
        if (name == word) return true;
    return false;
}

// One line's scan: the copy mark, the events and the state they update.
class LineScanner {
public:
    LineScanner(std::string_view line, ScanState& state) : line_(line), state_(state) {
        result_.text.reserve(line.size() + 16);
        result_.label = label_of(line);
    }

    // Steps to the end of the line, then copies what follows the last replacement. The result is
    // moved out, so a scanner serves for one run.
    LineScan run() {
        std::size_t at = 0;
        while (at < line_.size()) at = step(at);
        result_.text.append(line_.substr(mark_));
        return std::move(result_);
    }

private:
    // True under a condition of the current statement or inside any brace opened under one. In if
    // (x) { a; b; } the semicolon after a clears state_.conditional, but the entry in nesting
    // keeps b conditional.
    bool conditional() const {
        if (state_.conditional) return true;
        for (bool open : state_.nesting)
            if (open) return true;
        return false;
    }

    // Copies the untouched text since the last replacement, then the new text, and moves the mark
    // past the old. Calls must therefore go left to right without overlapping. The new text is not
    // scanned again.
    void replace(std::size_t start, std::size_t end, std::string_view replacement) {
        result_.text.append(line_.substr(mark_, start - mark_));
        result_.text.append(replacement);
        mark_ = end;
    }

    // Boundaries are never marked conditional. Only reads and writes enter state_.used, so a sync
    // or an exit alone brings no local into use.
    void add(LocalEvent::Kind kind, std::uint32_t id = 0, bool whole = false) {
        LocalEvent event{kind, id, whole, kind != LocalEvent::Kind::Boundary && conditional(), {}};
        if (kind == LocalEvent::Kind::Read || kind == LocalEvent::Kind::Write) state_.used |= local_bit(id);
        result_.events.push_back(std::move(event));
    }

    void read(std::uint32_t id) { add(LocalEvent::Kind::Read, id); }
    void write(std::uint32_t id, bool whole) { add(LocalEvent::Kind::Write, id, whole); }

    // The events of a register-like token by how the line uses it.
    void access(std::uint32_t id, std::size_t start, std::size_t end) {
        switch (classify_access(line_, start, end)) {
        case 0: read(id); break;
        case 1: write(id, true); break;
        default:
            // The read goes first because an update such as += needs the old value, and the write
            // is not whole for the same reason.
            read(id);
            write(id, false);
            break;
        }
    }

    void structure(char c) {
        switch (c) {
        case ';':
            add(LocalEvent::Kind::Boundary);
            state_.conditional = false;
            break;
        case '{':
            add(LocalEvent::Kind::Boundary);
            // Saves whether the brace itself was opened under a condition, then starts its
            // contents afresh; the matching close drops the entry.
            state_.nesting.push_back(state_.conditional);
            state_.conditional = false;
            break;
        case '}':
            add(LocalEvent::Kind::Boundary);
            // A closing brace without an open one leaves the empty stack alone.
            if (!state_.nesting.empty()) state_.nesting.pop_back();
            state_.conditional = false;
            break;
        case '?': state_.conditional = true; break;
        default: break;
        }
    }

    // The position after whatever starts at `at`.
    std::size_t step(std::size_t at) {
        const std::string_view rest = line_.substr(at);
        // Comments are skipped before structure sees them, so a brace or semicolon inside one
        // makes no event. One left unclosed takes the rest of the line.
        if (rest.starts_with("/*")) {
            const auto close = line_.find("*/", at + 2);
            return close == std::string_view::npos ? line_.size() : close + 2;
        }
        structure(line_[at]);
        // A number past the register file is no match here, and the text goes on to the identifier
        // path unchanged.
        if (auto m = match_numbered(rest, "ctx->r[", "]"); m && m->number < 16) {
            access(m->number, at, at + m->length);
            replace(at, at + m->length, fmt::format("reg{}_", m->number));
            return at + m->length;
        }
        if (auto m = match_numbered(rest, "ctx->vfp[", "]"); m && m->number < 32) {
            access(local_vfp0 + m->number, at, at + m->length);
            replace(at, at + m->length, fmt::format("vfp{}_", m->number));
            return at + m->length;
        }
        constexpr std::string_view fpscr = "*ctx->fpscr";
        // The character after must not continue the name, so a longer field name that begins with
        // fpscr is left alone.
        if (rest.starts_with(fpscr) && (rest.size() == fpscr.size() || !is_ident_char(rest[fpscr.size()]))) {
            access(local_fpscr, at, at + fpscr.size());
            replace(at, at + fpscr.size(), "fpscr_");
            return at + fpscr.size();
        }
        // Names are matched only from their first character, so a macro name ending a longer
        // identifier is not taken for the macro.
        if (at > 0 && is_ident_char(line_[at - 1])) return at + 1;
        std::size_t end = at;
        while (end < line_.size() && is_ident_char(line_[end])) ++end;
        if (end == at) return at + 1;
        return identifier(at, end);
    }

    std::size_t identifier(std::size_t at, std::size_t end) {
        const std::string_view word = line_.substr(at, end - at);
        const std::string_view rest = line_.substr(at);
        if (among(keywords, word)) state_.conditional = true;
        // The test of the character after the letter keeps ctx->vfp from being read as the flag v.
        if (word == "ctx" && rest.size() >= 6 && rest.substr(3, 2) == "->" &&
            std::string_view("nzcv").find(rest[5]) != std::string_view::npos &&
            (rest.size() == 6 || !is_ident_char(rest[6]))) {
            access(flag_id(rest[5]), at, at + 6);
            replace(at, at + 6, fmt::format("flag_{}_", rest[5]));
            return at + 6;
        }
        for (const auto& macro : condition_macros) {
            if (word != macro.name) continue;
            for (char flag : macro.flags)
                if (flag != 0) read(flag_id(flag));
            replace(at, end, macro.replacement);
            return end;
        }
        if (word == "vfp_s") {
            if (auto m = match_numbered(rest, "vfp_s(ctx, ", ")"); m && m->number < 32) {
                read(local_vfp0 + m->number);
                replace(at, at + m->length, fmt::format("vfp_from_s(vfp{}_)", m->number));
                return at + m->length;
            }
        } else if (word == "vfp_d") {
            if (auto m = match_numbered(rest, "vfp_d(ctx, ", ")"); m && m->number < 16) {
                // A double lies in two singles, low word first: d3 is vfp6_ and vfp7_.
                const std::uint32_t low = 2 * m->number;
                read(local_vfp0 + low);
                read(local_vfp0 + low + 1);
                replace(at, at + m->length, fmt::format("vfp_from_d(vfp{}_, vfp{}_)", low, low + 1));
                return at + m->length;
            }
        } else if (word == "vfp_set_s") {
            if (auto m = match_numbered(rest, "vfp_set_s(ctx, ", ", "); m && m->number < 32) {
                // The fpscr is read because vfp_to_s looks there for flush-to-zero.
                read(local_fpscr);
                write(local_vfp0 + m->number, true);
                // Only the opening is replaced, and the value is scanned by later steps:
                // vfp_set_s(ctx, 2, vfp_s(ctx, 1)) becomes vfp2_ = vfp_to_s(ctx,
                // vfp_from_s(vfp1_)), closed by the original parenthesis.
                replace(at, at + m->length, fmt::format("vfp{}_ = vfp_to_s(ctx, ", m->number));
                return at + m->length;
            }
        } else if (word == "vfp_set_d") {
            if (auto m = match_numbered(rest, "vfp_set_d(ctx, ", ", "); m && m->number < 16) {
                const std::uint32_t low = 2 * m->number;
                read(local_fpscr);
                write(local_vfp0 + low, true);
                write(local_vfp0 + low + 1, true);
                replace(at, at + m->length, fmt::format("VFP_SET_D(vfp{}_, vfp{}_, ", low, low + 1));
                return at + m->length;
            }
        } else if (word == "vfp_vector" && rest.substr(word.size()).starts_with("(")) {
            // vfp_vector works on ctx->vfp and *ctx->fpscr directly, so the call becomes the macro
            // that syncs the locals around it.
            add(LocalEvent::Kind::Sync);
            replace(at, at + word.size() + 1, "VFP_VECTOR(");
            return at + word.size() + 1;
        } else if (word == "vfp_compare" && rest.substr(word.size()).starts_with("(")) {
            read(local_fpscr);
            // Not a whole write: the comparison replaces bits 28-31 and keeps the rest of fpscr.
            write(local_fpscr, false);
        } else if (among(sync_macros, word)) {
            add(LocalEvent::Kind::Sync);
        } else if (among(exit_macros, word)) {
            add(LocalEvent::Kind::Exit);
        } else if (word == "JUMP_TO") {
            add(LocalEvent::Kind::Dispatch);
        } else if (word == "BLOCK") {
            add(LocalEvent::Kind::Block);
        } else if (word == "goto") {
            constexpr std::string_view to_dispatch = "goto dispatch;";
            if (rest.starts_with(to_dispatch)) {
                add(LocalEvent::Kind::Dispatch);
                // A bare goto stores nothing, unlike JUMP_TO, which runs SYNC_OUT itself. The
                // braces keep both statements under an if written without any.
                replace(at, at + to_dispatch.size(), "{ SYNC_OUT(); goto dispatch; }");
            } else if (rest.starts_with("goto L_")) {
                const std::string_view digits = rest.substr(7);
                add(LocalEvent::Kind::Goto);
                // Fills in the event just added. The name has the form label_of returns: goto
                // L_00100234; gives L_00100234.
                result_.events.back().label = "L_" + std::string(digits.substr(0, hex_digits_len(digits)));
            }
        }
        return end;
    }

    std::string_view line_;
    ScanState& state_;
    LineScan result_;
    std::size_t mark_ = 0;
};

}  // namespace

// Gives a local's name, its C type and the Context expression it stands for. The tests rely on ids
// rising from registers through flags and VFP words to fpscr, which takes whatever is left.
LocalDescription describe_local(std::uint32_t id) {
    if (id < 16) return {fmt::format("reg{}_", id), "uint32_t", fmt::format("ctx->r[{}]", id)};
    if (id < local_vfp0) {
        const char letter = "nzcv"[id - local_flag_n];
        return {fmt::format("flag_{}_", letter), "uint8_t", fmt::format("ctx->{}", letter)};
    }
    if (id < local_fpscr) {
        const std::uint32_t word = id - local_vfp0;
        return {fmt::format("vfp{}_", word), "uint32_t", fmt::format("ctx->vfp[{}]", word)};
    }
    return {"fpscr_", "uint32_t", "*ctx->fpscr"};
}

// Judges a token by its neighbours, spaces skipped: 0 is a read, 1 a whole write, 2 both.
int classify_access(std::string_view line, std::size_t start, std::size_t end) {
    std::size_t after = end;
    while (after < line.size() && line[after] == ' ') ++after;
    const std::string_view next = line.substr(std::min(after, line.size()));
    // The second test keeps a comparison with == a read.
    if (next.starts_with('=') && !next.starts_with("==")) return 1;
    constexpr std::array<std::string_view, 12> updates = {"<<=", ">>=", "+=", "-=", "*=", "/=",
                                                          "%=",  "&=",  "|=", "^=", "++", "--"};
    for (auto op : updates)
        if (next.starts_with(op)) return 2;
    std::size_t before = std::min(start, line.size());
    while (before > 0 && line[before - 1] == ' ') --before;
    const std::string_view previous = line.substr(0, before);
    // Through its address a local may be read or written, so it counts as both. A binary & just
    // before the token gives 2 as well; && does not.
    if (previous.ends_with('&') && !previous.ends_with("&&")) return 2;
    if (previous.ends_with("++") || previous.ends_with("--")) return 2;
    return 0;
}

// Matches prefix, decimal digits and suffix at the start of text; length covers all three. For
// ctx->r[12] the digits start at 7, the number is 12 and the length 10.
std::optional<NumberedMatch> match_numbered(std::string_view text, std::string_view prefix, std::string_view suffix) {
    if (!text.starts_with(prefix)) return std::nullopt;
    std::size_t at = prefix.size();
    std::uint64_t number = 0;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
        // Tested at each digit, so the 64-bit number cannot overflow however many digits follow;
        // 4294967296 is already refused.
        if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        ++at;
    }
    if (at == digits_start) return std::nullopt;
    if (!text.substr(at).starts_with(suffix)) return std::nullopt;
    return NumberedMatch{static_cast<std::uint32_t>(number), at + suffix.size()};
}

std::size_t hex_digits_len(std::string_view text) {
    std::size_t length = 0;
    while (length < text.size()) {
        const char c = text[length];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) break;
        ++length;
    }
    return length;
}

LineScan scan_line(std::string_view line, ScanState& state) { return LineScanner(line, state).run(); }

// Splits at newlines and drops a carriage return before each. A final newline adds no empty line,
// and an empty body gives no lines.
BodyScan scan_body(std::string_view body) {
    BodyScan scan;
    ScanState state;
    while (!body.empty()) {
        const auto end = body.find('\n');
        std::string_view line = body.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        scan.lines.push_back(scan_line(line, state));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
    }
    scan.used = state.used;
    return scan;
}

}  // namespace vantrel::codegen

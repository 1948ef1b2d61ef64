/*
 * Plans spans that let several memory accesses through one base register share a single lookup,
 * and formats the C for them. The planner walks the translated text in order and keeps one open
 * group per base register until a label, a barrier or a write to that register closes it. Groups
 * are then split by reads and writes and packed into spans of limited length. The resulting plan
 * holds declarations by opening address and slots by access address and ordinal, which the next
 * translation pass looks up.
 */
#include "vantrel/codegen/hoist.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// Text that ends every open run: a call, a supervisor call, an interpreted
// instruction, any return or jump, a short vector through the macro, the
// shared way out, or locals put back into the Context. Plain substrings on
// purpose: "TAIL_CALL(" counts through "CALL(", every "RETURN..." through
// "RETURN", "SYNC_OUT" and "SYNC_IN" through "SYNC_".
constexpr std::array<std::string_view, 12> barriers = {
    "CALL(",       "CALL_RETURNING(", "SVC(",     "SVC_TICK(",     "SVC_WAIT(", "SVC_RELEASE(",
    "INTERPRET(", "RETURN",          "JUMP_TO(", "VFP_VECTOR(",   "OUT_OF_BUDGET", "SYNC_",
};

// The most a span covers; a span of exactly this many bytes is allowed.
constexpr std::int64_t span_limit = 512;

// A match anywhere in the text counts, comments and names included. A false match merely closes
// groups early.
bool has_barrier(std::string_view text) {
    return std::any_of(barriers.begin(), barriers.end(),
                       [&](std::string_view barrier) { return text.find(barrier) != std::string_view::npos; });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the text after a register's "]" assigns to it.
bool assigns(std::string_view after) {
    std::size_t i = 0;
    while (i < after.size() && is_space(after[i])) ++i;
    after.remove_prefix(i);
    // A plain "=" writes the register, while "==" compares it.
    if (after.starts_with("=")) return !after.starts_with("==");
    constexpr std::array<std::string_view, 12> operators = {"+=", "-=", "*=", "/=", "%=",  "&=",
                                                            "|=", "^=", "<<=", ">>=", "++", "--"};
    return std::any_of(operators.begin(), operators.end(), [&](std::string_view op) { return after.starts_with(op); });
}

// Whether the text before a register's "ctx->r[" increments, decrements or
// takes its address.
bool modifies_before(std::string_view before) {
    while (!before.empty() && is_space(before.back())) before.remove_suffix(1);
    if (before.ends_with("++") || before.ends_with("--")) return true;
    // A binary "&" in front of the register matches too. That counts a read as a write, which
    // costs a shorter run but never keeps a stale base.
    return before.ends_with("&") && !before.ends_with("&&");
}

// One access of a group. Address and ordinal together form its key in the plan's slots.
struct Member {
    std::uint32_t address;
    std::uint64_t ordinal;
    MemAccess access;
};

// Accesses through one base register whose value has not changed since opened_at, so all their
// offsets count from the same address.
struct Group {
    std::uint32_t opened_at;
    std::vector<Member> members;
};

// Packs the group's accesses of one kind into spans, greedily from the lowest offset. Words at 0,
// 4, 508 and 512 give a span of 512 bytes for the first three; the fourth would need 516 and
// starts the next span.
void plan_kind(HoistPlan& plan, const Group& group, AccessKind kind, std::uint32_t& counter) {
    std::vector<const Member*> members;
    for (const auto& m : group.members)
        if (m.access.kind == kind) members.push_back(&m);
    // Sorted by offset because the loop below extends a span in one direction. Accesses at equal
    // offsets keep program order.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member* a, const Member* b) { return a->access.offset < b->access.offset; });
    std::size_t i = 0;
    while (i < members.size()) {
        // Offsets and ends in 64 bits: no list of i32 offsets can overflow them.
        const std::int64_t start = members[i]->access.offset;
        std::int64_t end = start + members[i]->access.size;
        std::size_t j = i + 1;
        while (j < members.size()) {
            const std::int64_t member_end = std::int64_t{members[j]->access.offset} + members[j]->access.size;
            // A later offset can end earlier: after a word at 0, a byte at 1 leaves the end at 4.
            const std::int64_t grown = std::max(end, member_end);
            if (grown > start + span_limit) break;
            end = grown;
            ++j;
        }
        // A lone access gains nothing from a shared lookup. It gets no slot and is written as a
        // plain memory access.
        if (j - i >= 2) {
            // The counter runs on across groups and kinds, which keeps the names unique within one
            // plan.
            SpanDecl decl{fmt::format("hs{}_", counter++), group.members.front().access.base,
                          static_cast<std::int32_t>(start), static_cast<std::uint32_t>(end - start), kind};
            for (std::size_t k = i; k < j; ++k) {
                // The delta counts from the span's start, so it is never negative: offset -4 in a
                // span from -8 gets 4.
                plan.slots[{members[k]->address, members[k]->ordinal}] =
                    SpanSlot{decl.name, static_cast<std::int32_t>(std::int64_t{members[k]->access.offset} - start)};
            }
            // Declared where the group opened, even if this span's first access comes later. The
            // base register is unchanged between the two places.
            plan.spans[group.opened_at].push_back(std::move(decl));
        }
        i = j;
    }
}

}  // namespace

// Finds written registers by text alone: a decimal index in "ctx->r[...]" with an assigning
// operator after it or a modifying one before it. Indexes that are not plain numbers are skipped.
std::set<std::uint32_t> registers_written(std::string_view text) {
    constexpr std::string_view form = "ctx->r[";
    std::set<std::uint32_t> written;
    std::size_t at = 0;
    while ((at = text.find(form, at)) != std::string_view::npos) {
        const std::size_t digits = at + form.size();
        std::size_t end = digits;
        std::uint64_t number = 0;
        bool fits = true;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
            if (fits) {
                number = number * 10 + static_cast<std::uint64_t>(text[end] - '0');
                // Once the number exceeds 32 bits it stops growing, so the 64-bit value cannot
                // overflow however many digits follow.
                fits = number <= std::numeric_limits<std::uint32_t>::max();
            }
            ++end;
        }
        const std::size_t next = at + form.size();
        if (end == digits || !fits || end >= text.size() || text[end] != ']') {
            at = next;
            continue;
        }
        if (assigns(text.substr(end + 1)) || modifies_before(text.substr(0, at)))
            written.insert(static_cast<std::uint32_t>(number));
        at = next;
    }
    return written;
}

// Expects the text in execution order within a block and the accesses of one address in the order
// they were noted, since ordinals are counted again here. Groups stay in the list after they
// close; active tracks just the open ones.
HoistPlan hoist_spans(const std::set<std::uint32_t>& entry_labels, std::span<const InstructionText> text,
                      std::span<const MemAccess> accesses) {
    std::map<std::uint32_t, std::vector<const MemAccess*>> by_address;
    for (const auto& access : accesses) by_address[access.address].push_back(&access);

    std::vector<Group> groups;
    std::map<std::uint32_t, std::size_t> active;  // base register to its open group
    for (const auto& instruction : text) {
        // Control can arrive at a label from elsewhere with other register values, so nothing
        // opened before it may be used after it.
        if (entry_labels.contains(instruction.address)) active.clear();
        // The barrier's own accesses join no group, because the barrier may take effect before or
        // between them.
        if (has_barrier(instruction.text)) {
            active.clear();
            continue;
        }
        if (auto found = by_address.find(instruction.address); found != by_address.end()) {
            std::uint64_t ordinal = 0;
            for (const MemAccess* access : found->second) {
                // groups.size() is the index the new group will get from the push_back on the next
                // line.
                auto [slot, created] = active.try_emplace(access->base, groups.size());
                if (created) groups.push_back(Group{instruction.address, {}});
                groups[slot->second].members.push_back({instruction.address, ordinal++, *access});
            }
        }
        // Done after the accesses have joined. An instruction that loads into its own base, such
        // as r1 = [r1 + 4], still reads through the old value and ends the group afterwards.
        for (std::uint32_t reg : registers_written(instruction.text)) active.erase(reg);
    }

    HoistPlan plan;
    std::uint32_t counter = 0;
    for (const auto& group : groups) {
        plan_kind(plan, group, AccessKind::Read, counter);
        plan_kind(plan, group, AccessKind::Write, counter);
    }
    return plan;
}

// Size is in bytes and the macro names are in bits, so 4 gives mem_read32 or SPAN_READ32. The full
// address is passed along even when a slot is used.
std::string format_span_read(const std::optional<SpanSlot>& slot, std::uint32_t size, std::string_view address) {
    if (!slot) return fmt::format("mem_read{}(ctx, {})", 8 * size, address);
    return fmt::format("SPAN_READ{}({}, {}, {})", 8 * size, slot->name, slot->delta, address);
}

std::string format_span_write(const std::optional<SpanSlot>& slot, std::uint32_t size, std::string_view address,
                              std::string_view value) {
    if (!slot) return fmt::format("mem_write{}(ctx, {}, {})", 8 * size, address, value);
    return fmt::format("SPAN_WRITE{}({}, {}, {}, {})", 8 * size, slot->name, slot->delta, address, value);
}

std::string format_span_decl(const SpanDecl& decl) {
    std::string base = fmt::format("ctx->r[{}]", decl.base);
    // Widened to 64 bits so that the lowest 32-bit value can be negated. A start of -8 is written
    // as " - 0x8u", and 0 adds nothing.
    const std::int64_t start = decl.start;
    if (start > 0) base += fmt::format(" + 0x{}u", hex(static_cast<std::uint64_t>(start)));
    if (start < 0) base += fmt::format(" - 0x{}u", hex(static_cast<std::uint64_t>(-start)));
    if (decl.kind == AccessKind::Read)
        return fmt::format("    const uint8_t *{} = mem_read_span(ctx, {}, {}u);", decl.name, base, decl.length);
    return fmt::format("    uint8_t *{} = mem_write_span(ctx, {}, {}u);", decl.name, base, decl.length);
}

}  // namespace vantrel::codegen

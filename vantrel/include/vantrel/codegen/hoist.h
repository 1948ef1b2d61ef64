#pragma once
// Span hoisting: runs of loads or stores off one base register share one
// look at the page tables. The first translation of a function reports its
// base-plus-constant accesses; hoist_spans reads that pass's text and
// accesses and plans the spans; the second translation formats each planned
// access through its span and declares the spans where their runs begin.
//
// The analysis works on the generated text by its fixed forms (a register is
// always "ctx->r[" + decimal + "]"), so it needs no parsed tree.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::codegen {

enum class AccessKind : std::uint8_t { Read = 0, Write = 1 };

// One base-plus-constant access as a translator reported it.
struct MemAccess {
    std::uint32_t address = 0;  // of the instruction making the access
    std::uint32_t base = 0;     // base register number
    std::int32_t offset = 0;    // added to the base (0 for post-indexed forms)
    std::uint32_t size = 4;     // 1, 2 or 4 bytes
    AccessKind kind = AccessKind::Read;
    bool operator==(const MemAccess&) const = default;
};

struct SpanDecl {
    std::string name;  // "hs" + a decimal number + "_", unique in the function
    std::uint32_t base = 0;
    std::int32_t start = 0;    // the smallest offset in the span
    std::uint32_t length = 0;  // bytes from start to the end of the furthest access
    AccessKind kind = AccessKind::Read;
    bool operator==(const SpanDecl&) const = default;
};

struct SpanSlot {
    std::string name;        // the span's
    std::int32_t delta = 0;  // the access's offset less the span's start, never negative
    bool operator==(const SpanSlot&) const = default;
};

struct HoistPlan {
    // Per instruction address: the spans to declare before its code, in order.
    std::map<std::uint32_t, std::vector<SpanDecl>> spans;
    // Per (instruction address, ordinal of the access at that address).
    std::map<std::pair<std::uint32_t, std::uint64_t>, SpanSlot> slots;
    bool operator==(const HoistPlan&) const = default;
    bool empty() const { return spans.empty() && slots.empty(); }
};

// What the first pass wrote for one guest instruction (all its lines).
struct InstructionText {
    std::uint32_t address = 0;
    std::string text;
};

// The plan for one function. entry_labels: where control can enter other
// than by falling through. Pure and deterministic.
HoistPlan hoist_spans(const std::set<std::uint32_t>& entry_labels, std::span<const InstructionText> text,
                      std::span<const MemAccess> accesses);

// The registers a text writes, by the forms generated code uses: an
// assignment or compound assignment to "ctx->r[N]", an increment or
// decrement, or its address taken with a single "&". Ascending, each once.
std::set<std::uint32_t> registers_written(std::string_view text);

// A load of `size` bytes: "mem_read32(ctx, {address})", or through the slot's span.
std::string format_span_read(const std::optional<SpanSlot>& slot, std::uint32_t size, std::string_view address);
// A store: "mem_write32(ctx, {address}, {value})", or through the slot's span.
std::string format_span_write(const std::optional<SpanSlot>& slot, std::uint32_t size, std::string_view address,
                              std::string_view value);
// One declaration line, without its line end.
std::string format_span_decl(const SpanDecl& decl);

}  // namespace vantrel::codegen

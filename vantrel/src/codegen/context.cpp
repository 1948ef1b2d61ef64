/*
 * Turns addresses, calls, branches and multi-word transfers into C text for the translators, and
 * records the memory accesses that span planning works from. The context carries the shared state:
 * names, labels, the access list and, once made, the plan. Accesses noted while there is no plan
 * feed the planner; when the same code is translated again under the plan, they are matched to
 * their slots by address and order. The last part works on the image instead and measures
 * instructions to find which byte ranges the functions cover.
 */
#include "vantrel/codegen/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "vantrel/codegen/text.h"
#include "vantrel/flow.h"

namespace vantrel::codegen {

// Null means no name, either because no table was given or because it lacks the address. The
// result points into the table, so it lives no longer than that entry.
const std::string* TranslationContext::name_of(std::uint32_t address) const {
    if (names == nullptr) return nullptr;
    auto found = names->find(address);
    return found == names->end() ? nullptr : &found->second;
}

std::string address_text(const TranslationContext& context, std::uint32_t address) {
    // In a module the address is an offset, and the text adds the base at run time.
    if (context.module) return fmt::format("(module_base + 0x{}u)", hex(address));
    return fmt::format("0x{}u", hex8(address));
}

// Bit 0 carries the Thumb state, not part of the location. 0x8001 becomes the text for 0x8000 with
// "| 1" around it.
std::string code_address_text(const TranslationContext& context, std::uint32_t address) {
    std::string text = address_text(context, address & ~1u);
    if (address & 1u) return fmt::format("({} | 1)", text);
    return text;
}

std::string label_name(std::uint32_t address) { return "L_" + hex8(address); }

// Records the access and returns its slot when the plan has one. The ordinal numbers the accesses
// of one instruction from 0, so a later pass must clear the list first and note accesses in the
// same order, or the slots will not match.
std::optional<SpanSlot> note_access(TranslationContext& context, std::uint32_t address, std::uint32_t base,
                                    std::int32_t offset, std::uint32_t size, AccessKind kind) {
    const auto ordinal = static_cast<std::uint64_t>(
        std::count_if(context.accesses.begin(), context.accesses.end(),
                      [&](const MemAccess& access) { return access.address == address; }));
    context.accesses.push_back({address, base, offset, size, kind});
    if (!context.plan) return std::nullopt;
    auto found = context.plan->slots.find({address, ordinal});
    if (found == context.plan->slots.end()) return std::nullopt;
    return found->second;
}

std::vector<std::optional<SpanSlot>> collect_vfp_word_spans(TranslationContext& context, std::uint32_t address,
                                                            std::uint32_t base, std::uint32_t offset, bool load,
                                                            std::uint32_t start, std::uint32_t end) {
    std::vector<std::optional<SpanSlot>> slots;
    for (std::uint32_t k = start; k < end; ++k) {
        // The sum wraps in unsigned arithmetic and is then read as signed, so negative offsets
        // work: offset 0xFFFFFFF8 with k = 1 gives -4.
        const auto word_offset = static_cast<std::int32_t>(offset + 4u * k);
        slots.push_back(note_access(context, address, base, word_offset, 4, load ? AccessKind::Read : AccessKind::Write));
    }
    return slots;
}

// Bit 0 of return_address is the caller's state and target_state must be 0 or 1; ctx->thumb is
// written only when they differ. The result is true because control comes back to the next
// instruction.
bool emit_call(std::string& out, const TranslationContext& context, std::uint32_t return_address,
               std::uint32_t target, std::uint32_t target_state) {
    const std::string link = code_address_text(context, return_address);
    line(out, "ctx->r[14] = {}; ctx->r[15] = {};", link, address_text(context, target));
    if ((return_address & 1u) != target_state) line(out, "ctx->thumb = {};", target_state);
    // Names are keyed by address with the state in bit 0, so ARM and Thumb code at one address
    // stay apart. A target without a name goes through recomp_call.
    const std::string* callee = context.name_of((target & ~1u) | target_state);
    line(out, "CALL_RETURNING({}, {});", callee ? *callee : std::string("recomp_call"), link);
    return true;
}

// Tries the cheapest way first: a goto inside this function, then a tail call by name, then the
// function's dispatch switch. False tells the writer that control does not fall through.
bool emit_branch(std::string& out, const TranslationContext& context, std::uint32_t target, std::uint32_t state) {
    if (context.labels.contains(target)) {
        line(out, "goto {};", label_name(target));
    } else if (const std::string* name = context.name_of((target & ~1u) | state)) {
        line(out, "ctx->r[15] = {}; TAIL_CALL({});", address_text(context, target), *name);
    } else {
        line(out, "target = {}; goto dispatch;", address_text(context, target));
    }
    return false;
}

// The emitted text expects a variable p that holds the address of the first word. Two or more
// registers share one span lookup, with word accesses as the fallback when the span is null; one
// register skips the span, and none writes nothing.
void write_span_access(std::string& out, Transfer transfer, std::span<const std::string> registers) {
    const bool load = transfer == Transfer::Load;
    if (registers.size() == 1) {
        if (load) line(out, "{} = mem_read32(ctx, p);", registers[0]);
        else line(out, "mem_write32(ctx, p, {});", registers[0]);
        return;
    }
    if (registers.empty()) return;
    if (load) line(out, "{{ const uint8_t *span = mem_read_span(ctx, p, {}u);", 4 * registers.size());
    else line(out, "{{ uint8_t *span = mem_write_span(ctx, p, {}u);", 4 * registers.size());
    line(out, "if (LIKELY(span)) {");
    for (std::size_t i = 0; i < registers.size(); ++i) {
        if (load) line(out, "{} = load32(span + {});", registers[i], 4 * i);
        else line(out, "store32(span + {}, {});", 4 * i, registers[i]);
    }
    line(out, "} else {");
    for (std::size_t i = 0; i < registers.size(); ++i) {
        if (load) line(out, "{} = mem_read32(ctx, p + {}u);", registers[i], 4 * i);
        else line(out, "mem_write32(ctx, p + {}u, {});", 4 * i, registers[i]);
    }
    line(out, "} }");
}

namespace {

// The halfword at address, 0 outside the image.
std::uint16_t halfword_at(const CodeImage& image, std::uint64_t address) {
    if (address < image.base) return 0;
    const std::uint64_t at = address - image.base;
    if (at + 2 > image.code.size()) return 0;
    return static_cast<std::uint16_t>(image.code[at] | (image.code[at + 1] << 8));
}

// The lower bound is tested first so that the subtraction cannot go below zero.
bool in_image(const CodeImage& image, std::uint64_t address, std::uint64_t bytes) {
    return address >= image.base && address - image.base + bytes <= image.code.size();
}

}  // namespace

// Joins neighbouring instructions into half-open ranges. Thumb instructions at 0x100 (2 bytes),
// 0x102 (4 bytes) and 0x108 (2 bytes) give 0x100..0x106 and 0x108..0x10A. Joining looks at the
// last range alone, so it relies on ascending addresses.
std::vector<CodeSpan> decode_instruction_list(const CodeImage& image, const FunctionInfo& function) {
    std::vector<CodeSpan> spans;
    for (std::uint32_t address : function.instructions) {
        std::uint32_t length = 4;
        if (function.thumb) {
            // Held in 64 bits so that the address after 0xFFFFFFFE counts as outside the image
            // instead of wrapping to 0.
            const std::uint64_t second = std::uint64_t{address} + 2;
            length = decode_thumb_flow(halfword_at(image, address), in_image(image, second, 2),
                                       halfword_at(image, second), address)
                         .length;
        }
        const std::uint32_t end = address + length;  // guest addresses wrap at 32 bits
        if (!spans.empty() && spans.back().end == address) {
            spans.back().end = end;
        } else {
            spans.push_back({address, end});
        }
    }
    return spans;
}

// The outer vector follows the map's order, so entry n belongs to the function with the n-th
// lowest start.
std::vector<std::vector<CodeSpan>> collect_code_spans(const std::map<std::uint32_t, FunctionInfo>& functions,
                                                      const CodeImage& image) {
    std::vector<std::vector<CodeSpan>> spans;
    spans.reserve(functions.size());
    for (const auto& [start, function] : functions) spans.push_back(decode_instruction_list(image, function));
    return spans;
}

}  // namespace vantrel::codegen

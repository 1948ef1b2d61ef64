// The function writer and the per-function pipeline around it.
#include "vantrel/codegen/function.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "vantrel/codegen/arm.h"
#include "vantrel/codegen/hoist.h"
#include "vantrel/codegen/locals.h"
#include "vantrel/codegen/text.h"
#include "vantrel/codegen/thumb.h"
#include "vantrel/flow.h"

namespace vantrel::codegen {
namespace {

// Little-endian bytes of the image at a guest address; outside it, nothing.
std::optional<std::uint32_t> read_image(const CodeImage& image, std::uint32_t address, std::uint32_t bytes) {
    if (address < image.base) return std::nullopt;
    // The offset is 64 bits wide so that adding the byte count cannot wrap past the size test.
    const std::uint64_t offset = address - image.base;
    if (offset + bytes > image.code.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::uint32_t k = 0; k < bytes; ++k) value |= std::uint32_t{image.code[offset + k]} << (8 * k);
    return value;
}

// A module's table holds offsets, so module_base is added to compare the entry with a full
// run-time address.
std::string start_slot(const TranslationContext& context, std::size_t index) {
    if (context.module) return fmt::format("(module_base + {}recomp_starts[{}])", context.prefix, index);
    return fmt::format("{}recomp_starts[{}]", context.prefix, index);
}

}  // namespace

// Writes the spans that open at this address. Nothing comes out in the first pass, which runs
// without a plan.
void write_span_decls(std::string& out, const TranslationContext& context, std::uint32_t address) {
    if (!context.plan) return;
    auto found = context.plan->spans.find(address);
    if (found == context.plan->spans.end()) return;
    for (const SpanDecl& decl : found->second) {
        out += format_span_decl(decl);
        out += '\n';
    }
}

// Writes an entry test, a dispatch switch over the labels, then the instructions in order. The
// emitted code relies on target holding a full address whenever it jumps to dispatch. A line_map,
// when given, receives the text range of each instruction.
void write_function(std::string& out, const CodeImage& image, TranslationContext& context, std::uint32_t start,
                    const FunctionInfo& function, std::size_t index, std::vector<LineRange>* line_map) {
    if (context.module) line(out, "const uint32_t module_base = {}base;", context.prefix);
    line(out, "uint32_t target = ctx->r[15], resume = 0;");
    // Entry at the function's own start skips the switch. Other entry addresses go on to the stale
    // check and dispatch.
    line(out, "if (LIKELY(target == {})) goto {};", start_slot(context, index), label_name(start));
    line(out, "STALE_CHECK({}recomp_stale[{}])", context.prefix, index);
    out += "dispatch:\n";
    // The cases apply only in the function's own instruction set. A target in the other state, or
    // one without a case, drops to the tail call through recomp_call.
    line(out, "if ({}) switch ({}) {{", function.thumb ? "ctx->thumb" : "!ctx->thumb",
         context.module ? "target - module_base" : "target");
    for (std::uint32_t label : function.labels) line(out, "case 0x{}u: goto {};", hex8(label), label_name(label));
    line(out, "}");
    line(out, "ctx->r[15] = target;");
    line(out, "TAIL_CALL(recomp_call);");
    line(out, "RETURNED_ELSEWHERE();");

    const auto& instructions = function.instructions;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
        const std::uint32_t address = instructions[i];
        if (function.labels.contains(address)) {
            // Counts the instructions up to the next label for the block's budget check. With five
            // instructions and labels on the first and fourth, the blocks count 3 and 2.
            std::size_t end = i + 1;
            while (end < instructions.size() && !function.labels.contains(instructions[end])) ++end;
            out += label_name(address);
            out += ":\n";
            line(out, "BLOCK({}, {});", address_text(context, address), end - i);
        }
        // Taken after the label and BLOCK lines, so the recorded range holds the instruction's own
        // text and no block check.
        const std::size_t range_start = out.size();
        std::uint32_t length = 4;
        bool falls = true;
        if (function.thumb) {
            const std::uint16_t first = static_cast<std::uint16_t>(read_image(image, address, 2).value_or(0));
            // A second half outside the image reads as 0, while has_value still tells the decoder
            // that it is absent.
            const auto second = read_image(image, address + 2, 2);
            const std::uint16_t second_half = static_cast<std::uint16_t>(second.value_or(0));
            length = decode_thumb_flow(first, second.has_value(), second_half, address).length;
            line(out, "/* {} {:04X} */", hex8(address), first);
            // Declared ahead of the translated instruction, while the base register still has the
            // value the span's offsets were planned from.
            write_span_decls(out, context, address);
            falls = translate_thumb(out, context, address, first, second_half);
        } else {
            const std::uint32_t word = read_image(image, address, 4).value_or(0);
            line(out, "/* {} {} */", hex8(address), hex8(word));
            write_span_decls(out, context, address);
            falls = translate_arm_instruction(out, context, address, word);
        }
        if (line_map) line_map->push_back({address, range_start, out.size()});
        const std::uint32_t next = address + length;
        // Falling through in C is right only if the next listed instruction is also next in
        // memory. At a gap or at the end of the list, control goes through dispatch.
        if (falls && (i + 1 == instructions.size() || instructions[i + 1] != next))
            line(out, "target = {}; goto dispatch;", address_text(context, next));
    }
    // The shared way out of budget. With caching on, cache_locals looks for this exact text and
    // replaces it.
    line(out, "OUT_OF_BUDGET();");
}

// Translates the function twice: once to learn its accesses and interpreted instructions, then for
// real with the hoist plan and added labels. Returns the final label set, which may be larger than
// function.labels. If caching fails, the unit already holds the function's opening lines.
Result<std::set<std::uint32_t>> emit_function(std::string& unit, const CodeImage& image, TranslationContext& context,
                                              std::uint32_t start, const FunctionInfo& function, std::size_t index,
                                              std::string_view name, const EmitOptions& options) {
    // First pass: no plan; the translators fill the interpreted and access lists.
    std::string scratch;
    std::vector<LineRange> line_map;
    context.labels = function.labels;
    // A leftover plan would hand out slots, and leftover accesses would shift the ordinals of this
    // function.
    context.plan.reset();
    context.interpreted.clear();
    context.accesses.clear();
    write_function(scratch, image, context, start, function, index, &line_map);

    // Code after an interpreted instruction starts a block the host can enter.
    FunctionInfo second = function;
    for (std::uint32_t address : context.interpreted) {
        // The label goes on the next instruction in the list, which need not be adjacent in
        // memory. An interpreted instruction at the end of the list adds none.
        auto at = std::ranges::lower_bound(function.instructions, address);
        if (at != function.instructions.end() && *at == address && std::next(at) != function.instructions.end())
            second.labels.insert(*std::next(at));
    }

    std::vector<InstructionText> texts;
    texts.reserve(line_map.size());
    for (const LineRange& range : line_map)
        texts.push_back({range.address, scratch.substr(range.start, range.end - range.start)});
    // Planned with the enlarged label set, so no span stays open across a label that the first
    // pass added.
    HoistPlan plan = options.hoisting ? hoist_spans(second.labels, texts, context.accesses) : HoistPlan{};
    context.interpreted.clear();
    // Ordinals must start from 0 again. Otherwise an instruction's one access would be numbered 1
    // in the second pass and miss the slot planned under 0.
    context.accesses.clear();

    fmt::format_to(std::back_inserter(unit), "uint32_t {}(Context *ctx) {{\n", name);
    line(unit, "STACK_CHECK();");

    // Second pass with the plan and the labels the first pass added.
    std::string body;
    // The second pass needs the new labels both for its switch and for emit_branch, which may now
    // use a goto to them.
    context.labels = second.labels;
    context.plan = std::move(plan);
    write_function(body, image, context, start, second, index, nullptr);
    context.plan.reset();

    if (options.caching) {
        const BodyScan scan = scan_body(body);
        auto cached = cache_locals(scan.lines, scan.used, body);
        if (!cached) return std::unexpected(cached.error());
        unit += *cached;
    } else {
        unit += body;
    }
    unit += "}\n";
    // The macros that caching redefines would stay in force for the next function in the same
    // unit.
    unit += restore_defaults();
    unit += '\n';
    return std::move(second.labels);
}

}  // namespace vantrel::codegen

#pragma once
// The per-pass state that the function writer shares with the instruction
// translators, the way guest addresses are written as C constants, and the
// emitters for calls, direct branches and multi-word transfers.
//
// Every line an emitter writes is indented by four spaces and ends with
// "\n"; hexadecimal is upper case; a register is "ctx->r[" + decimal + "]".
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/codegen/hoist.h"
#include "vantrel/discover.h"
#include "vantrel/image.h"

namespace vantrel::codegen {

// An image's C names by address, the Thumb state in bit 0.
using NameMap = std::map<std::uint32_t, std::string>;

// One pass of the function writer over one function. Single-threaded: the
// translators append to the two lists as they go.
struct TranslationContext {
    std::set<std::uint32_t> labels;  // the current function's block labels
    const NameMap* names = nullptr;  // the image's, filled by the unit writer
    std::string prefix;              // the image's prefix of C names
    std::vector<std::uint32_t> interpreted;  // instructions left to the interpreter
    std::vector<MemAccess> accesses;         // what note_access recorded, in order
    std::optional<HoistPlan> plan;           // present only in the second pass
    bool module = false;  // addresses are offsets from the module's load address

    // The C name for an address with the Thumb state in bit 0, if the image has one.
    const std::string* name_of(std::uint32_t address) const;
};

// "0x0010000Cu", or in a module "(module_base + 0x1A4u)".
std::string address_text(const TranslationContext& context, std::uint32_t address);
// A code address with the Thumb state in bit 0: the address text of the
// address with bit 0 cleared, wrapped as "({} | 1)" when it was set.
std::string code_address_text(const TranslationContext& context, std::uint32_t address);
// "L_" + eight upper-case hexadecimal digits.
std::string label_name(std::uint32_t address);

// Records one base-plus-constant access. In the second pass gives the slot
// the plan holds for it (by its address and its ordinal among the accesses
// of that address), else nothing.
std::optional<SpanSlot> note_access(TranslationContext& context, std::uint32_t address, std::uint32_t base,
                                    std::int32_t offset, std::uint32_t size, AccessKind kind);

// The span slots of the words [start, end) of a VFP load or store of one
// register, word k at offset + 4k (32-bit two's-complement arithmetic), each
// word recorded in order. Empty, recording nothing, when end <= start.
std::vector<std::optional<SpanSlot>> collect_vfp_word_spans(TranslationContext& context, std::uint32_t address,
                                                            std::uint32_t base, std::uint32_t offset, bool load,
                                                            std::uint32_t start, std::uint32_t end);

// A call with a link: sets lr and pc, switches state when the target's
// differs from the caller's (bit 0 of return_address), and calls the
// target's function or the host's lookup. Control falls through: true.
bool emit_call(std::string& out, const TranslationContext& context, std::uint32_t return_address,
               std::uint32_t target, std::uint32_t target_state);

// A direct branch: a goto to a block label of this function, a tail call of a
// named function, or dispatch. Control does not fall through: false.
bool emit_branch(std::string& out, const TranslationContext& context, std::uint32_t target, std::uint32_t state);

enum class Transfer { Load, Store };

// Loads or stores of the given register texts (ascending register order)
// at 4-byte steps from the C local `p`: through one span when there are two
// or more, each word on its own when the span is null.
void write_span_access(std::string& out, Transfer transfer, std::span<const std::string> registers);

// A half-open range of guest addresses.
struct CodeSpan {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const CodeSpan&) const = default;
};

// The function's code ranges: its instructions with their lengths (4 in ARM,
// 2 or 4 in Thumb), touching ranges merged, in order.
std::vector<CodeSpan> decode_instruction_list(const CodeImage& image, const FunctionInfo& function);

// decode_instruction_list for every function, in ascending start order.
std::vector<std::vector<CodeSpan>> collect_code_spans(const std::map<std::uint32_t, FunctionInfo>& functions,
                                                      const CodeImage& image);

}  // namespace vantrel::codegen

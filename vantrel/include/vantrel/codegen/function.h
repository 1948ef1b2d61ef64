#pragma once
// Function emission: one discovered guest function as one C function
// "uint32_t {name}(Context *ctx)": the entry test and stale check, the
// dispatch switch over its block labels, one BLOCK budget charge per block,
// one translated fragment per guest instruction, and the common exits.
//
// emit_function runs the whole per-function pipeline: a first translation,
// span hoisting, a second translation with the plan, then register caching.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/codegen/context.h"
#include "vantrel/discover.h"
#include "vantrel/error.h"
#include "vantrel/image.h"

namespace vantrel::codegen {

// Where one instruction's comment line, span declarations and translation
// stand in the first pass's text (its label and budget lines excluded).
struct LineRange {
    std::uint32_t address = 0;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const LineRange&) const = default;
};

// Appends the function's body without its head line and closing brace. The
// context holds the image's prefix, names and module flag, and the labels
// and plan of this pass. With a line map, records each instruction's range.
void write_function(std::string& out, const CodeImage& image, TranslationContext& context, std::uint32_t start,
                    const FunctionInfo& function, std::size_t index, std::vector<LineRange>* line_map);

// The span declarations the context's plan opens at an address, one per line.
void write_span_decls(std::string& out, const TranslationContext& context, std::uint32_t address);

// Tests only: the pipeline with a stage left out.
struct EmitOptions {
    bool hoisting = true;  // off: the second pass gets an empty plan
    bool caching = true;   // off: the second-pass text under the header's defaults
};

// Appends the whole C function for `function` (its head line, body, closing
// brace and the block restoring the header's defaults) to the unit. The
// name, index and the context's prefix, names and module flag come from the
// caller. Gives the block labels after the second pass: the discovered ones
// and the address after every instruction left to the interpreter.
Result<std::set<std::uint32_t>> emit_function(std::string& unit, const CodeImage& image, TranslationContext& context,
                                              std::uint32_t start, const FunctionInfo& function, std::size_t index,
                                              std::string_view name, const EmitOptions& options = {});

}  // namespace vantrel::codegen

#pragma once
// The VFP translator: coprocessors 10 (single precision) and 11 (double
// precision) of ARM code. Each translator appends whole lines to `out` and
// says whether control falls through (always, for these); a form it does
// not translate becomes an INTERPRET line and joins the context's
// interpreted list.
//
// The VFP state is reached only through the forms register caching
// recognises: "vfp_s(ctx, ", "vfp_d(ctx, ", "vfp_set_s(ctx, ",
// "vfp_set_d(ctx, ", "vfp_compare(", "ctx->vfp[" and "*ctx->fpscr".
//
// Where the generated code differs from the console (shared with the
// interpreter): the rounding mode, default NaNs and exception flags are not
// modelled; FZ flushes results, never operands; a NaN result is the host's,
// except after copies, absolute values and negations, which keep the bits.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/codegen/context.h"

namespace vantrel::codegen {

// The coprocessor data-processing space (VMLA to VSQRT, compares, conversions).
bool translate_vfp(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t instruction);

// The register-transfer space: VMRS, VMSR and moves of one single word.
bool translate_vfp_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                            std::uint32_t instruction);

// The load/store space: VLDR, VSTR, VLDM, VSTM and the two-register moves.
bool translate_vfp_memory(std::string& out, TranslationContext& context, std::uint32_t address,
                          std::uint32_t instruction);

// One data-processing body, scalar when d lies in the first bank, else with
// the run-time short-vector test around it. d, n and m are full numbers.
void write_vfp_vector(std::string& out, bool wide, std::uint32_t op, std::uint32_t d, std::uint32_t n,
                      std::uint32_t m, std::string_view body);

// "    INTERPRET({address text}, 0x{instruction:08X}u);", the address joining
// the interpreted list.
void emit_interpret_vfp(std::string& out, TranslationContext& context, std::uint32_t address,
                        std::uint32_t instruction);

// "ctx->vfp[{w}]" for every word of `count` registers from `first`, word
// numbers modulo 32.
std::vector<std::string> vfp_word_names(bool wide, std::uint32_t first, std::uint32_t count);

}  // namespace vantrel::codegen

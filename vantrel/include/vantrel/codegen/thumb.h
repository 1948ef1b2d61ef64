#pragma once
// The Thumb translator: one 16-bit instruction at a time (a BL or BLX pair
// as one 4-byte instruction) into C lines appended to `out`, saying whether
// control falls through to the next instruction. Registers and flags are
// read and written in the Context by their fixed forms ("ctx->r[N]",
// "ctx->n" ...); what is not translated becomes an INTERPRET line of the
// halfword and joins the context's interpreted list.
//
// Every flag-setting form writes all the flags it defines and no others.
// The immediate-offset loads and stores report their accesses to
// note_access in the order of the text; register-offset transfers and
// literal loads report nothing.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/codegen/context.h"

namespace vantrel::codegen {

// The flag texts every flag-setting form writes, word for word: N and Z of
// the result r, and for additions and subtractions C and V of r = a + b or
// r = a - b as well.
inline constexpr std::string_view thumb_result_flags = "ctx->n = r >> 31; ctx->z = r == 0;";
inline constexpr std::string_view thumb_add_flags =
    "ctx->n = r >> 31; ctx->z = r == 0; ctx->c = r < a; ctx->v = ((a ^ r) & (b ^ r)) >> 31;";
inline constexpr std::string_view thumb_subtract_flags =
    "ctx->n = r >> 31; ctx->z = r == 0; ctx->c = a >= b; ctx->v = ((a ^ b) & (a ^ r)) >> 31;";

// The entry point. `second` is the halfword after `first`, read only when
// first is a BL or BLX prefix; a prefix followed by its suffix is one
// instruction, which the caller steps over whole.
bool translate_thumb(std::string& out, TranslationContext& context, std::uint32_t address, std::uint16_t first,
                     std::uint16_t second);

// The hi-register forms (bits 15-10 = 010001): ADD, CMP and MOV of any two
// registers, BX and BLX by register.
bool translate_thumb_hi(std::string& out, TranslationContext& context, std::uint32_t address, std::uint16_t first);

// The register ALU forms (bits 15-10 = 010000); control always falls through.
void translate_thumb_alu(std::string& out, std::uint16_t first);

// "ctx->r[i]" for every set bit i of the low eight bits of mask, lowest first.
std::vector<std::string> thumb_register_names(std::uint32_t mask);

// "    INTERPRET({address text}, 0x{first:04X}u);", the address joining the
// interpreted list.
void emit_interpret_thumb(std::string& out, TranslationContext& context, std::uint32_t address,
                          std::uint16_t first);

}  // namespace vantrel::codegen

#pragma once
// The Thumb translator's forms by encoding group, shared between its files.
// Each takes the instruction's halfword with the group's bits already tested.
#include <cstdint>
#include <string>

#include "vantrel/codegen/context.h"

namespace vantrel::codegen {

// Shifts by immediate, add/subtract, and MOV, CMP, ADD, SUB with imm8.
void translate_thumb_shift(std::string& out, std::uint16_t first);
void translate_thumb_add_subtract(std::string& out, std::uint16_t first);
void translate_thumb_immediate(std::string& out, std::uint16_t first);

// ADD Rd, pc or sp, #imm8 × 4.
void translate_thumb_address(std::string& out, const TranslationContext& context, std::uint32_t address,
                             std::uint16_t first);

// LDR from a literal, register-offset and immediate-offset transfers.
void translate_thumb_literal(std::string& out, const TranslationContext& context, std::uint32_t address,
                             std::uint16_t first);
void translate_thumb_register_offset(std::string& out, std::uint16_t first);
void translate_thumb_immediate_offset(std::string& out, TranslationContext& context, std::uint32_t address,
                                      std::uint16_t first);

// PUSH, POP, STMIA and LDMIA.
bool translate_thumb_push_pop(std::string& out, std::uint16_t first);
void translate_thumb_block(std::string& out, std::uint16_t first);

}  // namespace vantrel::codegen

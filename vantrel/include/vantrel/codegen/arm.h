#pragma once
// The ARM translator: one instruction word at a time into C lines appended to
// `out`, saying whether control falls through to the next word. Registers
// and flags are read and written in the Context by their fixed forms
// ("ctx->r[N]", "ctx->n" ...); whatever is not translated becomes an
// INTERPRET line and joins the context's interpreted list.
//
// Multiplies, media instructions, loads, stores and block transfers are
// handed to the interpreter for now.
#include <cstdint>
#include <string>

#include "vantrel/codegen/context.h"

namespace vantrel::codegen {

// The entry point: the condition field and the unconditional space.
bool translate_arm_instruction(std::string& out, TranslationContext& context, std::uint32_t address,
                               std::uint32_t opcode);
// The instruction as if its condition held, decoded by encoding group.
bool translate_arm(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
// Group 000: data processing with a register operand and the miscellaneous forms.
bool translate_arm_group0(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
// MRS and MSR.
bool translate_arm_status(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
// AND to MVN with every shifter operand.
bool translate_arm_data(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
// CLZ, and QADD, QSUB, QDADD, QDSUB.
bool translate_arm_clz(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
bool translate_arm_saturating(std::string& out, TranslationContext& context, std::uint32_t address,
                              std::uint32_t opcode);

// "    INTERPRET({address text}, 0x{opcode:08X}u);", the address joining the
// interpreted list.
void emit_interpret(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);

// How an instruction reads a general register: "ctx->r[N]", or for r15 the
// address constant of the instruction's address + pc_offset (8, or 12 where
// a data-processing instruction shifts by a register).
std::string operand_text(const TranslationContext& context, std::uint32_t address, std::uint32_t reg,
                         std::uint32_t pc_offset = 8);

}  // namespace vantrel::codegen

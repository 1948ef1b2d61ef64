#pragma once
// The ARM translator: one instruction word at a time into C lines appended to
// `out`, saying whether control falls through to the next word. Registers
// and flags are read and written in the Context by their fixed forms
// ("ctx->r[N]", "ctx->n" ...); whatever is not translated becomes an
// INTERPRET line and joins the context's interpreted list.
#include <cstdint>
#include <string>
#include <vector>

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

// MUL, MLA and the long multiplies; the halfword multiplies.
bool translate_arm_multiply(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
bool translate_arm_halfword_multiply(std::string& out, TranslationContext& context, std::uint32_t address,
                                     std::uint32_t opcode);
// Group 011 with bit 4 set.
bool translate_arm_media(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);

// LDR, STR, LDRB, STRB (groups 010 and 011), each access with an immediate
// offset off a register other than r15 reported to note_access.
bool translate_arm_load_store(std::string& out, TranslationContext& context, std::uint32_t address,
                              std::uint32_t opcode);
// LDRH, STRH, LDRSB, LDRSH, LDRD, STRD; reported as the single transfers are.
bool translate_arm_extra_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                                  std::uint32_t opcode);
// SWP, SWPB; LDREX and STREX in all sizes, the monitor in the Context.
bool translate_arm_swap(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
bool translate_arm_exclusive(std::string& out, TranslationContext& context, std::uint32_t address,
                             std::uint32_t opcode);
// LDM and STM in the four modes, through write_span_access.
bool translate_arm_block_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                                  std::uint32_t opcode);
// The texts an STM stores, in ascending register order: "fin" for a listed
// written-back base that is not the lowest register, the address + 12 for
// r15, else the register.
std::vector<std::string> stm_values(const TranslationContext& context, std::uint32_t address, std::uint32_t opcode);
// Where an LDM loads to: "next" for r15, else the register.
std::vector<std::string> ldm_destinations(std::uint32_t opcode);

// "    INTERPRET({address text}, 0x{opcode:08X}u);", the address joining the
// interpreted list.
void emit_interpret(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode);

// How an instruction reads a general register: "ctx->r[N]", or for r15 the
// address constant of the instruction's address + pc_offset (8, or 12 where
// a data-processing instruction shifts by a register).
std::string operand_text(const TranslationContext& context, std::uint32_t address, std::uint32_t reg,
                         std::uint32_t pc_offset = 8);

}  // namespace vantrel::codegen

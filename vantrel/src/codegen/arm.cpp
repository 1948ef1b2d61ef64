/*
 * Turns one ARM instruction at a time into lines of C that act on a ctx structure. The condition
 * field is dealt with first, then bits 27 to 25 choose a group, and each group narrows the
 * encoding until one handler writes the text. Forms without a translation here become an INTERPRET
 * line, and their addresses are noted in the context. The bool passed back through the handlers
 * tells whether control can go on to the next instruction, so a plain jump gives false and a call
 * that returns gives true.
 */
#include "vantrel/codegen/arm.h"

#include <array>

#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/text.h"
#include "vantrel/codegen/vfp.h"

namespace vantrel::codegen {
namespace {

// Indexed by the condition field, 0 to 13. Values 14 and 15 must be handled before the lookup, as
// they have no entry.
constexpr std::array<std::string_view, 14> conditions = {"C_EQ", "C_NE", "C_CS", "C_CC", "C_MI", "C_PL", "C_VS",
                                                         "C_VC", "C_HI", "C_LS", "C_GE", "C_LT", "C_GT", "C_LE"};

// The signed 24-bit branch offset in words, as a byte offset modulo 2^32.
std::uint32_t branch_offset(std::uint32_t opcode) {
    std::uint32_t field = opcode & 0x00FFFFFFu;
    // Copies the sign bit upward. A field of 0xFFFFFE becomes 0xFFFFFFFE, and times four that is
    // 0xFFFFFFF8, or minus 8: with the 8 added by the caller, a branch to itself.
    if (field & 0x00800000u) field |= 0xFF000000u;
    return field * 4u;
}

bool translate_unconditional(std::string& out, TranslationContext& context, std::uint32_t address,
                             std::uint32_t opcode) {
    if ((opcode & 0xFE000000u) == 0xFA000000u) {
        // BLX <label>: always to Thumb code, H adding a halfword.
        const std::uint32_t target = (address + 8u + branch_offset(opcode) + (bits(opcode, 24, 24) << 1)) & ~1u;
        return emit_call(out, context, address + 4u, target, 1);
    }
    // Must come before the preload test: CLREX also has 01 in bits 27 and 26 and would be dropped
    // there without clearing the exclusive state.
    if ((opcode & 0xFFF000F0u) == 0xF5700010u) {  // CLREX
        line(out, "ctx->exclusive = 0;");
        return true;
    }
    if (bits(opcode, 27, 26) == 0b01) return true;  // PLD and the other preload hints
    // CPS, SETEND, RFE, SRS, the unconditional coprocessor forms ...
    emit_interpret(out, context, address, opcode);
    return true;
}

// BX Rm, BLX Rm.
bool translate_branch_exchange(std::string& out, TranslationContext& context, std::uint32_t address,
                               std::uint32_t opcode) {
    const std::uint32_t rm = bits(opcode, 3, 0);
    // The caller lets through just 1 (BX) and 3 (BLX) in these bits, so whatever is not BX is a
    // call.
    if (bits(opcode, 7, 4) == 1) {
        // BX lr is the usual function return and gets its own macro; other registers, r15 among
        // them, are plain jumps.
        if (rm == 14) line(out, "RETURN_TO_A(ctx->r[14]);");
        else line(out, "JUMP_TO({});", operand_text(context, address, rm));
        return false;
    }
    // Rm is read before lr is written: a BLX of lr calls the old lr.
    line(out, "{{ uint32_t v = {}; ctx->r[14] = {}; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? ~1u : ~3u); }}",
         operand_text(context, address, rm), address_text(context, address + 4u));
    // The target and instruction set are already in ctx, so this line needs just the place to
    // resume, the instruction after the BLX.
    line(out, "CALL_RETURNING(recomp_call, {});", code_address_text(context, address + 4u));
    return true;
}

bool translate_svc(std::string& out, const TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    // The low 24 bits are the call number. The three numbers with macros of their own leave it out
    // of the text; the default writes it in hex.
    const std::uint32_t number = opcode & 0x00FFFFFFu;
    const std::string next = address_text(context, address + 4u);
    switch (number) {
    case 0x28: line(out, "SVC_TICK({}, 0u);", next); break;     // GetSystemTick
    case 0x25: line(out, "SVC_WAIT({}, 0u);", next); break;     // WaitSynchronizationN
    case 0x14: line(out, "SVC_RELEASE({}, 0u);", next); break;  // ReleaseMutex
    default: line(out, "SVC({}, 0x{}u);", next, hex(number)); break;
    }
    return true;
}

bool translate_coprocessor_transfer(std::string& out, TranslationContext& context, std::uint32_t address,
                                    std::uint32_t opcode) {
    // Bits 11 to 9 equal to 101 mean coprocessor 10 or 11, the VFP, so these leave before the
    // system coprocessor tests.
    if ((opcode & 0xE00u) == 0xA00u) return translate_vfp_transfer(out, context, address, opcode);
    if ((opcode & 0x0EFF0F10u) == 0x0E070F10u) {
        // MCR p15, 0, Rt, c7, CRm, opc2: cache maintenance and barriers. The
        // instruction-cache invalidations and the prefetch flush go to the
        // host, which must see them; data-cache operations and barriers mean
        // nothing to generated code.
        const std::uint32_t crm = bits(opcode, 3, 0);
        // Other CRm values write no line at all: a data memory barrier, with CRm 10, leaves no
        // trace in the output.
        if (crm == 5 || crm == 7 || crm == 13) emit_interpret(out, context, address, opcode);
        return true;
    }
    // The mask leaves Rt open. Rt 15 is kept out because MRC then sets the flags instead of a
    // register, and it falls through to the interpreter.
    if ((opcode & 0x0EFF0FFFu) == 0x0E1D0F70u && bits(opcode, 15, 12) != 15) {
        // MRC p15, 0, Rt, c13, c0, 3: the read-only thread id register.
        line(out, "ctx->r[{}] = ctx->tls;", bits(opcode, 15, 12));
        return true;
    }
    emit_interpret(out, context, address, opcode);
    return true;
}

}  // namespace

std::string operand_text(const TranslationContext& context, std::uint32_t address, std::uint32_t reg,
                         std::uint32_t pc_offset) {
    // Reading r15 gives an address ahead of the instruction, so it is worked out from address and
    // pc_offset and does not depend on ctx->r[15].
    if (reg == 15) return address_text(context, address + pc_offset);
    return fmt::format("ctx->r[{}]", reg);
}

void emit_interpret(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    line(out, "INTERPRET({}, 0x{}u);", address_text(context, address), hex8(opcode));
    // Keeps a record for the caller of which instructions were left to the interpreter.
    context.interpreted.push_back(address);
}

bool translate_arm_instruction(std::string& out, TranslationContext& context, std::uint32_t address,
                               std::uint32_t opcode) {
    const std::uint32_t condition = opcode >> 28;
    if (condition == 14) return translate_arm(out, context, address, opcode);
    if (condition == 15) return translate_unconditional(out, context, address, opcode);
    line(out, "if ({}) {{", conditions[condition]);
    // The result is dropped on purpose of the condition: 0x012FFF1E, BXEQ lr, writes a return
    // inside if (C_EQ), and translate_arm gives false, yet the next instruction is reached when Z
    // is clear.
    translate_arm(out, context, address, opcode);
    line(out, "}");
    return true;  // the condition may fail
}

bool translate_arm(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    switch (bits(opcode, 27, 25)) {
    case 0b000: return translate_arm_group0(out, context, address, opcode);
    case 0b001:
        // These are the compare opcodes with the S bit clear. They are not data processing and
        // must be caught before translate_arm_data.
        if ((opcode & 0x01900000u) == 0x01000000u) {
            // NOP, YIELD, WFE, WFI, SEV: the MSR-immediate encoding with an empty mask.
            if ((opcode & 0x002F0000u) == 0x00200000u) return true;
            return translate_arm_status(out, context, address, opcode);
        }
        return translate_arm_data(out, context, address, opcode);
    case 0b101: {
        // In ARM state the program counter reads 8 bytes ahead: 0xEA000002 at 0x1000 goes to
        // 0x1000 + 8 + 8 = 0x1010.
        const std::uint32_t target = address + 8u + branch_offset(opcode);
        if (bits(opcode, 24, 24)) return emit_call(out, context, address + 4u, target, 0);
        return emit_branch(out, context, target, 0);
    }
    case 0b110: return translate_vfp_memory(out, context, address, opcode);
    case 0b111:
        // Bit 24 must be tested before bit 4, since an SVC number uses bit 4 freely: number 0x14
        // has it set and would pass for a coprocessor transfer.
        if (bits(opcode, 24, 24)) return translate_svc(out, context, address, opcode);
        if (bits(opcode, 4, 4)) return translate_coprocessor_transfer(out, context, address, opcode);
        return translate_vfp(out, context, address, opcode);
    case 0b010: return translate_arm_load_store(out, context, address, opcode);
    case 0b011:
        if (bits(opcode, 4, 4)) return translate_arm_media(out, context, address, opcode);
        return translate_arm_load_store(out, context, address, opcode);
    // The one value left is 0b100.
    default: return translate_arm_block_transfer(out, context, address, opcode);
    }
}

bool translate_arm_group0(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const bool bit7 = bits(opcode, 7, 7), bit4 = bits(opcode, 4, 4);
    // Data processing with a register shift has bit 4 set but bit 7 clear, so both bits together
    // mark the multiplies, swaps, exclusives and extra transfers.
    if (bit7 && bit4) {
        // The order matters: bits 24 and 23 tell multiply, swap and exclusive apart only once bits
        // 6 and 5 are known to be zero.
        if (bits(opcode, 6, 5) != 0) return translate_arm_extra_transfer(out, context, address, opcode);
        if (!bits(opcode, 24, 24)) return translate_arm_multiply(out, context, address, opcode);
        if (!bits(opcode, 23, 23)) return translate_arm_swap(out, context, address, opcode);
        return translate_arm_exclusive(out, context, address, opcode);
    }
    // As in group 001, a compare opcode without S marks the miscellaneous instructions, which bits
    // 7 to 4 and 22 to 21 then sort out.
    if ((opcode & 0x01900000u) != 0x01000000u) return translate_arm_data(out, context, address, opcode);
    const std::uint32_t op = bits(opcode, 22, 21);
    switch (bits(opcode, 7, 4)) {
    case 0: return translate_arm_status(out, context, address, opcode);
    case 1:
        if (op == 0b11) return translate_arm_clz(out, context, address, opcode);
        if (op == 0b01) return translate_branch_exchange(out, context, address, opcode);
        break;  // undefined on this processor
    case 3:
        if (op == 0b01) return translate_branch_exchange(out, context, address, opcode);
        break;
    case 5: return translate_arm_saturating(out, context, address, opcode);
    case 8:
    case 10:
    case 12:
    case 14: return translate_arm_halfword_multiply(out, context, address, opcode);
    default: break;  // BXJ, BKPT and the undefined forms
    }
    emit_interpret(out, context, address, opcode);
    return true;
}

bool translate_arm_status(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const bool spsr = bits(opcode, 22, 22), msr = bits(opcode, 21, 21), immediate = bits(opcode, 25, 25);
    // The SPSR, and (with no MRS of an immediate) the words of group 001
    // whose bit 21 is clear, which this processor does not define.
    if (spsr || (immediate && !msr)) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    // MRS puts the word together from the separate flags: N and C set with the rest clear gives
    // 0xA000001F.
    if (!msr) {
        const std::uint32_t rd = bits(opcode, 15, 12);
        if (rd == 15) {
            emit_interpret(out, context, address, opcode);
            return true;
        }
        // Always System mode, with T, F, I, A and E clear.
        line(out,
             "ctx->r[{}] = ((uint32_t)ctx->n << 31) | ((uint32_t)ctx->z << 30) | ((uint32_t)ctx->c << 29) | "
             "((uint32_t)ctx->v << 28) | ((uint32_t)ctx->q << 27) | ((uint32_t)(ctx->ge & 0xF) << 16) | 0x1Fu;",
             rd);
        return true;
    }
    // One of these bits sends the whole instruction to the interpreter, even when it also writes
    // the flags. Past this point bits 19 and 18 alone decide what is written.
    if (opcode & 0x00030000u) {  // the control or extension field
        emit_interpret(out, context, address, opcode);
        return true;
    }
    std::string value;
    if (immediate) {
        // The immediate is eight bits and a rotation: 0xF0000000 is held as 0x0F with a rotate
        // field of 2, which means four places right.
        value = fmt::format("0x{}u", hex8(rotated_immediate(opcode & 0xFFu, bits(opcode, 11, 8))));
    } else {
        value = operand_text(context, address, bits(opcode, 3, 0));
    }
    // The braces keep the C variable value local, so that several MSR translations can share one C
    // function.
    line(out, "{");
    line(out, "uint32_t value = {};", value);
    if (bits(opcode, 19, 19)) {
        line(out, "ctx->n = value >> 31; ctx->z = (value >> 30) & 1; ctx->c = (value >> 29) & 1;");
        line(out, "ctx->v = (value >> 28) & 1; ctx->q = (value >> 27) & 1;");
    }
    if (bits(opcode, 18, 18)) line(out, "ctx->ge = (value >> 16) & 0xF;");
    line(out, "}");
    return true;
}

}  // namespace vantrel::codegen

/*
 * Turns ARM data-processing, count-leading-zeros and saturating arithmetic opcodes into C
 * statements appended to out. The main translator writes a block in a fixed order: operand b with
 * the shifter carry sc, then a and ci, then r from the results table, then the flags, then the
 * destination. The table and flag texts refer to those local names, so the names and the order of
 * the lines belong together. The result is false when the emitted code ends in a jump or return,
 * and true otherwise, also where the opcode is handed to emit_interpret.
 */
#include <array>

#include <fmt/format.h>

#include "vantrel/codegen/arm.h"
#include "fields.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// The order is that of the opcode field in bits 24-21, from AND = 0 to MVN = 15. It indexes
// results and underlies the range tests in logical, so entries can't be moved.
enum : std::uint32_t { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };

constexpr std::array<std::string_view, 16> results = {
    "a & b", "a ^ b", "a - b", "b - a", "a + b", "a + b + ci", "a - b - !ci", "b - a - !ci",
    "a & b", "a ^ b", "a - b", "a + b", "a | b", "b",          "a & ~b",      "~b",
};

bool logical(std::uint32_t operation) {
    return operation <= EOR || operation == TST || operation == TEQ || operation >= ORR;
}

bool compare(std::uint32_t opcode) { return bits(opcode, 24, 23) == 0b10; }

// The carry and overflow line of an operation with S set.
std::string_view flags_line(std::uint32_t operation) {
    // C after a subtraction means no borrow: 5 - 3 sets it, 3 - 5 clears it. V for ADD: 0x7FFFFFFF
    // + 1 gives r = 0x80000000, whose sign differs from both operands, so V = 1.
    switch (operation) {
    case SUB:
    case CMP: return "ctx->c = a >= b; ctx->v = ((a ^ b) & (a ^ r)) >> 31;";
    case RSB: return "ctx->c = b >= a; ctx->v = ((b ^ a) & (b ^ r)) >> 31;";
    case ADD:
    case CMN: return "ctx->c = r < a; ctx->v = ((a ^ r) & (b ^ r)) >> 31;";
    // The carry-in forms widen to 64 bits because r < a fails for b = 0xFFFFFFFF with ci = 1: r
    // equals a although a carry left bit 31.
    case ADC: return "ctx->c = ((uint64_t)a + b + ci) >> 32; ctx->v = ((a ^ r) & (b ^ r)) >> 31;";
    case SBC: return "ctx->c = (uint64_t)a >= (uint64_t)b + !ci; ctx->v = ((a ^ b) & (a ^ r)) >> 31;";
    case RSC: return "ctx->c = (uint64_t)b >= (uint64_t)a + !ci; ctx->v = ((b ^ a) & (b ^ r)) >> 31;";
    default: return "ctx->c = sc;";  // logical: the shifter's carry, V left alone
    }
}

struct ShiftText {
    std::string value, carry;
};

// A register shifted by the immediate n (Table of the shifter's forms).
ShiftText immediate_shift(std::uint32_t type, std::uint32_t n) {
    // Both texts refer to the local m, which the caller declares first. The carry is the last bit
    // shifted out: LSL #4 takes (m >> 28) & 1, LSR #4 takes (m >> 3) & 1. A zero n is split off in
    // each case, since it encodes a special form and 32 - n or n - 1 would be out of range.
    switch (type) {
    case 0:
        if (n == 0) return {"m", "ctx->c"};
        return {fmt::format("m << {}", n), fmt::format("(m >> {}) & 1", 32 - n)};
    case 1:
        if (n == 0) return {"0", "m >> 31"};  // LSR #32
        return {fmt::format("m >> {}", n), fmt::format("(m >> {}) & 1", n - 1)};
    case 2:
        if (n == 0) return {"(uint32_t)((int32_t)m >> 31)", "m >> 31"};  // ASR #32
        return {fmt::format("(uint32_t)((int32_t)m >> {})", n), fmt::format("(m >> {}) & 1", n - 1)};
    default:
        if (n == 0) return {"((uint32_t)ctx->c << 31) | (m >> 1)", "m & 1"};  // RRX
        return {fmt::format("(m >> {}) | (m << {})", n, 32 - n), fmt::format("(m >> {}) & 1", n - 1)};
    }
}

constexpr std::array<std::string_view, 4> shift_helpers = {"shift_lsl", "shift_lsr", "shift_asr", "shift_ror"};

}  // namespace

bool translate_arm_data(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const std::uint32_t operation = bits(opcode, 24, 21), rn = bits(opcode, 19, 16), rd = bits(opcode, 15, 12);
    const bool s = bits(opcode, 20, 20), is_compare = compare(opcode);
    // MOVS pc, lr, SUBS pc, lr, #4 and the other exception returns.
    if (s && rd == 15 && !is_compare) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    const bool flags_from_shifter = s && logical(operation);
    line(out, "{");
    bool by_register = false;
    if (bits(opcode, 25, 25)) {
        const std::uint32_t value = rotated_immediate(opcode & 0xFFu, bits(opcode, 11, 8));
        line(out, "uint32_t b = 0x{}u;", hex8(value));
        // A rotated constant puts its bit 31 in C, which is known at translation time and goes out
        // as a literal 0 or 1; an unrotated one keeps C.
        if (flags_from_shifter) {
            if (bits(opcode, 11, 8) != 0) line(out, "uint8_t sc = {};", value >> 31);
            else line(out, "uint8_t sc = ctx->c;");
        }
    } else if (bits(opcode, 4, 4)) {
        // Shift by a register: r15 reads as the address + 12 here.
        by_register = true;
        // Declared even when no flag needs it, since the helper takes its address.
        line(out, "uint8_t sc = ctx->c;");
        line(out, "uint32_t b = {}({}, {}, &sc);", shift_helpers[bits(opcode, 6, 5)],
             operand_text(context, address, bits(opcode, 3, 0), 12), operand_text(context, address, bits(opcode, 11, 8), 12));
    } else {
        const ShiftText shift = immediate_shift(bits(opcode, 6, 5), bits(opcode, 11, 7));
        line(out, "uint32_t m = {};", operand_text(context, address, bits(opcode, 3, 0)));
        line(out, "uint32_t b = {};", shift.value);
        if (flags_from_shifter) line(out, "uint8_t sc = {};", shift.carry);
    }
    // MOV and MVN have no first operand, so rn isn't read for them.
    if (operation != MOV && operation != MVN) {
        line(out, "uint32_t a = {};", operand_text(context, address, rn, by_register ? 12 : 8));
        if (operation == ADC || operation == SBC || operation == RSC) line(out, "uint8_t ci = ctx->c;");
    }
    line(out, "uint32_t r = {};", results[operation]);
    if (s) {
        line(out, "ctx->n = r >> 31; ctx->z = r == 0;");
        line(out, flags_line(operation));
    }
    bool falls_through = true;
    if (!is_compare) {
        if (rd != 15) {
            line(out, "ctx->r[{}] = r;", rd);
        } else if ((opcode & 0x02000FFFu) == 0x0000000Eu && operation == MOV) {
            // MOV pc, lr: a return, without a change of instruction set.
            line(out, "ctx->r[15] = r & ~3u; RETURN();");
            falls_through = false;
        } else {
            // A computed jump, such as a jump table of ADD pc, pc, rN, LSL #2.
            line(out, "target = r & ~3u; goto dispatch;");
            falls_through = false;
        }
    }
    line(out, "}");
    return falls_through;
}

bool translate_arm_clz(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const std::uint32_t rd = bits(opcode, 15, 12);
    if (rd == 15) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    // __builtin_clz is undefined for 0, where CLZ must give 32.
    line(out, "{{ uint32_t m = {}; ctx->r[{}] = m ? __builtin_clz(m) : 32; }}",
         operand_text(context, address, bits(opcode, 3, 0)), rd);
    return true;
}

bool translate_arm_saturating(std::string& out, TranslationContext& context, std::uint32_t address,
                              std::uint32_t opcode) {
    const std::uint32_t rd = bits(opcode, 15, 12);
    if (rd == 15) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    const std::string rm = operand_text(context, address, bits(opcode, 3, 0));
    const std::string rn = operand_text(context, address, bits(opcode, 19, 16));
    const std::uint32_t op = bits(opcode, 22, 21);
    // Bit 0 of op picks subtraction and bit 1 the doubled Rn. With Rn = 0x40000000 the doubling
    // gives 2^31, which is clamped to 0x7FFFFFFF before the sum.
    const char* sign = (op & 1) ? "-" : "+";
    // The doubling of Rn saturates first, as the processor does.
    const std::string second = (op & 2) ? fmt::format("(int32_t)saturate(ctx, (int64_t)(int32_t){} * 2)", rn)
                                        : fmt::format("(int32_t){}", rn);
    line(out, "ctx->r[{}] = saturate(ctx, (int64_t)(int32_t){} {} {});", rd, rm, sign, second);
    return true;
}

}  // namespace vantrel::codegen

// The Thumb data forms: shifts by immediate, add and subtract, the imm8
// operations, the register ALU, the hi-register forms with BX and BLX, and
// address generation.
#include <array>

#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/arm.h"
#include "thumb_forms.h"
#include "vantrel/codegen/text.h"
#include "vantrel/codegen/thumb.h"

namespace vantrel::codegen {
namespace {

// How a hi-register form reads register n: r15 is the instruction's address + 4.
std::string hi_operand(const TranslationContext& context, std::uint32_t address, std::uint32_t n) {
    return operand_text(context, address, n, 4);
}

// (address with its two low bits cleared) + 4 + imm8 × 4: what a literal
// load and ADD Rd, pc read.
std::uint32_t word_relative(std::uint32_t address, std::uint16_t first) {
    // Without the clearing, an instruction at the second halfword of a word would read two bytes
    // too far. At 0x1002 with imm8 1 the result is 0x1000 + 4 + 4 = 0x1008.
    return (address & ~3u) + 4u + bits(first, 7, 0) * 4u;
}

}  // namespace

// Builds the result and the carry as C text over a local m, then wraps both in one block. A shift
// by 32 is undefined for a 32-bit value in C, so the encodings that mean 32 get expressions of
// their own.
void translate_thumb_shift(std::string& out, std::uint16_t first) {
    const std::uint32_t op = bits(first, 12, 11), imm5 = bits(first, 10, 6);
    // An empty carry means that the emitted code leaves c alone.
    std::string expr, carry;
    switch (op) {
    case 0b00:
        if (imm5 == 0) {
            expr = "m";  // the move form: c untouched
        } else {
            expr = fmt::format("m << {}", imm5);
            // The carry is the last bit shifted out: LSL #4 takes bit 28. As imm5 is 1 to 31 here,
            // 32 - imm5 stays a valid shift count.
            carry = fmt::format("(m >> {}) & 1", 32 - imm5);
        }
        break;
    case 0b01:
        // A zero count encodes 32: all bits leave, and the last one out is bit 31.
        if (imm5 == 0) {  // LSR #32
            expr = "0";
            carry = "m >> 31";
        } else {
            expr = fmt::format("m >> {}", imm5);
            carry = fmt::format("(m >> {}) & 1", imm5 - 1);
        }
        break;
    // ASR alone, since the caller sends type 0b11 to translate_thumb_add_subtract.
    default:
        if (imm5 == 0) {  // ASR #32
            // Shifting by 31 already fills the word with the sign bit, which equals a shift by 32.
            expr = "(uint32_t)((int32_t)m >> 31)";
            carry = "m >> 31";
        } else {
            expr = fmt::format("(uint32_t)((int32_t)m >> {})", imm5);
            carry = fmt::format("(m >> {}) & 1", imm5 - 1);
        }
        break;
    }
    if (!carry.empty()) carry = fmt::format(" ctx->c = {};", carry);
    // The source is copied to m before the destination is written, and the carry text reads m, so
    // the block holds when both are the same register.
    line(out, "{{ uint32_t m = ctx->r[{}], r = {};{} ctx->r[{}] = r; ctx->n = r >> 31; ctx->z = r == 0; }}",
         bits(first, 5, 3), expr, carry, bits(first, 2, 0));
}

void translate_thumb_add_subtract(std::string& out, std::uint16_t first) {
    const std::uint32_t field = bits(first, 8, 6);
    // The same three bits are an immediate from 0 to 7 when bit 10 is set and a register number
    // otherwise. 0x1C48 adds the constant 1 to r1 and writes r0.
    const std::string b = bits(first, 10, 10) ? fmt::format("{}u", field) : fmt::format("ctx->r[{}]", field);
    const bool subtract = bits(first, 9, 9);
    // Both operands are copied first, because the flag text follows the write and Rd may be one of
    // the sources.
    line(out, "{{ uint32_t a = ctx->r[{}], b = {}, r = {}; ctx->r[{}] = r; {} }}", bits(first, 5, 3), b,
         subtract ? "a - b" : "a + b", bits(first, 2, 0), subtract ? thumb_subtract_flags : thumb_add_flags);
}

void translate_thumb_immediate(std::string& out, std::uint16_t first) {
    const std::uint32_t rd = bits(first, 10, 8), imm8 = bits(first, 7, 0);
    switch (bits(first, 12, 11)) {
    // MOV has its flags settled at translation: imm8 is at most 255, so n is 0, and z is known. c
    // and v keep their values.
    case 0b00: line(out, "ctx->r[{}] = {}u; ctx->n = 0; ctx->z = {};", rd, imm8, imm8 == 0 ? 1 : 0); break;
    // CMP sets flags from the difference but writes no register.
    case 0b01: line(out, "{{ uint32_t a = ctx->r[{}], b = {}u, r = a - b; {} }}", rd, imm8, thumb_subtract_flags); break;
    case 0b10:
        line(out, "{{ uint32_t a = ctx->r[{0}], b = {1}u, r = a + b; ctx->r[{0}] = r; {2} }}", rd, imm8, thumb_add_flags);
        break;
    default:
        line(out, "{{ uint32_t a = ctx->r[{0}], b = {1}u, r = a - b; ctx->r[{0}] = r; {2} }}", rd, imm8,
             thumb_subtract_flags);
        break;
    }
}

// Builds the body for one of sixteen operations, then places it in a block where a and b are
// copies of Rd and Rs. Since Rd is both left operand and destination, the flag text after the
// write must use these copies.
void translate_thumb_alu(std::string& out, std::uint16_t first) {
    const std::uint32_t op = bits(first, 9, 6), rs = bits(first, 5, 3), rd = bits(first, 2, 0);
    const std::string write = fmt::format("ctx->r[{}] = r;", rd);
    // What an operation computes, and whether it writes Rd.
    struct Plain {
        // A view of one of the literals below, so it stays valid while the body is formatted.
        std::string_view result;
        bool writes;
    };
    constexpr std::array<std::string_view, 4> shifts = {"shift_lsl", "shift_lsr", "shift_asr", "shift_ror"};
    std::string body;
    switch (op) {
    case 2:
    case 3:
    case 4:
    case 7:
        // Operations 2, 3 and 4 map to entries 0, 1 and 2, and 7 maps to 3. The helper gets the
        // address of sc, which starts as the present c, and c is written back after the result
        // flags.
        body = fmt::format("uint8_t sc = ctx->c; r = {}(a, b, &sc); {} {} ctx->c = sc;", shifts[op == 7 ? 3 : op - 2],
                           write, thumb_result_flags);
        break;
    case 5:
        // The carry goes into ci before c changes. The sum is done in 64 bits to keep the carry
        // out: 0xFFFFFFFF + 0 + 1 gives r = 0 and c = 1.
        body = fmt::format("uint8_t ci = ctx->c; r = a + b + ci; {} {} ctx->c = ((uint64_t)a + b + ci) >> 32; "
                           "ctx->v = ((a ^ r) & (b ^ r)) >> 31;",
                           write, thumb_result_flags);
        break;
    case 6:
        // A clear c means a borrow, so one more is subtracted, and c afterwards means that no
        // borrow occurred. The comparison needs 64 bits: with a = 0, b = 0xFFFFFFFF and ci = 0 a
        // 32-bit b + 1 would wrap to 0 and set c wrongly.
        body = fmt::format("uint8_t ci = ctx->c; r = a - b - !ci; {} {} ctx->c = (uint64_t)a >= (uint64_t)b + !ci; "
                           "ctx->v = ((a ^ b) & (a ^ r)) >> 31;",
                           write, thumb_result_flags);
        break;
    case 9:
        // Zero minus b borrows unless b is 0. Overflow happens for 0x80000000 alone, whose
        // negation is itself and so leaves bit 31 set in both b and r.
        body = fmt::format("r = 0 - b; {} {} ctx->c = b == 0; ctx->v = (b & r) >> 31;", write, thumb_result_flags);
        break;
    // CMP, and CMN below it, leave out the register write.
    case 10: body = fmt::format("r = a - b; {}", thumb_subtract_flags); break;
    case 11: body = fmt::format("r = a + b; {}", thumb_add_flags); break;
    default: {
        // AND, EOR, TST, ORR, MUL, BIC, MVN: the result flags alone (MUL leaves c and v).
        Plain plain{};
        switch (op) {
        case 0: plain = {"a & b", true}; break;
        case 1: plain = {"a ^ b", true}; break;
        case 8: plain = {"a & b", false}; break;
        case 12: plain = {"a | b", true}; break;
        case 13: plain = {"a * b", true}; break;
        case 14: plain = {"a & ~b", true}; break;
        default: plain = {"~b", true}; break;
        }
        if (plain.writes) body = fmt::format("r = {}; {} {}", plain.result, write, thumb_result_flags);
        else body = fmt::format("r = {}; {}", plain.result, thumb_result_flags);
        break;
    }
    }
    // r starts without a value; each body assigns it before the flags read it.
    line(out, "{{ uint32_t a = ctx->r[{}], b = ctx->r[{}], r; {} }}", rd, rs, body);
}

bool translate_thumb_hi(std::string& out, TranslationContext& context, std::uint32_t address, std::uint16_t first) {
    // Bit 7 is the top bit of the four-bit Rd, split from the other three. Rm is contiguous:
    // 0x4770 has Rm 14 and is BX lr.
    const std::uint32_t rd = bits(first, 7, 7) << 3 | bits(first, 2, 0), rm = bits(first, 6, 3);
    const std::string m = hi_operand(context, address, rm);
    switch (bits(first, 9, 8)) {
    case 0b00:  // ADD
        if (rd != 15) {
            line(out, "ctx->r[{0}] = ctx->r[{0}] + {1};", rd, m);
            return true;
        }
        // A computed jump: stays in Thumb state, through this function's dispatch.
        line(out, "target = ({} + {}) & ~1u; goto dispatch;", address_text(context, address + 4u), m);
        return false;
    case 0b01:  // CMP
        // Rd may be r15 here too, so it is read through hi_operand. Of the hi-register forms this
        // one alone sets flags.
        line(out, "{{ uint32_t a = {}, b = {}, r = a - b; {} }}", hi_operand(context, address, rd), m,
             thumb_subtract_flags);
        return true;
    case 0b10:  // MOV
        if (rd != 15) {
            line(out, "ctx->r[{}] = {};", rd, m);
            return true;
        }
        // A move of lr to pc is emitted as a return. Unlike BX it does not switch state, so bit 0
        // is dropped rather than tested.
        if (rm == 14) line(out, "ctx->r[15] = ctx->r[14] & ~1u; RETURN();");
        else line(out, "target = {} & ~1u; goto dispatch;", m);
        return false;
    default:
        // In this group bit 7 is no part of a register number: it tells BX from BLX.
        if (!bits(first, 7, 7)) {  // BX: the state by bit 0 of the value
            if (rm == 14) line(out, "RETURN_TO_T(ctx->r[14]);");
            else line(out, "JUMP_TO({});", m);
            return false;
        }
        // BLX: two bytes long, so it links address + 2. Rm is read before lr
        // is written: a BLX of lr calls the old lr.
        line(out,
             "{{ uint32_t v = {}; ctx->r[14] = {} | 1; ctx->thumb = v & 1; ctx->r[15] = v & (ctx->thumb ? ~1u : ~3u); }}",
             m, address_text(context, address + 2u));
        // Names the same return point that was put into lr, bit 0 included. The result is true
        // because control comes back to the next instruction.
        line(out, "CALL_RETURNING(recomp_call, {});", code_address_text(context, (address + 2u) | 1u));
        return true;
    }
}

void translate_thumb_address(std::string& out, const TranslationContext& context, std::uint32_t address,
                             std::uint16_t first) {
    const std::uint32_t rd = bits(first, 10, 8);
    // The sp form depends on a run-time value and stays an addition, with an offset of up to 1020.
    // The pc form is worked out during translation and needs no register read.
    if (bits(first, 11, 11)) line(out, "ctx->r[{}] = ctx->r[13] + 0x{}u;", rd, hex(bits(first, 7, 0) * 4u));
    else line(out, "ctx->r[{}] = {};", rd, address_text(context, word_relative(address, first)));
}

void translate_thumb_literal(std::string& out, const TranslationContext& context, std::uint32_t address,
                             std::uint16_t first) {
    // Read at run time, not folded: the literal pool may be written.
    line(out, "ctx->r[{}] = mem_read32(ctx, {});", bits(first, 10, 8),
         address_text(context, word_relative(address, first)));
}

}  // namespace vantrel::codegen

// The media instructions of group 011: parallel additions and subtractions,
// packing, saturation, extension, reversal and selection, the dual and
// most-significant-word multiplies and the sums of absolute differences.
#include <optional>

#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/arm.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// The extends (op2 = 011): the value, or nothing for the forms the
// interpreter keeps.
std::optional<std::string> extend_value(const TranslationContext& context, std::uint32_t address,
                                        std::uint32_t opcode) {
    const std::string rm = operand_text(context, address, bits(opcode, 3, 0));
    const std::uint32_t rot = bits(opcode, 11, 10), n = bits(opcode, 19, 16);
    // The operand is first rotated by 0, 8, 16 or 24 bits, which brings the wanted byte to the
    // bottom.
    const std::string r = rot ? fmt::format("ror32({}, {})", rm, 8 * rot) : rm;
    std::string e;
    bool halves = false;
    switch (bits(opcode, 22, 20)) {
    case 0b000:
        // SXTB16 extends bytes 0 and 2 into the two halves: 0x00800001 gives 0xFF800001. The &
        // 0xFFFF stops the sign bits of the low byte from running into the upper half.
        e = fmt::format("(((uint32_t)(int32_t)(int8_t){} & 0xFFFF) | (((uint32_t)(int32_t)(int8_t)({} >> 16) & 0xFFFF) << 16))",
                        r, r);
        halves = true;
        break;
    case 0b010: e = fmt::format("(uint32_t)(int32_t)(int8_t){}", r); break;
    case 0b011: e = fmt::format("(uint32_t)(int32_t)(int16_t){}", r); break;
    case 0b100:
        e = fmt::format("({} & 0x00FF00FFu)", r);
        halves = true;
        break;
    case 0b110: e = fmt::format("({} & 0xFF)", r); break;
    case 0b111: e = fmt::format("({} & 0xFFFF)", r); break;
    default: return std::nullopt;
    }
    // Rn = 15 is the form without accumulate.
    if (n == 15) return e;
    // The halves are separate lanes. A plain + would carry from the low one into the upper one, as
    // 0x0000FFFF + 0x00000001 = 0x00010000 shows.
    if (halves) return fmt::format("add_halves(ctx->r[{}], {})", n, e);
    return fmt::format("ctx->r[{}] + {}", n, e);
}

// Packing, saturation, extension and reversal (bits 24-23 = 01).
std::optional<std::string> packing_value(const TranslationContext& context, std::uint32_t address,
                                         std::uint32_t opcode) {
    const std::uint32_t op1 = bits(opcode, 22, 20), op2 = bits(opcode, 7, 5), imm5 = bits(opcode, 11, 7);
    const std::uint32_t u = bits(opcode, 22, 22);
    const std::string rn = operand_text(context, address, bits(opcode, 19, 16));
    const std::string rm = operand_text(context, address, bits(opcode, 3, 0));
    const std::uint32_t sh = imm5 ? imm5 : 31;  // ASR #32 gives what ASR #31 does here
    // Tested before op1, since the extends include an op1 of 0 that the next branch would turn
    // away.
    if (op2 == 0b011) return extend_value(context, address, opcode);
    if (op1 == 0) {
        // The shift amount reaches down to bit 7, the top bit of op2, so bit 5 alone identifies
        // the packs and bit 6 gives the shift kind. With rn = 0x11112222 and rm = 0x33334444, ASR
        // #16 gives 0x11113333 and LSL #0 gives 0x33332222.
        if ((op2 & 1) == 0) {
            if (bits(opcode, 6, 6)) return fmt::format("((uint32_t)((int32_t){} >> {}) & 0xFFFF) | ({} & 0xFFFF0000u)", rm, sh, rn);
            return fmt::format("({} & 0xFFFF) | (({} << {}) & 0xFFFF0000u)", rn, rm, imm5);
        }
        if (op2 == 0b101) return fmt::format("media_select(ctx, {}, {})", rn, rm);
        return std::nullopt;
    }
    if (op2 == 0b001) {
        const std::uint32_t sat = bits(opcode, 19, 16);
        // The signed width is encoded less one, so a field of 15 means 16 bits; the unsigned width
        // is the field itself. The last argument is 1 for unsigned.
        switch (op1) {
        case 0b010: return fmt::format("media_saturate16(ctx, {}, {}, 0)", rm, sat + 1);
        case 0b110: return fmt::format("media_saturate16(ctx, {}, {}, 1)", rm, sat);
        case 0b011: return fmt::format("__builtin_bswap32({})", rm);
        case 0b111: return fmt::format("reverse_bits({})", rm);
        default: return std::nullopt;
        }
    }
    if (op2 == 0b101) {
        // REV16 swaps the bytes within each half: 0x11223344 becomes 0x22114433.
        if (op1 == 0b011) return fmt::format("((({}) & 0x00FF00FFu) << 8) | ((({}) & 0xFF00FF00u) >> 8)", rm, rm);
        // REVSH swaps the low two bytes and extends the sign: 0x0080 becomes 0xFFFF8000.
        if (op1 == 0b111)
            return fmt::format("(uint32_t)(int32_t)(int16_t)(((({}) & 0xFF) << 8) | ((({}) >> 8) & 0xFF))", rm, rm);
        return std::nullopt;
    }
    if ((op2 & 1) == 0) {  // SSAT, USAT
        const std::uint32_t sat = bits(opcode, 20, 16);
        // The left shift is cut to 32 bits before it is widened, so bits shifted out don't count:
        // 0x40000001 << 2 reaches the helper as 4.
        const std::string x = (op2 & 0b010) ? fmt::format("(int64_t)((int32_t){} >> {})", rm, sh)
                                            : fmt::format("(int64_t)(int32_t)({} << {})", rm, imm5);
        return fmt::format("media_saturate(ctx, {}, {}, {})", x, u ? sat : sat + 1, u);
    }
    return std::nullopt;  // op2 = 111
}

// The dual and most-significant-word multiplies (bits 24-23 = 10).
bool dual_multiply(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const std::uint32_t op1 = bits(opcode, 22, 20), d = bits(opcode, 19, 16), a = bits(opcode, 15, 12);
    // The op1 values 000, 100 and 101 are translated. Under 100 the register a is the low result
    // word, so r15 is refused there, while under the other two 15 means no accumulate.
    if (d == 15 || (op1 == 0b100 && a == 15) || (op1 != 0b000 && op1 != 0b100 && op1 != 0b101)) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    const std::string rm = operand_text(context, address, bits(opcode, 11, 8));
    const std::string rn = operand_text(context, address, bits(opcode, 3, 0));
    const char* op = bits(opcode, 6, 6) ? "-" : "+";
    if (op1 == 0b101) {
        const std::string p = fmt::format("(uint64_t)((int64_t)(int32_t){} * (int32_t){})", rn, rm);
        // The accumulator sits in the upper word of a 64-bit sum, and the result is that upper
        // word. Bit 5 adds half a unit first: a product of 0x180000000 gives 1 plain and 2
        // rounded. The sum is unsigned so that it wraps.
        const std::string acc = a == 15 ? std::string("0") : fmt::format("((uint64_t)ctx->r[{}] << 32)", a);
        line(out, "ctx->r[{}] = (uint32_t)(({} {} {}{}) >> 32);", d, acc, op, p,
             bits(opcode, 5, 5) ? " + 0x80000000u" : "");
        return true;
    }
    // Bit 5 swaps the halves of rm, which pairs each half of rn with the opposite one.
    const std::string m = bits(opcode, 5, 5) ? fmt::format("ror32({}, 16)", rm) : rm;
    // Widened to 64 bits because with all four halves at 0x8000 the sum is 2^31, one more than
    // int32_t holds.
    const std::string p = fmt::format("((int64_t)(int16_t){} * (int16_t){} {} (int64_t)(int16_t)({} >> 16) * (int16_t)({} >> 16))",
                                      rn, m, op, rn, m);
    if (op1 == 0b000) {
        const std::string v = a == 15 ? p : fmt::format("{} + (int32_t)ctx->r[{}]", p, a);
        line(out, "ctx->r[{}] = accumulate(ctx, {});", d, v);
    } else {
        // d and a are both the accumulator and the result, so r is complete before either register
        // is written.
        line(out,
             "{{ uint64_t r = ((uint64_t)ctx->r[{}] << 32 | ctx->r[{}]) + (uint64_t){}; ctx->r[{}] = (uint32_t)r; "
             "ctx->r[{}] = (uint32_t)(r >> 32); }}",
             d, a, p, a, d);
    }
    return true;
}

}  // namespace

bool translate_arm_media(std::string& out, TranslationContext& context, std::uint32_t address, std::uint32_t opcode) {
    const std::uint32_t op1 = bits(opcode, 22, 20), op2 = bits(opcode, 7, 5);
    // A break leads to the interpreter call at the end, while translated forms return on their
    // own. A destination of r15 isn't translated, and each path returns true.
    switch (bits(opcode, 24, 23)) {
    case 0b00: {  // parallel additions and subtractions
        const std::uint32_t d = bits(opcode, 15, 12);
        if (d == 15 || (op1 & 3) == 0 || op2 == 5 || op2 == 6) break;
        line(out, "ctx->r[{}] = media_parallel(ctx, {}, {}, {}, {});", d, op1, op2,
             operand_text(context, address, bits(opcode, 19, 16)), operand_text(context, address, bits(opcode, 3, 0)));
        return true;
    }
    case 0b01: {
        const std::uint32_t d = bits(opcode, 15, 12);
        if (d == 15) break;
        const auto value = packing_value(context, address, opcode);
        if (!value) break;
        line(out, "ctx->r[{}] = {};", d, *value);
        return true;
    }
    case 0b10: return dual_multiply(out, context, address, opcode);
    default: {
        // USAD8, USADA8; everything else here, the permanently undefined
        // encoding among it, is the interpreter's.
        const std::uint32_t d = bits(opcode, 19, 16), a = bits(opcode, 15, 12);
        if (bits(opcode, 24, 20) != 0b11000 || op2 != 0 || d == 15) break;
        const std::string u = fmt::format("media_usad8({}, {})", operand_text(context, address, bits(opcode, 3, 0)),
                                          operand_text(context, address, bits(opcode, 11, 8)));
        line(out, "ctx->r[{}] = {};", d, a == 15 ? u : fmt::format("{} + ctx->r[{}]", u, a));
        return true;
    }
    }
    emit_interpret(out, context, address, opcode);
    return true;
}

}  // namespace vantrel::codegen

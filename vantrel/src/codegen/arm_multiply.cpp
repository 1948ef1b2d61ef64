// The word, long and halfword multiplies.
#include <fmt/format.h>

#include "fields.h"
#include "vantrel/codegen/arm.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {

bool translate_arm_multiply(std::string& out, TranslationContext& context, std::uint32_t address,
                            std::uint32_t opcode) {
    // high and low name the result words of the long forms. For MUL and MLA, high is the
    // destination and low the register added by MLA.
    const std::uint32_t op = bits(opcode, 23, 21), high = bits(opcode, 19, 16), low = bits(opcode, 15, 12);
    const bool s = bits(opcode, 20, 20);
    const std::string rm = operand_text(context, address, bits(opcode, 3, 0));
    const std::string rs = operand_text(context, address, bits(opcode, 11, 8));
    if (op <= 1) {  // MUL, MLA
        if (high == 15) {
            emit_interpret(out, context, address, opcode);
            return true;
        }
        const std::string acc = op == 1 ? " + " + operand_text(context, address, low) : std::string();
        // The low 32 bits of a product are the same for signed and unsigned operands, so one text
        // serves both. N and Z are set; C and V stay as they were.
        line(out, "{{ uint32_t r = {} * {}{}; ctx->r[{}] = r;{} }}", rm, rs, acc, high,
             s ? " ctx->n = r >> 31; ctx->z = r == 0;" : "");
        return true;
    }
    // UMAAL has no form with S.
    if (op == 0b011 || (op == 0b010 && s) || high == 15 || low == 15) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    const std::string acc = fmt::format("((uint64_t)ctx->r[{}] << 32 | ctx->r[{}])", high, low);
    // The product is formed signed and then made unsigned, so that adding acc wraps instead of
    // overflowing a signed type.
    const std::string product = fmt::format("(uint64_t)((int64_t)(int32_t){} * (int32_t){})", rm, rs);
    std::string e;
    switch (op) {
    // The two addends can't overflow the sum: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
    case 0b010: e = fmt::format("(uint64_t){} * {} + ctx->r[{}] + ctx->r[{}]", rm, rs, low, high); break;  // UMAAL
    case 0b100: e = fmt::format("(uint64_t){} * {}", rm, rs); break;                                          // UMULL
    case 0b101: e = fmt::format("(uint64_t){} * {} + {}", rm, rs, acc); break;                               // UMLAL
    case 0b110: e = product; break;                                                                            // SMULL
    default: e = product + " + " + acc; break;                                                                 // SMLAL
    }
    // r is computed in full first, since the operands may be the registers written. Z covers all
    // 64 bits and N is bit 63.
    line(out, "{{ uint64_t r = {}; ctx->r[{}] = (uint32_t)r; ctx->r[{}] = (uint32_t)(r >> 32);{} }}", e, low, high,
         s && op != 0b010 ? " ctx->n = r >> 63; ctx->z = r == 0;" : "");
    return true;
}

bool translate_arm_halfword_multiply(std::string& out, TranslationContext& context, std::uint32_t address,
                                     std::uint32_t opcode) {
    const std::uint32_t op = bits(opcode, 22, 21), d = bits(opcode, 19, 16), n = bits(opcode, 15, 12);
    // For op 10, n is an output as well, the low result word, so r15 is refused there.
    if (d == 15 || (op == 0b10 && n == 15)) {
        emit_interpret(out, context, address, opcode);
        return true;
    }
    const std::string rm = operand_text(context, address, bits(opcode, 3, 0));
    const std::string rs = operand_text(context, address, bits(opcode, 11, 8));
    const std::string rn = operand_text(context, address, n);
    const std::uint32_t x = bits(opcode, 5, 5), y = bits(opcode, 6, 6);
    const std::string halves = fmt::format("HALF({}, {}) * HALF({}, {})", rm, x, rs, y);
    // A 32 by 16 bit product has up to 48 bits, and the shift keeps the upper 32: 0x00020000 times
    // 3 is 0x60000, which gives 6. The text ends in a bare >>, which binds looser than +, so its
    // users put parentheses around it.
    const std::string wide = fmt::format("((int64_t)(int32_t){} * HALF({}, {})) >> 16", rm, rs, y);
    switch (op) {
    case 0b00: line(out, "ctx->r[{}] = accumulate(ctx, {} + (int32_t){});", d, halves, rn); break;  // SMLAxy
    case 0b01:
        // For op 01, x doesn't select a half; it marks the form without accumulate.
        if (x) line(out, "ctx->r[{}] = (uint32_t)({});", d, wide);                            // SMULWy
        else line(out, "ctx->r[{}] = accumulate(ctx, ({}) + (int32_t){});", d, wide, rn);      // SMLAWy
        break;
    case 0b10:  // SMLALxy, d the high register
        line(out,
             "{{ uint64_t r = ((uint64_t)ctx->r[{}] << 32 | ctx->r[{}]) + (uint64_t)({}); ctx->r[{}] = (uint32_t)r; "
             "ctx->r[{}] = (uint32_t)(r >> 32); }}",
             d, n, halves, n, d);
        break;
    // The product of two signed halves is at most 2^30 and fits in 32 bits, so accumulate isn't
    // needed.
    default: line(out, "ctx->r[{}] = (uint32_t)({});", d, halves); break;  // SMULxy
    }
    return true;
}

}  // namespace vantrel::codegen

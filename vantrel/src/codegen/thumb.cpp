/*
 * Turns one Thumb instruction, or a BL or BLX prefix with its suffix, into lines of C appended to
 * out. translate_thumb picks the group from the top bits of the halfword and hands it to a
 * translator here or among the data and memory forms. The bool returned by a translator is false
 * after a jump or return that leaves the straight path, and true where control can reach the next
 * instruction. Encodings without a translation become an INTERPRET line, and their address is
 * recorded in the context.
 */
#include "vantrel/codegen/thumb.h"

#include <array>

#include <fmt/format.h>

#include "fields.h"
#include "thumb_forms.h"
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {
namespace {

// Indexed by the condition field. It has entries for 0 to 13 alone, so 14 and 15 must be handled
// before the lookup.
constexpr std::array<std::string_view, 14> conditions = {"C_EQ", "C_NE", "C_CS", "C_CC", "C_MI", "C_PL", "C_VS",
                                                         "C_VC", "C_HI", "C_LS", "C_GE", "C_LT", "C_GT", "C_LE"};

// The low `width` bits of field as a signed number, modulo 2^32.
constexpr std::uint32_t sign_extend(std::uint32_t field, unsigned width) {
    // Flipping the sign bit and then subtracting it borrows through the upper bits when it was
    // set. With width 8, 0xFE becomes 0x7E, and 0x7E - 0x80 is 0xFFFFFFFE, or -2. The field must
    // have no bits above width.
    const std::uint32_t sign = 1u << (width - 1);
    return (field ^ sign) - sign;
}

// The prefix at address (bits 15-11 = 11110) with its suffix: BL to Thumb
// code (11111) or BLX to ARM code at a word (11101).
bool translate_long_branch(std::string& out, const TranslationContext& context, std::uint32_t address,
                           std::uint16_t first, std::uint16_t second) {
    // The prefix holds the signed upper half of the offset in steps of 4096, the suffix the lower
    // half in steps of 2. For 0xF7FF 0xFFFE this is -4096 + 4092 = -4, which cancels the + 4 and
    // gives a branch to itself.
    const std::uint32_t target = address + 4u + sign_extend(bits(first, 10, 0), 11) * 4096u + bits(second, 10, 0) * 2u;
    // The link address lies past both halfwords, and its bit 0 is set so that a return comes back
    // in Thumb state.
    if (bits(second, 15, 11) == 0b11111) return emit_call(out, context, (address + 4u) | 1u, target, 1);
    // ARM code lies on words, while the sum may end in 2 when the prefix is at an odd halfword, so
    // the two low bits are cleared.
    return emit_call(out, context, (address + 4u) | 1u, target & ~3u, 0);
}

// 1101 cond imm8: B<cond>, UDF (cond 14) and SVC (cond 15).
bool translate_conditional(std::string& out, TranslationContext& context, std::uint32_t address,
                           std::uint16_t first) {
    const std::uint32_t condition = bits(first, 11, 8), imm8 = bits(first, 7, 0);
    // Conditions 14 and 15 leave here, which keeps the table lookup below in range.
    if (condition == 14) {
        emit_interpret_thumb(out, context, address, first);
        return true;
    }
    if (condition == 15) {
        // The service call resumes at the following halfword. Three numbers have a macro of their
        // own and need no number argument; the rest pass imm8 to SVC.
        const std::string next = address_text(context, address + 2u);
        switch (imm8) {
        case 0x28: line(out, "SVC_TICK({}, 1u);", next); break;     // GetSystemTick
        case 0x25: line(out, "SVC_WAIT({}, 1u);", next); break;     // WaitSynchronizationN
        case 0x14: line(out, "SVC_RELEASE({}, 1u);", next); break;  // ReleaseMutex
        default: line(out, "SVC({}, 0x{}u);", next, hex(imm8)); break;
        }
        return true;
    }
    line(out, "if ({}) {{", conditions[condition]);
    // The offset counts halfwords from address + 4: imm8 0xFE gives -4, a loop to the instruction
    // itself. The branch text sits inside the if, so its own result is not passed on.
    emit_branch(out, context, address + 4u + sign_extend(imm8, 8) * 2u, 1);
    line(out, "}");
    return true;  // the condition may fail
}

// 1011: the miscellaneous forms, by bits 11-8.
bool translate_miscellaneous(std::string& out, TranslationContext& context, std::uint32_t address,
                             std::uint16_t first) {
    const std::string m = fmt::format("ctx->r[{}]", bits(first, 5, 3));
    const std::uint32_t rd = bits(first, 2, 0);
    switch (bits(first, 11, 8)) {
    case 0b0000:  // ADD|SUB sp, #imm7 × 4
        // Bit 7 picks the sign. 0xB082 has it set and imm7 2, so it lowers sp by 8. The flags stay
        // as they are.
        line(out, "ctx->r[13] = ctx->r[13] {} 0x{}u;", bits(first, 7, 7) ? "-" : "+", hex(bits(first, 6, 0) * 4u));
        return true;
    case 0b0010: {  // SXTH, SXTB, UXTH, UXTB
        // In the order of bits 7-6. The signed casts widen through int32_t to copy the sign bit
        // upwards; the unsigned forms mask.
        constexpr std::array<std::string_view, 4> forms = {"(uint32_t)(int32_t)(int16_t){}", "(uint32_t)(int32_t)(int8_t){}",
                                                           "({} & 0xFFFF)", "({} & 0xFF)"};
        line(out, "ctx->r[{}] = {};", rd, fmt::format(fmt::runtime(forms[bits(first, 7, 6)]), m));
        return true;
    }
    case 0b0100:
    case 0b0101:
    case 0b1100:
    // The result is passed through because a POP that includes pc ends the straight path.
    case 0b1101: return translate_thumb_push_pop(out, first);
    case 0b1010:  // REV, REV16, REVSH
        switch (bits(first, 7, 6)) {
        case 0b00: line(out, "ctx->r[{}] = __builtin_bswap32({});", rd, m); return true;
        case 0b01: line(out, "ctx->r[{0}] = (({1} & 0x00FF00FFu) << 8) | (({1} & 0xFF00FF00u) >> 8);", rd, m); return true;
        case 0b11:
            line(out, "ctx->r[{0}] = (uint32_t)(int32_t)(int16_t)((({1} & 0xFF) << 8) | (({1} >> 8) & 0xFF));", rd, m);
            return true;
        // The value 0b10 has no byte-reverse form and falls to the interpreter below.
        default: break;
        }
        break;
    case 0b0110:  // SETEND and CPS: nothing that generated code keeps
    case 0b1111:  // NOP, YIELD, WFE, WFI, SEV
        return true;
    default: break;  // BKPT and the encodings without a meaning on this processor
    }
    emit_interpret_thumb(out, context, address, first);
    return true;
}

}  // namespace

// Looks at bits 0 to 7 alone and lists the registers upwards, the order in which a block transfer
// lays them out from the lowest address. Callers append lr or the loaded pc after them.
std::vector<std::string> thumb_register_names(std::uint32_t mask) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < 8; ++i)
        if (mask & (1u << i)) names.push_back(fmt::format("ctx->r[{}]", i));
    return names;
}

void emit_interpret_thumb(std::string& out, TranslationContext& context, std::uint32_t address,
                          std::uint16_t first) {
    line(out, "INTERPRET({}, 0x{:04X}u);", address_text(context, address), first);
    // The address goes on record together with the emitted line, so the list covers each
    // instruction left to the interpreter through this function.
    context.interpreted.push_back(address);
}

// The second halfword is looked at only when the top three bits of the first are 111 and it is no
// plain B; for other instructions its value has no effect.
bool translate_thumb(std::string& out, TranslationContext& context, std::uint32_t address, std::uint16_t first,
                     std::uint16_t second) {
    // Must come before the 111 test, which would also match 11100 and take the plain branch for a
    // broken pair.
    if (bits(first, 15, 11) == 0b11100)
        return emit_branch(out, context, address + 4u + sign_extend(bits(first, 10, 0), 11) * 2u, 1);
    if (bits(first, 15, 13) == 0b111) {
        const std::uint32_t suffix = bits(second, 15, 11);
        if (bits(first, 15, 11) == 0b11110 && (suffix == 0b11111 || suffix == 0b11101))
            return translate_long_branch(out, context, address, first, second);
        // A lone suffix, or a prefix without one.
        emit_interpret_thumb(out, context, address, first);
        return true;
    }
    switch (bits(first, 15, 12)) {
    case 0b0000:
    case 0b0001:
        // Shift type 0b11 does not exist here: that pattern is add and subtract, so
        // translate_thumb_shift sees types 0 to 2.
        if (bits(first, 12, 11) == 0b11) translate_thumb_add_subtract(out, first);
        else translate_thumb_shift(out, first);
        return true;
    case 0b0010:
    case 0b0011: translate_thumb_immediate(out, first); return true;
    case 0b0100:
        if (bits(first, 11, 10) == 0b00) {
            translate_thumb_alu(out, first);
            return true;
        }
        // 010001 is the hi-register group, which can jump. What remains, 01001, is the literal
        // load.
        if (bits(first, 11, 10) == 0b01) return translate_thumb_hi(out, context, address, first);
        translate_thumb_literal(out, context, address, first);
        return true;
    case 0b0101: translate_thumb_register_offset(out, first); return true;
    case 0b0110:
    case 0b0111:
    case 0b1000:
    case 0b1001: translate_thumb_immediate_offset(out, context, address, first); return true;
    case 0b1010: translate_thumb_address(out, context, address, first); return true;
    case 0b1011: return translate_miscellaneous(out, context, address, first);
    case 0b1100: translate_thumb_block(out, first); return true;
    default: return translate_conditional(out, context, address, first);  // 1101
    }
}

}  // namespace vantrel::codegen

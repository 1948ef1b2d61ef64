/*
 * Classifies one ARM or Thumb instruction by its effect on control flow and, where the encoding
 * fixes it, works out the branch target or literal address. The decoders depend only on the
 * encoded bits and the address and read no memory, so the caller supplies the words. What value
 * holds depends on the kind: a target, a literal's address, or a register number for register
 * branches and address tables. Addresses use wrapping 32-bit arithmetic from a PC that reads 8
 * bytes ahead in ARM and 4 in Thumb.
 */
#include "vantrel/flow.h"

namespace vantrel {
namespace {

constexpr std::uint32_t bit(std::uint32_t word, unsigned n) { return (word >> n) & 1; }
// The width must stay below 32, as a shift by the full word size is undefined.
constexpr std::uint32_t field(std::uint32_t word, unsigned low, unsigned width) {
    return (word >> low) & ((1u << width) - 1);
}
// Sign-extends the low `width` bits; wrapping arithmetic from here on.
constexpr std::uint32_t sign_extend(std::uint32_t value, unsigned width) {
    const std::uint32_t sign = 1u << (width - 1);
    value &= (sign << 1) - 1;
    // Flipping the sign bit and subtracting it extends the sign without a branch: for width 8,
    // 0xFE becomes 0x7E - 0x80, which is -2.
    return (value ^ sign) - sign;
}

Flow flow(FlowKind kind, std::uint32_t condition, std::uint32_t value = 0, bool link = false) {
    return Flow{.kind = kind, .link = link, .value = value, .size = 0, .condition = condition, .length = 4};
}

// Data processing and the miscellaneous space (bits 26-27 clear).
FlowKind data_processing(std::uint32_t w) {
    // Comparisons write no result register, so 15 in their Rd field does not make them jumps.
    const bool comparison = bit(w, 24) && !bit(w, 23);  // TST, TEQ, CMP, CMN, MSR and the misc space
    const std::uint32_t rd = field(w, 12, 4);
    if (bit(w, 25)) return rd == 15 && !comparison ? FlowKind::ComputedJump : FlowKind::Ordinary;
    // In the register form, bits 4 and 7 both set mark multiplies and extra loads and stores
    // rather than a shifted operand.
    if ((bit(w, 4) && bit(w, 7)) || comparison || rd != 15) return FlowKind::Ordinary;
    const std::uint32_t opcode = field(w, 21, 4);
    // Bits 4 to 11 hold the shift: 0x10 is LSL #2, and 0 is a plain register.
    const std::uint32_t operand = field(w, 4, 8);
    // ADD PC, PC, Rm, LSL #2
    if (opcode == 0b0100 && field(w, 16, 4) == 15 && !bit(w, 20) && operand == 0x10) return FlowKind::BranchTable;
    // MOV PC, LR (MOVS too)
    if (opcode == 0b1101 && field(w, 0, 4) == 14 && operand == 0) return FlowKind::Return;
    return FlowKind::ComputedJump;
}

}  // namespace

Flow decode_arm_flow(std::uint32_t w, std::uint32_t address) {
    const std::uint32_t pc = address + 8;
    const std::uint32_t cond = w >> 28;
    const std::uint32_t rn = field(w, 16, 4);
    const std::uint32_t rd = field(w, 12, 4);
    const std::uint32_t rm = field(w, 0, 4);
    const bool p = bit(w, 24), u = bit(w, 23), b = bit(w, 22), l = bit(w, 20), i = bit(w, 25);
    // The offset counts words. 0xEAFFFFFE at 0x1000 gives 0x1008 - 8 = 0x1000, a branch to itself.
    const std::uint32_t branch_offset = sign_extend(w, 24) * 4;
    const bool branch = (w & 0x0E000000) == 0x0A000000;

    if (cond == 15) {
        // Condition 15 turns the branch encoding into BLX, whose target is Thumb; bit 24 then adds
        // a halfword instead of meaning link.
        if (branch) return flow(FlowKind::CallSwitch, cond, pc + branch_offset + bit(w, 24) * 2);
        return flow(FlowKind::Ordinary, cond);
    }
    if (branch) return flow(FlowKind::Branch, cond, pc + branch_offset, bit(w, 24));
    // BX or BLX with a register; BX LR returns.
    if ((w & 0x0FFFFFD0) == 0x012FFF10) {
        // The mask keeps the link bit, so BLX LR is not mistaken for a return.
        if ((w & 0x2F) == 0x0E) return flow(FlowKind::Return, cond);
        return flow(FlowKind::RegisterBranch, cond, rm, bit(w, 5));
    }
    if ((w & 0x0F000000) == 0x0F000000) return flow(FlowKind::Svc, cond);
    // Single loads and stores; the media words of this space go the same way.
    if ((w & 0x0C000000) == 0x04000000) {
        const std::uint32_t offset = field(w, 0, 12);
        const std::uint32_t literal = u ? pc + offset : pc - offset;
        // A store cannot write PC, so it leaves the flow alone.
        if (!l) return flow(FlowKind::Ordinary, cond);
        if (rd == 15 && rn == 15) {
            if (i) {
                // LDR PC, [PC, Rm, LSL #2]: pre-indexed, no write-back, word.
                if ((w & 0x01700FF0) == 0x01100100) return flow(FlowKind::AddressTable, cond, rm);
                return flow(FlowKind::ComputedJump, cond);
            }
            // Only the pre-indexed form reads the word at PC plus or minus the offset, so only
            // that form yields a literal address.
            return p ? flow(FlowKind::LiteralJump, cond, literal) : flow(FlowKind::ComputedJump, cond);
        }
        if (!i && p && rn == 15) {
            Flow f = flow(FlowKind::LiteralLoad, cond, literal);
            f.size = b ? 1 : 4;
            return f;
        }
        // Loading PC from the stack with post-indexing is a pop, and so a return.
        if (rd == 15) return flow(rn == 13 && !p ? FlowKind::Return : FlowKind::ComputedJump, cond);
        return flow(FlowKind::Ordinary, cond);
    }
    // Block transfers: a load with PC in the list.
    if ((w & 0x0E000000) == 0x08000000) {
        if (l && bit(w, 15)) return flow(rn == 13 ? FlowKind::Return : FlowKind::ComputedJump, cond);
        return flow(FlowKind::Ordinary, cond);
    }
    // VLDR S or D from PC.
    if (rn == 15 && (w & 0x0F300E00) == 0x0D100A00) {
        const std::uint32_t offset = field(w, 0, 8) * 4;
        // The base is rounded down to a word before the offset is applied; bit 8 selects an 8-byte
        // literal over a 4-byte one.
        const std::uint32_t aligned = pc & ~3u;
        Flow f = flow(FlowKind::LiteralLoad, cond, u ? aligned + offset : aligned - offset);
        f.size = bit(w, 8) ? 8 : 4;
        return f;
    }
    if ((w & 0x0C000000) == 0) return flow(data_processing(w), cond);
    return flow(FlowKind::Ordinary, cond);
}

Flow decode_thumb_flow(std::uint16_t h, bool has_second, std::uint16_t h2, std::uint32_t address) {
    const std::uint32_t pc = address + 4;
    Flow f{.kind = FlowKind::Ordinary, .link = false, .value = 0, .size = 0, .condition = 14, .length = 2};
    const auto kind = [&](FlowKind k) {
        f.kind = k;
        return f;
    };
    switch (h >> 11) {
    case 0b01001:  // LDR Rd, [PC, #imm8 * 4]
        f.value = (pc & ~3u) + (h & 0xFFu) * 4;
        f.size = 4;
        return kind(FlowKind::LiteralLoad);
    case 0b11010:
    case 0b11011: {
        // The values 14 and 15 are not conditions in this encoding: the first is undefined and the
        // second is SVC.
        const std::uint32_t c = field(h, 8, 4);
        if (c == 14) return kind(FlowKind::Undefined);
        if (c == 15) {
            f.condition = 15;
            return kind(FlowKind::Svc);
        }
        f.condition = c;
        // The offset counts halfwords: 0xD0FE at 0x100 gives 0x104 - 4 = 0x100.
        f.value = pc + sign_extend(h, 8) * 2;
        return kind(FlowKind::Branch);
    }
    case 0b11100:
        f.value = pc + sign_extend(h, 11) * 2;
        return kind(FlowKind::Branch);
    case 0b11101:
    case 0b11111:  // a second half alone
        return kind(FlowKind::Undefined);
    case 0b11110: {
        if (!has_second) return kind(FlowKind::Undefined);
        // The first half carries the signed upper part in units of 4096 and the second the lower
        // part in units of 2. The pair 0xF000, 0xF802 at 0x1000 gives 0x1004 + 4 = 0x1008.
        const std::uint32_t target = pc + sign_extend(h, 11) * 4096 + (h2 & 0x7FFu) * 2;
        if (h2 >> 11 == 0b11101) {
            f.length = 4;
            // BLX enters ARM code, so the target is rounded down to a word.
            f.value = target & ~3u;
            return kind(FlowKind::CallSwitch);
        }
        if (h2 >> 11 == 0b11111) {
            f.length = 4;
            f.link = true;
            f.value = target;
            return kind(FlowKind::Branch);
        }
        return kind(FlowKind::Undefined);
    }
    default:
        break;
    }
    if ((h & 0xFF00) == 0xBD00) return kind(FlowKind::Return);  // POP {..., PC}
    if ((h & 0xFF07) == 0x4700) {  // BX or BLX with a register
        const std::uint32_t rm = field(h, 3, 4);
        if (rm == 14 && !bit(h, 7)) return kind(FlowKind::Return);
        f.value = rm;
        f.link = bit(h, 7);
        return kind(FlowKind::RegisterBranch);
    }
    // The mask picks high-register operations with PC in the destination field. MOV PC, LR
    // (0x46F7) masks to 0x270 and is a return.
    if ((h & 0xFC87) == 0x4487) return kind((h & 0x378) == 0x270 ? FlowKind::Return : FlowKind::ComputedJump);
    return f;
}

}  // namespace vantrel

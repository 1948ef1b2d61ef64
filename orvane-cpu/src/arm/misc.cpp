// The saturating additions, the signed halfword multiplies and the media
// space: parallel additions and subtractions, packing, extension,
// saturation, byte reversal, selection, dual and most-significant-word
// multiplies and sums of absolute differences. Registers only; a destination
// of r15 is written like any register without marking a PC write.
//
// Kept out of line: these are rare next to data processing and transfers,
// and execute_arm stays small enough to inline into its callers' loops.
#include "orvane_cpu/arm/misc.h"

#include <cstdint>

#include "platform/guest_math.h"

namespace orvane_cpu::arm {
namespace {

// A register as a signed 64-bit value (C++20 converts out-of-range unsigned
// values modulo 2^32, so this never overflows).
std::int64_t signed_word(std::uint32_t value) { return static_cast<std::int32_t>(value); }

// The low or high halfword as a signed number.
std::int32_t signed_half(std::uint32_t value, bool high) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(high ? value >> 16 : value));
}

// Clamps to the signed range of `bits` bits (1 to 32); `saturated` is set
// when the value had to move. The result is the two's-complement word.
std::uint32_t saturate_signed(std::int64_t value, unsigned bits, bool& saturated) {
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t min = -max - 1;
    if (value > max) {
        saturated = true;
        value = max;
    } else if (value < min) {
        saturated = true;
        value = min;
    }
    return static_cast<std::uint32_t>(value);
}

// Clamps to 0 .. 2^bits - 1 (bits 0 to 31).
std::uint32_t saturate_unsigned(std::int64_t value, unsigned bits, bool& saturated) {
    const std::int64_t max = (std::int64_t{1} << bits) - 1;
    if (value > max) {
        saturated = true;
        value = max;
    } else if (value < 0) {
        saturated = true;
        value = 0;
    }
    return static_cast<std::uint32_t>(value);
}

bool bit(std::uint32_t word, unsigned position) { return ((word >> position) & 1) != 0; }

// {S|Q|SH|U|UQ|UH}{ADD16|ASX|SAX|SUB16|ADD8|SUB8}{<cond>} Rd, Rn, Rm
// (bits 23-24 = 00). Each lane is computed exactly, then wrapped, saturated
// or halved; only the plain forms write GE.
bool parallel_add_subtract(CpuState& state, std::uint32_t word) {
    const std::uint32_t kind = (word >> 20) & 3;  // 1 plain, 2 saturating, 3 halving
    const std::uint32_t op = (word >> 5) & 7;
    if (kind == 0 || op == 5 || op == 6) return false;
    const bool is_unsigned = bit(word, 22);
    const std::uint32_t rn = state.regs[(word >> 16) & 0xF];
    const std::uint32_t rm = state.regs[word & 0xF];

    const bool bytes = op >= 4;
    const unsigned width = bytes ? 8 : 16;
    const unsigned lanes = bytes ? 4 : 2;
    const std::uint32_t mask = (1u << width) - 1;
    auto lane = [&](std::uint32_t value, unsigned index) -> std::int32_t {
        std::uint32_t raw = (value >> (width * index)) & mask;
        if (is_unsigned) return static_cast<std::int32_t>(raw);
        return static_cast<std::int32_t>(platform::sign_extend32(raw, width));
    };

    std::uint32_t result = 0;
    std::uint8_t ge = 0;
    for (unsigned index = 0; index < lanes; ++index) {
        std::int32_t a = lane(rn, index);
        std::int32_t b = 0;
        bool add = false;
        switch (op) {
        case 0: b = lane(rm, index); add = true; break;               // ADD16
        case 1: b = lane(rm, 1 - index); add = index == 1; break;     // ASX: high adds Rm.lo, low subtracts Rm.hi
        case 2: b = lane(rm, 1 - index); add = index == 0; break;     // SAX: high subtracts Rm.lo, low adds Rm.hi
        case 3: b = lane(rm, index); break;                           // SUB16
        case 4: b = lane(rm, index); add = true; break;               // ADD8
        default: b = lane(rm, index); break;                          // SUB8
        }
        const std::int32_t exact = add ? a + b : a - b;  // within ±0x1FFFF: no overflow
        std::uint32_t value = 0;
        bool ignored = false;
        switch (kind) {
        case 1: {
            value = static_cast<std::uint32_t>(exact) & mask;
            bool set = is_unsigned && add ? exact >= (1 << width) : exact >= 0;
            if (set) ge |= static_cast<std::uint8_t>(bytes ? 1u << index : 3u << (2 * index));
            break;
        }
        case 2:
            value = (is_unsigned ? saturate_unsigned(exact, width, ignored) : saturate_signed(exact, width, ignored)) &
                    mask;
            break;
        default: value = static_cast<std::uint32_t>(exact >> 1) & mask; break;  // arithmetic shift (C++20)
        }
        result |= value << (width * index);
    }
    state.regs[(word >> 12) & 0xF] = result;
    if (kind == 1) state.cpsr.ge = ge;
    return true;
}

// Rm rotated right by 8 × bits 10-11, for the extend forms.
std::uint32_t rotated_operand(const CpuState& state, std::uint32_t word) {
    return platform::ror32(state.regs[word & 0xF], 8 * ((word >> 10) & 3));
}

// Packing, extension, saturation and reversal (bits 23-24 = 01), decoded in
// the order the encodings overlap.
bool pack_extend_saturate(CpuState& state, std::uint32_t word) {
    const std::uint32_t op1 = (word >> 20) & 0x1F;
    const std::uint32_t op2 = (word >> 5) & 7;
    const std::uint32_t n = (word >> 16) & 0xF;
    const std::uint32_t rm = state.regs[word & 0xF];
    const std::uint32_t rn = state.regs[n];
    std::uint32_t& rd = state.regs[(word >> 12) & 0xF];
    const bool accumulate = n != 15;  // Rn = r15 names the form without addition

    if (op1 == 0x08) {
        if ((op2 & 1) == 0) {
            const std::uint32_t amount = (word >> 7) & 0x1F;
            if (!bit(word, 6)) {
                // PKHBT Rd, Rn, Rm{, LSL #imm}
                rd = (rn & 0xFFFF) | ((rm << amount) & 0xFFFF0000);
            } else {
                // PKHTB Rd, Rn, Rm{, ASR #imm}; 0 means 32, which gives the
                // same low half as 31
                rd = (rn & 0xFFFF0000) | (platform::asr32(rm, amount == 0 ? 31 : amount) & 0xFFFF);
            }
            return true;
        }
        if (op2 == 3) {
            // SXTAB16 Rd, Rn, Rm{, ROR #r} / SXTB16 Rd, Rm{, ROR #r}
            const std::uint32_t r = rotated_operand(state, word);
            std::uint32_t low = platform::sign_extend32(r & 0xFF, 8);
            std::uint32_t high = platform::sign_extend32((r >> 16) & 0xFF, 8);
            if (accumulate) {
                low += rn;
                high += rn >> 16;
            }
            rd = (low & 0xFFFF) | (high << 16);
            return true;
        }
        if (op2 == 5) {
            // SEL Rd, Rn, Rm: each byte from Rn when its GE bit is set
            std::uint32_t mask = 0;
            for (unsigned k = 0; k < 4; ++k) {
                if ((state.cpsr.ge >> k) & 1) mask |= 0xFFu << (8 * k);
            }
            rd = (rn & mask) | (rm & ~mask);
            return true;
        }
        return false;
    }

    bool saturated = false;
    switch (op2) {
    case 1:
        switch (op1) {
        case 0x0A:    // SSAT16 Rd, #sat, Rm
        case 0x0E: {  // USAT16 Rd, #sat, Rm
            const unsigned bits = (word >> 16) & 0xF;
            std::uint32_t result = 0;
            for (unsigned k = 0; k < 2; ++k) {
                std::int64_t value = signed_half(rm, k == 1);
                std::uint32_t lane = op1 == 0x0A ? saturate_signed(value, bits + 1, saturated)
                                                 : saturate_unsigned(value, bits, saturated);
                result |= (lane & 0xFFFF) << (16 * k);
            }
            rd = result;
            if (saturated) state.cpsr.q = true;
            return true;
        }
        case 0x0B: rd = __builtin_bswap32(rm); return true;  // REV Rd, Rm
        case 0x0F: {  // RBIT Rd, Rm
            std::uint32_t result = 0;
            for (unsigned k = 0; k < 32; ++k) result |= ((rm >> k) & 1) << (31 - k);
            rd = result;
            return true;
        }
        default: return false;
        }
    case 5:
        switch (op1) {
        case 0x0B: rd = ((rm >> 8) & 0x00FF00FF) | ((rm << 8) & 0xFF00FF00); return true;  // REV16
        case 0x0F: rd = platform::sign_extend32(((rm & 0xFF) << 8) | ((rm >> 8) & 0xFF), 16); return true;  // REVSH
        default: return false;
        }
    case 3: {
        const std::uint32_t r = rotated_operand(state, word);
        const std::uint32_t base = accumulate ? rn : 0;
        switch (op1) {
        case 0x0A: rd = base + platform::sign_extend32(r & 0xFF, 8); return true;     // SXTAB / SXTB
        case 0x0B: rd = base + platform::sign_extend32(r & 0xFFFF, 16); return true;  // SXTAH / SXTH
        case 0x0C: {                                                                   // UXTAB16 / UXTB16
            std::uint32_t low = (r & 0xFF) + (accumulate ? rn : 0);
            std::uint32_t high = ((r >> 16) & 0xFF) + (accumulate ? rn >> 16 : 0);
            rd = (low & 0xFFFF) | (high << 16);
            return true;
        }
        case 0x0E: rd = base + (r & 0xFF); return true;    // UXTAB / UXTB
        case 0x0F: rd = base + (r & 0xFFFF); return true;  // UXTAH / UXTH
        default: return false;
        }
    }
    default: break;
    }
    if ((op2 & 1) != 0) return false;

    // SSAT|USAT Rd, #sat, Rm{, LSL|ASR #imm}. Every op1 but PKH's runs here,
    // also the few the architecture leaves undefined.
    const std::uint32_t amount = (word >> 7) & 0x1F;
    const std::uint32_t shifted = bit(word, 6) ? platform::asr32(rm, amount == 0 ? 32 : amount) : rm << amount;
    const unsigned bits = (word >> 16) & 0x1F;
    rd = bit(word, 22) ? saturate_unsigned(signed_word(shifted), bits, saturated)
                       : saturate_signed(signed_word(shifted), bits + 1, saturated);
    if (saturated) state.cpsr.q = true;
    return true;
}

// The dual and most-significant-word multiplies (bits 23-24 = 10).
bool signed_multiply(CpuState& state, std::uint32_t word) {
    const std::uint32_t op1 = (word >> 20) & 0x1F;
    const std::uint32_t d = (word >> 16) & 0xF;
    const std::uint32_t a = (word >> 12) & 0xF;
    const std::uint32_t rn = state.regs[word & 0xF];
    std::uint32_t rm = state.regs[(word >> 8) & 0xF];
    const bool subtract = bit(word, 6);

    if (op1 == 0x15) {
        // SMMLA|SMMLS{R} Rd, Rn, Rm, Ra / SMMUL{R} Rd, Rn, Rm: modulo 2^64,
        // which leaves bits 32-63 exact.
        const auto product = static_cast<std::uint64_t>(signed_word(rn) * signed_word(rm));
        std::uint64_t total = a == 15 ? 0 : std::uint64_t{state.regs[a]} << 32;
        total = subtract ? total - product : total + product;
        if (bit(word, 5)) total += 0x80000000u;
        state.regs[d] = static_cast<std::uint32_t>(total >> 32);
        return true;
    }
    if (op1 != 0x10 && op1 != 0x14) return false;

    if (bit(word, 5)) rm = platform::ror32(rm, 16);  // the X forms swap Rm's halves
    const std::int64_t low = std::int64_t{signed_half(rn, false)} * signed_half(rm, false);
    const std::int64_t high = std::int64_t{signed_half(rn, true)} * signed_half(rm, true);
    const std::int64_t sum = subtract ? low - high : low + high;
    if (op1 == 0x10) {
        // SMLAD|SMLSD{X} Rd, Rn, Rm, Ra / SMUAD|SMUSD{X} Rd, Rn, Rm
        const std::int64_t total = sum + (a == 15 ? 0 : signed_word(state.regs[a]));
        state.regs[d] = static_cast<std::uint32_t>(total);
        if (total != static_cast<std::int32_t>(total)) state.cpsr.q = true;
        return true;
    }
    // SMLALD|SMLSLD{X} RdLo, RdHi, Rn, Rm: RdLo is bits 12-15, RdHi bits 16-19
    std::uint64_t accumulator = (std::uint64_t{state.regs[d]} << 32) | state.regs[a];
    accumulator += static_cast<std::uint64_t>(sum);
    state.regs[a] = static_cast<std::uint32_t>(accumulator);
    state.regs[d] = static_cast<std::uint32_t>(accumulator >> 32);
    return true;
}

// USAD8 Rd, Rn, Rm / USADA8 Rd, Rn, Rm, Ra (bits 23-24 = 11, op1 11000, op2 000).
bool sum_of_differences(CpuState& state, std::uint32_t word) {
    if (((word >> 20) & 0x1F) != 0x18 || ((word >> 5) & 7) != 0) return false;
    const std::uint32_t rn = state.regs[word & 0xF];
    const std::uint32_t rm = state.regs[(word >> 8) & 0xF];
    const std::uint32_t a = (word >> 12) & 0xF;
    std::uint32_t sum = a == 15 ? 0 : state.regs[a];
    for (unsigned k = 0; k < 4; ++k) {
        std::uint32_t x = (rn >> (8 * k)) & 0xFF;
        std::uint32_t y = (rm >> (8 * k)) & 0xFF;
        sum += x > y ? x - y : y - x;
    }
    state.regs[(word >> 16) & 0xF] = sum;
    return true;
}

}  // namespace

void execute_saturating_add(CpuState& state, std::uint32_t word) {
    const std::int64_t m = signed_word(state.regs[word & 0xF]);
    std::int64_t n = signed_word(state.regs[(word >> 16) & 0xF]);
    const std::uint32_t op = (word >> 21) & 3;
    bool saturated = false;
    if ((op & 2) != 0) n = static_cast<std::int32_t>(saturate_signed(2 * n, 32, saturated));
    const std::uint32_t result = saturate_signed((op & 1) != 0 ? m - n : m + n, 32, saturated);
    state.regs[(word >> 12) & 0xF] = result;
    if (saturated) state.cpsr.q = true;
}

void execute_halfword_multiply(CpuState& state, std::uint32_t word) {
    const std::uint32_t rm = state.regs[word & 0xF];
    const std::int32_t y = signed_half(state.regs[(word >> 8) & 0xF], bit(word, 6));
    const bool x = bit(word, 5);
    const std::uint32_t d = (word >> 16) & 0xF;
    const std::uint32_t n = (word >> 12) & 0xF;
    switch ((word >> 21) & 3) {
    case 0: {  // SMLA<x><y> Rd, Rm, Rs, Rn
        const std::int64_t sum = std::int64_t{signed_half(rm, x)} * y + signed_word(state.regs[n]);
        state.regs[d] = static_cast<std::uint32_t>(sum);
        if (sum != static_cast<std::int32_t>(sum)) state.cpsr.q = true;
        return;
    }
    case 1: {
        // The 48-bit product shifted right by 16 (arithmetic in C++20).
        const std::int64_t product = (signed_word(rm) * y) >> 16;
        if (x) {  // SMULW<y> Rd, Rm, Rs
            state.regs[d] = static_cast<std::uint32_t>(product);
            return;
        }
        // SMLAW<y> Rd, Rm, Rs, Rn
        const std::int64_t sum = product + signed_word(state.regs[n]);
        state.regs[d] = static_cast<std::uint32_t>(sum);
        if (sum != static_cast<std::int32_t>(sum)) state.cpsr.q = true;
        return;
    }
    case 2: {  // SMLAL<x><y> RdLo, RdHi, Rm, Rs: RdLo first, so RdHi = RdLo keeps the high word
        std::uint64_t accumulator = (std::uint64_t{state.regs[d]} << 32) | state.regs[n];
        accumulator += static_cast<std::uint64_t>(std::int64_t{signed_half(rm, x)} * y);
        state.regs[n] = static_cast<std::uint32_t>(accumulator);
        state.regs[d] = static_cast<std::uint32_t>(accumulator >> 32);
        return;
    }
    default:  // SMUL<x><y> Rd, Rm, Rs
        state.regs[d] = static_cast<std::uint32_t>(signed_half(rm, x) * y);
        return;
    }
}

bool execute_media(CpuState& state, std::uint32_t word) {
    switch ((word >> 23) & 3) {
    case 0: return parallel_add_subtract(state, word);
    case 1: return pack_extend_saturate(state, word);
    case 2: return signed_multiply(state, word);
    default: return sum_of_differences(state, word);
    }
}

}  // namespace orvane_cpu::arm

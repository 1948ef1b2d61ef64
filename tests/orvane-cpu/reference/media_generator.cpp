// The multiplies, saturating, halfword-multiply and media instructions for
// the reference comparison, mixed with the register instructions of the
// first generator. Every encoding is the architecture's own form with its
// should-be bits as the architecture gives them; deviations.md lists what
// stays out: r15 as an operand or destination (other than the fields where
// r15 names the form without accumulation), RdHi = RdLo, RBIT, and the
// encodings that this interpreter runs as SSAT or USAT.
#include "generator.h"

namespace orvane_cpu_test {
namespace {

std::uint32_t condition(Random& random) { return random.chance(70) ? 0xEu : random.below(15); }
std::uint32_t reg(Random& random) { return random.below(15); }
std::uint32_t bit(Random& random) { return random.below(2); }

// Two different registers, for RdHi and RdLo.
std::pair<std::uint32_t, std::uint32_t> pair_of_registers(Random& random) {
    std::uint32_t hi = reg(random);
    std::uint32_t lo = reg(random);
    while (lo == hi) lo = reg(random);
    return {hi, lo};
}

// Ra of the accumulating forms: r15 sometimes, which drops the accumulation.
std::uint32_t accumulator(Random& random) { return random.chance(25) ? 15 : reg(random); }

std::uint32_t media_instruction(Random& random) {
    const std::uint32_t cond = condition(random) << 28;
    switch (random.below(14)) {
    case 0: {  // UMAAL, UMULL, UMLAL, SMULL, SMLAL
        static constexpr std::uint32_t ops[] = {2, 4, 5, 6, 7};
        std::uint32_t op = ops[random.below(5)];
        auto [hi, lo] = pair_of_registers(random);
        std::uint32_t s = op == 2 ? 0 : bit(random);
        return cond | (op << 21) | (s << 20) | (hi << 16) | (lo << 12) | (reg(random) << 8) | 0x90 | reg(random);
    }
    case 1:  // QADD, QSUB, QDADD, QDSUB
        return cond | 0x01000050 | (random.below(4) << 21) | (reg(random) << 16) | (reg(random) << 12) | reg(random);
    case 2: {  // SMLA<x><y>, SMLAW<y>, SMULW<y>, SMLAL<x><y>, SMUL<x><y>
        std::uint32_t op = random.below(4);
        std::uint32_t x = bit(random);
        auto [d, n] = pair_of_registers(random);
        if (op == 3 || (op == 1 && x == 1)) n = 0;  // should be zero
        return cond | 0x01000080 | (op << 21) | (d << 16) | (n << 12) | (reg(random) << 8) | (bit(random) << 6) |
               (x << 5) | reg(random);
    }
    case 3: {  // the 36 parallel additions and subtractions
        static constexpr std::uint32_t ops[] = {0, 1, 2, 3, 4, 7};
        return cond | 0x06000F10 | (bit(random) << 22) | ((1 + random.below(3)) << 20) | (reg(random) << 16) |
               (reg(random) << 12) | (ops[random.below(6)] << 5) | reg(random);
    }
    case 4:  // PKHBT, PKHTB
        return cond | 0x06800010 | (reg(random) << 16) | (reg(random) << 12) | (random.below(32) << 7) |
               (bit(random) << 6) | reg(random);
    case 5: {  // the extensions, with and without addition
        static constexpr std::uint32_t ops[] = {0x08, 0x0A, 0x0B, 0x0C, 0x0E, 0x0F};
        std::uint32_t n = random.chance(30) ? 15 : reg(random);
        return cond | 0x06000070 | (ops[random.below(6)] << 20) | (n << 16) | (reg(random) << 12) |
               (random.below(4) << 10) | reg(random);
    }
    case 6:  // SEL
        return cond | 0x06800FB0 | (reg(random) << 16) | (reg(random) << 12) | reg(random);
    case 7:  // SSAT16, USAT16
        return cond | (random.chance(50) ? 0x06A00F30u : 0x06E00F30u) | (random.below(16) << 16) |
               (reg(random) << 12) | reg(random);
    case 8: {  // REV, REV16, REVSH
        static constexpr std::uint32_t ops[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};
        return cond | ops[random.below(3)] | (reg(random) << 12) | reg(random);
    }
    case 9: {  // SSAT, USAT
        std::uint32_t sat = random.chance(30) ? (random.chance(50) ? 0u : 31u) : random.below(32);
        return cond | (random.chance(50) ? 0x06A00010u : 0x06E00010u) | (sat << 16) | (reg(random) << 12) |
               (random.below(32) << 7) | (bit(random) << 6) | reg(random);
    }
    case 10:  // SMLAD, SMLSD and their X forms; SMUAD, SMUSD with Ra = r15
        return cond | 0x07000010 | (reg(random) << 16) | (accumulator(random) << 12) | (reg(random) << 8) |
               (bit(random) << 6) | (bit(random) << 5) | reg(random);
    case 11: {  // SMLALD, SMLSLD
        auto [hi, lo] = pair_of_registers(random);
        return cond | 0x07400010 | (hi << 16) | (lo << 12) | (reg(random) << 8) | (bit(random) << 6) |
               (bit(random) << 5) | reg(random);
    }
    case 12: {  // SMMLA, SMMLS, SMMUL and their rounding forms
        bool subtract = random.chance(40);
        std::uint32_t a = subtract ? reg(random) : accumulator(random);
        return cond | 0x07500010 | (reg(random) << 16) | (a << 12) | (reg(random) << 8) |
               (subtract ? 0xC0u : 0u) | (bit(random) << 5) | reg(random);
    }
    default:  // USAD8, USADA8
        return cond | 0x07800010 | (reg(random) << 16) | (accumulator(random) << 12) | (reg(random) << 8) |
               reg(random);
    }
}

}  // namespace

std::vector<GuestCase> generate_media_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        GuestCase c = random_start(random);
        std::size_t length = 1 + random.below(6);
        for (std::size_t i = 0; i < length; ++i) {
            c.code.push_back(random.chance(75) ? media_instruction(random) : register_instruction(random).word);
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace orvane_cpu_test

#include "generator.h"

namespace orvane_cpu_test {
namespace {

constexpr std::uint32_t awkward_values[] = {
    0x00000000, 0x00000001, 0x00000002, 0x0000001F, 0x00000020, 0x00000021, 0x000000FF, 0x00000100,
    0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x0000FFFF, 0x00010000, 0xAAAAAAAA,
};

std::uint32_t condition(Random& random) { return random.chance(50) ? 0xEu : random.below(15); }

// Registers the generated code may name freely; r15 only where the reference
// reads it as we do (see deviations.md).
std::uint32_t low_register(Random& random) { return random.below(15); }

// An 8-bit immediate that is often 0, 1, 0x80 or 0xFF, with any rotation.
std::uint32_t rotated_immediate(Random& random) {
    static constexpr std::uint32_t edges[] = {0x00, 0x01, 0x80, 0xFF};
    std::uint32_t imm8 = random.chance(40) ? edges[random.below(4)] : random.below(256);
    std::uint32_t rotation = random.chance(25) ? 0 : random.below(16);
    return (rotation << 8) | imm8;
}

// A shift amount, often at the edges.
std::uint32_t immediate_shift_amount(Random& random) {
    static constexpr std::uint32_t edges[] = {0, 1, 31};
    return random.chance(40) ? edges[random.below(3)] : random.below(32);
}

// <op>{<cond>}{S} Rd, Rn, <shifter operand>; never with r15 as destination,
// nor r15 in a register-shifted form.
std::uint32_t data_processing(Random& random) {
    std::uint32_t opcode = random.below(16);
    bool test = opcode >= 0x8 && opcode <= 0xB;
    bool move = opcode == 0xD || opcode == 0xF;
    std::uint32_t s = test ? 1 : random.below(2);
    std::uint32_t rd = test ? 0 : low_register(random);
    std::uint32_t form = random.below(3);
    std::uint32_t rn = move ? 0 : (form == 2 ? low_register(random) : random.below(16));
    std::uint32_t operand = 0;
    switch (form) {
    case 0: operand = (1u << 25) | rotated_immediate(random); break;
    case 1:
        operand = (immediate_shift_amount(random) << 7) | (random.below(4) << 5) | random.below(16);
        break;
    default:
        operand = (low_register(random) << 8) | (random.below(4) << 5) | 0x10 | low_register(random);
        break;
    }
    return (condition(random) << 28) | (opcode << 21) | (s << 20) | (rn << 16) | (rd << 12) | operand;
}

// MUL{<cond>}{S} Rd, Rm, Rs / MLA{<cond>}{S} Rd, Rm, Rs, Rn
std::uint32_t multiply(Random& random) {
    bool accumulate = random.chance(50);
    std::uint32_t rn = accumulate ? low_register(random) : 0;
    return (condition(random) << 28) | (std::uint32_t{accumulate} << 21) | (random.below(2) << 20) |
           (low_register(random) << 16) | (rn << 12) | (low_register(random) << 8) | 0x90 | low_register(random);
}

// CLZ{<cond>} Rd, Rm
std::uint32_t count_leading_zeros(Random& random) {
    return (condition(random) << 28) | 0x016F0F10 | (low_register(random) << 12) | low_register(random);
}

// MRS{<cond>} Rd, CPSR
std::uint32_t read_status(Random& random) {
    return (condition(random) << 28) | 0x010F0000 | (low_register(random) << 12);
}

// MSR{<cond>} CPSR_f|CPSR_c|CPSR_fc, #imm|Rm. In User mode c changes nothing
// on either side; s and x differ (deviations.md), so they stay out.
std::uint32_t write_status(Random& random) {
    static constexpr std::uint32_t masks[] = {0x8, 0x1, 0x9};
    std::uint32_t mask = masks[random.below(3)];
    std::uint32_t base = (condition(random) << 28) | (mask << 16) | 0xF000;
    if (random.chance(50)) return base | 0x03200000 | rotated_immediate(random);
    return base | 0x01200000 | low_register(random);
}

// B{L}{<cond>} to instruction `target` (index + 1 to count) from `index`.
std::uint32_t forward_branch(Random& random, std::size_t index, std::size_t count) {
    auto target = static_cast<std::uint32_t>(index + 1 + random.below(static_cast<std::uint32_t>(count - index)));
    std::uint32_t offset = target - static_cast<std::uint32_t>(index) - 2;  // from A + 8, in words
    return (condition(random) << 28) | 0x0A000000 | (random.below(2) << 24) | (offset & 0xFFFFFF);
}

std::uint32_t instruction(Random& random, std::size_t index, std::size_t count) {
    std::uint32_t pick = random.below(100);
    if (pick < 62) return data_processing(random);
    if (pick < 72) return multiply(random);
    if (pick < 77) return count_leading_zeros(random);
    if (pick < 82) return read_status(random);
    if (pick < 90) return write_status(random);
    return forward_branch(random, index, count);
}

}  // namespace

RegisterInstruction register_instruction(Random& random) {
    std::uint32_t pick = random.below(90);
    if (pick < 62) {
        std::uint32_t word = data_processing(random);
        std::uint32_t opcode = (word >> 21) & 0xF;
        if (opcode >= 0x8 && opcode <= 0xB) return {word, std::nullopt};
        return {word, (word >> 12) & 0xF};
    }
    if (pick < 72) {
        std::uint32_t word = multiply(random);
        return {word, (word >> 16) & 0xF};
    }
    if (pick < 77) {
        std::uint32_t word = count_leading_zeros(random);
        return {word, (word >> 12) & 0xF};
    }
    if (pick < 82) {
        std::uint32_t word = read_status(random);
        return {word, (word >> 12) & 0xF};
    }
    return {write_status(random), std::nullopt};
}

std::uint32_t awkward_value(Random& random) {
    std::uint32_t pick = random.below(100);
    if (pick < 40) return awkward_values[random.below(std::size(awkward_values))];
    if (pick < 60) return random.below(70);  // shift amounts around 32 and 64
    return random.word();
}

GuestCase random_start(Random& random) {
    GuestCase c;
    for (auto& r : c.regs) r = awkward_value(random);
    c.status = (random.word() & 0xF8000000) | (random.word() & 0x000F0000);
    // The code reads and writes no memory yet; the window still makes the trip.
    c.window.resize(16);
    for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
    return c;
}

std::vector<GuestCase> generate_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        GuestCase c = random_start(random);
        std::size_t length = 1 + random.below(8);
        for (std::size_t i = 0; i < length; ++i) c.code.push_back(instruction(random, i, length));
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace orvane_cpu_test

#pragma once
// Instruction fields for the translators.
#include <cstdint>

namespace vantrel::codegen {

// Bits high..low of a word, shifted down.
constexpr std::uint32_t bits(std::uint32_t word, unsigned high, unsigned low) {
    return (word >> low) & ((1u << (high - low + 1)) - 1u);
}

// imm8 rotated right by twice rot, the ARM modified immediate.
constexpr std::uint32_t rotated_immediate(std::uint32_t imm8, std::uint32_t rot) {
    const std::uint32_t rotation = 2 * (rot & 15);
    return rotation ? (imm8 >> rotation) | (imm8 << (32 - rotation)) : imm8;
}

}  // namespace vantrel::codegen

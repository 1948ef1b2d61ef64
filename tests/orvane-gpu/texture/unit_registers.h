#pragma once
// Texture unit registers for the tests.
#include <cstdint>

#include "orvane_gpu/gpu.h"

namespace texture_test {

struct UnitRegisters {
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    std::uint32_t physical = 0;
    std::uint32_t format = 0;
    std::uint32_t config = 0;  // filters, wraps, type
    std::uint32_t lod = 0;     // bias, maximum and minimum level
    std::uint32_t border = 0;
};

constexpr std::uint32_t unit_block(std::uint32_t n) { return n == 0 ? 0x81 : n == 1 ? 0x91 : 0x99; }
constexpr std::uint32_t unit_format_register(std::uint32_t n) { return n == 0 ? 0x8E : n == 1 ? 0x96 : 0x9E; }

// Enables unit n with the given registers.
inline void set_unit(std::uint32_t* registers, std::uint32_t n, const UnitRegisters& u) {
    std::uint32_t b = unit_block(n);
    registers[0x80] |= 1u << n;
    registers[b] = u.border;
    registers[b + 1] = (u.width << 16) | u.height;
    registers[b + 2] = u.config;
    registers[b + 3] = u.lod;
    registers[b + 4] = u.physical / 8;
    registers[unit_format_register(n)] = u.format;
}

// Wrap fields of s and t in the config word.
constexpr std::uint32_t wraps(std::uint32_t s, std::uint32_t t) { return (s << 12) | (t << 8); }

}  // namespace texture_test

#pragma once
// Writers of the attribute-buffer registers for the vertex-loading and draw
// tests.
#include <array>
#include <cstdint>
#include <vector>

#include "orvane_gpu/gpu.h"

namespace gpu_test {

using RegisterFile = std::array<std::uint32_t, orvane_gpu::pica_register_count>;

// Buffer i holds the nibbles (attribute numbers or padding 12-15) at the stride.
inline void set_buffer(RegisterFile& regs, std::uint32_t buffer, std::uint32_t offset,
                const std::vector<std::uint32_t>& nibbles, std::uint32_t stride) {
    std::uint64_t packed = 0;
    std::uint32_t n = 0;
    for (std::uint32_t nibble : nibbles) packed |= static_cast<std::uint64_t>(nibble) << (4 * n++);
    regs[0x203 + 3 * buffer] = offset;
    regs[0x204 + 3 * buffer] = static_cast<std::uint32_t>(packed);
    regs[0x205 + 3 * buffer] = static_cast<std::uint32_t>(packed >> 32) | (stride << 16) | (n << 28);
}

// Attribute's type and component count in the format nibbles.
inline void set_format(RegisterFile& regs, std::uint32_t attribute, std::uint32_t type, std::uint32_t count) {
    std::uint32_t nibble = type | ((count - 1) << 2);
    std::uint32_t& word = attribute < 8 ? regs[0x201] : regs[0x202];
    std::uint32_t shift = 4 * (attribute % 8);
    word = (word & ~(0xFu << shift)) | (nibble << shift);
}

// Attributes 0 to count - 1 feed input registers 0 to count - 1.
inline void identity_inputs(RegisterFile& regs, std::uint32_t count) {
    regs[0x2B9] = count - 1;
    regs[0x2BB] = 0x76543210;
    regs[0x2BC] = 0xFEDCBA98;
}

}  // namespace gpu_test

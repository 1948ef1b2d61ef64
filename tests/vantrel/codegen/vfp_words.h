#pragma once
// Encoders for the VFP words the tests translate (condition always), so a
// case names its instruction by its operands.
#include <cstdint>

namespace vantrel_tests::vfp_words {

// Register fields: a single sN is (N >> 1, N & 1), a double dN (N & 15, N >> 4).
constexpr std::uint32_t field(bool wide, std::uint32_t reg) { return wide ? reg & 15 : reg >> 1; }
constexpr std::uint32_t extra(bool wide, std::uint32_t reg) { return wide ? reg >> 4 : reg & 1; }

// Data processing: p q r s select the operation.
constexpr std::uint32_t dp(bool wide, std::uint32_t pqrs, std::uint32_t d, std::uint32_t n, std::uint32_t m) {
    const std::uint32_t p = pqrs >> 3 & 1, q = pqrs >> 2 & 1, r = pqrs >> 1 & 1, s = pqrs & 1;
    return 0xEE000000u | p << 23 | extra(wide, d) << 22 | q << 21 | r << 20 | field(wide, n) << 16 |
           field(wide, d) << 12 | (wide ? 0xB00u : 0xA00u) | extra(wide, n) << 7 | s << 6 | extra(wide, m) << 5 |
           field(wide, m);
}

// The extension forms: opc2 in Vn, N as given.
constexpr std::uint32_t ext(bool wide, std::uint32_t opc2, std::uint32_t nbit, std::uint32_t d, std::uint32_t m) {
    return 0xEEB00040u | extra(wide, d) << 22 | opc2 << 16 | field(wide, d) << 12 | (wide ? 0xB00u : 0xA00u) |
           nbit << 7 | extra(wide, m) << 5 | field(wide, m);
}

constexpr std::uint32_t vadd_f32(std::uint32_t d, std::uint32_t n, std::uint32_t m) { return dp(false, 0b0110, d, n, m); }
constexpr std::uint32_t vmla_f32(std::uint32_t d, std::uint32_t n, std::uint32_t m) { return dp(false, 0b0000, d, n, m); }
constexpr std::uint32_t vmul_f32(std::uint32_t d, std::uint32_t n, std::uint32_t m) { return dp(false, 0b0100, d, n, m); }
constexpr std::uint32_t vmul_f64(std::uint32_t d, std::uint32_t n, std::uint32_t m) { return dp(true, 0b0100, d, n, m); }

}  // namespace vantrel_tests::vfp_words

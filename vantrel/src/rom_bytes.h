#pragma once
// Field readers over byte spans for vantrel's readers. A field that does not
// lie wholly inside the span reads as 0; callers test lengths first where a
// short field means something.
#include <cstdint>
#include <span>

namespace vantrel {

inline std::uint8_t byte_at(std::span<const std::uint8_t> b, std::uint64_t at) { return at < b.size() ? b[at] : 0; }

inline bool fits(std::span<const std::uint8_t> b, std::uint64_t at, std::uint64_t width) {
    return at <= b.size() && width <= b.size() - at;
}

inline std::uint16_t le16(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 2)) return 0;
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
inline std::uint32_t le32(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 4)) return 0;
    return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
           std::uint32_t{b[at + 3]} << 24;
}
inline std::uint64_t le64(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 8)) return 0;
    return std::uint64_t{le32(b, at)} | std::uint64_t{le32(b, at + 4)} << 32;
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 2)) return 0;
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 4)) return 0;
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
           std::uint32_t{b[at + 3]};
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::uint64_t at) {
    if (!fits(b, at, 8)) return 0;
    return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

// Only for alignments that are powers of two and values that cannot overflow.
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The bytes up to the first zero byte, or all of them.
inline std::span<const std::uint8_t> cut_at_zero(std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] == 0) return b.first(i);
    }
    return b;
}

}  // namespace vantrel

#pragma once
// Builds PICA command lists word by word: each command is its parameter,
// its header and its extra words, padded to an even number of words.
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace testkit {

// The 24-bit float of a value whose exponent fits (mantissa cut to 16
// bits), as registers and immediate vertices carry them.
inline std::uint32_t float24(float value) {
    if (value == 0.0f) return 0;
    auto bits = std::bit_cast<std::uint32_t>(value);
    std::uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 63;
    return ((bits >> 31) << 23) | ((exponent & 0x7F) << 16) | ((bits >> 7) & 0xFFFF);
}

class PicaListWriter {
public:
    // One register write with the byte mask.
    PicaListWriter& write(std::uint32_t id, std::uint32_t value, std::uint32_t mask = 0xF);
    // A command carrying every word: to the one register, or with
    // `consecutive` to id, id + 1, ...
    PicaListWriter& write(std::uint32_t id, std::span<const std::uint32_t> values, std::uint32_t mask = 0xF,
                          bool consecutive = false);
    PicaListWriter& write(std::uint32_t id, std::initializer_list<std::uint32_t> values, std::uint32_t mask = 0xF,
                          bool consecutive = false) {
        return write(id, std::span(values.begin(), values.size()), mask, consecutive);
    }
    // Raw words, as they are.
    PicaListWriter& raw(std::initializer_list<std::uint32_t> words);

    const std::vector<std::uint32_t>& words() const { return words_; }
    std::uint32_t size_bytes() const { return static_cast<std::uint32_t>(words_.size() * 4); }
    std::vector<std::uint8_t> bytes() const;

private:
    std::vector<std::uint32_t> words_;
};

}  // namespace testkit

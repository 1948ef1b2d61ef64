#pragma once
// Builds PICA command lists word by word: each command is its parameter,
// its header and its extra words, padded to an even number of words.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace testkit {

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

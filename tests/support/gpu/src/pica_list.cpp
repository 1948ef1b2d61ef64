/*
 * Appends commands to one growing word vector, with the writers returning the object so that calls
 * can be chained.
 */
#include "testkit/pica_list.h"

#include <cstring>

namespace testkit {

PicaListWriter& PicaListWriter::write(std::uint32_t id, std::uint32_t value, std::uint32_t mask) {
    return write(id, std::span(&value, 1), mask, false);
}

PicaListWriter& PicaListWriter::write(std::uint32_t id, std::span<const std::uint32_t> values, std::uint32_t mask,
                                      bool consecutive) {
    if (values.empty()) return *this;
    auto extra = static_cast<std::uint32_t>(values.size() - 1);
    words_.push_back(values[0]);
    // Three values with id 0x200 and mask 0xF give extra = 2 and the header 0x002F0200. The count
    // field has 8 bits, so it holds at most 255 extra words.
    words_.push_back((id & 0xFFFF) | ((mask & 0xF) << 16) | ((extra & 0xFF) << 20) | (consecutive ? 0x80000000u : 0));
    words_.insert(words_.end(), values.begin() + 1, values.end());
    // The parameter and header make two words, so an odd number of extra words needs one zero: two
    // values take four words.
    if (extra & 1) words_.push_back(0);
    return *this;
}

PicaListWriter& PicaListWriter::raw(std::initializer_list<std::uint32_t> words) {
    words_.insert(words_.end(), words);
    return *this;
}

std::vector<std::uint8_t> PicaListWriter::bytes() const {
    std::vector<std::uint8_t> out(words_.size() * 4);
    // Words are copied in the host's byte order. The check avoids handing memcpy null pointers for
    // an empty list.
    if (!out.empty()) std::memcpy(out.data(), words_.data(), out.size());
    return out;
}

}  // namespace testkit

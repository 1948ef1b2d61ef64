#pragma once
// Helpers for the tests of saved records: the bytes a writer gives, shown in
// hex so a mismatch reads field by field; expected records typed from their
// parts; a record read back; and where a record's bytes lie inside a larger
// one, for tests that spoil one byte of a whole state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/state/encoding.h"

namespace state_test {

namespace st = orvane_core::state;
using Bytes = std::vector<std::uint8_t>;

// The bytes `write(Encoder&)` appends to an empty list.
template <class F>
Bytes encoded(F write) {
    Bytes out;
    st::Encoder encoder(out);
    write(encoder);
    return out;
}

// What `read(Decoder&)` gives from the bytes.
template <class F>
auto decoded(std::span<const std::uint8_t> bytes, F read) {
    st::Decoder decoder(bytes);
    return read(decoder);
}

// Parts of an expected record, joined.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A text of fewer than 128 bytes as the encoding has it: its length, then
// its bytes.
inline Bytes text(std::string_view value) {
    if (value.size() >= 0x80) ADD_FAILURE() << "a text this long needs a longer length";
    Bytes out{static_cast<std::uint8_t>(value.size())};
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// "01 80 80 E0 FF 01".
inline std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (std::uint8_t byte : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", byte);
    return out;
}

// One record's bytes as its writer gave them against the bytes typed from
// its field list.
struct Golden {
    std::string label;
    Bytes got;
    Bytes want;
};

inline void expect_golden(const std::vector<Golden>& cases) {
    for (const Golden& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.label;
}

// Written, read back and written again: the same value and the same bytes.
template <class T, class W, class R>
void expect_record_round_trip(const T& value, W write, R read, std::string_view label = "") {
    Bytes bytes = encoded([&](st::Encoder& e) { write(e, value); });
    auto back = decoded(bytes, read);
    ASSERT_TRUE(back.has_value()) << label << ": " << st::encoding_error_message(back.error());
    EXPECT_TRUE(*back == value) << label;
    EXPECT_EQ(hex(encoded([&](st::Encoder& e) { write(e, *back); })), hex(bytes)) << label;
}

// Where `part` first lies in `whole`; a test fails when it is not there.
inline std::size_t offset_of(std::span<const std::uint8_t> whole, std::span<const std::uint8_t> part) {
    auto found = std::search(whole.begin(), whole.end(), part.begin(), part.end());
    EXPECT_NE(found, whole.end()) << hex(part) << " is not in the bytes";
    return static_cast<std::size_t>(found - whole.begin());
}

}  // namespace state_test

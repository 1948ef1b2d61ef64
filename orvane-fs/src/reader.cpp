/*
 * Bounds-checked reads at offsets into a byte span, built around one stored error. The first read
 * that does not fit sets it, and from then on every read gives zero or an empty result, so a
 * parser can read many fields and test for failure once at the end.
 */
#include "orvane_fs/reader.h"

#include <algorithm>

#include "platform/text.h"

namespace orvane_fs {

bool Reader::require(std::uint64_t offset, std::uint64_t width) {
    // Keeps the first error, so the report names the earliest failed read.
    if (error_) return false;
    if (fits(offset, width)) return true;
    error_ = past_end(offset);
    return false;
}

std::uint64_t Reader::le(std::uint64_t offset, unsigned width) {
    if (!require(offset, width)) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint64_t{data_[offset + i]} << (8 * i);
    return value;
}

std::uint64_t Reader::be(std::uint64_t offset, unsigned width) {
    if (!require(offset, width)) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = (value << 8) | data_[offset + i];
    return value;
}

std::span<const std::uint8_t> Reader::bytes(std::uint64_t offset, std::uint64_t width) {
    if (!require(offset, width)) return {};
    return data_.subspan(offset, width);
}

std::string Reader::text(std::uint64_t offset, std::uint64_t width) {
    if (!require(offset, width)) return {};
    return fixed_text(data_.subspan(offset, width));
}

// A field filled to its full width needs no terminating zero.
std::string fixed_text(std::span<const std::uint8_t> field) {
    auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    return platform::utf8_lossy(field.first(static_cast<std::size_t>(end - field.begin())));
}

std::optional<FsError> Reader::expect_magic(std::uint64_t offset, const Magic& expected) {
    auto found_bytes = bytes(offset, 4);
    if (failed()) return error_;
    Magic found{};
    std::copy(found_bytes.begin(), found_bytes.end(), found.begin());
    // A mismatch is only returned, not stored: failed() stays false, so the caller must act on the
    // result.
    if (found != expected) return FsError{FsError::BadMagic{offset, expected, found}};
    return std::nullopt;
}

}  // namespace orvane_fs

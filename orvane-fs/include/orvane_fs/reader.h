#pragma once
// The bounds-checked reader every dump format here is read through.
//
// A reader looks at the whole data handed to a parser and at one "part" of
// it (the part being read starts at `part_start`). Offsets are always counted
// from the start of the data; a field that does not fit gives ReadPastEnd
// with the field's offset and, as region size, the bytes from the part's
// start to the end of the data.
//
// Reads are sticky: the first field that does not fit is remembered and every
// later read gives 0 (or an empty text) without touching memory, so a parser
// reads its fields in order and checks `error()` once; the error then names
// the first field that did not fit.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvane_fs/error.h"

namespace orvane_fs {

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data, std::uint64_t part_start = 0)
        : data_(data), part_start_(part_start) {}

    // The same data, read as the part starting at `start` (errors so far kept).
    Reader part(std::uint64_t start) const {
        Reader r(data_, start);
        r.error_ = error_;
        return r;
    }

    std::span<const std::uint8_t> data() const { return data_; }
    std::uint64_t size() const { return data_.size(); }
    std::uint64_t part_start() const { return part_start_; }
    // Bytes from the part's start to the end of the data (0 when the part
    // starts beyond it).
    std::uint64_t region_size() const { return part_start_ < data_.size() ? data_.size() - part_start_ : 0; }

    // Whether [offset, offset + width) lies within the data; no overflow.
    bool fits(std::uint64_t offset, std::uint64_t width) const {
        return offset <= data_.size() && width <= data_.size() - offset;
    }
    FsError past_end(std::uint64_t offset) const { return read_past_end(offset, region_size()); }

    std::uint8_t u8(std::uint64_t offset) { return static_cast<std::uint8_t>(le(offset, 1)); }
    std::uint16_t u16le(std::uint64_t offset) { return static_cast<std::uint16_t>(le(offset, 2)); }
    std::uint32_t u32le(std::uint64_t offset) { return static_cast<std::uint32_t>(le(offset, 4)); }
    std::uint64_t u64le(std::uint64_t offset) { return le(offset, 8); }
    std::uint16_t u16be(std::uint64_t offset) { return static_cast<std::uint16_t>(be(offset, 2)); }
    std::uint32_t u32be(std::uint64_t offset) { return static_cast<std::uint32_t>(be(offset, 4)); }
    std::uint64_t u64be(std::uint64_t offset) { return be(offset, 8); }

    // `width` bytes at `offset`; empty on failure.
    std::span<const std::uint8_t> bytes(std::uint64_t offset, std::uint64_t width);
    // A fixed-width text field: up to its first zero byte or its full width,
    // decoded as UTF-8 with invalid sequences replaced.
    std::string text(std::uint64_t offset, std::uint64_t width);

    // Records a failure for `offset` unless [offset, offset + width) fits;
    // true when it fits (and nothing failed before).
    bool require(std::uint64_t offset, std::uint64_t width);

    // Reads the four magic bytes at `offset`: the read's failure, a
    // `BadMagic` naming what was found, or nothing when they match.
    std::optional<FsError> expect_magic(std::uint64_t offset, const Magic& expected);

    const std::optional<FsError>& error() const { return error_; }
    bool failed() const { return error_.has_value(); }

private:
    std::uint64_t le(std::uint64_t offset, unsigned width);
    std::uint64_t be(std::uint64_t offset, unsigned width);

    std::span<const std::uint8_t> data_;
    std::uint64_t part_start_ = 0;
    std::optional<FsError> error_;
};

// Fixed-width text without the bounds rule, for callers that hold the bytes.
std::string fixed_text(std::span<const std::uint8_t> field);

inline constexpr std::uint64_t media_unit = 0x200;

// Rounds up to a multiple of 64; nothing when that would pass 2^64.
inline std::optional<std::uint64_t> checked_align64(std::uint64_t value) {
    if (value > UINT64_MAX - 63) return std::nullopt;
    return (value + 63) & ~std::uint64_t{63};
}
inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    if (a > UINT64_MAX - b) return std::nullopt;
    return a + b;
}

}  // namespace orvane_fs

/*
 * Reads and writes integers, byte runs and fixed-width text at given offsets of a byte buffer, for
 * building and checking test images. Writers first extend the buffer with zeros when the target
 * lies past its end, so fields can be written in any order. Readers treat bytes past the end as
 * zero, so a truncated image needs no special handling.
 */
#include "testkit/dump_bytes.h"

#include <algorithm>

namespace testkit {
namespace {

void grow(Bytes& out, std::size_t end) {
    // Never shrinks, so writing an early field leaves later data alone.
    if (out.size() < end) out.resize(end, 0);
}

template <class T>
void put_le(Bytes& out, std::size_t offset, T value) {
    grow(out, offset + sizeof(T));
    // Lowest byte first: 0x1234 is stored as 34 12.
    for (std::size_t i = 0; i < sizeof(T); ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
void put_be(Bytes& out, std::size_t offset, T value) {
    grow(out, offset + sizeof(T));
    // Fills from the last byte backwards, so 0x1234 is stored as 12 34.
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out[offset + sizeof(T) - 1 - i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(std::span<const std::uint8_t> in, std::size_t offset) {
    T value = 0;
    // Widening to T before the shift lets the upper bytes of a 64-bit value survive. Three bytes
    // 01 02 03 read as 32 bits give 0x00030201.
    for (std::size_t i = 0; i < sizeof(T) && offset + i < in.size(); ++i) value |= T(in[offset + i]) << (8 * i);
    return value;
}

}  // namespace

void put_u8(Bytes& out, std::size_t offset, std::uint8_t value) { put_le(out, offset, value); }
void put_u16le(Bytes& out, std::size_t offset, std::uint16_t value) { put_le(out, offset, value); }
void put_u32le(Bytes& out, std::size_t offset, std::uint32_t value) { put_le(out, offset, value); }
void put_u64le(Bytes& out, std::size_t offset, std::uint64_t value) { put_le(out, offset, value); }
void put_u16be(Bytes& out, std::size_t offset, std::uint16_t value) { put_be(out, offset, value); }
void put_u32be(Bytes& out, std::size_t offset, std::uint32_t value) { put_be(out, offset, value); }
void put_u64be(Bytes& out, std::size_t offset, std::uint64_t value) { put_be(out, offset, value); }

void put_bytes(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes) {
    // May reallocate, so `bytes` must not point into `out`.
    grow(out, offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

void put_text(Bytes& out, std::size_t offset, std::string_view text, std::size_t width) {
    grow(out, offset + width);
    // Clears the whole field first, so a short text leaves no old bytes behind it. A text longer
    // than `width` is cut and gets no terminator.
    std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(offset), width, std::uint8_t{0});
    std::copy_n(text.begin(), std::min(text.size(), width), out.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::uint16_t get_u16le(std::span<const std::uint8_t> in, std::size_t offset) {
    return get_le<std::uint16_t>(in, offset);
}
std::uint32_t get_u32le(std::span<const std::uint8_t> in, std::size_t offset) {
    return get_le<std::uint32_t>(in, offset);
}
std::uint64_t get_u64le(std::span<const std::uint8_t> in, std::size_t offset) {
    return get_le<std::uint64_t>(in, offset);
}

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cut_short(std::span<const std::uint8_t> bytes, std::size_t size) {
    // A size beyond the end returns a full copy.
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
}

}  // namespace testkit

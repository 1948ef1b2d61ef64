#pragma once
// Byte helpers for building and damaging dump images in tests and tools.
// Writers grow the buffer when the field lies past its end.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testkit {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void put_u8(Bytes& out, std::size_t offset, std::uint8_t value);
void put_u16le(Bytes& out, std::size_t offset, std::uint16_t value);
void put_u32le(Bytes& out, std::size_t offset, std::uint32_t value);
void put_u64le(Bytes& out, std::size_t offset, std::uint64_t value);
void put_u16be(Bytes& out, std::size_t offset, std::uint16_t value);
void put_u32be(Bytes& out, std::size_t offset, std::uint32_t value);
void put_u64be(Bytes& out, std::size_t offset, std::uint64_t value);
// Overwrites (or appends) bytes at `offset`.
void put_bytes(Bytes& out, std::size_t offset, std::span<const std::uint8_t> bytes);
// A fixed-width text field: the text cut to `width`, zero-padded.
void put_text(Bytes& out, std::size_t offset, std::string_view text, std::size_t width);

std::uint16_t get_u16le(std::span<const std::uint8_t> in, std::size_t offset);
std::uint32_t get_u32le(std::span<const std::uint8_t> in, std::size_t offset);
std::uint64_t get_u64le(std::span<const std::uint8_t> in, std::size_t offset);

Bytes to_bytes(std::string_view text);
// The first `size` bytes (all of them when shorter).
Bytes cut_short(std::span<const std::uint8_t> bytes, std::size_t size);

}  // namespace testkit

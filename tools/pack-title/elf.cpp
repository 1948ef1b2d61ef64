/*
 * Reads the header of an ARM ELF file and collects its loadable segments. Ranges are checked
 * before they are relied on: the header's length first, then the program header table, then each
 * segment that is kept. The first failed check ends the read with its message, so a caller gets
 * the complete list or an error.
 */
#include "elf.h"

#include <algorithm>

#include <fmt/format.h>

namespace pack_title {
namespace {

constexpr std::uint16_t machine_arm = 40;
constexpr std::uint32_t type_load = 1;
constexpr std::size_t header_size = 0x34;
constexpr std::size_t program_header_size = 0x20;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | b[at + 1] << 8; }
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    // The top byte is widened first, because shifting a promoted int of 128 or more by 24 would
    // not fit in an int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// Subtracts instead of adding, so a huge size can't wrap around; the first test keeps the
// subtraction from going below zero.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
    return offset <= total && size <= total - offset;
}

}  // namespace

std::expected<GuestElf, std::string> read_guest_elf(std::span<const std::uint8_t> file) {
    if (file.size() < 4 || !std::equal(file.begin(), file.begin() + 4, "\x7F" "ELF"))
        return std::unexpected("not an ELF file");
    if (file.size() < header_size) return std::unexpected("the ELF header is cut short");
    if (file[4] != 1 || file[5] != 1) return std::unexpected("not a 32-bit little-endian ELF file");
    if (u16(file, 0x12) != machine_arm) return std::unexpected("not an ARM ELF file");

    GuestElf elf;
    elf.entry = u32(file, 0x18);
    std::uint32_t table = u32(file, 0x1C);
    std::uint16_t entry_size = u16(file, 0x2A);
    std::uint16_t count = u16(file, 0x2C);
    if (count > 0 && entry_size < program_header_size) return std::unexpected("bad program header size");
    if (!fits(table, std::uint64_t{entry_size} * count, file.size()))
        return std::unexpected("the program header table lies outside the file");

    for (std::uint16_t i = 0; i < count; ++i) {
        std::size_t at = table + std::size_t{entry_size} * i;
        if (u32(file, at) != type_load) continue;
        ElfSegment s;
        s.offset = u32(file, at + 0x04);
        s.vaddr = u32(file, at + 0x08);
        s.filesz = u32(file, at + 0x10);
        s.memsz = u32(file, at + 0x14);
        s.flags = u32(file, at + 0x18);
        // Dropped before the range checks, so an empty segment with a bad offset is no error.
        if (s.memsz == 0) continue;
        if (s.filesz > s.memsz) return std::unexpected(fmt::format("segment {} holds more bytes than it maps", i));
        if (!fits(s.offset, s.filesz, file.size()))
            return std::unexpected(fmt::format("segment {} lies outside the file", i));
        // The sum needs 64 bits. A segment may end exactly at the top: 0xFFFFF000 plus 0x1000 is
        // accepted.
        if (std::uint64_t{s.vaddr} + s.memsz > 0x100000000ull)
            return std::unexpected(fmt::format("segment {} runs past the end of the address space", i));
        elf.loads.push_back(s);
    }
    std::sort(elf.loads.begin(), elf.loads.end(), [](const ElfSegment& a, const ElfSegment& b) { return a.vaddr < b.vaddr; });
    return elf;
}

}  // namespace pack_title

#pragma once
// The little of ELF that pack-title needs: the loadable segments of a 32-bit
// little-endian ARM executable.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace pack_title {

inline constexpr std::uint32_t segment_execute = 1;  // PF_X
inline constexpr std::uint32_t segment_write = 2;    // PF_W
inline constexpr std::uint32_t segment_read = 4;     // PF_R

struct ElfSegment {
    std::uint32_t offset = 0;
    std::uint32_t vaddr = 0;
    std::uint32_t filesz = 0;
    std::uint32_t memsz = 0;
    std::uint32_t flags = 0;
};

struct GuestElf {
    std::uint32_t entry = 0;
    std::vector<ElfSegment> loads;  // PT_LOAD segments with a memory size, by address
};

// Every offset and size is checked against the file; the error is a short
// lower-case text ("not an ELF file").
std::expected<GuestElf, std::string> read_guest_elf(std::span<const std::uint8_t> file);

}  // namespace pack_title

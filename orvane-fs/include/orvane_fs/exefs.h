#pragma once
// The ExeFS header: ten section entries and their hashes.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

struct ExefsEntry {
    std::string name;          // ".code", "icon", "banner", ...
    std::uint32_t offset = 0;  // after the 0x200-byte header
    std::uint32_t size = 0;
    std::array<std::uint8_t, 32> hash{};  // SHA-256, kept but not compared
    bool operator==(const ExefsEntry&) const = default;
};

inline constexpr std::uint64_t exefs_header_size = 0x200;

// Takes the bytes from the ExeFS's start to the end of the data; gives the
// entries in header order, all-empty ones left out.
FsResult<std::vector<ExefsEntry>> parse_exefs_header(std::span<const std::uint8_t> data);

}  // namespace orvane_fs

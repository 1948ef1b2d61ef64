#pragma once
// CIA archives: the header, the TMD's content records and the meta icon.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_fs/error.h"

namespace orvane_fs {

struct ContentRecord {
    bool present = false;     // the content index's bit is set in the header's bitmap
    std::uint64_t offset = 0;  // absolute in the CIA file
    std::uint64_t size = 0;
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t content_type = 0;  // bit 0: encrypted
    bool operator==(const ContentRecord&) const = default;
};

struct CiaInfo {
    std::vector<ContentRecord> contents;  // in TMD order
    std::uint64_t title_id = 0;
    std::uint16_t title_version = 0;
};

inline constexpr std::uint64_t cia_header_size = 0x2020;
inline constexpr std::uint64_t cia_meta_min_size = 0x3AC0;
inline constexpr std::uint64_t cia_icon_offset = 0x400;  // within the meta section
inline constexpr std::uint64_t smdh_size = 0x36C0;
inline constexpr Magic smdh_magic{'S', 'M', 'D', 'H'};

// Title id classes (the high 32 bits).
inline constexpr std::uint32_t title_high_update = 0x0004000E;
inline constexpr std::uint32_t title_high_dlc = 0x0004008C;
inline constexpr std::uint32_t title_high_dlp_child = 0x00040001;

// Reads the header and the TMD of a whole CIA file.
FsResult<CiaInfo> parse_cia(std::span<const std::uint8_t> data);

// The 14016-byte SMDH in the meta section, as a view into `data`; nothing
// when any part of it does not fit or the magic is wrong. Never fails.
std::optional<std::span<const std::uint8_t>> cia_smdh(std::span<const std::uint8_t> data);

}  // namespace orvane_fs

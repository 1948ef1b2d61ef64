#pragma once
// The 3GX plugin file ("3GX$0002"): a 148-byte header with offsets to four
// metadata strings, a table of target titles, the code, read-only data and
// data sections and an executable-check routine. Plugins come from the
// player's SD card, so every offset and size is checked against the file
// before it is read, in 64 bits.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvane_core::plugin_3gx {

inline constexpr std::size_t fixed_header_size = 148;
inline constexpr std::uint32_t string_limit = 0x400;
inline constexpr std::uint32_t target_limit = 0x4000;
inline constexpr std::uint32_t section_limit = 0x5000000;
inline constexpr std::size_t check_word_limit = 32;
inline constexpr std::uint32_t arm_nop = 0xE320F000;

struct PluginHeader {
    std::string author;
    std::string title;
    std::string summary;
    std::string description;
    std::uint32_t version = 0;
    std::uint32_t executable_checksum = 0;
    std::array<std::uint32_t, 4> check_arguments{};
    std::vector<std::uint8_t> code;
    std::vector<std::uint8_t> rodata;
    std::vector<std::uint8_t> data;
    std::uint32_t bss_size = 0;
    std::vector<std::uint32_t> target_titles;  // low 32 bits of title ids; empty: any title
    // The executable-check routine without its closing no-operation; empty
    // when the file has none.
    std::vector<std::uint32_t> check_words;
    bool has_check_routine = false;  // flag bit 0
    bool homebrew_allowed = false;   // flag bit 9
    bool private_memory = false;     // flag bit 8: memory state 5 instead of 6
    std::uint8_t compatibility = 0;        // flag bits 4-5
    std::uint8_t memory_region_index = 0;  // flag bits 2-3
    bool operator==(const PluginHeader&) const = default;
};

enum class PluginFileErrorKind : std::uint8_t {
    TooShort = 0,
    BadSignature = 1,
    StringTooLarge = 2,
    StringOutside = 3,
    TargetsTooLarge = 4,
    TargetsOutside = 5,
    SectionTooLarge = 6,
    SectionOutside = 7,
    EmptyCode = 8,
    BadSectionSize = 9,
    DoesNotFit = 10,
};

struct PluginFileError {
    PluginFileErrorKind kind = PluginFileErrorKind::TooShort;
    // The string or section concerned ("author", "code", "BSS",
    // "executable-check"); empty where the message names none.
    std::string subject;
    bool operator==(const PluginFileError&) const = default;
};

std::string to_string(const PluginFileError& error);

// The memory region a plugin declares, in bytes: 5, 2, 10 or 5 MiB by the
// index.
std::uint32_t memory_region_size(std::uint8_t index);

std::expected<PluginHeader, PluginFileError> parse_3gx(std::span<const std::uint8_t> file);

// True when the list is empty or holds the title id's low 32 bits.
bool targets_title(const PluginHeader& header, std::uint64_t title_id);

}  // namespace orvane_core::plugin_3gx

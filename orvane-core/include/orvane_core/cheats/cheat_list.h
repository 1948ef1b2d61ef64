#pragma once
// The player's cheats and the built-in enhancements as the machine holds
// them, and the per-title cheats file: "[name]" headers, "*" note lines
// ("*darar_enabled" marks a cheat on) and code lines of two hex words.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/error.h"

namespace orvane_core::cheats {

inline constexpr char log_target[] = "orvane_core::cheats";
inline constexpr std::string_view on_marker = "darar_enabled";

struct CheatCode {
    std::uint32_t word = 0;     // the first word as written
    std::uint32_t address = 0;  // word & 0x0FFFFFFF
    std::uint32_t value = 0;    // the second word
    std::uint8_t kind = 0;      // the top nibble; the top byte for 0xD0 to 0xDF
    bool operator==(const CheatCode&) const = default;
};

struct Cheat {
    std::string name;
    std::vector<std::string> notes;
    std::vector<std::string> lines;               // as written, also those that are no code
    std::vector<std::optional<CheatCode>> codes;  // one per line
    // Enhancements only: byte address -> (byte last written << 8) | byte
    // before the first write.
    std::map<std::uint32_t, std::uint16_t> undo_bytes;
    bool on = false;
    bool enhancement = false;  // never written to the file
    bool operator==(const Cheat&) const = default;
};

// "cheats/<title id in 16 upper-case hex digits>.txt" in the data folder.
std::filesystem::path cheats_file(const std::filesystem::path& data_folder, std::uint64_t title_id);
// A cheats file is text typed by a person; past this it is no cheats file.
inline constexpr std::uint64_t max_cheats_file_bytes = std::uint64_t{4} << 20;

// The file's cheats; a file that cannot be read gives none, silently, except
// that a FIFO, a device or a file past the limit gives one warning and is
// not read.
std::vector<Cheat> parse_cheats(const std::filesystem::path& path);
std::vector<Cheat> parse_cheat_text(std::string_view text);
Cheat new_cheat(std::string name, std::vector<std::string> lines, std::vector<std::string> notes);
std::vector<std::optional<CheatCode>> parse_code_lines(std::span<const std::string> lines);
// Exactly 17 ASCII bytes: two words of eight hex digits (or "+" and seven)
// around one separator that is not examined.
std::optional<CheatCode> parse_code_line(std::string_view line);
// The file text of the list's own cheats (enhancements are left out).
std::string format_cheats(std::span<const Cheat> cheats);
// Writes the file whole through a temporary file, its folder made first.
Result<void> save_cheats(const std::filesystem::path& path, std::span<const Cheat> cheats);

}  // namespace orvane_core::cheats

#pragma once
// Hints files: where the runtime had to interpret a title's code, written
// beside the native library and read by its next build, and the built-in
// hints text gathered from players' runs for known builds of titles. The
// format lives here so that the writer and the readers agree without
// depending on each other.
//
// Lines are cut at "\n" (a "\r" before it dropped) and trimmed of white
// space; empty lines and "#" comments are skipped; any number of leading
// "0x" go, then one "+" may stand before hexadecimal digits of a value below
// 2^32. A line that does not read is skipped without a word.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::abi {

inline constexpr std::string_view hints_comment =
    "# where Orvane interpreted this title's code, odd for Thumb, which vantrel build recompiles\n";

// The value of one hints line, or none for a comment, a blank or a line that
// does not read.
std::optional<std::uint32_t> read_hint_line(std::string_view line);

// Calls `take(line)` for every line of `text`, "\r" before "\n" dropped.
template <class Take>
void for_each_line(std::string_view text, Take&& take) {
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        take(line);
    }
}

// The values of a hints text in text order, duplicates kept.
std::vector<std::uint32_t> read_hint_lines(std::string_view text);

// The file's text: the comment line, then each address as eight upper-case
// hexadecimal digits, ascending.
std::string hints_file_text(const std::set<std::uint32_t>& addresses);

// The hints file of a library: its path with the extension "hints".
std::filesystem::path hints_path(const std::filesystem::path& library);

// The hints of the title's installed library, in file order; empty without a
// library folder or a readable UTF-8 file.
std::vector<std::uint32_t> read_hints_file(std::uint64_t title_id);

// The shipped built-in text: comment lines only so far.
extern const std::string_view builtin_hints_text;

// The address lines of every section of `text` whose header ("=" then the
// title id and the code hash in hexadecimal) names this title and code hash,
// in text order.
std::vector<std::uint32_t> builtin_hints(std::uint64_t title_id, std::uint64_t code_hash,
                                         std::string_view text = builtin_hints_text);

}  // namespace vantrel::abi

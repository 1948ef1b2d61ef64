/*
 * Reads and writes lists of guest code addresses as text, one per line. Both sources, a title's
 * hints file and the built-in text, go through the same line reader, so a line means the same in
 * each. The built-in text adds section headers, which choose the lines that count. Input that is
 * absent or does not read shortens the result and is not reported.
 */
#include "vantrel/abi/hints.h"

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/text.h"
#include "platform/words.h"
#include "vantrel/abi/native_library.h"

namespace vantrel::abi {

const std::string_view builtin_hints_text =
    "# Built-in hints: addresses where players' runs had to interpret a known\n"
    "# build of a title, taken as extra function starts by its builds.\n"
    "# A section starts with \"=\", the title id and the FNV-1a 64 hash of the\n"
    "# executable's code, both as sixteen hexadecimal digits; its lines are\n"
    "# addresses as in a hints file, odd for Thumb.\n"
    "# No sections have been gathered yet.\n";

std::optional<std::uint32_t> read_hint_line(std::string_view line) {
    line = platform::trim_white_space(line);
    // Trimming comes first, so an indented "#" line still counts as a comment.
    if (line.empty() || line.starts_with('#')) return std::nullopt;
    while (line.starts_with("0x")) line.remove_prefix(2);
    return platform::parse_hex_u32(line);
}

std::vector<std::uint32_t> read_hint_lines(std::string_view text) {
    std::vector<std::uint32_t> values;
    for_each_line(text, [&](std::string_view line) {
        if (auto value = read_hint_line(line)) values.push_back(*value);
    });
    return values;
}

std::string hints_file_text(const std::set<std::uint32_t>& addresses) {
    std::string text(hints_comment);
    // The set supplies ascending order without duplicates. 0x10A3F1 becomes "0010A3F1".
    for (std::uint32_t address : addresses) text += fmt::format("{:08X}\n", address);
    return text;
}

std::filesystem::path hints_path(const std::filesystem::path& library) {
    // Works on a copy, because replace_extension changes the path it is called on.
    return std::filesystem::path(library).replace_extension("hints");
}

std::vector<std::uint32_t> read_hints_file(std::uint64_t title_id) {
    const auto folder = library_folder();
    if (!folder) return {};
    auto text = platform::read_text_file(hints_path(*folder / library_file_name(title_id)));
    if (!text || !platform::utf8_valid(*text)) return {};
    return read_hint_lines(*text);
}

std::vector<std::uint32_t> builtin_hints(std::uint64_t title_id, std::uint64_t code_hash, std::string_view text) {
    std::vector<std::uint32_t> values;
    // Carried from line to line: false until a header matches, so address lines before the first
    // header are dropped.
    bool matching = false;
    for_each_line(text, [&](std::string_view line) {
        const std::string_view trimmed = platform::trim_white_space(line);
        if (trimmed.starts_with('=')) {
            const auto words = platform::split_white_space(trimmed.substr(1));
            if (words.size() < 2) {
                // A header with too few words still ends the section before it; otherwise its
                // addresses would be added to that section.
                matching = false;
                return;
            }
            const auto title = platform::parse_hex_u64(words[0]);
            const auto hash = platform::parse_hex_u64(words[1]);
            // Words after the second are ignored. Several sections may match, and their values are
            // joined.
            matching = title && hash && *title == title_id && *hash == code_hash;
            return;
        }
        if (!matching) return;
        if (auto value = read_hint_line(trimmed)) values.push_back(*value);
    });
    return values;
}

}  // namespace vantrel::abi

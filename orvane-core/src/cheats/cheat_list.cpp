// The cheat list's records, the code-line parser and the cheats file.
#include "orvane_core/cheats/cheat_list.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::cheats {

namespace {

// Closes the cheat being read: kept when it has code lines.
struct Reader {
    std::vector<Cheat> cheats;
    std::string name;
    std::vector<std::string> notes;
    std::vector<std::string> lines;
    bool on = false;

    // A header followed by no code lines is dropped here, together with its notes and its on mark.
    // The fields are cleared either way: a string or vector that was moved from holds no promised
    // content, and nothing may leak into the next cheat.
    void close() {
        if (!lines.empty()) {
            Cheat cheat = new_cheat(std::move(name), std::move(lines), std::move(notes));
            cheat.on = on;
            cheats.push_back(std::move(cheat));
        }
        name.clear();
        notes.clear();
        lines.clear();
        on = false;
    }
};

}  // namespace

// The id is written as sixteen upper-case hex digits with leading zeros, so 0x40000001234 looks
// for 0000040000001234.txt.
std::filesystem::path cheats_file(const std::filesystem::path& data_folder, std::uint64_t title_id) {
    return data_folder / "cheats" / fmt::format("{:016X}.txt", title_id);
}

std::vector<Cheat> parse_cheats(const std::filesystem::path& path) {
    auto bytes = platform::read_regular_file(path, max_cheats_file_bytes);
    if (!bytes) {
        // A file that is not there or cannot be read is simply no cheats; a
        // FIFO, a device or a huge file in its place is worth one line.
        const std::string& cause = bytes.error().cause;
        // The test goes by the wording of the cause, so these two texts must stay in step with the
        // ones read_regular_file gives.
        if (cause == "not a regular file" || cause.starts_with("larger than")) {
            platform::log::warn(log_target, "cheats: {} was not read, {}", path.string(), cause);
        }
        return {};
    }
    return parse_cheat_text(platform::utf8_lossy(std::span<const std::uint8_t>(*bytes)));
}

// A '[' line closes the cheat before it and opens the next. Code lines that come before the first
// header are kept as a cheat with an empty name.
std::vector<Cheat> parse_cheat_text(std::string_view text) {
    Reader reader;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string line(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // NUL bytes go before the trim, so a line holding nothing but NULs and blanks counts as
        // empty.
        std::erase(line, '\0');
        const std::string_view trimmed = platform::trim_white_space(line);
        if (trimmed.empty()) continue;
        if (trimmed.front() == '*') {
            const std::string_view note = trimmed.substr(1);
            // The text after the star must equal the marker exactly. Anything else is a note, kept
            // with the blanks that follow its star.
            if (note == on_marker) {
                reader.on = true;
            } else {
                reader.notes.emplace_back(note);
            }
        } else if (trimmed.size() >= 2 && trimmed.front() == '[') {
            reader.close();
            // "[Moon jump]" is 11 characters, so 9 are taken from index 1. A lone "[" fails the
            // size test above and is kept as a code line.
            reader.name = std::string(trimmed.substr(1, trimmed.size() - 2));
        } else {
            reader.lines.emplace_back(trimmed);
        }
    }
    // No header follows the last cheat, so it has to be closed by hand.
    reader.close();
    return std::move(reader.cheats);
}

Cheat new_cheat(std::string name, std::vector<std::string> lines, std::vector<std::string> notes) {
    Cheat cheat;
    cheat.name = std::move(name);
    cheat.notes = std::move(notes);
    // Parsing has to come before the move below, which takes the text away. Both vectors end up
    // with the same length.
    cheat.codes = parse_code_lines(lines);
    cheat.lines = std::move(lines);
    return cheat;
}

// A line that does not parse still takes a place, as an empty optional. The engine counts patch
// data by index, so dropping such lines would shift everything after them.
std::vector<std::optional<CheatCode>> parse_code_lines(std::span<const std::string> lines) {
    std::vector<std::optional<CheatCode>> codes;
    codes.reserve(lines.size());
    for (const std::string& line : lines) codes.push_back(parse_code_line(line));
    return codes;
}

// The shape is eight hex digits, one separator and eight hex digits, 17 bytes in all. The
// separator at index 8 may be any ASCII character.
std::optional<CheatCode> parse_code_line(std::string_view line) {
    if (line.size() != 17) return std::nullopt;
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        return std::nullopt;
    }
    auto word = platform::parse_hex_u32(line.substr(0, 8));
    auto value = platform::parse_hex_u32(line.substr(9, 8));
    if (!word || !value) return std::nullopt;
    const std::uint32_t top = *word >> 28;
    // The top digit names the kind, except that D codes take the top two. "20123456 000000FF"
    // gives kind 0x2 and address 0x0123456, while "D3000000 00001000" gives kind 0xD3 and value
    // 0x1000.
    const auto kind = static_cast<std::uint8_t>(top == 0xD ? *word >> 24 : top);
    return CheatCode{*word, *word & 0x0FFFFFFF, *value, kind};
}

// The order written is the one parse_cheat_text reads back. Lines go out as their original text,
// so one that did not parse survives a save. Enhancements are left out because they are built in.
std::string format_cheats(std::span<const Cheat> cheats) {
    std::string out;
    for (const Cheat& cheat : cheats) {
        if (cheat.enhancement) continue;
        out += fmt::format("[{}]\n", cheat.name);
        if (cheat.on) out += fmt::format("*{}\n", on_marker);
        for (const std::string& note : cheat.notes) out += fmt::format("*{}\n", note);
        for (const std::string& line : cheat.lines) out += line + "\n";
        out += "\n";
    }
    return out;
}

Result<void> save_cheats(const std::filesystem::path& path, std::span<const Cheat> cheats) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(Error{fmt::format("{}, {}", path.parent_path().string(), error.message())});
    auto written = platform::write_file_atomic(path, format_cheats(cheats));
    if (!written) return std::unexpected(Error{written.error().message});
    return {};
}

}  // namespace orvane_core::cheats

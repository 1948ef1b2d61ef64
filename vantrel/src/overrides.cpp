#include "vantrel/overrides.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/text.h"

namespace vantrel {
namespace {

constexpr std::string_view macro = "RECOMP_OVERRIDE";
constexpr std::string_view macro_in = "RECOMP_OVERRIDE_IN";

bool is_identifier_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The text with comments and the insides of literals blanked out; lines stay
// where they were, so a use after a line comment is still found.
std::string blank_comments_and_literals(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            const std::size_t end = text.find('\n', i + 2);
            if (end == std::string_view::npos) break;
            out += '\n';
            i = end + 1;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            out += ' ';
            i = end + 2;
        } else if (c == '"' || c == '\'') {
            out += c;
            ++i;
            while (i < n) {
                if (text[i] == '\\') {
                    out.append(i + 1 < n ? 2 : 1, ' ');
                    i += 2;
                } else if (text[i] == c) {
                    out += c;
                    ++i;
                    break;
                } else {
                    out += ' ';
                    ++i;
                }
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

bool has_c_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot, std::string::npos, ".c") == 0;
}

}  // namespace

std::vector<std::string_view> collect_override_tokens(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const std::size_t at = text.find(separator);
        pieces.push_back(trim_blanks(text.substr(0, at)));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

Result<std::uint32_t> parse_address(std::string_view text) {
    std::optional<std::uint32_t> value;
    if (std::all_of(text.begin(), text.end(), is_identifier_char)) {
        // No sign can pass the check above, so the readers' "+" never shows.
        if (text.starts_with("0x") || text.starts_with("0X")) {
            value = platform::parse_hex_u32(text.substr(2));
        } else {
            value = platform::parse_u32(text);
        }
    }
    if (!value) return fail(fmt::format("{} is not an address", text));
    return *value;
}

Result<std::vector<Override>> parse_overrides(std::string_view original_text) {
    const std::string text = blank_comments_and_literals(original_text);
    std::vector<Override> overrides;
    std::size_t position = 0;
    for (;;) {
        const std::size_t found = text.find(macro, position);
        if (found == std::string::npos) return overrides;
        position = found + macro.size();
        if (found > 0 && is_identifier_char(text[found - 1])) continue;

        const bool in_form = text.compare(found, macro_in.size(), macro_in) == 0 &&
                             (found + macro_in.size() == text.size() || !is_identifier_char(text[found + macro_in.size()]));
        std::size_t open = found + (in_form ? macro_in.size() : macro.size());
        while (open < text.size() && is_blank(text[open])) ++open;
        if (open == text.size() || text[open] != '(') continue;
        const std::size_t close = text.find(')', open + 1);
        if (close == std::string::npos) return fail("a RECOMP_OVERRIDE is not closed");
        const auto pieces = collect_override_tokens(std::string_view(text).substr(open + 1, close - open - 1), ',');

        Override entry;
        std::string_view written;
        if (in_form) {
            if (pieces.size() != 2) return fail("RECOMP_OVERRIDE_IN takes a module and an offset");
            const std::string_view module = pieces[0];
            if (module.empty() || !std::all_of(module.begin(), module.end(), is_identifier_char)) {
                return fail(fmt::format("{} is not a module name", module));
            }
            entry.module = std::string(module);
            written = pieces[1];
        } else {
            if (pieces.size() != 1) return fail("RECOMP_OVERRIDE takes an address");
            written = pieces[0];
        }
        auto address = parse_address(written);
        if (!address) return std::unexpected(address.error());
        entry.address = *address;
        const bool twice = std::any_of(overrides.begin(), overrides.end(), [&](const Override& o) {
            return o.module == entry.module && o.address == entry.address;
        });
        if (twice) return fail(fmt::format("0x{:08X} is overridden twice", entry.address));
        const std::string suffix = entry.module ? fmt::format("{}_{}", *entry.module, written) : std::string(written);
        entry.name = "override_" + suffix;
        entry.original = "original_" + suffix;
        overrides.push_back(std::move(entry));
        position = close + 1;
    }
}

Result<std::vector<HandFile>> collect_hand_files(const std::vector<std::filesystem::path>& paths) {
    std::vector<HandFile> files;
    for (const auto& path : paths) {
        auto bytes = platform::read_text_file(path);
        if (!bytes) return fail(bytes.error().message);
        if (!platform::utf8_valid(*bytes)) return fail(fmt::format("could not read {}, it is not UTF-8 text", path.string()));
        auto overrides = parse_overrides(*bytes);
        if (!overrides) return fail(fmt::format("{}, {}", path.string(), overrides.error().message));
        files.push_back({path, std::move(*bytes), std::move(*overrides)});
    }
    return files;
}

std::optional<std::filesystem::path> next_hand_file(std::filesystem::directory_iterator& entries) {
    while (entries != std::filesystem::directory_iterator()) {
        std::filesystem::path path = entries->path();
        std::error_code ec;
        entries.increment(ec);
        // An entry the listing cannot go past ends it.
        if (ec) entries = std::filesystem::directory_iterator();
        if (has_c_extension(path)) return path;
    }
    return std::nullopt;
}

Result<std::vector<std::filesystem::path>> hand_override_files(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links are followed: a link to a folder is read as that folder.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_directory(status)) return std::vector<fs::path>{path};

    std::vector<fs::path> files;
    fs::directory_iterator it(path, ec);
    if (ec) return fail(fmt::format("could not read {}, {}", path.string(), ec.message()));
    while (auto file = next_hand_file(it)) files.push_back(std::move(*file));
    std::sort(files.begin(), files.end());
    return files;
}

Result<std::vector<HandFile>> load_hand_files(const std::filesystem::path& path) {
    return read_hand_overrides(path, collect_hand_files);
}

}  // namespace vantrel

#include "orvane_core/recompiled/hints.h"

#include "platform/text.h"

namespace orvane_core::recompiled {

std::set<std::uint32_t> parse_hint_lines(std::string_view text) {
    std::set<std::uint32_t> addresses;
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = platform::trim_white_space(line);
        if (line.empty() || line.starts_with('#')) continue;
        while (line.starts_with("0x")) line.remove_prefix(2);
        if (auto value = platform::parse_hex_u32(line)) addresses.insert(*value);
    }
    return addresses;
}

}  // namespace orvane_core::recompiled

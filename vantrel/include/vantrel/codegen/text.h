#pragma once
// How every translator writes C text: numbers in one hexadecimal form (upper
// case, as the rewriting passes expect) and whole lines indented by four
// spaces. No translator formats numbers its own way.
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::codegen {

// Eight upper-case hexadecimal digits: hex8(0x1A4) is "000001A4".
std::string hex8(std::uint32_t value);
// Upper-case hexadecimal without leading zeros: hex(0x1A4) is "1A4", hex(0) "0".
std::string hex(std::uint64_t value);

// Appends "    " + text + "\n"; the text is taken as it is (braces and all).
void line(std::string& out, std::string_view text);

// With arguments the text is a format ("{{" for a brace).
template <class... Args>
void line(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
    out += "    ";
    fmt::format_to(std::back_inserter(out), format, std::forward<Args>(args)...);
    out += '\n';
}

}  // namespace vantrel::codegen

#pragma once
// Character classes and trimming for the passes that read generated C by
// its fixed forms.
#include <string_view>

namespace vantrel::codegen {

inline bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

inline std::string_view trim_end(std::string_view text) {
    while (!text.empty() && is_space_char(text.back())) text.remove_suffix(1);
    return text;
}

inline std::string_view trim(std::string_view text) {
    text = trim_end(text);
    while (!text.empty() && is_space_char(text.front())) text.remove_prefix(1);
    return text;
}

}  // namespace vantrel::codegen

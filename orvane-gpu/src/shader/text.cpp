// Float and word texts of the shader log lines.
#include <cmath>

#include <fmt/format.h>

#include "orvane_gpu/shader/arith.h"
#include "platform/text.h"

namespace orvane_gpu::shader {

// Tests for NaN before formatting, so the text is the same whatever the sign or payload of the
// NaN.
std::string float_text(float value) {
    if (std::isnan(value)) return "NaN";
    return platform::format_f32(value);
}

std::string vector_text(std::span<const float> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        out += float_text(values[i]);
    }
    out += ']';
    return out;
}

// Pads each word to eight hex digits: 0x1A and 0xFF00 give "[0000001A, 0000FF00]", and an empty
// span gives "[]".
std::string word_list_text(std::span<const std::uint32_t> words) {
    std::string out = "[";
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i != 0) out += ", ";
        fmt::format_to(std::back_inserter(out), "{:08X}", words[i]);
    }
    out += ']';
    return out;
}

}  // namespace orvane_gpu::shader

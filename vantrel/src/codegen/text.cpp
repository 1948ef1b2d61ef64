/*
 * Formats numbers as uppercase hexadecimal without a prefix, and appends generated C lines
 * indented by four spaces and ended with a newline.
 */
#include "vantrel/codegen/text.h"

namespace vantrel::codegen {

std::string hex8(std::uint32_t value) { return fmt::format("{:08X}", value); }

std::string hex(std::uint64_t value) { return fmt::format("{:X}", value); }

void line(std::string& out, std::string_view text) {
    out += "    ";
    out += text;
    out += '\n';
}

}  // namespace vantrel::codegen

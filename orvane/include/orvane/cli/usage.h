#pragma once
#include <string_view>

namespace orvane::cli {

// Printed by "-h" and "--help" and before some usage errors.
extern const std::string_view usage_text;

}  // namespace orvane::cli

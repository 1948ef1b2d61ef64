#pragma once
// Splitting text into words, apart from text.h so that the many files that
// include that header need not know it.
#include <string_view>
#include <vector>

namespace platform {

// The pieces of valid UTF-8 between runs of Unicode White_Space, empty pieces
// dropped; invalid bytes belong to the pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace platform

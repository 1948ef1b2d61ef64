#pragma once
// Stub programs that tests put on a PATH of their own in place of the real
// tools (compilers, downloaders).
#include <filesystem>
#include <string_view>

#include "testkit/testkit.h"

namespace testkit {

// Writes `text` (a "#!/bin/sh" script, say) at `relative` in `dir`, runnable
// by its owner; gives its path.
std::filesystem::path write_program(const TempDir& dir, const std::filesystem::path& relative, std::string_view text);

}  // namespace testkit

#pragma once
// SPIR-V words as SPIRV-Tools' assembly text, for checks on a module's
// decorations.
#include <cstdint>
#include <span>
#include <string>

namespace shader_test {

std::string disassemble(std::span<const std::uint32_t> words);

}  // namespace shader_test

/*
 * Turns SPIR-V words into Vulkan 1.3 assembly text with friendly names; a failed disassembly gives
 * an empty string.
 */
#include "spirv.h"

#include <spirv-tools/libspirv.hpp>

namespace shader_test {

std::string disassemble(std::span<const std::uint32_t> words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text, SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) return "";
    return text;
}

}  // namespace shader_test

#pragma once
// Small code images for the unit writer's tests.
#include <cstdint>
#include <initializer_list>

#include "vantrel/image.h"

namespace vantrel_tests::units {

// The words, little-endian, as the image's bytes from `base`.
inline vantrel::CodeImage image_of(std::uint32_t base, std::initializer_list<std::uint32_t> words) {
    vantrel::CodeImage image;
    image.base = base;
    for (std::uint32_t word : words) {
        for (int b = 0; b < 4; ++b) image.code.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    return image;
}

}  // namespace vantrel_tests::units

#pragma once
// Pictures compared with checked-in PNGs under tests/golden/, pixel for
// pixel. Running the test program with --update-goldens (never in CI)
// writes the actual picture in place of the golden. A mismatch writes the
// actual picture and a difference picture (changed pixels white) into the
// working folder and reports the count and the first differing pixel.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testkit {

struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // row-major from the top, 4 bytes a pixel

    const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &rgba[(std::size_t{y} * width + x) * 4]; }
};

::testing::AssertionResult matches_golden(std::string_view name, const Picture& actual);
// The same with every channel allowed to differ by up to `tolerance`; the
// pixels that differ within it are counted (green in the difference
// picture).
::testing::AssertionResult matches_golden_within(std::string_view name, const Picture& actual, int tolerance);

}  // namespace testkit

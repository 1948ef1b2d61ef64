/*
 * Compares a rendered picture with its stored PNG, or stores it when an update is asked for. The
 * exact comparison is the tolerant one with tolerance 0. Each pixel is sorted into equal, near or
 * changed while a difference picture is filled in alongside. Only changed pixels fail the
 * assertion, and only then are the two result pictures written.
 */
#include "testkit/golden.h"

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "build_paths.h"

namespace testkit {
namespace {

// With CI set to exactly "true" the flag is ignored, so a build there can't overwrite a golden and
// pass. The arguments come from GoogleTest's own saved copy, which spares the test program from
// passing them on.
bool update_requested() {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") return false;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg == "--update-goldens") return true;
    }
    return false;
}

bool write_png(const std::filesystem::path& path, const Picture& picture) {
    // The last argument is the row stride in bytes: rows are packed, 4 bytes a pixel.
    return stbi_write_png(path.c_str(), static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                          picture.rgba.data(), static_cast<int>(picture.width * 4)) != 0;
}

std::optional<Picture> read_png(const std::filesystem::path& path) {
    int width = 0, height = 0, channels = 0;
    // The final 4 makes stb_image convert to RGBA whatever the file holds; `channels` receives the
    // file's own count and is not used.
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (!pixels) return std::nullopt;
    Picture picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    // The pixels are copied because stb_image owns its buffer, which is freed on the next line.
    // The size_t cast keeps the product from being computed in int.
    picture.rgba.assign(pixels, pixels + std::size_t(width) * height * 4);
    stbi_image_free(pixels);
    return picture;
}

}  // namespace

::testing::AssertionResult matches_golden(std::string_view name, const Picture& actual) {
    return matches_golden_within(name, actual, 0);
}

::testing::AssertionResult matches_golden_within(std::string_view name, const Picture& actual, int tolerance) {
    std::filesystem::path golden = std::filesystem::path(ORVANE_GOLDEN_DIR) / fmt::format("{}.png", name);
    // A golden is made only from the picture that must equal it.
    if (tolerance == 0 && update_requested()) {
        if (!write_png(golden, actual)) return ::testing::AssertionFailure() << "could not write " << golden;
        return ::testing::AssertionSuccess() << "wrote " << golden;
    }
    std::optional<Picture> expected = read_png(golden);
    if (!expected) {
        return ::testing::AssertionFailure() << "no golden picture " << golden
                                             << " (run the test program with --update-goldens to make it)";
    }
    // Sizes must match before the loop, since it reads both pictures at the same coordinates.
    if (expected->width != actual.width || expected->height != actual.height) {
        return ::testing::AssertionFailure() << "golden " << name << " is " << expected->width << "x"
                                             << expected->height << ", the picture " << actual.width << "x"
                                             << actual.height;
    }
    Picture difference{actual.width, actual.height, std::vector<std::uint8_t>(actual.rgba.size(), 0)};
    std::size_t changed = 0;
    std::size_t near = 0;  // within the tolerance but not equal
    std::string first;
    for (std::uint32_t y = 0; y < actual.height; ++y) {
        for (std::uint32_t x = 0; x < actual.width; ++x) {
            const std::uint8_t* a = actual.at(x, y);
            const std::uint8_t* e = expected->at(x, y);
            std::uint8_t* d = &difference.rgba[(std::size_t{y} * actual.width + x) * 4];
            // Alpha is set even for equal pixels, so unchanged areas show as opaque black.
            d[3] = 255;
            if (std::equal(a, a + 4, e)) continue;
            bool within = true;
            // A single channel can spoil the pixel: with tolerance 2, differences of 0, 2, 1 and 0
            // are within, but 0, 3, 0 and 0 count as changed. The values are widened to int so
            // that the subtraction can go below zero.
            for (int c = 0; c < 4; ++c) within = within && std::abs(int{a[c]} - int{e[c]}) <= tolerance;
            if (within) {
                near += 1;
                d[1] = 128;
                continue;
            }
            std::fill(d, d + 3, 255);
            // The old count is tested, so the text is made once, for the first changed pixel in
            // row order from the top.
            if (changed++ == 0) {
                first = fmt::format("({}, {}): {:02X}{:02X}{:02X}{:02X} instead of {:02X}{:02X}{:02X}{:02X}", x, y,
                                    a[0], a[1], a[2], a[3], e[0], e[1], e[2], e[3]);
            }
        }
    }
    if (changed == 0) {
        if (near == 0) return ::testing::AssertionSuccess();
        // The assertion still passes, but the message tells how many pixels were not exactly
        // equal.
        return ::testing::AssertionSuccess() << near << " pixels within " << tolerance << " of golden " << name;
    }
    // Relative paths, so both files land in the working folder; the message gives them in absolute
    // form.
    std::filesystem::path actual_path = fmt::format("{}.actual.png", name);
    std::filesystem::path difference_path = fmt::format("{}.difference.png", name);
    write_png(actual_path, actual);
    write_png(difference_path, difference);
    return ::testing::AssertionFailure() << changed << " pixels differ from golden " << name << " by more than "
                                         << tolerance << " (" << near << " more within it), first at " << first
                                         << "; wrote " << std::filesystem::absolute(actual_path) << " and "
                                         << std::filesystem::absolute(difference_path);
}

}  // namespace testkit

#include "testkit/golden.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "build_paths.h"

namespace testkit {
namespace {

bool update_requested() {
    const char* ci = std::getenv("CI");
    if (ci && std::string_view(ci) == "true") return false;
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg == "--update-goldens") return true;
    }
    return false;
}

bool write_png(const std::filesystem::path& path, const Picture& picture) {
    return stbi_write_png(path.c_str(), static_cast<int>(picture.width), static_cast<int>(picture.height), 4,
                          picture.rgba.data(), static_cast<int>(picture.width * 4)) != 0;
}

std::optional<Picture> read_png(const std::filesystem::path& path) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 4);
    if (!pixels) return std::nullopt;
    Picture picture{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    picture.rgba.assign(pixels, pixels + std::size_t(width) * height * 4);
    stbi_image_free(pixels);
    return picture;
}

}  // namespace

::testing::AssertionResult matches_golden(std::string_view name, const Picture& actual, std::uint8_t tolerance) {
    std::filesystem::path golden = std::filesystem::path(ORVANE_GOLDEN_DIR) / fmt::format("{}.png", name);
    if (update_requested()) {
        if (!write_png(golden, actual)) return ::testing::AssertionFailure() << "could not write " << golden;
        return ::testing::AssertionSuccess() << "wrote " << golden;
    }
    std::optional<Picture> expected = read_png(golden);
    if (!expected) {
        return ::testing::AssertionFailure() << "no golden picture " << golden
                                             << " (run the test program with --update-goldens to make it)";
    }
    if (expected->width != actual.width || expected->height != actual.height) {
        return ::testing::AssertionFailure() << "golden " << name << " is " << expected->width << "x"
                                             << expected->height << ", the picture " << actual.width << "x"
                                             << actual.height;
    }
    Picture difference{actual.width, actual.height, std::vector<std::uint8_t>(actual.rgba.size(), 0)};
    std::size_t changed = 0;
    std::string first;
    for (std::uint32_t y = 0; y < actual.height; ++y) {
        for (std::uint32_t x = 0; x < actual.width; ++x) {
            const std::uint8_t* a = actual.at(x, y);
            const std::uint8_t* e = expected->at(x, y);
            std::uint8_t* d = &difference.rgba[(std::size_t{y} * actual.width + x) * 4];
            d[3] = 255;
            const auto near = [tolerance](std::uint8_t seen, std::uint8_t wanted) {
                return std::abs(int{seen} - int{wanted}) <= int{tolerance};
            };
            if (std::equal(a, a + 4, e, near)) continue;
            std::fill(d, d + 3, 255);
            if (changed++ == 0) {
                first = fmt::format("({}, {}): {:02X}{:02X}{:02X}{:02X} instead of {:02X}{:02X}{:02X}{:02X}", x, y,
                                    a[0], a[1], a[2], a[3], e[0], e[1], e[2], e[3]);
            }
        }
    }
    if (changed == 0) return ::testing::AssertionSuccess();
    std::filesystem::path actual_path = fmt::format("{}.actual.png", name);
    std::filesystem::path difference_path = fmt::format("{}.difference.png", name);
    write_png(actual_path, actual);
    write_png(difference_path, difference);
    return ::testing::AssertionFailure() << changed << " pixels differ from golden " << name << ", first at " << first
                                         << "; wrote " << std::filesystem::absolute(actual_path) << " and "
                                         << std::filesystem::absolute(difference_path);
}

}  // namespace testkit

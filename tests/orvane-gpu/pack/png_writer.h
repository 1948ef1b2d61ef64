#pragma once
// PNG files for the pack tests, in the colour types and depths packs come
// in: grey, grey and alpha, RGB, RGBA, a palette with transparency, 16 bits.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <png.h>

namespace pack_test {

struct PngSpec {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    std::vector<std::uint8_t> rows;          // every row's bytes, first row first
    std::vector<png_color> palette;          // for PNG_COLOR_TYPE_PALETTE
    std::vector<std::uint8_t> transparency;  // tRNS alphas of the palette
};

inline bool write_png(const std::filesystem::path& path, const PngSpec& spec) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, spec.width, spec.height, spec.bit_depth, spec.colour_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), static_cast<int>(spec.palette.size()));
    if (!spec.transparency.empty()) {
        png_set_tRNS(png, info, spec.transparency.data(), static_cast<int>(spec.transparency.size()), nullptr);
    }
    png_write_info(png, info);
    const std::size_t row_bytes = spec.rows.size() / spec.height;
    for (std::uint32_t y = 0; y < spec.height; ++y) {
        png_write_row(png, spec.rows.data() + y * row_bytes);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0;
}

// An RGBA picture whose pixel (x, y) is (x, y, x + y, 255), low bytes.
inline PngSpec gradient(std::uint32_t width, std::uint32_t height) {
    PngSpec spec{width, height};
    spec.rows.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &spec.rows[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y);
            p[3] = 255;
        }
    }
    return spec;
}

}  // namespace pack_test

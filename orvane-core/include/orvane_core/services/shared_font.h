#pragma once
// The shared system font a game draws its text with. Without a dump of the
// console's font, the font is a stand-in written here: glyphs of a host font
// drawn into 24 x 24 cells of 4-bit coverage (or a small built-in ASCII set
// when no host font serves), laid out as a CFNU font image whose internal
// addresses point at the guest address it is built for.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/machine_config.h"

namespace orvane_core::memory {
struct Memory;
}

namespace orvane_core::services::shared_font {

inline constexpr char log_target[] = "orvane_core::services::shared_font";

inline constexpr int cell_size = 24;
inline constexpr int baseline = 20;  // pixels below the cell's top
inline constexpr int pixels_per_em = 22;
// More than this and a title cannot map the stand-in whole.
inline constexpr std::uint32_t image_size_limit = 0x332000;

struct Glyph {
    std::array<std::uint8_t, cell_size * cell_size> pixels{};  // 0 to 15, row by row, top row first
    std::uint16_t code = 0;
    std::int8_t left = 0;
    std::uint8_t glyph_width = 0;  // 0 to 24
    std::uint8_t char_width = 0;   // the advance
    bool operator==(const Glyph&) const = default;
};

struct GlyphSet {
    std::vector<Glyph> glyphs;  // ascending by code, no duplicates
    std::uint8_t ascent = 0;
    std::uint8_t default_char_width = 0;
    bool operator==(const GlyphSet&) const = default;
};

// 8-bit coverage of one outline, row by row.
struct Raster {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> coverage;  // width * height values, 0 to 255
};

struct HostFont {
    std::filesystem::path path;
    std::vector<std::uint8_t> bytes;
};

// One face of a font file, opened on FreeType; the bytes must outlive it.
class FontFace {
public:
    static std::optional<FontFace> open(std::span<const std::uint8_t> bytes);
    FontFace(FontFace&&) noexcept;
    FontFace& operator=(FontFace&&) noexcept;
    ~FontFace();

    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    explicit FontFace(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The characters the stand-in draws: JIS X 0208, the NEC specials of code
// page 932 and a few ranges, ascending (7,419 code points).
std::span<const std::uint16_t> character_list();

// The 95 ASCII characters from a built-in 8 x 8 bitmap font, each pixel a
// 3 x 3 block.
GlyphSet fallback_glyphs();

// Puts an outline's raster into the cell: raster pixel (x, y) goes to cell
// pixel (x, top + y) when it lands inside, its coverage turned into 0 to 15
// (the larger value kept where two meet); left and glyph width are clamped.
void place_raster(Glyph& glyph, const Raster& raster, int left, int top);

// The character drawn at 22 pixels per em without hinting; none when the
// font has no glyph for it.
std::optional<Glyph> draw_glyph(const FontFace& face, char32_t code);

// Face 0 of the font drawn for every listed character; none when the font
// does not open or has no U+3042.
std::optional<GlyphSet> build_glyph_set(std::span<const std::uint8_t> font);

// $WINDIR/Fonts (or C:\Windows\Fonts) with the three Japanese fonts there in
// order, when WINDIR is set; else the host's best sans-serif Japanese font.
std::optional<HostFont> find_host_font();

// Built once per process from the host font; none when that failed.
const std::optional<GlyphSet>& generated_glyphs();

// The CFNU image of the set for guest address `base`.
std::vector<std::uint8_t> build_font_image(const GlyphSet& set, std::uint32_t base);
// The image of the generated set, else of the fallback set.
std::vector<std::uint8_t> shared_font_image(std::uint32_t base);

// Rewrites the font's addresses for its mapping at `mapped`: reads through
// the mapping, writes to the block's physical pages.
void relocate_shared_font(memory::Memory& memory, std::uint32_t mapped, std::uint32_t physical);

// "sysdata/shared_font.bin", then "shared_font.bin" in the working folder,
// then both in the data folder: the first that can be read.
std::optional<std::filesystem::path> find_shared_font_file(const MachineConfig& config);

}  // namespace orvane_core::services::shared_font

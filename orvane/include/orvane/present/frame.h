#pragma once
// What the shell hands a presenter: the presentation choices, the menu
// overlay of one frame, and how presenting can fail.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane/settings/settings.h"

namespace orvane::present {

// Written by the shell whenever the settings change; the presenter uses them
// from its next frame on.
struct PresentOptions {
    settings::Layout layout = settings::Layout::Stacked;
    settings::Orientation orientation = settings::Orientation::North;
    settings::ScreenFilter filter = settings::ScreenFilter::Smooth;
    bool integer_scale = false;
    float top_width = 400.0f;  // the top screen's width in console pixels
    settings::StereoMode stereo = settings::StereoMode::Off;
    bool swap_eyes = false;
    bool operator==(const PresentOptions&) const = default;
};

// The top screen's width for a shape: 400, the float nearest 1280/3, or 560.
float top_width(settings::TopShape shape);

// A texture of the overlay made anew (no position) or updated in part.
struct TextureSet {
    std::uint64_t id = 0;
    std::optional<std::array<std::uint32_t, 2>> position;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA8, rows top to bottom, packed
    std::uint8_t filter = 0;           // 0 nearest, 1 linear
};

// One clipped mesh: 20-byte vertices (x, y, u, v as f32, then R, G, B, A).
struct OverlayMesh {
    std::vector<std::uint8_t> vertices;
    std::vector<std::uint32_t> indices;
    std::uint64_t texture = 0;
    std::array<std::uint32_t, 4> clip{};  // min x, min y, max x, max y (exclusive), window pixels
};

// The menus' drawing for one presented frame.
struct OverlayFrame {
    std::vector<TextureSet> texture_sets;
    std::vector<OverlayMesh> meshes;
    std::vector<std::uint64_t> texture_frees;
};

// The swapchain had to be made again and the frame was not shown; not a
// failure for the caller.
struct OutOfDate {};
inline constexpr char out_of_date_text[] = "the swapchain is out of date and was recreated";
struct PresentFailed {
    std::string text;
};
using PresentError = std::variant<OutOfDate, PresentFailed>;

}  // namespace orvane::present

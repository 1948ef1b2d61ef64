#pragma once
// The GUI's own textures beyond the font atlas: the pictures the menus make
// from RGBA pixels (icons, the library picture). The menus take ids here and
// queue the pixels and the releases; the overlay's step after each GUI pass
// moves what is queued into that frame's `OverlayFrame`.
#include <cstdint>
#include <vector>

#include "orvane/present/frame.h"

namespace orvane::window {

struct GuiTextures {
    std::uint64_t next_id = 1;  // 0 is the font atlas
    std::vector<present::TextureSet> created;
    std::vector<std::uint64_t> released;
};

}  // namespace orvane::window

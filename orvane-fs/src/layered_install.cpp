// Putting a layered RomFS into an opened game's image.
#include <memory>

#include "orvane_fs/layered.h"
#include "orvane_fs/rom_image.h"

namespace orvane_fs {

FsResult<LayeredInstall> install_layered_romfs(RomImage& image, const std::filesystem::path& mod_folder) {
    if (!image.romfs) return LayeredInstall{};
    const std::span<const std::uint8_t> dump = image.mapping ? image.mapping->bytes() : std::span<const std::uint8_t>{};
    auto built = build_layered_romfs(*image.romfs, dump, mod_folder);
    if (!built) return std::unexpected(built.error());
    if (!*built) {
        image.layered.reset();
        return LayeredInstall{};
    }
    const LayerCounts counts = (*built)->counts;
    image.layered = std::make_shared<const LayeredRomfs>(std::move(**built));
    return LayeredInstall{.installed = true, .counts = counts};
}

}  // namespace orvane_fs

/*
 * Opens update and DLC files in the CIA format and ties them to a game. Each file is mapped,
 * tested for the CIA header, parsed, and checked for its kind and for encrypted contents before
 * its title is compared with the game's. An update becomes part of the game's RomImage, while DLC
 * is returned as a list the caller owns. A file that fails any step is logged and left out, so a
 * bad companion never stops the game.
 */
#include "orvane_core/loader/companions.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane_fs/reader.h"
#include "platform/log.h"

namespace orvane_core::loader {
namespace {

using orvane_fs::FsError;
using orvane_fs::FsResult;

FsError malformed(std::string_view why) { return FsError{FsError::MalformedCia{why}}; }

// A CIA by the same test the dump opener makes: long enough for its header,
// and the header's size in the first word.
bool looks_like_cia(std::span<const std::uint8_t> bytes) {
    // The length is tested first, so a file too short for the header is turned down before its
    // first word is read.
    return bytes.size() >= orvane_fs::cia_header_size &&
           orvane_fs::Reader(bytes).u32le(0) == orvane_fs::cia_header_size;
}

// The upper half of a title ID tells the kind of title: 0x0004000000012300 gives 0x00040000.
std::uint32_t kind_of(std::uint64_t title_id) { return static_cast<std::uint32_t>(title_id >> 32); }

FsResult<orvane_fs::AttachedUpdate> open_update(const std::filesystem::path& path) {
    auto dump = orvane_fs::MappedDump::map(path);
    if (!dump) return std::unexpected(dump.error());
    if (!looks_like_cia((*dump)->bytes())) return std::unexpected(malformed(reason::update_not_cia));
    auto info = orvane_fs::parse_cia((*dump)->bytes());
    if (!info) return std::unexpected(info.error());
    if (kind_of(info->title_id) != orvane_fs::title_high_update) return std::unexpected(malformed(reason::not_update));

    // The update's executable is the content with index 0, which needn't be the first record, so
    // it is looked up by index.
    auto content = std::find_if(info->contents.begin(), info->contents.end(),
                                [](const orvane_fs::ContentRecord& c) { return c.index == 0; });
    if (content == info->contents.end() || !content->present)
        return std::unexpected(FsError{FsError::NoExecutablePartition{}});
    // Bit 0 of the type marks an encrypted content. Only the content that gets opened is tested,
    // unlike in open_dlc.
    if (content->content_type & 1) return std::unexpected(FsError{FsError::CiaEncrypted{}});

    // The image takes over the mapped file here, so dump must not be used afterwards; the title ID
    // and version below come from the parsed info.
    auto image = orvane_fs::open_ncch(std::move(*dump), content->offset);
    if (!image) return std::unexpected(image.error());
    return orvane_fs::AttachedUpdate{std::move(*image), info->title_id, info->title_version};
}

FsResult<DlcImage> open_dlc(const std::filesystem::path& path) {
    auto dump = orvane_fs::MappedDump::map(path);
    if (!dump) return std::unexpected(dump.error());
    if (!looks_like_cia((*dump)->bytes())) return std::unexpected(malformed(reason::dlc_not_cia));
    auto info = orvane_fs::parse_cia((*dump)->bytes());
    if (!info) return std::unexpected(info.error());
    if (kind_of(info->title_id) != orvane_fs::title_high_dlc) return std::unexpected(malformed(reason::not_dlc));
    // Contents that are not in the file are never served, so only the
    // present ones must be plain.
    for (const auto& c : info->contents)
        if (c.present && (c.content_type & 1)) return std::unexpected(FsError{FsError::CiaEncrypted{}});
    // The mapped file moves in beside the records that describe it, so the contents can still be
    // read after this returns.
    return DlcImage{std::move(*dump), std::move(info->contents), info->title_id, info->title_version};
}

}  // namespace

// Splits the 16 bits into 6, 6 and 4: 1040 is 0x410, which gives "1.1.0".
std::string version_text(std::uint16_t v) {
    return fmt::format("{}.{}.{}", (v >> 10) & 0x3F, (v >> 4) & 0x3F, v & 0xF);
}

// When this returns false the game is untouched, as it is changed only after both checks have
// passed.
bool attach_update(orvane_fs::RomImage& game, const std::filesystem::path& path) {
    auto update = open_update(path);
    if (!update) {
        platform::log::warn(log_target, "the update {} can't be read, {}, playing without it", path.string(),
                            update.error());
        return false;
    }
    if (!same_title(update->title_id, game.program_id())) {
        platform::log::warn(log_target, "{} updates {:016X}, not this game, it is left out", path.string(),
                            update->title_id);
        return false;
    }
    // The line is written before the attach because the update is moved away there.
    platform::log::info(log_target, "the update to v{} from {}", version_text(update->title_version), path.string());
    orvane_fs::attach_update_image(game, std::move(*update));
    return true;
}

// A file that fails is skipped and the rest are still tried. The result keeps the order of the
// paths, and a path given twice is attached twice.
std::vector<DlcImage> attach_dlc(const orvane_fs::RomImage& game, std::span<const std::filesystem::path> paths) {
    std::vector<DlcImage> attached;
    for (const auto& path : paths) {
        auto dlc = open_dlc(path);
        if (!dlc) {
            platform::log::warn(log_target, "the DLC {} can't be read, {}, playing without it", path.string(),
                                dlc.error());
            continue;
        }
        if (!same_title(dlc->title_id, game.program_id())) {
            platform::log::warn(log_target, "{} is DLC of {:016X}, not this game, it is left out", path.string(),
                                dlc->title_id);
            continue;
        }
        const auto present = std::count_if(dlc->contents.begin(), dlc->contents.end(),
                                           [](const orvane_fs::ContentRecord& c) { return c.present; });
        platform::log::info(log_target, "DLC v{} from {}, {} of its {} contents", version_text(dlc->title_version),
                            path.string(), present, dlc->contents.size());
        attached.push_back(std::move(*dlc));
    }
    return attached;
}

}  // namespace orvane_core::loader

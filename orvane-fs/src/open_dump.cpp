/*
 * Works out which kind of dump it was given, finds where the executable NCCH starts in it, and
 * passes the dump with that offset to open_ncch. Cartridge images and CIAs each have a helper that
 * takes the offset from their own tables, while a bare NCCH starts at 0. Opening by path only maps
 * the file first and then follows the same route.
 */
#include "orvane_fs/open_dump.h"

#include <algorithm>

#include "orvane_fs/cia.h"
#include "orvane_fs/ncsd.h"
#include "orvane_fs/reader.h"
#include "platform/log.h"

namespace orvane_fs {
namespace {

bool magic_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, const Magic& magic) {
    // Compares with the bytes left after the offset instead of adding offset and length, so
    // nothing can wrap; data that is too short just does not match.
    return offset <= bytes.size() && magic.size() <= bytes.size() - offset &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Where the executable NCCH of a cartridge image starts.
FsResult<std::uint64_t> ncsd_executable(std::span<const std::uint8_t> bytes) {
    auto header = parse_ncsd_header(bytes);
    if (!header) return std::unexpected(header.error());
    platform::log::info(dump_log_target, "NCSD cartridge, media id {:016X}, image size {} MiB", header->media_id,
                        header->image_size / (1024 * 1024));
    const NcsdPartition& executable = header->partitions[0];
    // An empty slot is refused here, but an offset beyond the dump is left for open_ncch to
    // reject.
    if (executable.size == 0) return std::unexpected(FsError{FsError::NoExecutablePartition{}});
    return executable.offset;
}

// Where content 0 of a game's CIA starts.
FsResult<std::uint64_t> cia_executable(std::span<const std::uint8_t> bytes) {
    auto info = parse_cia(bytes);
    if (!info) return std::unexpected(info.error());
    // Judged by the title id alone, before any content is looked at.
    const auto high = static_cast<std::uint32_t>(info->title_id >> 32);
    if (high == title_high_update) return std::unexpected(FsError{FsError::CiaNotGame{cia_kind::update}});
    if (high == title_high_dlc)
        return std::unexpected(FsError{FsError::CiaNotGame{cia_kind::downloadable_content}});

    // Searched by index, so the order of the records does not matter. A content can be listed and
    // still be absent from the archive.
    auto content = std::find_if(info->contents.begin(), info->contents.end(),
                                [](const ContentRecord& c) { return c.index == 0; });
    if (content == info->contents.end() || !content->present)
        return std::unexpected(FsError{FsError::NoExecutablePartition{}});
    if (content->content_type & 1) return std::unexpected(FsError{FsError::CiaEncrypted{}});
    platform::log::info(dump_log_target, "CIA archive, title {:016X}", info->title_id);
    return content->offset;
}

}  // namespace

FsResult<RomImage> open_dump(SharedDump dump) {
    const auto bytes = dump->bytes();
    if (bytes.size() < dump_min_size) return std::unexpected(FsError{FsError::UnrecognizedFormat{}});

    // Holds the error for the case where none of the tests below matches.
    FsResult<std::uint64_t> ncch_offset = std::unexpected(FsError{FsError::UnrecognizedFormat{}});
    Reader r(bytes);
    if (magic_at(bytes, 0x100, ncsd_magic)) {
        ncch_offset = ncsd_executable(bytes);
    } else if (bytes.size() >= cia_header_size && r.u32le(0) == cia_header_size) {
        ncch_offset = cia_executable(bytes);
    } else if (magic_at(bytes, 0x100, ncch_magic)) {
        ncch_offset = 0;
    }
    if (!ncch_offset) return std::unexpected(ncch_offset.error());
    return open_ncch(std::move(dump), *ncch_offset);
}

FsResult<RomImage> open_dump_mapped(const std::filesystem::path& path) {
    auto dump = MappedDump::map(path);
    if (!dump) return std::unexpected(dump.error());
    return open_dump(std::move(*dump));
}

}  // namespace orvane_fs

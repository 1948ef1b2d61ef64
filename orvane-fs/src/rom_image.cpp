/*
 * Opens an NCCH inside a dump as a RomImage and answers questions about its parts. The image keeps
 * the mapped dump alive and records absolute offsets, so ExeFS sections and the extended header
 * are handed out as views into the mapping, not copies. An update can be attached to a base image;
 * section and extended header lookups then prefer it, while the code section still comes from the
 * image asked. Two further searches find a RomFS within a content and a CIA file stored inside a
 * cartridge image.
 */
#include "orvane_fs/rom_image.h"

#include <algorithm>
#include <unordered_set>

#include "orvane_fs/lz77.h"
#include "orvane_fs/ncsd.h"
#include "orvane_fs/reader.h"

namespace orvane_fs {
namespace {

// The test `open_ncch` makes: a crypto method, unless the no-crypto bit says
// the contents are plain anyway.
bool encrypted(const NcchHeader& h) { return h.crypto_method() != 0 && !h.no_crypto(); }

// Both signs count: the flag can rule a RomFS out even when a size is given, and a size of 0 rules
// it out without the flag.
bool has_romfs(const NcchHeader& h) { return !h.no_romfs() && h.romfs_size != 0; }

// [offset, offset + size) within `data`, sums checked.
std::optional<std::span<const std::uint8_t>> slice(std::span<const std::uint8_t> data, std::uint64_t offset,
                                                   std::uint64_t size) {
    if (offset > data.size() || size > data.size() - offset) return std::nullopt;
    return data.subspan(offset, size);
}

std::optional<std::span<const std::uint8_t>> own_section(const RomImage& image, std::string_view name) {
    auto entry = std::find_if(image.exefs.begin(), image.exefs.end(),
                              [&](const ExefsEntry& e) { return e.name == name; });
    if (entry == image.exefs.end()) return std::nullopt;
    // Entry offsets count from the end of the ExeFS header, so with an entry offset of 0 the
    // section starts exefs_header_size bytes after exefs_start.
    auto start = checked_add(image.exefs_start, exefs_header_size + std::uint64_t{entry->offset});
    if (!start) return std::nullopt;
    return slice(image.mapping->bytes(), *start, entry->size);
}

bool ends_in_cia(std::string_view name) {
    // ".cia" alone (four bytes) counts.
    if (name.size() < 4) return false;
    // Works on a copy of the last four bytes, so \"GAME.CIA\" matches and the name keeps its case.
    std::string tail(name.substr(name.size() - 4));
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".cia";
}

}  // namespace

FsError romfs_unreadable(const FsError& error) { return FsError{FsError::RomfsUnreadable{to_string(error)}}; }

FsResult<RomImage> open_ncch(SharedDump dump, std::uint64_t o) {
    const auto bytes = dump->bytes();
    const std::uint64_t n = bytes.size();
    if (o > n) return std::unexpected(FsError{FsError::NoExecutablePartition{}});
    const auto ncch_bytes = bytes.subspan(o);

    auto header = parse_ncch_header(ncch_bytes);
    if (!header) return std::unexpected(header.error());
    // Tested before anything beyond the header is parsed, because encrypted contents would
    // otherwise show up as misleading format errors.
    if (encrypted(*header)) return std::unexpected(FsError{FsError::NcchEncrypted{header->crypto_method()}});

    // A short NCCH names the extended header, the part that is missing.
    if (n - o < ncch_min_size) return std::unexpected(read_past_end(o + exheader_offset_in_ncch, n - o));
    auto exheader = parse_exheader(ncch_bytes.subspan(exheader_offset_in_ncch, exheader_read_size));
    if (!exheader) return std::unexpected(exheader.error());

    // Offsets in the header are 32-bit media units (below 2^41) and o lies
    // within the dump, so these sums cannot wrap; each is tested against n.
    const std::uint64_t exefs_start = o + header->exefs_offset;
    if (exefs_start > n) return std::unexpected(read_past_end(exefs_start, n - o));
    auto exefs = parse_exefs_header(bytes.subspan(exefs_start));
    if (!exefs) return std::unexpected(exefs.error());

    std::optional<RomfsLevel3> romfs;
    // A missing RomFS is no error and leaves the field empty, whereas one that is announced but
    // cannot be read fails the whole open.
    if (has_romfs(*header)) {
        auto opened = open_romfs_at(bytes, o + header->romfs_offset);
        if (!opened) return std::unexpected(romfs_unreadable(opened.error()));
        romfs = std::move(*opened);
    }

    RomImage image;
    image.ncch = std::move(*header);
    image.exheader = std::move(*exheader);
    image.exefs = std::move(*exefs);
    image.romfs = std::move(romfs);
    // The spans above look into this mapping, so the image takes over the handle and holds on to
    // it for later lookups.
    image.mapping = std::move(dump);
    image.ncch_offset = o;
    image.exefs_start = exefs_start;
    // Kept apart from the extended header, which attach_update_image replaces. The flag must go on
    // describing this image's own code section.
    image.code_compressed = image.exheader.code_compressed;
    return image;
}

std::optional<std::span<const std::uint8_t>> exefs_section(const RomImage& image, std::string_view name) {
    // Asks the update first and falls back to the base for a section the update lacks.
    if (image.update) {
        if (auto section = exefs_section(image.update->image, name)) return section;
    }
    return own_section(image, name);
}

std::span<const std::uint8_t> exheader_bytes(const RomImage& image) {
    if (image.update) return exheader_bytes(image.update->image);
    // open_ncch made sure the NCCH holds its header and extended header.
    return image.mapping->bytes().subspan(image.ncch_offset + exheader_offset_in_ncch, exheader_read_size);
}

FsResult<std::vector<std::uint8_t>> exefs_code(const RomImage& image) {
    // Takes the image's own section even when an update is attached, since code_compressed
    // describes that one. For the update's code, call this with the update's image.
    auto code = own_section(image, ".code");
    if (!code) return std::unexpected(FsError{FsError::NoCodeSection{}});
    if (image.code_compressed) return blz_decompress(*code);
    return std::vector<std::uint8_t>(code->begin(), code->end());
}

void attach_update_image(RomImage& base, AttachedUpdate update) {
    // Copied before the move below, which empties the update. The base's ExeFS, RomFS and
    // code_compressed stay as they are.
    base.exheader = update.image.exheader;
    base.update = std::make_unique<AttachedUpdate>(std::move(update));
}

// Gives the part of a content's RomFS from its level 3 to the end of the RomFS, in offsets from
// the start of the dump. A content that is absent, encrypted, unreadable or without a RomFS gives
// nothing instead of an error.
std::optional<DumpRange> content_romfs_range(std::span<const ContentRecord> contents, const MappedDump& dump,
                                             std::uint16_t index) {
    auto record = std::find_if(contents.begin(), contents.end(),
                               [index](const ContentRecord& c) { return c.index == index; });
    if (record == contents.end() || !record->present) return std::nullopt;
    const auto bytes = dump.bytes();
    if (record->offset > bytes.size()) return std::nullopt;
    auto header = parse_ncch_header(bytes.subspan(record->offset));
    if (!header || !has_romfs(*header) || encrypted(*header)) return std::nullopt;

    // The record lies within the dump and the header's values are below 2^41.
    const std::uint64_t start = record->offset + header->romfs_offset;
    auto romfs = open_romfs_at(bytes, start);
    if (!romfs) return std::nullopt;
    const std::uint64_t end = start + header->romfs_size;
    const std::uint64_t level3 = romfs->level3_offset;
    // With start 0x4000, RomFS size 0x9000 and level 3 at 0x5000, the end is 0xD000 and the range
    // is 0x8000 long. Level 3 comes from the IVFC header, not from the NCCH, so it can lie past
    // that end; the size is then 0 instead of wrapping.
    return DumpRange{level3, end > level3 ? end - level3 : 0};
}

// Looks through the RomFS of partition 2 for a file whose name ends in .cia and returns where its
// data lies. The first match in search order wins, and any failure on the way gives nothing.
std::optional<DumpRange> find_child_cia(std::span<const std::uint8_t> data) {
    if (data.size() < 0x105) return std::nullopt;
    if (!std::equal(ncsd_magic.begin(), ncsd_magic.end(), data.begin() + 0x100)) return std::nullopt;
    auto ncsd = parse_ncsd_header(data);
    if (!ncsd) return std::nullopt;
    const NcsdPartition child = ncsd->partitions[2];
    if (child.size == 0 || child.offset > data.size()) return std::nullopt;
    auto header = parse_ncch_header(data.subspan(child.offset));
    if (!header || header->romfs_size == 0) return std::nullopt;
    // Two bases are added up: the partition counts from the start of the image, the RomFS from the
    // start of its NCCH.
    auto romfs = open_romfs_at(data, child.offset + header->romfs_offset);
    if (!romfs) return std::nullopt;
    auto root = romfs_dir_entry(*romfs, 0);
    if (!root) return std::nullopt;

    // Depth first; a damaged tree that leads back is not searched again.
    std::vector<RomfsDirEntry> stack{std::move(*root)};
    std::unordered_set<std::uint32_t> entered;
    while (!stack.empty()) {
        RomfsDirEntry dir = std::move(stack.back());
        stack.pop_back();
        if (!entered.insert(dir.offset).second) continue;
        // A directory's own files are tried before its subdirectories. Those go on a stack, so the
        // last one listed is searched first.
        for (const auto& file : romfs_dir_files(*romfs, dir)) {
            if (!ends_in_cia(file.name)) continue;
            // A position that does not fit in 64 bits points nowhere; answer
            // nothing rather than a wrapped offset.
            auto offset = checked_add(romfs->level3_offset + romfs->file_data_offset, file.data_offset);
            if (!offset) return std::nullopt;
            return DumpRange{*offset, file.data_size};
        }
        for (auto& sub : romfs_subdirs(*romfs, dir)) stack.push_back(std::move(sub));
    }
    return std::nullopt;
}

}  // namespace orvane_fs

// The RomFS's level 3 as the recompiler reads it: the two metadata tables,
// sibling chains and lookups by path. The hash levels are never read.
#include <algorithm>
#include <set>

#include "platform/text.h"
#include "rom_bytes.h"
#include "vantrel/rom.h"

namespace vantrel {
namespace {

// Offset 0 is a real entry, the root directory, so the end of a chain needs a value of its own.
constexpr std::uint32_t chain_end = 0xFFFFFFFF;
// Size of the fixed part of an entry; the name follows at once, so a directory with a 10-byte name
// needs 34 bytes of table.
constexpr std::uint64_t dir_entry_size = 24;
constexpr std::uint64_t file_entry_size = 32;

// The length counts bytes, not characters. subspan does no bounds test, so callers must have
// passed the range through fits first.
std::string romfs_name(std::span<const std::uint8_t> table, std::uint64_t at, std::uint64_t length) {
    return platform::utf16le_decode_lossy(table.subspan(at, length));
}

// The entry at `at` when its header and name lie inside the table.
std::optional<RomfsDir> dir_entry(std::span<const std::uint8_t> table, std::uint32_t at) {
    if (!fits(table, at, dir_entry_size)) return std::nullopt;
    // Widening to 64 bits keeps an offset near 2^32 from wrapping round to the start of the table.
    const std::uint32_t name_length = le32(table, std::uint64_t{at} + 20);
    if (!fits(table, std::uint64_t{at} + dir_entry_size, name_length)) return std::nullopt;
    return RomfsDir{.name = romfs_name(table, std::uint64_t{at} + dir_entry_size, name_length),
                    .entry_offset = at,
                    .first_dir = le32(table, std::uint64_t{at} + 8),
                    .first_file = le32(table, std::uint64_t{at} + 12),
                    .next_sibling = le32(table, std::uint64_t{at} + 4)};
}

// Works as dir_entry does, with a longer header. data_offset is handed on as stored, without the
// base kept in RomfsTables, and neither it nor data_size is tested against the file here.
std::optional<RomfsFile> file_entry(std::span<const std::uint8_t> table, std::uint32_t at) {
    if (!fits(table, at, file_entry_size)) return std::nullopt;
    const std::uint32_t name_length = le32(table, std::uint64_t{at} + 28);
    if (!fits(table, std::uint64_t{at} + file_entry_size, name_length)) return std::nullopt;
    return RomfsFile{.name = romfs_name(table, std::uint64_t{at} + file_entry_size, name_length),
                     .entry_offset = at,
                     .next_sibling = le32(table, std::uint64_t{at} + 4),
                     .data_offset = le64(table, std::uint64_t{at} + 8),
                     .data_size = le64(table, std::uint64_t{at} + 16)};
}

// Follows a sibling chain. A chain that comes back to an entry already
// listed would never end; the listing stops there, keeping what it has.
template <class Entry, class Read>
std::vector<Entry> chain(std::span<const std::uint8_t> table, std::uint32_t first, Read read) {
    std::vector<Entry> out;
    std::set<std::uint32_t> seen;
    for (std::uint32_t at = first; at != chain_end;) {
        // Offsets identify entries: a chain running 0x18, 0x40, 0x18 yields two entries and stops.
        if (!seen.insert(at).second) break;
        auto entry = read(table, at);
        // An entry outside the table ends the listing without an error, so callers cannot tell a
        // damaged chain from a complete one.
        if (!entry) break;
        at = entry->next_sibling;
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

Result<RomfsTables> open_romfs(const platform::File& file, std::uint64_t offset) {
    auto ivfc = read_at(file, offset, 0x60);
    if (!ivfc) return std::unexpected(ivfc.error());
    if (!std::equal(ivfc->begin(), ivfc->begin() + 4, "IVFC")) return fail("the RomFS has no IVFC header");
    // A larger exponent is capped, not refused.
    const std::uint32_t exponent = std::min<std::uint32_t>(le32(*ivfc, 0x4C), 31);
    // Always a power of two, as align_up requires. With offset 0x1000, a length of 0x40 at 0x08
    // and exponent 12, 0x60 + 0x40 = 0xA0 rounds up to 0x1000, and level 3 starts at 0x2000.
    // Rounding comes before offset is added, so alignment counts from the start of the RomFS.
    const std::uint64_t block = std::uint64_t{1} << exponent;
    // offset lies inside the file, the aligned term below 2^33.
    const std::uint64_t level3 = offset + align_up(0x60 + std::uint64_t{le32(*ivfc, 0x08)}, block);
    auto header = read_at(file, level3, 0x28);
    if (!header) return std::unexpected(header.error());
    if (le32(*header, 0) != 0x28) return fail("the RomFS level 3 header is not 0x28 bytes");
    // Offsets in this header count from the start of level 3, while read_at takes positions in the
    // file.
    auto dirs = read_at(file, level3 + le32(*header, 0x0C), le32(*header, 0x10));
    if (!dirs) return std::unexpected(dirs.error());
    auto files = read_at(file, level3 + le32(*header, 0x1C), le32(*header, 0x20));
    if (!files) return std::unexpected(files.error());
    return RomfsTables{.dir_table = std::move(*dirs),
                       .file_table = std::move(*files),
                       .data_offset = level3 + le32(*header, 0x24)};
}

// Returns the root directory, which is the entry at offset 0 of the directory table.
Result<RomfsDir> romfs_entry_name(const RomfsTables& tables) {
    auto root = dir_entry(tables.dir_table, 0);
    if (!root) return fail("the RomFS has no root");
    return std::move(*root);
}

std::vector<RomfsDir> romfs_subdirectories(const RomfsTables& tables, const RomfsDir& dir) {
    return chain<RomfsDir>(tables.dir_table, dir.first_dir, dir_entry);
}

// first_file is an offset into the file table, not the directory table, and must come from these
// same tables.
std::vector<RomfsFile> romfs_directory_files(const RomfsTables& tables, const RomfsDir& dir) {
    return chain<RomfsFile>(tables.file_table, dir.first_file, file_entry);
}

Result<RomfsFile> romfs_file(const RomfsTables& tables, std::string_view path) {
    auto root = romfs_entry_name(tables);
    if (!root) return std::unexpected(root.error());
    const auto not_found = [&] { return fail(std::string(path) + " is not in the RomFS"); };

    std::vector<std::string_view> parts;
    // Empty parts are dropped, so "/a//b/" gives "a" and "b". Without a further slash, find's npos
    // is clamped to the path's size, and the next step moves past it and ends the loop.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    if (parts.empty()) return not_found();

    RomfsDir current = std::move(*root);
    std::set<std::uint32_t> entered{current.entry_offset};
    // Stops before the last part, which names the file; a path of one part is looked up in the
    // root.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto subdirs = romfs_subdirectories(tables, current);
        auto found = std::find_if(subdirs.begin(), subdirs.end(),
                                  [&](const RomfsDir& d) { return equal_ignore_ascii_case(d.name, parts[i]); });
        // A directory is never entered twice, whatever its chains say.
        if (found == subdirs.end() || !entered.insert(found->entry_offset).second) return not_found();
        current = std::move(*found);
    }
    auto files = romfs_directory_files(tables, current);
    // Where names differ only in ASCII case, the first in chain order wins.
    auto found = std::find_if(files.begin(), files.end(),
                              [&](const RomfsFile& f) { return equal_ignore_ascii_case(f.name, parts.back()); });
    if (found == files.end()) return not_found();
    return std::move(*found);
}

}  // namespace vantrel

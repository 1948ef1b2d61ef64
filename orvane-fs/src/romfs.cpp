/*
 * Reads the file tree of a RomFS. The IVFC header only serves to work out where level 3 starts;
 * the level 3 header then gives the directory and file tables, which are copied into the
 * RomfsLevel3 so that later lookups do not need the dump. Entries refer to each other by byte
 * offset in those tables, and siblings form linked lists ended by romfs_none. Path lookup walks
 * these lists name by name and does not use the hash tables. Damaged lists are cut off where they
 * break or loop.
 */
#include "orvane_fs/romfs.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "orvane_fs/reader.h"
#include "platform/text.h"

namespace orvane_fs {
namespace {

constexpr std::uint64_t ivfc_header_read = 0x50;  // through the level-3 block size at 0x4C
constexpr std::uint64_t ivfc_error_region = 0x1000;
// Size of an entry before its name. A directory has its name length in the last word, at 0x14, and
// a file at 0x1C.
constexpr std::uint64_t dir_entry_fixed = 0x18;
constexpr std::uint64_t file_entry_fixed = 0x20;

std::unexpected<FsError> malformed(std::string_view why) {
    return std::unexpected(FsError{FsError::MalformedRomfs{why}});
}

// Unchecked, like le64 below: the caller must know that the bytes are there.
std::uint32_t le32(std::span<const std::uint8_t> table, std::uint64_t at) {
    return table[at] | std::uint32_t{table[at + 1]} << 8 | std::uint32_t{table[at + 2]} << 16 |
           std::uint32_t{table[at + 3]} << 24;
}
std::uint64_t le64(std::span<const std::uint8_t> table, std::uint64_t at) {
    return le32(table, at) | std::uint64_t{le32(table, at + 4)} << 32;
}

// The file entry at `at`, or nothing when its fixed part or its name does
// not fit in the table.
std::optional<RomfsFileEntry> file_entry_at(std::span<const std::uint8_t> table, std::uint32_t at) {
    if (at > table.size() || table.size() - at < file_entry_fixed) return std::nullopt;
    // Counted in bytes, not characters, as the name is UTF-16. The test above must come first, or
    // this read and the subtraction below could leave the table.
    const std::uint64_t name_length = le32(table, at + 0x1C);
    if (name_length > table.size() - at - file_entry_fixed) return std::nullopt;
    RomfsFileEntry e;
    e.offset = at;
    e.parent = le32(table, at + 0x00);
    e.sibling = le32(table, at + 0x04);
    e.data_offset = le64(table, at + 0x08);
    e.data_size = le64(table, at + 0x10);
    e.name = platform::utf16le_decode_lossy(table.subspan(at + file_entry_fixed, name_length));
    return e;
}

// Folds only A to Z; other bytes, including those of multi-byte UTF-8 characters, have to be
// equal.
bool ascii_lower_equal(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
               return lower(x) == lower(y);
           });
}

// Empty pieces are dropped, so \"/a//b/\" gives \"a\" and \"b\", and \"/\" gives none. The pieces
// are views into path and must not outlive it.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> pieces;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        std::string_view piece = path.substr(0, slash);
        if (!piece.empty()) pieces.push_back(piece);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return pieces;
}

}  // namespace

FsResult<RomfsLevel3> open_romfs_at(std::span<const std::uint8_t> data, std::uint64_t romfs_offset) {
    const std::uint64_t n = data.size();
    if (romfs_offset > n) return std::unexpected(read_past_end(romfs_offset, n));
    const auto ivfc = data.subspan(romfs_offset);
    const std::uint64_t available = ivfc.size();
    // Errors of this header count from the RomFS start, in a region of at most
    // one block, so a cut-short header reads the same wherever it sits.
    const std::uint64_t region = std::min(available, ivfc_error_region);
    auto past = [region](std::uint64_t offset) { return std::unexpected(read_past_end(offset, region)); };

    // Lengths are tested field by field so that the error names the first one missing, and so that
    // a wrong magic is reported as such even when little else is there.
    if (available < 4) return past(0);
    Magic magic{};
    std::copy_n(ivfc.begin(), 4, magic.begin());
    if (magic != ivfc_magic) return std::unexpected(FsError{FsError::BadMagic{0, ivfc_magic, magic}});
    if (available < 8) return past(4);
    if (le32(ivfc, 4) != ivfc_version) return malformed(reason::unexpected_ivfc_version);
    if (available < 12) return past(8);
    if (available < ivfc_header_read) return past(0x4C);

    const std::uint64_t master_hash_size = le32(ivfc, 8);
    const std::uint32_t log2 = le32(ivfc, 0x4C);
    // Keeps the shift below defined and the block under 2^32, which the bound on the sum relies
    // on.
    if (log2 >= 32) return malformed(reason::absurd_level3_block_size);
    const std::uint64_t block = std::uint64_t{1} << log2;
    // align_up(0x60 + master hash size, block): below 2^34, and the RomFS
    // offset lies within a span, so the sum cannot wrap.
    const std::uint64_t level3 = romfs_offset + ((master_hash_size + block + 0x5F) & ~(block - 1));
    return parse_romfs_level3(data, level3);
}

// Takes level 3 at the absolute offset l. The offsets stored in the result count from l, so users
// have to add level3_offset.
FsResult<RomfsLevel3> parse_romfs_level3(std::span<const std::uint8_t> data, std::uint64_t l) {
    const std::uint64_t n = data.size();
    if (l > n) return std::unexpected(read_past_end(l, n));
    Reader r(data, l);
    const std::uint32_t header_length = r.u32le(l);
    // Tested before the comparison, since a failed read returns 0 and would pass for a wrong
    // header size.
    if (r.failed()) return std::unexpected(*r.error());
    if (header_length != romfs_level3_header_size) return malformed(reason::level3_header_size);

    RomfsLevel3 romfs;
    romfs.level3_offset = l;
    romfs.dir_hash_offset = r.u32le(l + 0x04);
    romfs.dir_hash_size = r.u32le(l + 0x08);
    romfs.dir_meta_offset = r.u32le(l + 0x0C);
    romfs.dir_meta_size = r.u32le(l + 0x10);
    romfs.file_hash_offset = r.u32le(l + 0x14);
    romfs.file_hash_size = r.u32le(l + 0x18);
    romfs.file_meta_offset = r.u32le(l + 0x1C);
    romfs.file_meta_size = r.u32le(l + 0x20);
    romfs.file_data_offset = r.u32le(l + 0x24);
    if (r.failed()) return std::unexpected(*r.error());

    // l <= n and the table offsets are 32-bit, so these sums cannot wrap.
    auto dir_meta = r.bytes(l + romfs.dir_meta_offset, romfs.dir_meta_size);
    if (r.failed()) return std::unexpected(*r.error());
    auto file_meta = r.bytes(l + romfs.file_meta_offset, romfs.file_meta_size);
    if (r.failed()) return std::unexpected(*r.error());
    romfs.dir_meta.assign(dir_meta.begin(), dir_meta.end());
    romfs.file_meta.assign(file_meta.begin(), file_meta.end());
    return romfs;
}

// Here d is a byte offset into the directory table, not an index; 0 is the root.
FsResult<RomfsDirEntry> romfs_dir_entry(const RomfsLevel3& romfs, std::uint32_t d) {
    const std::span<const std::uint8_t> table = romfs.dir_meta;
    const std::uint64_t m = table.size();
    if (d > m) return std::unexpected(read_past_end(d, m));
    if (m - d < dir_entry_fixed) return std::unexpected(read_past_end(std::uint64_t{d} + 0x14, m - d));
    const std::uint64_t name_length = le32(table, d + 0x14);
    if (name_length > m - d - dir_entry_fixed)
        return std::unexpected(read_past_end(std::uint64_t{d} + dir_entry_fixed, m - d));
    RomfsDirEntry e;
    e.offset = d;
    e.parent = le32(table, d + 0x00);
    e.sibling = le32(table, d + 0x04);
    e.first_child = le32(table, d + 0x08);
    e.first_file = le32(table, d + 0x0C);
    e.name = platform::utf16le_decode_lossy(table.subspan(d + dir_entry_fixed, name_length));
    return e;
}

// Lists the files directly in dir, in sibling order. An entry that cannot be read, or an offset
// met before, ends the list, and the files found so far are still returned.
std::vector<RomfsFileEntry> romfs_dir_files(const RomfsLevel3& romfs, const RomfsDirEntry& dir) {
    std::vector<RomfsFileEntry> files;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t at = dir.first_file; at != romfs_none && seen.insert(at).second;) {
        auto entry = file_entry_at(romfs.file_meta, at);
        if (!entry) break;
        at = entry->sibling;
        files.push_back(std::move(*entry));
    }
    return files;
}

// Same walk as romfs_dir_files, with the same end on damage, over the directory table.
std::vector<RomfsDirEntry> romfs_subdirs(const RomfsLevel3& romfs, const RomfsDirEntry& dir) {
    std::vector<RomfsDirEntry> dirs;
    std::unordered_set<std::uint32_t> seen;
    for (std::uint32_t at = dir.first_child; at != romfs_none && seen.insert(at).second;) {
        auto entry = romfs_dir_entry(romfs, at);
        if (!entry) break;
        at = entry->sibling;
        dirs.push_back(std::move(*entry));
    }
    return dirs;
}

// Follows a path from the root, ignoring ASCII case. All pieces but the last must be directories
// and the last a file, so for \"a/b.bin\" only \"a\" is entered. Among names that differ only in
// case the first one listed is taken, without going back to try another.
FsResult<RomfsFileEntry> romfs_find_file(const RomfsLevel3& romfs, std::string_view path) {
    auto root = romfs_dir_entry(romfs, 0);
    if (!root) return std::unexpected(root.error());
    auto not_found = [path] { return std::unexpected(FsError{FsError::PathNotFound{std::string(path)}}); };

    RomfsDirEntry dir = std::move(*root);
    // When the root holds a directory without a name, paths start in there instead, as no piece of
    // a path could ever name it.
    for (auto& child : romfs_subdirs(romfs, dir)) {
        if (child.name.empty()) {
            dir = std::move(child);
            break;
        }
    }
    const auto pieces = split_path(path);
    if (pieces.empty()) return not_found();

    // A damaged tree may lead back to a directory on the way; a path never
    // passes through one directory twice.
    std::unordered_set<std::uint32_t> entered{0, dir.offset};
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto subdirs = romfs_subdirs(romfs, dir);
        auto next = std::find_if(subdirs.begin(), subdirs.end(),
                                 [&](const RomfsDirEntry& d) { return ascii_lower_equal(d.name, pieces[i]); });
        // A directory entered before counts as not found, as does a missing one.
        if (next == subdirs.end() || !entered.insert(next->offset).second) return not_found();
        dir = std::move(*next);
    }
    for (auto& file : romfs_dir_files(romfs, dir)) {
        if (ascii_lower_equal(file.name, pieces.back())) return std::move(file);
    }
    return not_found();
}

}  // namespace orvane_fs

/*
 * Serialises a directory tree into a RomFS image: a header of ten 32-bit words, directory hash
 * buckets, directory entries, file hash buckets and file entries, zero-padded to the 16-byte
 * boundary where file data starts. Entries point at each other by byte offset within their own
 * table, so `build_romfs` fixes every offset before it writes an entry. It emits metadata only and
 * expects each file's data offset and size to be set already. `build_romfs_from_files` makes such
 * a tree from slash-separated paths, packs the contents and appends them to that metadata.
 */
#include "orvane_fs/romfs_build.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/env.h"
#include "platform/text.h"

namespace orvane_fs {
namespace {

// Ends sibling, child and bucket chains alike; 0 cannot do so, being the first entry's offset.
constexpr std::uint32_t none = 0xFFFFFFFF;  // no entry

// Works for any non-zero alignment, not just powers of two; exact multiples stay put, so with 4, 5
// gives 8 and 8 gives 8.
constexpr std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `n` must be 1 to 31, since 0 would shift a 32-bit value by 32, which is undefined.
constexpr std::uint32_t rotate_right(std::uint32_t v, unsigned n) { return (v >> n) | (v << (32 - n)); }

// Seeding with the parent's offset lets equal names in different directories land in different
// buckets. Each little-endian UTF-16 unit is then mixed in after a rotation, so the order of
// characters matters; an empty name leaves just the seed.
std::uint32_t name_hash(std::uint32_t parent_offset, std::span<const std::uint8_t> utf16) {
    std::uint32_t h = parent_offset ^ 123456789u;
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
        std::uint32_t unit = std::uint32_t{utf16[i]} | std::uint32_t{utf16[i + 1]} << 8;
        h = rotate_right(h, 5) ^ unit;
    }
    return h;
}

std::optional<std::uint64_t> bucket_override() {
    auto text = platform::env_var("ORVANE_ROMFS_BUCKETS");
    if (!text) return std::nullopt;
    // Every table needs a bucket, and a count we cannot allocate is no use:
    // those are ignored like any other unusable text.
    auto n = platform::parse_u64(*text);
    if (!n || *n == 0 || *n > max_bucket_override) return std::nullopt;
    return n;
}

// Must agree with the padding loops in `build_romfs`, because offsets are computed from this
// before the bytes exist. A three-letter file name takes 6 bytes, padded to 8, so its entry is
// 0x20 + 8 = 40 bytes.
std::uint32_t entry_size(std::size_t fixed, std::size_t name_bytes) {
    return static_cast<std::uint32_t>(fixed + align_up(name_bytes, 4));
}

// One table's bucket heads, filled last-inserted-first.
struct HashTable {
    std::vector<std::uint32_t> heads;
    explicit HashTable(std::uint64_t buckets) : heads(buckets, none) {}
    // Makes `offset` the head of its bucket and gives the previous head.
    std::uint32_t insert(std::uint32_t hash, std::uint32_t offset) {
        auto& head = heads[hash % heads.size()];
        // The caller stores the returned head as the new entry's chain link. If offsets 0 and 0x18
        // share a bucket, the first insert returns `none`, the second returns 0, and the head ends
        // as 0x18.
        return std::exchange(head, offset);
    }
};

}  // namespace

std::uint64_t bucket_count(std::uint64_t entries) {
    if (auto n = bucket_override()) return *n;
    std::uint64_t m = entries == 0 ? 1 : entries;
    if (m < 3) return 3;
    // Small counts are only made odd, not prime: 8 gives 9 and 18 gives 19.
    if (m < 19) return m | 1;
    // Starting odd and stepping by 2 keeps the count odd, so 2 needs no test below. For example,
    // 20 becomes 21, which 3 divides, and then 23.
    m |= 1;
    const auto small_factor = [](std::uint64_t v) {
        for (std::uint64_t p : {3u, 5u, 7u, 11u, 13u, 17u})
            if (v % p == 0) return true;
        return false;
    };
    while (small_factor(m)) m += 2;
    return m;
}

std::vector<std::uint8_t> encode_utf16le(std::string_view name) { return platform::utf16le_encode(name); }

// The stored length counts UTF-16 bytes without padding. Padding is measured from the start of
// `out`, not from the name.
void append_romfs_name(std::vector<std::uint8_t>& out, std::string_view name) {
    auto utf16 = encode_utf16le(name);
    put_u32(out, static_cast<std::uint32_t>(utf16.size()));
    out.insert(out.end(), utf16.begin(), utf16.end());
    while (out.size() % 4 != 0) out.push_back(0);
}

// Writes `meta_offset` into the caller's entries. The indexes in `subdirs` and `files` are used
// unchecked, so they must be valid.
std::vector<std::uint8_t> build_romfs(std::vector<RomfsTreeDir>& dirs, std::vector<RomfsTreeFile>& files) {
    // Names are encoded (and later hashed) once.
    std::vector<std::vector<std::uint8_t>> dir_names, file_names;
    dir_names.reserve(dirs.size());
    file_names.reserve(files.size());
    std::uint64_t dir_meta_size = 0, file_meta_size = 0;
    for (auto& d : dirs) {
        dir_names.push_back(encode_utf16le(d.name));
        d.meta_offset = static_cast<std::uint32_t>(dir_meta_size);
        // 0x18 covers the six 32-bit fields written before a directory's name; a file's 0x20
        // covers four 32-bit and two 64-bit fields.
        dir_meta_size += entry_size(0x18, dir_names.back().size());
    }
    for (auto& f : files) {
        file_names.push_back(encode_utf16le(f.name));
        f.meta_offset = static_cast<std::uint32_t>(file_meta_size);
        file_meta_size += entry_size(0x20, file_names.back().size());
    }

    // Sibling links and first children come from the lists.
    std::vector<std::uint32_t> dir_next(dirs.size(), none), file_next(files.size(), none);
    for (const auto& d : dirs) {
        // Children listed as 3, 5, 7 link 3 to 5 and 5 to 7, while 7 keeps `none`. Writing the
        // bound as `i + 1` avoids unsigned underflow on an empty list.
        for (std::size_t i = 0; i + 1 < d.subdirs.size(); ++i) dir_next[d.subdirs[i]] = dirs[d.subdirs[i + 1]].meta_offset;
        for (std::size_t i = 0; i + 1 < d.files.size(); ++i) file_next[d.files[i]] = files[d.files[i + 1]].meta_offset;
    }
    // A parent index outside the list resolves to offset 0, the first directory.
    const auto dir_offset = [&](std::uint32_t index) { return index < dirs.size() ? dirs[index].meta_offset : 0u; };

    HashTable dir_table(bucket_count(dirs.size())), file_table(bucket_count(files.size()));

    std::vector<std::uint8_t> dir_meta, file_meta;
    dir_meta.reserve(dir_meta_size);
    file_meta.reserve(file_meta_size);
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const auto& d = dirs[i];
        const std::uint32_t parent = dir_offset(d.parent);
        // Entries are inserted in table order, so a bucket link always points back to an earlier
        // entry.
        const std::uint32_t bucket_next = dir_table.insert(name_hash(parent, dir_names[i]), d.meta_offset);
        put_u32(dir_meta, parent);
        put_u32(dir_meta, dir_next[i]);
        put_u32(dir_meta, d.subdirs.empty() ? none : dirs[d.subdirs.front()].meta_offset);
        put_u32(dir_meta, d.files.empty() ? none : files[d.files.front()].meta_offset);
        put_u32(dir_meta, bucket_next);
        put_u32(dir_meta, static_cast<std::uint32_t>(dir_names[i].size()));
        dir_meta.insert(dir_meta.end(), dir_names[i].begin(), dir_names[i].end());
        while (dir_meta.size() % 4 != 0) dir_meta.push_back(0);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        const std::uint32_t parent = dir_offset(f.parent);
        const std::uint32_t bucket_next = file_table.insert(name_hash(parent, file_names[i]), f.meta_offset);
        put_u32(file_meta, parent);
        put_u32(file_meta, file_next[i]);
        put_u64(file_meta, f.data_offset);
        put_u64(file_meta, f.size);
        put_u32(file_meta, bucket_next);
        put_u32(file_meta, static_cast<std::uint32_t>(file_names[i].size()));
        file_meta.insert(file_meta.end(), file_names[i].begin(), file_names[i].end());
        while (file_meta.size() % 4 != 0) file_meta.push_back(0);
    }

    const std::uint64_t dir_hash_offset = 0x28;
    const std::uint64_t dir_hash_size = 4 * dir_table.heads.size();
    const std::uint64_t dir_meta_offset = dir_hash_offset + dir_hash_size;
    const std::uint64_t file_hash_offset = dir_meta_offset + dir_meta.size();
    const std::uint64_t file_hash_size = 4 * file_table.heads.size();
    const std::uint64_t file_meta_offset = file_hash_offset + file_hash_size;
    // Aligning the end of the metadata keeps data offsets that are multiples of 16 aligned in the
    // whole image too.
    const std::uint64_t file_data_offset = align_up(file_meta_offset + file_meta.size(), 16);

    std::vector<std::uint8_t> out;
    out.reserve(file_data_offset);
    for (std::uint64_t word : {std::uint64_t{0x28}, dir_hash_offset, dir_hash_size, dir_meta_offset,
                               std::uint64_t{dir_meta.size()}, file_hash_offset, file_hash_size, file_meta_offset,
                               std::uint64_t{file_meta.size()}, file_data_offset})
        put_u32(out, static_cast<std::uint32_t>(word));
    for (std::uint32_t head : dir_table.heads) put_u32(out, head);
    out.insert(out.end(), dir_meta.begin(), dir_meta.end());
    for (std::uint32_t head : file_table.heads) put_u32(out, head);
    out.insert(out.end(), file_meta.begin(), file_meta.end());
    out.resize(file_data_offset, 0);
    return out;
}

// Paths are taken in the given order, sharing directories already created; a repeated path adds
// another file entry.
std::vector<std::uint8_t> build_romfs_from_files(
    std::span<const std::pair<std::string, std::vector<std::uint8_t>>> files) {
    std::vector<RomfsTreeDir> dirs(2);
    dirs[0].subdirs.push_back(1);  // the unnamed content directory
    std::vector<RomfsTreeFile> tree_files;
    std::vector<std::uint8_t> data;

    for (const auto& [path, content] : files) {
        std::vector<std::string_view> pieces;
        std::string_view rest = path;
        // Empty pieces are dropped, so "/a//b" splits into "a" and "b".
        while (!rest.empty()) {
            auto cut = rest.find('/');
            auto piece = rest.substr(0, cut);
            if (!piece.empty()) pieces.push_back(piece);
            // `npos + 1` wraps to 0, so without this check the last piece would be split off
            // forever.
            rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
        }
        if (pieces.empty()) continue;
        std::uint32_t dir = 1;
        for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
            const auto& subdirs = dirs[dir].subdirs;
            auto found = std::find_if(subdirs.begin(), subdirs.end(),
                                      [&](std::uint32_t s) { return dirs[s].name == pieces[i]; });
            if (found != subdirs.end()) {
                dir = *found;
                continue;
            }
            const auto index = static_cast<std::uint32_t>(dirs.size());
            dirs.push_back(RomfsTreeDir{.name = std::string(pieces[i]), .parent = dir});
            // Looks the directory up again because the `push_back` on `dirs` may have reallocated
            // it, leaving the `subdirs` reference dangling.
            dirs[dir].subdirs.push_back(index);
            dir = index;
        }
        // Padding comes before each file, so after a 5-byte first file the second starts at offset
        // 16. These offsets count from the start of the data area.
        data.resize(align_up(data.size(), 16), 0);
        const auto index = static_cast<std::uint32_t>(tree_files.size());
        tree_files.push_back(RomfsTreeFile{
            .name = std::string(pieces.back()), .parent = dir, .data_offset = data.size(), .size = content.size()});
        dirs[dir].files.push_back(index);
        data.insert(data.end(), content.begin(), content.end());
    }

    auto out = build_romfs(dirs, tree_files);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace orvane_fs

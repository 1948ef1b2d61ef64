/*
 * Writes a RomFS image: a directory tree with its metadata and file data (level 3), wrapped in an
 * IVFC header. build_romfs_level3 turns the paths into Dir and File nodes, gives the nodes their
 * table offsets in one pass and writes the entries in a later one, since entries refer to each
 * other by offset. Siblings are linked in name order, and entries whose names fall into the same
 * hash bucket form a chain. build_romfs then places the result at a block boundary behind the
 * header.
 */
#include "testkit/romfs_writer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/text.h"

namespace testkit {
namespace {

// Ends a link or marks an empty bucket. Zero could not do this, as it is the offset of the root
// and of the first file.
constexpr std::uint32_t none = 0xFFFFFFFF;

struct Dir;
struct File {
    std::string name;
    // Borrowed from the RomfsFile passed in, so the caller's list must outlive the tree.
    const Bytes* data = nullptr;
    std::uint32_t offset = 0;  // in the file table
    std::uint64_t data_offset = 0;
};
struct Dir {
    std::string name;
    // Null for the root alone, which is how the writing pass recognises it. Not owned: the
    // parent's map owns the child.
    Dir* parent = nullptr;
    std::map<std::string, std::unique_ptr<Dir>> dirs;  // sorted by name
    std::map<std::string, File> files;
    std::uint32_t offset = 0;  // in the directory table
};

// Empty parts are dropped, so "/a//b/" gives "a" and "b", and a path of slashes alone gives an
// empty list. "." and ".." pass as ordinary names.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Padding the name is enough to keep entries 4-byte aligned, since both fixed sizes are multiples
// of 4. "abc" has 6 bytes in UTF-16, so its file entry takes 0x20 + 8 = 0x28 bytes.
std::uint32_t entry_size(std::size_t fixed, const Bytes& name) {
    return static_cast<std::uint32_t>(fixed + align_up(name.size(), 4));
}

// The buckets the console's tools use: small tables get 3, others an odd
// count with no small factor.
std::uint32_t bucket_count(std::size_t entries) {
    if (entries < 3) return 3;
    // Setting the low bit makes the count odd and steps of 2 keep it odd. 8 entries start at 9,
    // which 3 divides, and end at 11; the test v != p lets the small primes themselves pass.
    std::uint32_t n = static_cast<std::uint32_t>(entries) | 1;
    auto has_small_factor = [](std::uint32_t v) {
        for (std::uint32_t p : {3u, 5u, 7u, 11u, 13u, 17u})
            if (v != p && v % p == 0) return true;
        return false;
    };
    while (has_small_factor(n)) n += 2;
    return n;
}

// Rotates right by 5 and mixes in one UTF-16 unit at a time. The parent's table offset is part of
// the seed, so one name in two directories gives two different hashes.
std::uint32_t name_hash(std::uint32_t parent, const Bytes& utf16) {
    std::uint32_t h = parent ^ 123456789u;
    for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) {
        std::uint32_t unit = utf16[i] | std::uint32_t{utf16[i + 1]} << 8;
        h = ((h >> 5) | (h << 27)) ^ unit;
    }
    return h;
}

}  // namespace

Bytes build_romfs_level3(const std::vector<RomfsFile>& files) {
    Dir root;
    for (const auto& f : files) {
        auto parts = split(f.path);
        // Stops paths such as "" and "/", for which parts.back() below would have no element to
        // read.
        if (parts.empty()) throw std::invalid_argument("romfs file without a name: " + f.path);
        Dir* d = &root;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto& child = d->dirs[parts[i]];
            if (!child) {
                child = std::make_unique<Dir>();
                child->name = parts[i];
                child->parent = d;
            }
            d = child.get();
        }
        // A path given twice reuses its entry and the later data wins. Files and directories have
        // separate maps, so one name can be in both.
        File& file = d->files[parts.back()];
        file.name = parts.back();
        file.data = &f.data;
    }

    // Breadth-first order for directories; files grouped by directory.
    std::vector<Dir*> dirs{&root};
    // The list grows while it is walked, so the loop goes by index: push_back may move the
    // elements and would invalidate an iterator.
    for (std::size_t i = 0; i < dirs.size(); ++i)
        for (auto& [name, child] : dirs[i]->dirs) dirs.push_back(child.get());
    std::vector<File*> all_files;
    std::uint32_t dir_table = 0, file_table = 0;
    std::uint64_t data_size = 0;
    for (Dir* d : dirs) {
        d->offset = dir_table;
        dir_table += entry_size(0x18, platform::utf16le_encode(d->name));
    }
    for (Dir* d : dirs) {
        for (auto& [name, file] : d->files) {
            file.offset = file_table;
            file_table += entry_size(0x20, platform::utf16le_encode(file.name));
            // Aligned within the data area: after a 5-byte file at 0 the next starts at 0x10. An
            // empty file has the same offset as the file after it.
            file.data_offset = align_up(data_size, 0x10);
            data_size = file.data_offset + file.data->size();
            all_files.push_back(&file);
        }
    }

    const std::uint32_t dir_buckets = bucket_count(dirs.size());
    const std::uint32_t file_buckets = bucket_count(all_files.size());
    const std::uint32_t dir_hash_offset = 0x28;
    // Each table starts where the one before it ends. For a root holding just the file "a", with 3
    // buckets in both hash tables: directory entries at 0x34, file buckets at 0x4C, file entries
    // at 0x58, and data at 0x7C rounded up to 0x80.
    const std::uint32_t dir_meta_offset = dir_hash_offset + 4 * dir_buckets;
    const std::uint32_t file_hash_offset = dir_meta_offset + dir_table;
    const std::uint32_t file_meta_offset = file_hash_offset + 4 * file_buckets;
    const std::uint32_t file_data_offset = static_cast<std::uint32_t>(align_up(file_meta_offset + file_table, 0x10));

    Bytes out(file_data_offset + data_size, 0);
    const std::uint32_t header[10] = {0x28,         dir_hash_offset,  4 * dir_buckets, dir_meta_offset,
                                      dir_table,    file_hash_offset, 4 * file_buckets, file_meta_offset,
                                      file_table,   file_data_offset};
    for (std::size_t i = 0; i < 10; ++i) put_u32le(out, 4 * i, header[i]);
    // Buckets need this value before the first entry is linked, because an entry copies its
    // bucket's old content as its chain link.
    for (std::uint32_t b = 0; b < dir_buckets; ++b) put_u32le(out, dir_hash_offset + 4 * b, none);
    for (std::uint32_t b = 0; b < file_buckets; ++b) put_u32le(out, file_hash_offset + 4 * b, none);

    for (Dir* d : dirs) {
        Bytes name = platform::utf16le_encode(d->name);
        std::size_t at = dir_meta_offset + d->offset;
        // The root names itself as parent through offset 0, and its hash uses the same value.
        std::uint32_t parent = d->parent ? d->parent->offset : 0;
        std::uint32_t sibling = none;
        if (d->parent) {
            auto it = d->parent->dirs.find(d->name);
            if (++it != d->parent->dirs.end()) sibling = it->second->offset;
        }
        std::size_t bucket_at = dir_hash_offset + 4 * (name_hash(parent, name) % dir_buckets);
        put_u32le(out, at + 0x00, parent);
        put_u32le(out, at + 0x04, sibling);
        put_u32le(out, at + 0x08, d->dirs.empty() ? none : d->dirs.begin()->second->offset);
        put_u32le(out, at + 0x0C, d->files.empty() ? none : d->files.begin()->second.offset);
        // Puts the entry at the front of its bucket's chain, so the old head must be read before
        // it is replaced below. If just the directories at 0x18 and 0x34 share a bucket, the
        // bucket ends up holding 0x34, which links to 0x18, which links to none.
        put_u32le(out, at + 0x10, get_u32le(out, bucket_at));
        put_u32le(out, at + 0x14, static_cast<std::uint32_t>(name.size()));
        put_bytes(out, at + 0x18, name);
        put_u32le(out, bucket_at, d->offset);

        for (auto it = d->files.begin(); it != d->files.end(); ++it) {
            const File& f = it->second;
            Bytes fname = platform::utf16le_encode(f.name);
            std::size_t fat = file_meta_offset + f.offset;
            auto next = std::next(it);
            // A file hashes with the offset of the directory that holds it, where a directory
            // hashes with that of its parent.
            std::size_t fbucket_at = file_hash_offset + 4 * (name_hash(d->offset, fname) % file_buckets);
            put_u32le(out, fat + 0x00, d->offset);
            put_u32le(out, fat + 0x04, next == d->files.end() ? none : next->second.offset);
            put_u64le(out, fat + 0x08, f.data_offset);
            put_u64le(out, fat + 0x10, f.data->size());
            put_u32le(out, fat + 0x18, get_u32le(out, fbucket_at));
            put_u32le(out, fat + 0x1C, static_cast<std::uint32_t>(fname.size()));
            put_bytes(out, fat + 0x20, fname);
            put_u32le(out, fbucket_at, f.offset);
            put_bytes(out, file_data_offset + f.data_offset, *f.data);
        }
    }
    return out;
}

BuiltRomfs build_romfs(const std::vector<RomfsFile>& files, const RomfsOptions& options) {
    // Bounds the shift and the gap it causes: at 24, level 3 already starts at least 16 MiB into
    // the buffer.
    if (options.level3_log2 > 24) throw std::invalid_argument("level-3 block size too large to build");
    Bytes level3 = build_romfs_level3(files);
    BuiltRomfs built;
    // The first block boundary past header and master hash: with a hash size of 0x20 and a log2 of
    // 12, 0x80 becomes 0x1000.
    built.level3_offset = align_up(0x60 + std::uint64_t{options.master_hash_size}, std::uint64_t{1} << options.level3_log2);
    Bytes& out = built.bytes;
    out.assign(built.level3_offset, 0);
    put_text(out, 0x00, "IVFC", 4);
    put_u32le(out, 0x04, 0x10000);
    put_u32le(out, 0x08, options.master_hash_size);
    // Levels 1 and 2 (the hash levels) are not written; their descriptors
    // stay zero. Level 3's descriptor: logical offset, size, block size.
    put_u64le(out, 0x3C, 0);
    put_u64le(out, 0x44, level3.size());
    put_u32le(out, 0x4C, options.level3_log2);
    put_u32le(out, 0x54, 0x5C);  // header size
    put_bytes(out, built.level3_offset, level3);
    return built;
}

}  // namespace testkit

#pragma once
// A game RomFS inside a dump, a mod folder, and reading files back out of
// the layered image the way the fs service will.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_fs/layered.h"
#include "orvane_fs/romfs.h"
#include "orvane_fs/romfs_build.h"
#include "testkit/dump_bytes.h"
#include "testkit/mod_folder.h"
#include "testkit/romfs_writer.h"
#include "testkit/testkit.h"

namespace layered_test {

using testkit::Bytes;
using FileList = std::vector<std::pair<std::string, Bytes>>;

inline constexpr std::size_t dump_prefix = 0x200;  // level 3 does not start the dump

// A dump holding a game's level 3 after some other bytes, so offsets into
// the dump and into level 3 differ.
struct Game {
    Bytes dump;
    orvane_fs::RomfsLevel3 romfs;

    static Game from_level3(const Bytes& level3) {
        Game g;
        g.dump.assign(dump_prefix, 0xDD);
        g.dump.insert(g.dump.end(), level3.begin(), level3.end());
        g.dump.resize(g.dump.size() + 0x40, 0xEE);  // and more after it
        auto r = orvane_fs::parse_romfs_level3(g.dump, dump_prefix);
        EXPECT_TRUE(r.has_value());
        if (r) g.romfs = std::move(*r);
        return g;
    }
    // Content under the root's unnamed subdirectory, as built images have it.
    static Game built(const FileList& files) { return from_level3(orvane_fs::build_romfs_from_files(files)); }
    // Content directly under the root, as the console's own images have it.
    static Game direct(const std::vector<testkit::RomfsFile>& files) {
        return from_level3(testkit::build_romfs_level3(files));
    }

    orvane_fs::FsResult<std::optional<orvane_fs::LayeredRomfs>> lay(const testkit::ModFolder& mod) const {
        return orvane_fs::build_layered_romfs(romfs, dump, mod.path());
    }
};

// A layered image's metadata read through the level-3 reader.
inline orvane_fs::RomfsLevel3 metadata_of(const orvane_fs::LayeredRomfs& layered) {
    auto r = orvane_fs::parse_romfs_level3(layered.metadata, 0);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : orvane_fs::RomfsLevel3{};
}

// The whole file at `path` of the layered image, read with read_layered_at;
// nothing when the path isn't there.
inline std::optional<std::string> file_text(const orvane_fs::LayeredRomfs& layered, const Bytes& dump,
                                            std::string_view path) {
    auto meta = metadata_of(layered);
    auto entry = orvane_fs::romfs_find_file(meta, path);
    if (!entry) return std::nullopt;
    std::string out(entry->data_size, '\0');
    auto n = orvane_fs::read_layered_at(layered, dump, meta.file_data_offset + entry->data_offset,
                                        std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    EXPECT_EQ(n, entry->data_size);
    return out;
}

// The entry's name as the layered image spells it.
inline std::string entry_name(const orvane_fs::LayeredRomfs& layered, std::string_view path) {
    auto entry = orvane_fs::romfs_find_file(metadata_of(layered), path);
    return entry ? entry->name : std::string("<missing>");
}

inline std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Every byte of the layered image.
inline Bytes whole_image(const orvane_fs::LayeredRomfs& layered, const Bytes& dump, std::size_t chunk) {
    Bytes out(layered.total_size);
    for (std::uint64_t at = 0; at < out.size(); at += chunk) {
        auto n = std::min<std::uint64_t>(chunk, out.size() - at);
        EXPECT_EQ(orvane_fs::read_layered_at(layered, dump, at, std::span(out).subspan(at, n)), n);
    }
    return out;
}

}  // namespace layered_test

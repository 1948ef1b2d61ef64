#pragma once
// Dumps for the update, DLC and mods tests: a game, its update and its DLC
// made by the dump builder and written to a temporary folder, with a data
// folder beside them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvane_fs/layered.h"
#include "orvane_fs/open_dump.h"
#include "orvane_fs/rom_image.h"
#include "orvane_fs/romfs.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace loader_test {

using testkit::Bytes;
namespace fs = std::filesystem;

inline constexpr std::uint64_t game_id = 0x0004000000F1A200;
inline constexpr std::uint64_t update_id = 0x0004000E00F1A200;
inline constexpr std::uint64_t dlc_id = 0x0004008C00F1A200;

// Code that compresses: a few instruction shapes with some noise.
inline Bytes code_of(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        std::uint32_t word = rng() % 4 == 0 ? rng() : 0xE3A00000u | (rng() % 4) << 12 | (rng() % 8);
        testkit::put_u32le(out, out.size(), word);
    }
    out.resize(size);
    return out;
}

inline Bytes game_code() { return code_of(0x2400, 1); }
inline Bytes update_code() { return code_of(0x2800, 2); }

// One page of text, read-only data and data: code of 0x2400 bytes fills the
// expected size (2 pages + 0x400 data bytes).
inline testkit::ExheaderSpec game_exheader() {
    testkit::ExheaderSpec ex;
    ex.title = "fennix";
    ex.text_address = 0x00100000;
    ex.text_pages = 1;
    ex.text_size = 0x1000;
    ex.rodata_address = 0x00101000;
    ex.rodata_pages = 1;
    ex.rodata_size = 0x1000;
    ex.data_address = 0x00102000;
    ex.data_pages = 1;
    ex.data_size = 0x400;
    ex.stack_size = 0x4000;
    return ex;
}

inline testkit::NcchSpec game_ncch(bool compress = true) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = game_id;
    spec.exheader = game_exheader();
    spec.exefs = {{".code", game_code()}, {"icon", testkit::to_bytes("game icon")}};
    spec.compress_code = compress;
    spec.romfs = std::vector<testkit::RomfsFile>{{"data/file.bin", testkit::to_bytes("game file")},
                                                 {"data/other.bin", testkit::to_bytes("other file")}};
    spec.romfs_options.level3_log2 = 9;
    return spec;
}

// The update's NCCH: its own exheader values, code and RomFS.
inline testkit::NcchSpec update_ncch(std::uint64_t program_id = update_id) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = program_id;
    auto ex = game_exheader();
    ex.stack_size = 0x8000;
    ex.remaster_version = 7;
    ex.rodata_pages = 2;
    ex.rodata_size = 0x1400;
    spec.exheader = ex;
    spec.exefs = {{".code", update_code()}};
    spec.compress_code = true;
    spec.romfs = std::vector<testkit::RomfsFile>{{"data/file.bin", testkit::to_bytes("updated file")}};
    spec.romfs_options.level3_log2 = 9;
    return spec;
}

inline testkit::CiaSpec small_cia(std::uint64_t title_id, std::uint16_t version) {
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.title_id = title_id;
    spec.title_version = version;
    return spec;
}

inline Bytes update_cia(std::uint64_t title_id = update_id, std::uint16_t version = 0x1C20,
                        const std::function<void(testkit::CiaSpec&)>& change = {}) {
    auto spec = small_cia(title_id, version);
    spec.contents = {{.id = 0, .index = 0, .data = testkit::build_ncch(update_ncch(title_id)).bytes}};
    if (change) change(spec);
    return testkit::build_cia(spec).bytes;
}

// DLC contents: index 0 holds the content table, the others the items.
inline Bytes dlc_cia(std::uint64_t title_id, std::uint16_t version, std::vector<testkit::CiaContent> contents) {
    auto spec = small_cia(title_id, version);
    spec.contents = std::move(contents);
    return testkit::build_cia(spec).bytes;
}

inline testkit::CiaContent dlc_content(std::uint16_t index, bool present = true, std::uint16_t type = 0) {
    return {.id = index, .index = index, .type = type, .data = Bytes(0x100, static_cast<std::uint8_t>(index)),
            .present = present};
}

inline Bytes game_cia() {
    auto spec = small_cia(game_id, 0);
    spec.contents = {{.id = 0, .index = 0, .data = testkit::build_ncch(game_ncch()).bytes}};
    return testkit::build_cia(spec).bytes;
}

inline Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

inline void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline void write_file(const fs::path& path, std::string_view text) {
    write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A temporary folder with "dumps" and the data folder "data"; the title's
// mods folder is "data/mods/0004000000F1A200" (made on first use).
class Place {
public:
    const fs::path& root() const { return temp_.path(); }
    fs::path data() const { return temp_ / "data"; }
    fs::path mods() const { return data() / "mods" / "0004000000F1A200"; }

    fs::path dump(const std::string& name, std::span<const std::uint8_t> bytes) const {
        auto path = temp_ / "dumps" / name;
        write_file(path, bytes);
        return path;
    }
    // A file under the title's mods folder.
    fs::path mod(const fs::path& relative, std::span<const std::uint8_t> bytes) const {
        auto path = mods() / relative;
        write_file(path, bytes);
        return path;
    }
    fs::path mod(const fs::path& relative, std::string_view text) const {
        auto path = mods() / relative;
        write_file(path, text);
        return path;
    }

    // The game opened from a bare NCCH file, as the boot opens it.
    orvane_fs::RomImage game(const testkit::NcchSpec& spec = game_ncch()) const {
        auto path = dump("game.cxi", testkit::build_ncch(spec).bytes);
        auto image = orvane_fs::open_dump_mapped(path);
        EXPECT_TRUE(image) << orvane_fs::to_string(image.error());
        return image ? std::move(*image) : orvane_fs::RomImage{};
    }

private:
    testkit::TempDir temp_;
};

// The text of a RomFS file as the image would serve it: from the layered
// image when one is installed, else from the game's own RomFS.
inline std::optional<std::string> served_file(const orvane_fs::RomImage& image, std::string_view path) {
    const auto dump = image.mapping->bytes();
    if (image.layered) {
        auto meta = orvane_fs::parse_romfs_level3(image.layered->metadata, 0);
        if (!meta) return std::nullopt;
        auto entry = orvane_fs::romfs_find_file(*meta, path);
        if (!entry) return std::nullopt;
        std::string out(entry->data_size, '\0');
        orvane_fs::read_layered_at(*image.layered, dump, meta->file_data_offset + entry->data_offset,
                                   std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
        return out;
    }
    if (!image.romfs) return std::nullopt;
    auto entry = orvane_fs::romfs_find_file(*image.romfs, path);
    if (!entry) return std::nullopt;
    const std::uint64_t at = image.romfs->level3_offset + image.romfs->file_data_offset + entry->data_offset;
    if (at > dump.size() || entry->data_size > dump.size() - at) return std::nullopt;
    return std::string(dump.begin() + static_cast<std::ptrdiff_t>(at),
                       dump.begin() + static_cast<std::ptrdiff_t>(at + entry->data_size));
}

inline std::string text_of(std::optional<std::span<const std::uint8_t>> bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

}  // namespace loader_test

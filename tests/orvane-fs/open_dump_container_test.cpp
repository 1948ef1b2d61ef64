// Telling the containers apart and finding the executable NCCH in each, on
// dump files written to a temporary folder.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "orvane_fs/open_dump.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;

constexpr std::uint64_t game_id = 0x0004000000F1A200;

testkit::NcchSpec game_ncch(std::uint64_t program_id = game_id) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = program_id;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", Bytes(0x200, 0x5A)}};
    return spec;
}

Bytes ncch_bytes(std::uint64_t program_id = game_id) { return testkit::build_ncch(game_ncch(program_id)).bytes; }

Bytes cartridge(std::function<void(testkit::NcsdSpec&)> change = {}) {
    testkit::NcsdSpec spec;
    spec.partitions[0] = ncch_bytes();
    spec.partitions[1] = ncch_bytes(0x0004000000F1A201);
    if (change) change(spec);
    return testkit::build_ncsd(spec).bytes;
}

// A game CIA: content 0 the game's NCCH, content 1 a manual-like extra.
Bytes cia(std::uint64_t title_id, std::function<void(testkit::CiaSpec&)> change = {}) {
    testkit::CiaSpec spec;
    spec.title_id = title_id;
    spec.contents = {{.id = 0, .index = 0, .data = ncch_bytes()},
                     {.id = 1, .index = 1, .data = ncch_bytes(0x0004000000F1A2FF)}};
    if (change) change(spec);
    return testkit::build_cia(spec).bytes;
}

Bytes with_word(Bytes bytes, std::size_t offset, std::uint32_t word) {
    testkit::put_u32le(bytes, offset, word);
    return bytes;
}

// Opened, with the program id of the NCCH it found; or failed with this text.
struct Opens {
    std::uint64_t program_id;
};
using Outcome = std::variant<Opens, std::string>;

struct Case {
    const char* name;
    std::function<Bytes()> bytes;
    Outcome expected;
};

TEST(OpenDump, ContainersAndTheirRefusals) {
    const std::string unrecognized = "unrecognized ROM format";
    const std::string no_partition = "cartridge has no executable partition";
    auto bare_ncch_under_cia_size = [] {
        // The signature area is free, so an NCCH can start with CIA's header size.
        Bytes b = with_word(ncch_bytes(), 0, 0x2020);
        b.resize(0x2000);
        return b;
    };
    const Case cases[] = {
        {"an empty file", [] { return Bytes{}; }, unrecognized},
        {"260 bytes with NCCH at 0x100", [] { return testkit::cut_short(ncch_bytes(), 260); }, unrecognized},
        {"261 bytes with NCCH at 0x100 are tried as an NCCH", [] { return testkit::cut_short(ncch_bytes(), 261); },
         "read past end of data: offset 0x188 in a 5-byte region"},
        {"no known magic", [] { return Bytes(0x3000, 0); }, unrecognized},
        {"a bare NCCH", [] { return ncch_bytes(); }, Opens{game_id}},
        {"0x2000 bytes with 0x2020 first and NCCH at 0x100", bare_ncch_under_cia_size, Opens{game_id}},
        {"a CIA header under 0x2020 bytes without NCCH",
         [] { return testkit::cut_short(cia(game_id), 0x201F); }, unrecognized},
        {"a cartridge", [] { return cartridge(); }, Opens{game_id}},
        {"NCSD at 0x100 with 0x2020 first", [] { return with_word(cartridge(), 0, 0x2020); }, Opens{game_id}},
        {"a cartridge whose partition 0 is empty",
         [] { return cartridge([](testkit::NcsdSpec& s) { s.partitions[0].clear(); s.partitions[2] = ncch_bytes(); }); },
         no_partition},
        {"a cartridge whose partition 0 lies past the file",
         [] { return with_word(cartridge(), 0x120, 0x100000); }, no_partition},
        {"a game CIA", [] { return cia(game_id); }, Opens{game_id}},
        {"an update CIA", [] { return cia(0x0004000E00F1A200); }, "this .cia is an update, not a game"},
        {"a DLC CIA", [] { return cia(0x0004008C00F1A200); }, "this .cia is downloadable content, not a game"},
        {"an update CIA with nothing in it",
         [] { return cia(0x0004000E00F1A200, [](testkit::CiaSpec& s) { s.contents[0].present = false; }); },
         "this .cia is an update, not a game"},
        {"a DLC CIA with encrypted contents",
         [] {
             return cia(0x0004008C00F1A200, [](testkit::CiaSpec& s) { s.contents[0].type = s.contents[1].type = 1; });
         },
         "this .cia is downloadable content, not a game"},
        {"a CIA without content 0 in the file",
         [] { return cia(game_id, [](testkit::CiaSpec& s) { s.contents[0].present = false; }); }, no_partition},
        {"a CIA without a content of index 0",
         [] { return cia(game_id, [](testkit::CiaSpec& s) { s.contents.erase(s.contents.begin()); }); },
         no_partition},
        {"a CIA whose content 0 is encrypted",
         [] { return cia(game_id, [](testkit::CiaSpec& s) { s.contents[0].type = 1; }); },
         "this .cia is encrypted; Orvane needs a decrypted one"},
        {"a CIA whose optional content is encrypted",
         [] { return cia(game_id, [](testkit::CiaSpec& s) { s.contents[1].type = 1; }); }, Opens{game_id}},
        {"a CIA whose content 0 is listed second",
         [] { return cia(game_id, [](testkit::CiaSpec& s) { std::swap(s.contents[0], s.contents[1]); }); },
         Opens{game_id}},
        {"a CIA cut inside content 0's NCCH header",
         [] {
             testkit::CiaSpec spec;
             spec.contents = {{.id = 0, .index = 0, .data = ncch_bytes()}};
             auto built = testkit::build_cia(spec);
             return testkit::cut_short(built.bytes, built.content_offsets[0] + 0x104);
         },
         "read past end of data: offset 0x188 in a 4-byte region"},
    };
    testkit::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / "game.bin";
        Bytes bytes = c.bytes();
        dir.write("game.bin", std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        auto image = orvane_fs::open_dump_mapped(path);
        if (auto* opens = std::get_if<Opens>(&c.expected)) {
            ASSERT_TRUE(image) << orvane_fs::to_string(image.error());
            EXPECT_EQ(image->program_id(), opens->program_id);
            EXPECT_EQ(image->mapping->path(), path);
            EXPECT_TRUE(orvane_fs::exefs_section(*image, ".code"));
        } else {
            ASSERT_FALSE(image);
            EXPECT_EQ(orvane_fs::to_string(image.error()), std::get<std::string>(c.expected));
        }
    }
}

TEST(OpenDump, LogsTheContainer) {
    testkit::TempDir dir;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* line;
    };
    const Case cases[] = {
        {"a cartridge", with_word(cartridge([](testkit::NcsdSpec& s) { s.media_id = 0x00040000ABCDEF01; }), 0x104,
                                  4'194'303),
         "NCSD cartridge, media id 00040000ABCDEF01, image size 2047 MiB"},
        {"a cartridge without partition 0",
         cartridge([](testkit::NcsdSpec& s) { s.partitions[0].clear(); s.media_id = 7; }),
         "NCSD cartridge, media id 0000000000000007, image size 0 MiB"},
        {"a CIA", cia(0x0004000000F1A300), "CIA archive, title 0004000000F1A300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log;
        auto path = dir.write("dump", std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
        (void)orvane_fs::open_dump_mapped(path);
        EXPECT_EQ(log.messages("orvane_fs"), std::vector<std::string>{c.line});
    }

    // Refused before the content is looked at: nothing is said of the archive.
    testkit::LogCapture log;
    Bytes update = cia(0x0004000E00F1A200);
    (void)orvane_fs::open_dump_mapped(
        dir.write("update", std::string_view(reinterpret_cast<const char*>(update.data()), update.size())));
    EXPECT_TRUE(log.messages("orvane_fs").empty());
}

TEST(OpenDump, FilesThatCantBeMapped) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir / "folder.3ds");
    // The caller names the dump, so the error carries only the cause.
    const std::pair<std::filesystem::path, std::string> cases[] = {
        {dir / "missing.3ds", "i/o error: No such file or directory"},
        {dir / "folder.3ds", "i/o error: Is a directory"},
    };
    for (const auto& [path, expected] : cases) {
        SCOPED_TRACE(path.string());
        auto image = orvane_fs::open_dump_mapped(path);
        ASSERT_FALSE(image);
        EXPECT_EQ(orvane_fs::to_string(image.error()), expected);
    }
}

}  // namespace

/*
 * Builds small NCCH dumps in memory with testkit, opens them through orvane_fs::open_ncch and
 * checks the image or the error that comes back. The usual path is a spec from game_spec(), a
 * built dump, sometimes a few bytes overwritten, then open_bytes() and lookups such as
 * exefs_section(), exefs_code() and exheader_bytes(). Damage is applied after building, because
 * the spec only describes well-formed input. The later tests attach update images to an open base
 * and check which answers come from the update and which stay with the base.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <variant>

#include "fs_test_util.h"
#include "orvane_fs/rom_image.h"
#include "testkit/dump_builder.h"

namespace {

using fs_test::error_of;
using fs_test::past_end;
using orvane_fs::FsError;
using testkit::Bytes;

// The flags are one 64-bit little-endian word, so a shift of 32 reaches byte 4, 40 reaches byte 5,
// and 57 and 58 are bits 1 and 2 of byte 7.
constexpr std::uint64_t platform_old_3ds = std::uint64_t{1} << 32;
constexpr std::uint64_t content_executable = std::uint64_t{3} << 40;
constexpr std::uint64_t no_romfs = std::uint64_t{1} << 57;
constexpr std::uint64_t no_crypto = std::uint64_t{1} << 58;
// Byte 3 of the flags, so method 0x0B gives 0x0B000000. Widening before the shift keeps a method
// of 0x80 or more from running into the sign bit of an int.
constexpr std::uint64_t crypto_method(std::uint8_t m) { return std::uint64_t{m} << 24; }

// The generator depends only on the seed, so a second call with the same arguments gives the same
// bytes. Tests rely on this when they compare an image's code with a freshly made game_spec().
Bytes pseudo_code(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        // Mostly a few instruction shapes, so that it compresses.
        std::uint32_t word = rng() % 4 == 0 ? rng() : 0xE3A00000u | (rng() % 4) << 12 | (rng() % 8);
        // Writing at out.size() appends; the loop ends only because each word makes the buffer
        // longer.
        testkit::put_u32le(out, out.size(), word);
    }
    // Whole words can overshoot: a size of 6 is filled to 8 bytes and cut back here.
    out.resize(size);
    return out;
}

// The order of the ExeFS sections matters. Tests take ".code" as exefs[0], section_offsets[0] and
// table entry 0, and "icon" as index 1, so a new section belongs after these two.
testkit::NcchSpec game_spec() {
    testkit::NcchSpec spec;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", pseudo_code(0x800, 1)}, {"icon", testkit::to_bytes("base icon")}};
    spec.romfs = std::vector<testkit::RomfsFile>{{"data/file.bin", testkit::to_bytes("game data")}};
    spec.romfs_options.level3_log2 = 9;
    return spec;
}

// The offset is where the NCCH starts within the bytes, 0 for a bare NCCH. The vector is taken by
// value, so a caller that passes a named buffer keeps its own copy to compare with.
orvane_fs::FsResult<orvane_fs::RomImage> open_bytes(Bytes bytes, std::uint64_t offset = 0) {
    return orvane_fs::open_ncch(orvane_fs::MappedDump::from_bytes(std::move(bytes)), offset);
}

TEST(FsRomImage, OpenNcch) {
    // The image opened, with or without a RomFS, or the error it gave.
    struct Opens {
        bool romfs;
    };
    using Outcome = std::variant<Opens, FsError>;
    struct Case {
        const char* name;
        // Runs before the dump is built, so the builder lays out whatever it sets.
        std::function<void(testkit::NcchSpec&)> spec;
        // Runs on the finished bytes, and also gets the build result to find where the ExeFS and
        // RomFS were placed.
        std::function<void(Bytes&, const testkit::BuiltNcch&)> damage;
        // An error that names the dump's length can't be complete in the table, since the length
        // is known only after building. Such rows leave region_size 0 or end the text in " in a ",
        // and the loop fills in the rest.
        Outcome expected;
    };
    // The inner lambda captures f by value because it is called long after flags() has returned.
    // It replaces the whole flags word, so rows must include the platform and content bits from
    // base.
    auto flags = [](std::uint64_t f) { return [f](testkit::NcchSpec& s) { s.flags = f; }; };
    auto keep = [](testkit::NcchSpec&) {};
    auto intact = [](Bytes&, const testkit::BuiltNcch&) {};
    const std::uint64_t base = platform_old_3ds | content_executable;
    // Rows overwrite NCCH header words: the ExeFS offset at 0x1A0, the RomFS offset at 0x1B0 and
    // its size at 0x1B4. Offsets count units of 0x200 bytes, so 0x100000 turns into 0x20000000 in
    // the expected text. A dump of 0x5FF bytes is one short of the 0x200-byte header plus the
    // 0x400-byte extended header. Of the crypto rows only 0x0B without the no-crypto bit is
    // refused; method 0 opens without that bit, and method 1 opens with it.
    const Case cases[] = {
        {"as built", keep, intact, Opens{true}},
        {"crypto method 1 with the no-crypto bit", flags(base | crypto_method(1) | no_crypto), intact, Opens{true}},
        {"crypto method 0 without the no-crypto bit", flags(base), intact, Opens{true}},
        {"crypto method 0x0B without the no-crypto bit", flags(base | crypto_method(0x0B)), intact,
         FsError{FsError::NcchEncrypted{0x0B}}},
        {"a RomFS marked not mounted with a non-zero size", flags(base | no_crypto | no_romfs), intact,
         Opens{false}},
        {"a RomFS of size 0", keep, [](Bytes& b, const auto&) { testkit::put_u32le(b, 0x1B4, 0); }, Opens{false}},
        {"a bad IVFC magic", keep,
         [](Bytes& b, const testkit::BuiltNcch& n) { testkit::put_text(b, n.romfs_offset, "IVFX", 4); },
         FsError{FsError::RomfsUnreadable{"bad magic at 0x0: expected [73, 86, 70, 67], got [73, 86, 70, 88]"}}},
        {"a RomFS offset beyond the dump", keep, [](Bytes& b, const auto&) { testkit::put_u32le(b, 0x1B0, 0x100000); },
         FsError{FsError::RomfsUnreadable{"read past end of data: offset 0x20000000 in a "}}},
        {"an NCCH of 0x5FF bytes", keep, [](Bytes& b, const auto&) { b.resize(0x5FF); }, past_end(0x200, 0x5FF)},
        {"an NCCH of 0x1BB bytes", keep, [](Bytes& b, const auto&) { b.resize(0x1BB); }, past_end(0x1B8, 0xBB)},
        {"an ExeFS offset beyond the dump", keep,
         [](Bytes& b, const auto&) { testkit::put_u32le(b, 0x1A0, 0x10000); },
         FsError{FsError::ReadPastEnd{0x10000 * 0x200, 0}}},
        {"an ExeFS header cut short", keep,
         [](Bytes& b, const testkit::BuiltNcch& n) { b.resize(n.exefs_offset + 0x1C); },
         past_end(0x1E0, 0x1C)},
        {"not an NCCH", keep, [](Bytes& b, const auto&) { testkit::put_text(b, 0x100, "NCSD", 4); },
         FsError{FsError::BadMagic{0x100, {'N', 'C', 'C', 'H'}, {'N', 'C', 'S', 'D'}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = game_spec();
        c.spec(spec);
        auto built = testkit::build_ncch(spec);
        Bytes bytes = built.bytes;
        c.damage(bytes, built);
        // Taken before the move below, after which the vector's size can't be relied on.
        const std::uint64_t n = bytes.size();
        auto image = open_bytes(std::move(bytes));
        if (auto* opens = std::get_if<Opens>(&c.expected)) {
            ASSERT_TRUE(image) << orvane_fs::to_string(image.error());
            EXPECT_EQ(image->romfs.has_value(), opens->romfs);
            EXPECT_EQ(image->exefs_start, built.exefs_offset);
            EXPECT_FALSE(image->update);
            EXPECT_FALSE(image->layered);
            continue;
        }
        auto error = error_of(image);
        // A copy, because the table is const and the length may still have to be added.
        auto expected = std::get<FsError>(c.expected);
        // Offsets past the dump are reported with the dump's length.
        if (auto* past = expected.get<FsError::ReadPastEnd>(); past && past->region_size == 0)
            expected = FsError{FsError::ReadPastEnd{past->offset, n}};
        // With a dump of 4096 bytes the text would end "in a 4096-byte region".
        if (auto* romfs = expected.get<FsError::RomfsUnreadable>(); romfs && romfs->text.ends_with(" in a "))
            expected = FsError{FsError::RomfsUnreadable{romfs->text + std::to_string(n) + "-byte region"}};
        EXPECT_EQ(error, expected) << orvane_fs::to_string(error);
    }

    // Only the part with the method is checked, which fixes it as two hex digits with a leading
    // zero.
    auto encrypted = game_spec();
    encrypted.flags = base | crypto_method(0x0B);
    auto text = orvane_fs::to_string(error_of(open_bytes(testkit::build_ncch(encrypted).bytes)));
    EXPECT_NE(text.find("(crypto method 0x0B)"), std::string::npos) << text;

    // The whole message is compared here. Its position 0x0 counts from the start of the RomFS,
    // although the bad byte lies at romfs_offset in the dump.
    auto damaged = testkit::build_ncch(game_spec());
    testkit::put_text(damaged.bytes, damaged.romfs_offset, "IVFX", 4);
    EXPECT_EQ(orvane_fs::to_string(error_of(open_bytes(damaged.bytes))),
              "the RomFS can't be read, the dump is still partly encrypted or damaged: bad magic at 0x0: expected "
              "[73, 86, 70, 67], got [73, 86, 70, 88]");
}

// Opens an NCCH that doesn't start at 0, so a position that forgets to add the partition's offset
// shows up. Nearly every header field gets its own value, which also exposes fields read from the
// wrong place.
TEST(FsRomImage, OpensTheNcchInsideACartridge) {
    auto spec = game_spec();
    spec.program_id = 0x0004000000F1A300;
    spec.maker_code = "01";
    spec.product_code = "CTR-P-ABCE";
    spec.ncch_version = 2;
    spec.flags = (std::uint64_t{2} << 32) | content_executable | no_crypto;  // New 3DS
    auto& e = *spec.exheader;
    e.title = "fennix";
    e.remaster_version = 5;
    // The segments follow each other in pages of 0x1000 bytes: 0x2345 bytes need 3 pages, so
    // rodata starts at 0x00103000, and its single page puts data at 0x00104000.
    e.text_address = 0x00100000;
    e.text_pages = 3;
    e.text_size = 0x2345;
    e.rodata_address = 0x00103000;
    e.rodata_pages = 1;
    e.rodata_size = 0x123;
    e.data_address = 0x00104000;
    e.data_pages = 2;
    e.data_size = 0x1800;
    e.stack_size = 0x8000;
    e.bss_size = 0x4444;
    e.priority = 0x31;
    e.flag0 = 0x32;  // system mode 3, affinity 0, ideal processor 2
    e.descriptors = {testkit::kernel_version_descriptor(0x0234), testkit::kernel_flags_descriptor(2, true)};
    auto ncch = testkit::build_ncch(spec);
    testkit::NcsdSpec ncsd_spec;
    ncsd_spec.partitions[0] = ncch.bytes;
    auto ncsd = testkit::build_ncsd(ncsd_spec);
    const std::uint64_t at = ncsd.partition_offsets[0];

    auto image = open_bytes(ncsd.bytes, at);
    ASSERT_TRUE(image) << orvane_fs::to_string(image.error());
    // Positions in the image count from the start of the whole dump, while the builder's offsets
    // count from the start of the NCCH, hence the added partition offset.
    EXPECT_EQ(image->ncch_offset, at);
    EXPECT_EQ(image->exefs_start, at + ncch.exefs_offset);
    ASSERT_TRUE(image->romfs);
    EXPECT_EQ(image->romfs->level3_offset, at + ncch.level3_offset);
    // The mapping still covers the entire cartridge, not just the opened partition.
    EXPECT_EQ(image->mapping->size(), ncsd.bytes.size());
    EXPECT_FALSE(image->code_compressed);

    EXPECT_EQ(image->maker_code(), "01");
    EXPECT_EQ(image->product_code(), "CTR-P-ABCE");
    EXPECT_EQ(image->program_id(), 0x0004000000F1A300u);
    EXPECT_EQ(image->ncch_version(), 2);
    EXPECT_EQ(image->platform(), 2);
    EXPECT_EQ(image->exheader_title(), "fennix");
    EXPECT_EQ(image->remaster_version(), 5);
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(image->text(), (orvane_fs::CodeSegment{0x00100000, 3, 0x2345}));
    EXPECT_EQ(image->rodata(), (orvane_fs::CodeSegment{0x00103000, 1, 0x123}));
    EXPECT_EQ(image->data(), (orvane_fs::CodeSegment{0x00104000, 2, 0x1800}));
    EXPECT_EQ(image->stack_size(), 0x8000u);
    EXPECT_EQ(image->bss_size(), 0x4444u);
    EXPECT_EQ(image->priority(), 0x31);
    EXPECT_EQ(image->ideal_processor(), 2);
    EXPECT_EQ(image->memory_mode(), 2);
    EXPECT_EQ(image->kernel_version(), 0x0234);
    EXPECT_EQ(image->memory_region(), 1);
    EXPECT_TRUE(image->shared_device_memory());

    // Sections and the extended header are views of the dump.
    auto icon = orvane_fs::exefs_section(*image, "icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(Bytes(icon->begin(), icon->end()), testkit::to_bytes("base icon"));
    // Comparing addresses, not contents, proves that no copy was made.
    EXPECT_EQ(icon->data(), image->mapping->data() + at + ncch.section_offsets[1]);
    EXPECT_FALSE(orvane_fs::exefs_section(*image, "banner"));
    // Section names match case-sensitively.
    EXPECT_FALSE(orvane_fs::exefs_section(*image, "ICON"));
    auto exheader = orvane_fs::exheader_bytes(*image);
    EXPECT_EQ(exheader.size(), 0x400u);
    EXPECT_EQ(exheader.data(), image->mapping->data() + at + 0x200);
    EXPECT_EQ(*orvane_fs::exefs_code(*image), game_spec().exefs[0].data);

    // Past the dump's end there is no NCCH.
    EXPECT_EQ(error_of(open_bytes(ncsd.bytes, ncsd.bytes.size() + 1)), FsError{FsError::NoExecutablePartition{}});
    // An offset exactly at the end must fail too, but which error it gives is left open here.
    EXPECT_FALSE(open_bytes(ncsd.bytes, ncsd.bytes.size()));
}

// A bad table entry costs only its own section. The image must still open and the other section
// must still be found, so the range check shows up at lookup and not at opening.
TEST(FsRomImage, SectionsOutsideTheDump) {
    struct Case {
        const char* name;
        std::function<void(Bytes&, const testkit::BuiltNcch&)> damage;
        bool code;  // whether ".code" is still there
        bool icon;
    };
    // Entry i of the ExeFS table: name at 0x10 i, offset at + 8, size at + 12.
    const Case cases[] = {
        {"intact", [](Bytes&, const auto&) {}, true, true},
        {"the code's size runs past the dump",
         [](Bytes& b, const testkit::BuiltNcch& n) { testkit::put_u32le(b, n.exefs_offset + 12, 0xFFFFFFFF); }, false,
         true},
        {"the icon's offset runs past the dump",
         [](Bytes& b, const testkit::BuiltNcch& n) { testkit::put_u32le(b, n.exefs_offset + 0x18, 0xFFFFFE00); },
         true, false},
        {"no entry named .code",
         [](Bytes& b, const testkit::BuiltNcch& n) { testkit::put_text(b, n.exefs_offset, ".CODE", 8); }, false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = testkit::build_ncch(game_spec());
        Bytes bytes = built.bytes;
        c.damage(bytes, built);
        auto image = open_bytes(bytes);
        ASSERT_TRUE(image) << orvane_fs::to_string(image.error());
        EXPECT_EQ(orvane_fs::exefs_section(*image, ".code").has_value(), c.code);
        EXPECT_EQ(orvane_fs::exefs_section(*image, "icon").has_value(), c.icon);
        auto code = orvane_fs::exefs_code(*image);
        if (c.code) {
            EXPECT_TRUE(code);
        } else {
            // A missing entry and one that runs past the dump give the same error.
            EXPECT_EQ(error_of(code), FsError{FsError::NoCodeSection{}});
        }
    }
}

TEST(FsRomImage, CompressedCode) {
    auto spec = game_spec();
    spec.compress_code = true;
    auto built = testkit::build_ncch(spec);
    // Without this check the test could pass on code that was stored uncompressed, and the decoder
    // would never run.
    ASSERT_TRUE(built.code_compressed);
    auto image = open_bytes(built.bytes);
    ASSERT_TRUE(image);
    EXPECT_TRUE(image->code_compressed);
    EXPECT_EQ(*orvane_fs::exefs_code(*image), game_spec().exefs[0].data);

    // A damaged stream is the decoder's error.
    Bytes damaged = built.bytes;
    // The size in table entry 0 is the stored, compressed size, so this is the end of the stream.
    // The section offset can be used directly because the NCCH starts at 0 in this dump.
    const std::uint64_t code_end = built.section_offsets[0] + testkit::get_u32le(built.bytes, built.exefs_offset + 12);
    // BLZ is decoded from the end, and its last word says how many bytes the output grows by.
    // Setting it to 0x7FFFFFFF asks for about 2 GiB more.
    testkit::put_u32le(damaged, code_end - 4, 0x7FFFFFFF);
    auto broken = open_bytes(damaged);
    // Opening still succeeds; the damage is reported only when the code is asked for.
    ASSERT_TRUE(broken);
    EXPECT_EQ(error_of(orvane_fs::exefs_code(*broken)),
              FsError{FsError::MalformedBlz{"the output would be too large"}});
}

// A game, and updates to it with and without an icon of their own.
struct UpdateCase {
    const char* name;
    // ".code" must come first, since the test compares the attached section with element 0.
    std::vector<testkit::ExefsSection> update_sections;
    std::string expected_icon;
};

TEST(FsRomImage, AttachedUpdate) {
    auto base_spec = game_spec();
    // The base is compressed and the update is not, so the two compression flags checked below
    // differ and show which image each came from.
    base_spec.compress_code = true;
    base_spec.exheader->title = "base";
    base_spec.exheader->stack_size = 0x4000;
    auto base_built = testkit::build_ncch(base_spec);

    const UpdateCase cases[] = {
        {"the update has an icon", {{".code", pseudo_code(0x400, 2)}, {"icon", testkit::to_bytes("update icon")}},
         "update icon"},
        {"the update has none", {{".code", pseudo_code(0x400, 3)}}, "base icon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case because attaching changes the base.
        auto base = open_bytes(base_built.bytes);
        ASSERT_TRUE(base);
        const auto romfs_before = base->romfs->level3_offset;

        testkit::NcchSpec update_spec;
        update_spec.program_id = 0x0004000E00F1A200;
        update_spec.exheader = testkit::ExheaderSpec{};
        update_spec.exheader->title = "update";
        update_spec.exheader->remaster_version = 7;
        update_spec.exheader->stack_size = 0x8000;
        update_spec.exefs = c.update_sections;
        update_spec.romfs = std::vector<testkit::RomfsFile>{{"data/file.bin", testkit::to_bytes("new data")}};
        auto update_built = testkit::build_ncch(update_spec);
        auto update = open_bytes(update_built.bytes);
        ASSERT_TRUE(update);
        // The update image is moved into the base, so update must not be used after this.
        orvane_fs::attach_update_image(*base, {std::move(*update), 0x0004000E00F1A200, 0x1C20});

        ASSERT_TRUE(base->update);
        EXPECT_EQ(base->update->title_id, 0x0004000E00F1A200u);
        EXPECT_EQ(base->update->title_version, 0x1C20);
        // The update's section wins if it has one by that name; otherwise the lookup falls back to
        // the base.
        auto icon = orvane_fs::exefs_section(*base, "icon");
        ASSERT_TRUE(icon);
        EXPECT_EQ(std::string(icon->begin(), icon->end()), c.expected_icon);
        // The update's own code is its section; the image's code stays the base's.
        auto update_code = orvane_fs::exefs_section(*base, ".code");
        EXPECT_EQ(Bytes(update_code->begin(), update_code->end()), c.update_sections[0].data);
        // Must come back decompressed, equal to the 0x800 bytes that went into the base.
        EXPECT_EQ(*orvane_fs::exefs_code(*base), game_spec().exefs[0].data);
        EXPECT_TRUE(base->code_compressed);

        auto exheader = orvane_fs::exheader_bytes(*base);
        EXPECT_EQ(Bytes(exheader.begin(), exheader.end()),
                  Bytes(update_built.bytes.begin() + 0x200, update_built.bytes.begin() + 0x600));
        EXPECT_EQ(base->exheader_title(), "update");
        EXPECT_EQ(base->remaster_version(), 7);
        EXPECT_EQ(base->stack_size(), 0x8000u);
        // This flag belongs to the extended header, now the update's, unlike image-level
        // code_compressed above, which still describes the base's code.
        EXPECT_FALSE(base->exheader.code_compressed);

        // The base's own header, RomFS and mapping stay.
        EXPECT_EQ(base->program_id(), testkit::default_title_id);
        ASSERT_TRUE(base->romfs);
        EXPECT_EQ(base->romfs->level3_offset, romfs_before);
        EXPECT_EQ(base->mapping->size(), base_built.bytes.size());
    }
}

// Updates replace each other and don't stack: a section missing from the newest one is looked up
// in the base, not in the update before it.
TEST(FsRomImage, ALaterUpdateReplacesTheEarlierOne) {
    auto base = open_bytes(testkit::build_ncch(game_spec()).bytes);
    ASSERT_TRUE(base);
    // These updates carry no ".code" at all, which doesn't stop them from opening. EXPECT is used
    // because ASSERT can't appear in a lambda that returns a value.
    auto make_update = [](const char* title, std::vector<testkit::ExefsSection> sections) {
        testkit::NcchSpec spec;
        spec.exheader = testkit::ExheaderSpec{};
        spec.exheader->title = title;
        spec.exefs = std::move(sections);
        auto image = open_bytes(testkit::build_ncch(spec).bytes);
        EXPECT_TRUE(image);
        return std::move(*image);
    };
    orvane_fs::attach_update_image(*base, {make_update("first", {{"icon", testkit::to_bytes("first icon")}}), 1, 1});
    orvane_fs::attach_update_image(*base, {make_update("second", {{"logo", testkit::to_bytes("logo")}}), 2, 2});
    EXPECT_EQ(base->update->title_id, 2u);
    EXPECT_EQ(base->exheader_title(), "second");
    // The first update's icon went with it.
    auto icon = orvane_fs::exefs_section(*base, "icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(std::string(icon->begin(), icon->end()), "base icon");
    EXPECT_TRUE(orvane_fs::exefs_section(*base, "logo"));
    // The replaced update isn't kept inside the new one either.
    EXPECT_FALSE(base->update->image.update);
}

}  // namespace

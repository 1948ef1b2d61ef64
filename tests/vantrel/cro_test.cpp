/*
 * Checks how CRO module files are read and how modules are gathered from a dump. The first tests
 * write single header words into an otherwise blank image, so that one bound is tried at a time;
 * BuiltModuleReadsBack compares a built file with the spec it came from. The module tests go
 * through a dump made in memory: module_dump gives the dump and the list of places found in it,
 * and collect_modules and read_static_crs take their bytes from there or from a MapSource put in
 * front of it.
 */
#include <gtest/gtest.h>

#include <map>

#include "dump_fixture.h"
#include "testkit/cro_builder.h"
#include "vantrel/cro.h"

namespace {

using testkit::Bytes;
using testkit::cro_tag;

// A minimal file: the header words all 0 but the magic.
Bytes bare_cro(std::size_t size) {
    // The size must leave room for the magic, which ends at 0x84.
    Bytes b(size, 0);
    testkit::put_text(b, 0x80, "CRO0", 4);
    return b;
}

TEST(VantrelCro, HeaderAndTableBounds) {
    // 0x130 is the smallest size taken as a module, so 0x12F is one byte short of it.
    EXPECT_FALSE(vantrel::read_cro(bare_cro(0x12F)));
    auto empty = vantrel::read_cro(bare_cro(0x130));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, vantrel::CroModule{});

    // The word at 0xC0 is the name's offset. The name's 8 bytes run from 0x138 to 0x140, the very
    // end of the file.
    auto named = bare_cro(0x140);
    testkit::put_text(named, 0x138, "abc", 8);
    testkit::put_u32le(named, 0xC0, 0x138);
    EXPECT_EQ(vantrel::read_cro(named)->name, "abc");
    testkit::put_u32le(named, 0xC0, 0x140);  // past the end: empty
    EXPECT_EQ(vantrel::read_cro(named)->name, "");
    auto bad_magic = bare_cro(0x130);
    bad_magic[0x83] = '1';
    EXPECT_FALSE(vantrel::read_cro(bad_magic));

    // A segment table whose last entry ends at the end of the file.
    auto table = bare_cro(0x130 + 24);
    // The table's offset is at 0xC8 and its count at 0xCC. Two entries of 12 bytes from 0x130 fill
    // the 24 bytes added above, and the word written at 0x130 + 12 is the second entry's offset.
    testkit::put_u32le(table, 0xC8, 0x130);
    testkit::put_u32le(table, 0xCC, 2);
    testkit::put_u32le(table, 0x130 + 12, 0x55);
    auto read = vantrel::read_cro(table);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->segments.size(), 2u);
    EXPECT_EQ(read->segments[1].offset, 0x55u);
    // One byte further on, the same two entries end one byte past the file. A table out of range
    // refuses the whole module, where a name out of range only reads as empty.
    testkit::put_u32le(table, 0xC8, 0x131);
    EXPECT_FALSE(vantrel::read_cro(table));
    // A count of 0 never looks at the offset.
    testkit::put_u32le(table, 0xC8, 0xFFFFFFF0);
    testkit::put_u32le(table, 0xCC, 0);
    EXPECT_TRUE(vantrel::read_cro(table));
}

TEST(VantrelCro, HugeCountsFailAtOnce) {
    // Each of these words is a count whose table offset is the word before it. Sizes worked out in
    // 32 bits would wrap: 0xFFFFFFFF segments of 12 bytes come to 0xFFFFFFF4, and from 0x130 that
    // seems to end at 0x124, inside the file.
    for (std::uint32_t count_word : {0xCCu, 0xD4u, 0xDCu, 0xF4u, 0xFCu, 0x12Cu}) {
        for (std::uint32_t count : {0x10000000u, 0xFFFFFFFFu}) {
            auto b = bare_cro(0x200);
            testkit::put_u32le(b, count_word - 4, 0x130);
            testkit::put_u32le(b, count_word, count);
            EXPECT_FALSE(vantrel::read_cro(b)) << std::hex << count_word << " " << count;
        }
    }
    // An import list of 0xFFFFFFFF entries, and one whose offset wraps.
    for (auto [list, count] : {std::pair{0x130u, 0xFFFFFFFFu}, std::pair{0xFFFFFFF8u, 2u}}) {
        // The import table itself is in range, one entry at 0x140, so the refusal has to come from
        // the list that the entry's words at +0x0C and +0x10 describe.
        auto b = bare_cro(0x200);
        testkit::put_u32le(b, 0xF0, 0x140);
        testkit::put_u32le(b, 0xF4, 1);
        testkit::put_u32le(b, 0x140 + 0x0C, list);
        testkit::put_u32le(b, 0x140 + 0x10, count);
        EXPECT_FALSE(vantrel::read_cro(b)) << list;
    }
}

TEST(VantrelCro, ManyEntriesOverOneLongNameAreRefused) {
    // Every export names the same 64 KiB text: copying it for each would
    // take gigabytes, so the module is taken as damaged.
    const std::uint32_t count = 0x8000;
    // 8 bytes for each export, then the 64 KiB text. In all the names would come to 0x8000 *
    // 0x10000 bytes, which is 2 GiB.
    auto b = bare_cro(0x140 + 8 * count + 0x10000);
    testkit::put_u32le(b, 0xD0, 0x140);
    testkit::put_u32le(b, 0xD4, count);
    const std::uint32_t text = 0x140 + 8 * count;
    // The text has no closing zero, so each name runs to the end of the file, which makes it
    // exactly 0x10000 long.
    std::fill(b.begin() + text, b.end(), 'x');
    for (std::uint32_t i = 0; i < count; ++i) testkit::put_u32le(b, 0x140 + 8 * i, text);
    EXPECT_FALSE(vantrel::read_cro(b));
    // A few are kept.
    testkit::put_u32le(b, 0xD4, 4);
    // The same bytes with a count of 4 are accepted, so it is the total size of the names that
    // refuses a module and not the sharing of one text.
    auto few = vantrel::read_cro(b);
    ASSERT_TRUE(few);
    EXPECT_EQ(few->named_exports[3].name.size(), 0x10000u);
}

TEST(VantrelCro, BuiltModuleReadsBack) {
    testkit::CroSpec spec;
    spec.name = "battle";
    spec.segments = {{.kind = 0, .data = Bytes(0x40, 0xAA)}, {.kind = 2, .data = Bytes(0x10, 0)}};
    spec.named_exports = {{"nnroMain", cro_tag(0, 8)}};
    spec.indexed_exports = {cro_tag(0, 0x10), cro_tag(1, 0)};
    spec.imports = {{"static", {cro_tag(0, 4), cro_tag(1, 8)}}, {"empty", {}}, {"ui", {cro_tag(0, 0)}}};
    spec.relocation_patches = {{.target = cro_tag(0, 0x20), .kind = 2, .segment = 1, .addend = 4}};
    // Segment 0xFF is not one of the module's two segments. The reader hands it on as it stands,
    // without holding it against the segment table.
    spec.import_patches = {{.target = cro_tag(0, 0x24), .kind = 38, .segment = 0xFF, .addend = 9}};
    auto built = testkit::build_cro(spec);
    auto m = vantrel::read_cro(built.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "battle");
    ASSERT_EQ(m->segments.size(), 2u);
    EXPECT_EQ(m->segments[0], (vantrel::CroSegment{built.segment_offsets[0], 0x40, 0}));
    EXPECT_EQ(m->segments[1], (vantrel::CroSegment{built.segment_offsets[1], 0x10, 2}));
    EXPECT_EQ(m->named_exports, (std::vector<vantrel::CroExport>{{"nnroMain", cro_tag(0, 8)}}));
    EXPECT_EQ(m->indexed_exports, (std::vector<std::uint32_t>{cro_tag(0, 0x10), cro_tag(1, 0)}));
    // Count 0 adds nothing; one record per list entry, in order.
    EXPECT_EQ(m->imports, (std::vector<vantrel::CroImport>{
                              {"static", cro_tag(0, 4)}, {"static", cro_tag(1, 8)}, {"ui", cro_tag(0, 0)}}));
    // CroPatch has another field order than the spec: kind 2, segment 1, addend 4 read back as 1,
    // 4, 2 after the target.
    EXPECT_EQ(m->relocation_patches, (std::vector<vantrel::CroPatch>{{cro_tag(0, 0x20), 1, 4, 2}}));
    EXPECT_EQ(m->import_patches, (std::vector<vantrel::CroPatch>{{cro_tag(0, 0x24), 0xFF, 9, 38}}));

    // An export name past the end is empty and kept.
    auto damaged = built.bytes;
    // The table's place is taken from the built header, so the test does not depend on how the
    // builder lays the file out. The first word of an entry is its name's offset.
    const std::uint32_t named_at = testkit::get_u32le(damaged, 0xD0);
    testkit::put_u32le(damaged, named_at, 0xFFFFFF00);
    auto kept = vantrel::read_cro(damaged);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->named_exports, (std::vector<vantrel::CroExport>{{"", cro_tag(0, 8)}}));
}

TEST(VantrelCro, StringsAreLossyUtf8) {
    Bytes b = {'a', 0xFF, 'b', 0, 'c'};
    // 0xFF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The literal is split
    // because "\xBDb" would be read as one longer hex escape.
    EXPECT_EQ(vantrel::cro_string(b, 0), "a\xEF\xBF\xBD" "b");
    // No zero follows the "c", so the end of the buffer ends the string; an offset equal to the
    // size gives an empty one.
    EXPECT_EQ(vantrel::cro_string(b, 4), "c");
    EXPECT_EQ(vantrel::cro_string(b, 5), "");
}

// Replacement files by RomFS path.
class MapSource : public vantrel::FileSource {
public:
    // std::less<> lets find take the string_view as it is, without making a std::string of it.
    std::map<std::string, Bytes, std::less<>> files;
    std::optional<Bytes> read(std::string_view path) const override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
};

testkit::CroSpec module_spec(std::string name, std::size_t code = 0x40) {
    testkit::CroSpec spec;
    spec.name = std::move(name);
    spec.segments = {{.kind = 0, .data = Bytes(code, 0)}};
    return spec;
}

// A dump whose RomFS holds the given files; the found-module list is the
// root's ".cro" files in chain order.
struct ModuleDump {
    // The found list holds offsets and sizes, not bytes, so it means something only together with
    // this dump.
    vantrel::Dump dump;
    std::vector<vantrel::FoundModuleFile> found;
};

ModuleDump module_dump(std::vector<testkit::RomfsFile> files) {
    auto dump = vantrel_test::open_bytes(testkit::build_ncch(vantrel_test::game_ncch(vantrel_test::counting_bytes(0x300),
                                                                                       std::move(files)))
                                             .bytes);
    EXPECT_TRUE(dump && dump->romfs);
    ModuleDump out{std::move(*dump), {}};
    auto root = vantrel::romfs_entry_name(*out.dump.romfs).value();
    for (const auto& f : vantrel::romfs_directory_files(*out.dump.romfs, root)) {
        // The suffix is matched in its exact letter case and nothing is parsed here, so a damaged
        // ".cro" is listed too.
        if (f.name.ends_with(".cro")) out.found.push_back({f.name, f.data_offset, f.data_size});
    }
    return out;
}

TEST(VantrelModules, ReplacementsWinAndMayLeaveAModuleOut) {
    auto a = testkit::build_cro(module_spec("a")).bytes;
    auto b = testkit::build_cro(module_spec("b")).bytes;
    // c.cro is all zeros and has no magic: it counts among the three found files but not among the
    // two collected modules.
    auto md = module_dump({{"a.cro", a}, {"b.cro", b}, {"c.cro", Bytes(0x200, 0)}, {"STATIC.CRS", a}});
    ASSERT_EQ(md.found.size(), 3u);

    auto plain = vantrel::collect_modules(md.found, nullptr, md.dump);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].module.name, "a");
    EXPECT_EQ(plain[0].bytes, a);
    EXPECT_EQ(plain[1].module.name, "b");

    MapSource source;
    source.files["a.cro"] = Bytes(0x200, 0);  // does not parse: a is left out
    source.files["b.cro"] = testkit::build_cro(module_spec("b2")).bytes;
    // A replacement that does not parse does not fall back to the dump's own a.cro, and c.cro is
    // still no module, so only b2 is left.
    auto replaced = vantrel::collect_modules(md.found, &source, md.dump);
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].module.name, "b2");

    // "static.crs" in any letter case; a replacement wins there too.
    auto crs = vantrel::read_static_crs(md.dump, nullptr);
    ASSERT_TRUE(crs);
    EXPECT_EQ(crs->name, "a");
    // The dump spells it "STATIC.CRS", but the source is asked for the lower-case path.
    source.files["static.crs"] = b;
    EXPECT_EQ(vantrel::read_static_crs(md.dump, &source)->name, "b");
    source.files["static.crs"] = Bytes(4, 0);
    EXPECT_FALSE(vantrel::read_static_crs(md.dump, &source));

    auto without = module_dump({{"a.cro", a}});
    EXPECT_FALSE(vantrel::read_static_crs(without.dump, nullptr));
}

TEST(VantrelModules, ByteBoundsLeaveModulesOut) {
    // The 0x200 bytes taken off leave room for the header and tables; resize then brings the file
    // to the exact size that the limits are tried against.
    auto six = testkit::build_cro(module_spec("six", 0x1800 - 0x200)).bytes;
    six.resize(0x1800, 0);  // 6 KiB
    auto nine = testkit::build_cro(module_spec("nine", 0x2400 - 0x200)).bytes;
    nine.resize(0x2400, 0);  // 9 KiB
    auto md = module_dump({{"a.cro", six}, {"z.cro", nine}});
    ASSERT_EQ(md.found.size(), 2u);
    // Sixteen entries over the same 6 KiB of the dump.
    std::vector<vantrel::FoundModuleFile> many(16, md.found[0]);
    const vantrel::ModuleLimits limits{.file_bytes = 8 << 10, .total_bytes = 32 << 10};
    auto kept = vantrel::collect_modules(many, nullptr, md.dump, limits);
    // Five files of 6 KiB make 30 KiB and a sixth would make 36, over the total of 32. Entries
    // over the same bytes count again each time.
    EXPECT_EQ(kept.size(), 5u);
    // 9 KiB is over the 8 KiB allowed for one file; with the default limits, below, both files are
    // kept.
    EXPECT_TRUE(vantrel::collect_modules(std::span(&md.found[1], 1), nullptr, md.dump, limits).empty());
    EXPECT_EQ(vantrel::collect_modules(md.found, nullptr, md.dump).size(), 2u);
    // A replacement is measured the same way.
    MapSource source;
    source.files["a.cro"] = nine;
    // The dump's a.cro has 6 KiB and would fit, so the empty result shows that the replacement's
    // size is the one that counts.
    EXPECT_TRUE(vantrel::collect_modules(std::span(&md.found[0], 1), &source, md.dump, limits).empty());
}

}  // namespace

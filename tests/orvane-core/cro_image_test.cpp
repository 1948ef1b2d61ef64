// One CRO image: preparation and its undoing, segments and tags, names.
#include <gtest/gtest.h>

#include "cro_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace cro_test;

// A built module is placed in guest memory, prepare_cro turns the offsets in its header and tables
// into addresses, and the tests read the words back. Segments, tags, exports and names are then
// resolved from those addresses, so those reads come after preparation. unrebase_cro takes the
// base off again, and fix_cro cuts the module down by level. Preparing changes the image in place,
// so a test that needs it twice has to put it again.
constexpr std::uint32_t base = CroMemory::slot(0);
// Both buffers lie in another slot than the module, so a data segment that moved can be told from
// one that stayed.
constexpr std::uint32_t data_buffer = CroMemory::slot(3);
constexpr std::uint32_t bss_buffer = CroMemory::slot(3) + 0x1000;
constexpr cro::SegmentBuffers buffers{data_buffer, 0x100, bss_buffer, 0x100};

struct CroImageTest : ::testing::Test {
    CroMemory m;
    // The word at 0xC8 is an offset until prepare_cro adds the base, so this address is right only
    // afterwards. An entry takes 12 bytes.
    std::uint32_t segment_entry(std::uint32_t index) { return m.word(base + 0xC8) + 12 * index; }
};

TEST_F(CroImageTest, PrepareThenUnrebaseRestoresEverythingButTheMovedData) {
    testkit::CroSpec spec = sample_spec();
    spec.imports = {{"other", {cro_tag(0, 4)}, {{1, patch_code_word(0x8)}}, {{cro_tag(1, 0), patch_code_word(0xC)}}}};
    spec.named_imports = {{"gamma", patch_code_word(0x4)}};
    const auto built = build_cro(spec);
    const auto image = m.put(base, built);
    // The table is still unprepared here, so the base is added by hand. The sum stays right after
    // preparation.
    const std::uint32_t data_entry = m.word(base + 0xC8) + base + 12 * 2;
    // Zero fields: the name offset, export strings and tree, static tables.
    for (std::uint32_t field : {0x84u, 0xE0u, 0xE8u, 0x118u, 0x120u, 0x130u}) ASSERT_EQ(m.word(base + field), 0u);

    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(m.word(base + 0xC0), base + testkit::get_u32le(built.bytes, 0xC0));
    // Zero means there is no table, so it must not become the base address.
    for (std::uint32_t field : {0x84u, 0xE0u, 0xE8u, 0x118u, 0x120u, 0x130u}) EXPECT_EQ(m.word(base + field), 0u);
    EXPECT_EQ(m.word(data_entry), data_buffer);
    EXPECT_EQ(m.word(segment_entry(3)), bss_buffer);
    EXPECT_EQ(m.word(segment_entry(0)), base + built.segment_offsets[0]);

    cro::unrebase_cro(m.memory, image);
    Bytes expected = built.bytes;
    // Undoing subtracts the base from whatever the entry holds. The data entry holds the buffer's
    // address, so it ends as 0x30000, the distance between the slots, and not as its first offset.
    testkit::put_u32le(expected, data_entry - base, data_buffer - base);
    EXPECT_EQ(m.bytes(base, image.size), expected);
}

TEST_F(CroImageTest, AWrongMagicIsRefusedWithNoByteChanged) {
    testkit::CroSpec spec = sample_spec();
    spec.magic = "CRX0";
    const auto built = build_cro(spec);
    const auto image = m.put(base, built);
    EXPECT_EQ(cro::prepare_cro(m.memory, image, buffers, false), std::unexpected(cro::CroError::NotACro));
    // The magic has to be checked before the first write for the bytes to match.
    EXPECT_EQ(m.bytes(base, image.size), built.bytes);
    EXPECT_EQ(cro::to_string(cro::CroError::NotACro), "NotACro");
    EXPECT_EQ(cro::to_string(cro::CroError::BadSegment), "BadSegment");
}

TEST_F(CroImageTest, TheStaticModuleKeepsItsSegmentAddresses) {
    testkit::CroSpec spec = sample_spec();
    spec.magic = "CRS0";
    // The entry already holds an absolute address. Adding the base, as for a loaded module, would
    // spoil it.
    spec.segments = {{0, {}, 0x00100000u, 0x1000u}};
    const auto image = m.put(base, build_cro(spec));
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, {}, true));
    EXPECT_EQ(cro::segment_addresses(m.memory, image), std::vector<std::uint32_t>{0x00100000});
}

TEST_F(CroImageTest, AnEmptyDataSegmentIsPlacedLikeCodeAndBoundedByTheModule) {
    testkit::CroSpec spec = sample_spec();
    // With a size of 0 the segment does not go to the data buffer: its offset 0x20 just gets the
    // base added.
    spec.segments[2] = {2, {}, 0x20u, 0u};
    auto image = m.put(base, build_cro(spec));
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(m.word(segment_entry(2)), base + 0x20);

    testkit::LogCapture log;
    spec.segments[2] = {2, {}, 0x5000u, 0u};
    // The first preparation changed the image, so a new one is placed.
    image = m.put(base, build_cro(spec));
    EXPECT_EQ(cro::prepare_cro(m.memory, image, buffers, false), std::unexpected(cro::CroError::BadSegment));
    EXPECT_TRUE(log.contains(fmt::format("CRO at 0x{:08X}: segment 2 (Data) starts at 0x{:08X}, past the end of the "
                                         "0x{:X}-byte module",
                                         base, base + 0x5000, image.size)));
}

TEST_F(CroImageTest, SegmentsLargerThanTheirBuffersAreRefused) {
    struct Case {
        std::uint32_t kind;
        std::string message;
    };
    // The segments are 0x20 bytes and the buffers 0x1F, so a check that is off by one would let
    // them through.
    const Case cases[] = {
        {2, fmt::format("CRO at 0x{:08X}: data segment is 0x20 bytes but only 0x1F were provided", base)},
        {3, fmt::format("CRO at 0x{:08X}: BSS is 0x20 bytes but only 0x1F were provided", base)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testkit::LogCapture log("warn");
        testkit::CroSpec spec = sample_spec();
        spec.segments = {{0, filled(0x10, 0)}, {c.kind, filled(0x20, 0), std::nullopt, 0x20u}};
        const auto image = m.put(base, build_cro(spec));
        EXPECT_EQ(cro::prepare_cro(m.memory, image, {data_buffer, 0x1F, bss_buffer, 0x1F}, false),
                  std::unexpected(cro::CroError::BadSegment));
        EXPECT_EQ(log.messages(cro::log_target), std::vector<std::string>{c.message});
    }
}

TEST_F(CroImageTest, SegmentKindsAndTagsResolveWithinTheirSegments) {
    testkit::CroSpec spec = sample_spec();
    // A kind of 7 is outside the four known ones and is read as BSS.
    spec.segments[3].kind = 7;
    const auto image = m.put(base, build_cro(spec));
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(cro::cro_segment(m.memory, base, 3)->kind, cro::SegmentKind::Bss);
    EXPECT_EQ(cro::cro_segment(m.memory, base, 4), std::nullopt);

    const std::uint32_t code = m.word(segment_entry(0));
    struct Case {
        std::uint32_t tag;
        std::optional<std::uint32_t> address;
    };
    // A tag keeps the segment index in its low four bits and the offset above them, so segment 0
    // with offset 0x40 is 0x400. An offset must be below the segment's size: 0x3F resolves in the
    // 0x40-byte code segment and 0x40 does not.
    const Case cases[] = {
        {cro_tag(0, 0), code},
        {cro_tag(0, 0x3F), code + 0x3F},
        {cro_tag(0, 0x40), std::nullopt},  // the segment's size
        {cro_tag(15, 0), std::nullopt},    // past the four segments
        {cro_tag(2, 0x1F), data_buffer + 0x1F},
    };
    for (const Case& c : cases) EXPECT_EQ(cro::resolve_tag(m.memory, base, c.tag), c.address) << c.tag;
    for (auto kind : {cro::SegmentKind::Code, cro::SegmentKind::RoData, cro::SegmentKind::Data, cro::SegmentKind::Bss}) {
        EXPECT_EQ(fmt::format("{}", kind), cro::to_string(kind));
    }
    EXPECT_EQ(fmt::format("{}", cro::SegmentKind::RoData), "RoData");
}

TEST_F(CroImageTest, InternalRelocationsAreComputedForTheDataButWrittenIntoTheImage) {
    testkit::CroSpec spec = sample_spec();
    // Data word 4 gets the code segment's address + 8; code word 0x30 gets
    // the data segment's address (its new place).
    spec.relocation_patches = {{cro_tag(2, 4), 2, 0, 8}, {cro_tag(0, 0x30), 2, 2, 0}, {cro_tag(9, 0), 2, 0, 0}};
    const auto built = build_cro(spec);
    const auto image = m.put(base, built);
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    const std::uint32_t code = base + built.segment_offsets[0];
    // The patch lands in the image's own copy of the data, and the word in the data buffer stays
    // 0.
    EXPECT_EQ(m.word(base + built.segment_offsets[2] + 4), code + 8);
    EXPECT_EQ(m.word(data_buffer + 4), 0u);
    // The value is the buffer's address, so the segments have to be placed before the patches are
    // worked out.
    EXPECT_EQ(m.word(code + 0x30), data_buffer);
}

TEST_F(CroImageTest, ExportsAreReadByNameAndIndex) {
    testkit::LogCapture log;
    testkit::CroSpec spec = sample_spec();
    // Offset 0x40 equals the code segment's size, one past its last byte.
    spec.named_exports.push_back({"broken", cro_tag(0, 0x40)});
    spec.named_exports.push_back({"alpha", cro_tag(0, 0x14)});  // replaces the first
    spec.indexed_exports.push_back(cro_tag(5, 0));
    const auto built = build_cro(spec);
    const auto image = m.put(base, built);
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    const std::uint32_t code = base + built.segment_offsets[0];
    const auto exports = cro::read_cro_exports(m.memory, image);
    EXPECT_EQ(exports.named, (std::unordered_map<std::string, std::uint32_t>{
                                 {"alpha", code + 0x14}, {"beta", base + built.segment_offsets[1] + 4}}));
    // The export that can't be resolved stays in the list as 0. Leaving it out would shift the
    // indexes of the exports after it.
    EXPECT_EQ(exports.indexed, (std::vector<std::uint32_t>{code + 0x20, data_buffer + 8, 0}));
    EXPECT_TRUE(log.contains("CRO export 'broken' has an unresolvable segment tag 0x00000400"));
    EXPECT_EQ(cro::cro_module_name(m.memory, base), "sample");
}

TEST_F(CroImageTest, NamesStopAtTheLimitAndAtAnUnmappedPage) {
    // There is no NUL among the 600 characters, so only the limit of 512 ends the name.
    const std::string longer(600, 'n');
    put_bytes(m.memory, base, std::span(reinterpret_cast<const std::uint8_t*>(longer.data()), longer.size()));
    EXPECT_EQ(cro::read_cro_name(m.memory, base), std::string(512, 'n'));
    // These are the last three mapped bytes, so the name ends where the mapping does.
    put_bytes(m.memory, area + area_size - 3, Bytes{'a', 'b', 'c'});
    EXPECT_EQ(cro::read_cro_name(m.memory, area + area_size - 3), "abc");
    put_bytes(m.memory, base, Bytes{'o', 0xFF, 'k', 0});
    // 0xFF can't occur in UTF-8, so it becomes U+FFFD, the three bytes EF BF BD.
    EXPECT_EQ(cro::read_cro_name(m.memory, base), "o\xEF\xBF\xBDk");
}

TEST_F(CroImageTest, FixLevelsKeepTheirTablesAndNeverPassTheSize) {
    testkit::CroSpec spec = sample_spec();
    const auto built = build_cro(spec);
    // Levels 0 and 4 cut nothing: the result is 0 and no byte changes.
    for (std::uint32_t level : {0u, 4u}) {
        const auto image = m.put(base, built);
        ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
        const Bytes before = m.bytes(base, image.size);
        EXPECT_EQ(cro::fix_cro(m.memory, image, level), 0u);
        EXPECT_EQ(m.bytes(base, image.size), before);
    }

    // The segment table lies past the code: level 3 keeps it, rounded up.
    Bytes padded = built.bytes;
    padded.resize(0x3000, 0);
    testkit::BuiltCro big{padded, built.segment_offsets, {}};
    // The one 12-byte entry runs from 0x1FF8 to 0x2004, across a page boundary, so the kept end
    // rounds up to 0x3000. The entry's third word, the kind, is 0 from the padding, which makes it
    // code.
    testkit::put_u32le(big.bytes, 0xC8, 0x1FF8);
    testkit::put_u32le(big.bytes, 0xCC, 1);
    testkit::put_u32le(big.bytes, 0x1FF8, built.segment_offsets[0]);
    testkit::put_u32le(big.bytes, 0x1FFC, 0x40);
    auto image = m.put(base, big);
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(cro::fix_cro(m.memory, image, 3), 0x3000u);
    EXPECT_EQ(m.word(base + 0x98), 0x3000u);
    // Each pair from 0xD0 on is a table's address and count. Once cut, the address points at the
    // new end and the count is 0, so the tables read as empty.
    for (std::uint32_t field = 0xD0; field <= 0x130; field += 8) {
        EXPECT_EQ(m.word(base + field), base + 0x3000) << field;
        EXPECT_EQ(m.word(base + field + 4), 0u) << field;
    }

    image = m.put(base, big);
    // The end still rounds to 0x3000, which is past this size, so the result must be 0x2800.
    image.size = 0x2800;  // smaller than the rounded end
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(cro::fix_cro(m.memory, image, 3), 0x2800u);

    image = m.put(base, built);
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, buffers, false));
    EXPECT_EQ(cro::fix_cro(m.memory, image, 1), image.size) << "rounded up, then cut to the size";
    EXPECT_NE(m.word(base + 0xD4), 0u) << "level 1 keeps the exports";
    EXPECT_EQ(m.word(base + 0x12C), 0u);
}

}  // namespace

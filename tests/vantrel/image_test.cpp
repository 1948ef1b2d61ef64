/*
 * Tests how code images are made from an executable's segments and from CRO modules, above all
 * which start addresses they get and in which order. Most module tests describe a CroSpec, build
 * its bytes and read them back through module_file before asking for an image. The expected starts
 * come from exports, from imports by other modules and from relocation patches, and must fall
 * inside a code segment. The helper tests at the end skip the builder and fill CroModule structs
 * directly.
 */
#include <gtest/gtest.h>

#include "testkit/cro_builder.h"
#include "testkit/dump_bytes.h"
#include "vantrel/cro.h"
#include "vantrel/image.h"

namespace {

using testkit::Bytes;
using testkit::cro_tag;
using vantrel::ImageStart;
using vantrel::StartKind;

// Keeps the parsed module together with the bytes it came from, as an image needs both. If reading
// fails, the expectation records it and an empty module is returned, so the caller does not touch
// a missing value.
vantrel::ModuleFile module_file(const testkit::CroSpec& spec) {
    auto built = testkit::build_cro(spec);
    auto module = vantrel::read_cro(built.bytes);
    EXPECT_TRUE(module);
    return {module.value_or(vantrel::CroModule{}), built.bytes};
}

// Starts are listed as the entry point, exports, imports, then pointers found in ro and in data,
// and duplicates stay. Seven bytes of ro hold one whole word, so the last three are not read as a
// pointer.
TEST(VantrelExecutableImage, StartsInTheirOrder) {
    vantrel::CodeSegments s;
    s.text_address = s.base = 0x00100000;
    s.text = Bytes(0x100, 0);
    // ro: 7 bytes, one word; data: text + 1, the text's end, and just below it.
    s.ro = {0x01, 0x00, 0x10, 0x00, 0x04, 0x00, 0x10};
    s.data = Bytes(12, 0);
    testkit::put_u32le(s.data, 0, 0x00100001);
    testkit::put_u32le(s.data, 4, 0x00100100);
    // The text covers 0x00100000 up to 0x001000FF. This last byte still counts as inside, while
    // 0x00100100 in the word before is one past the end and is dropped.
    testkit::put_u32le(s.data, 8, 0x001000FF);
    const std::uint32_t exports[] = {0x00100040, 0x00100040};
    const std::uint32_t imports[] = {0x00100080};
    auto image = vantrel::chained_addresses(s, exports, imports);
    EXPECT_EQ(image.name, "executable");
    EXPECT_EQ(image.base, 0x00100000u);
    EXPECT_EQ(image.code.size(), 0x100u);
    // An executable has no set of relocated words at all, whereas a module image has one even when
    // it is empty.
    EXPECT_FALSE(image.relocated);
    EXPECT_EQ(image.starts, (std::vector<ImageStart>{{0x00100000, StartKind::EntryPoint},
                                                     {0x00100040, StartKind::Export},
                                                     {0x00100040, StartKind::Export},
                                                     {0x00100080, StartKind::Import},
                                                     {0x00100001, StartKind::DataPointer},
                                                     {0x00100001, StartKind::DataPointer},
                                                     {0x001000FF, StartKind::DataPointer}}));
}

testkit::CroSpec two_segments() {
    testkit::CroSpec spec;
    spec.name = "m";
    Bytes code(0x40, 0);
    // Byte i holds i, so a word that was not patched can be recognised: the one at 0x10 reads
    // 0x13121110.
    for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i);
    spec.segments = {{.kind = 0, .data = code}, {.kind = 2, .data = Bytes(0x20, 0)}};
    return spec;
}

// The image is made from the first code segment that is not empty. The empty one inserted in front
// is passed over, so the base is the offset of segment 1.
TEST(VantrelModuleImage, CodeSegmentChoice) {
    auto spec = two_segments();
    spec.segments.insert(spec.segments.begin(), testkit::CroSegmentSpec{.kind = 0, .data = {}});
    auto file = module_file(spec);
    auto image = vantrel::build_module_image(file, {});
    ASSERT_TRUE(image);
    EXPECT_EQ(image->base, file.module.segments[1].offset);
    EXPECT_EQ(image->code.size(), 0x40u);
    EXPECT_EQ(image->code[5], 5);

    // A first non-empty code segment one byte past the file: no image, even
    // though a later one fits.
    spec = two_segments();
    spec.segments.push_back({.kind = 0, .data = Bytes(0x10, 0)});
    // Built once to learn the size of the file. The segment has 0x40 bytes, so an offset of size -
    // 0x3F ends one byte past the file and size - 0x40 ends exactly with it.
    auto built = testkit::build_cro(spec);
    spec.segments[0].offset = static_cast<std::uint32_t>(built.bytes.size() - 0x3F);
    EXPECT_FALSE(vantrel::build_module_image(module_file(spec), {}));
    spec.segments[0].offset = static_cast<std::uint32_t>(built.bytes.size() - 0x40);
    EXPECT_TRUE(vantrel::build_module_image(module_file(spec), {}));
    // In 32 bits 0xFFFFFFF0 + 0x40 wraps to 0x30, which would seem to lie inside the file, so the
    // bounds check must not wrap.
    spec.segments[0].offset = 0xFFFFFFF0;  // offset + size overflows
    EXPECT_FALSE(vantrel::build_module_image(module_file(spec), {}));
}

// An export counts if its tag names an existing code segment and an offset below the segment's
// size. That drops the data export, offset 0x40 of 0x40 bytes and the missing segment 5. Named
// exports come before indexed ones.
TEST(VantrelModuleImage, ExportsNeedACodePlace) {
    auto spec = two_segments();
    spec.named_exports = {{"data", cro_tag(1, 0)}, {"end", cro_tag(0, 0x40)}, {"last", cro_tag(0, 0x3F)}};
    spec.indexed_exports = {cro_tag(0, 4), cro_tag(5, 0)};
    auto file = module_file(spec);
    const std::uint32_t code = file.module.segments[0].offset;
    EXPECT_EQ(vantrel::export_starts(file.module), (std::vector<std::uint32_t>{code + 0x3F, code + 4}));
    const std::uint32_t imports[] = {code + 8};
    auto image = vantrel::build_module_image(file, imports);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->starts, (std::vector<ImageStart>{
                                 {code + 0x3F, StartKind::Export}, {code + 4, StartKind::Export}, {code + 8, StartKind::Import}}));
}

// A patch can have three separate effects, and the flags in each row tell which to expect. The
// patch itself holds the tag of its place, a kind, the segment it points to and an offset in it,
// here 0x24.
TEST(VantrelModuleImage, PatchesFillWordsAndMarkPlaces) {
    struct Case {
        const char* what;
        testkit::CroPatchSpec patch;
        bool relocation;  // else an import patch
        // Set for kinds 2 and 38 when all four bytes of the place lie in the code. At offset 0x3D
        // only three bytes are left, so that place is not marked.
        bool relocated;
        // Needs a marked place, a relocation patch and a target in the code segment; import
        // patches mark the place but leave its bytes alone.
        bool written;
        // Depends on the target and not on the place or kind, so a patch in the data segment that
        // points at code still gives a start.
        bool start;
    };
    const Case cases[] = {
        {"kind 2 to code", {cro_tag(0, 0x10), 2, 0, 0x24}, true, true, true, true},
        {"kind 38 to code", {cro_tag(0, 0x10), 38, 0, 0x24}, true, true, true, true},
        {"kind 2 to data", {cro_tag(0, 0x10), 2, 1, 0x24}, true, true, false, false},
        {"kind 3 to code", {cro_tag(0, 0x10), 3, 0, 0x24}, true, false, false, true},
        {"kind 2 to a missing segment", {cro_tag(0, 0x10), 2, 7, 0x24}, true, true, false, false},
        {"last three bytes", {cro_tag(0, 0x3D), 2, 0, 0x24}, true, false, false, true},
        {"place in data", {cro_tag(1, 0), 2, 0, 0x24}, true, false, false, true},
        {"import kind 38", {cro_tag(0, 0x10), 38, 0, 0x24}, false, true, false, false},
        {"import kind 2, last bytes", {cro_tag(0, 0x3E), 2, 0, 0x24}, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto spec = two_segments();
        (c.relocation ? spec.relocation_patches : spec.import_patches).push_back(c.patch);
        auto file = module_file(spec);
        const std::uint32_t code = file.module.segments[0].offset;
        auto image = vantrel::build_module_image(file, {});
        ASSERT_TRUE(image) << c.what;
        ASSERT_TRUE(image->relocated) << c.what;
        // A tag has the segment in its low four bits and the offset above them, so shifting by 4
        // leaves the offset.
        const std::uint32_t place = code + (c.patch.target >> 4);
        EXPECT_EQ(image->relocated->contains(place), c.relocated) << c.what;
        EXPECT_EQ(image->relocated->size(), c.relocated ? 1u : 0u) << c.what;
        const std::uint32_t word = testkit::get_u32le(image->code, 0x10);
        // The word at 0x10 is read in all rows. A written patch stores the code base plus 0x24
        // there; otherwise the counting bytes must still be in place.
        EXPECT_EQ(word, c.written ? 0x24 + code : 0x13121110u) << c.what;
        const bool has_start = !image->starts.empty();
        EXPECT_EQ(has_start, c.start) << c.what;
        if (has_start) {
            EXPECT_EQ(image->starts[0], (ImageStart{code + 0x24, StartKind::Relocation})) << c.what;
        }
    }
}

// An image gets its import starts from what other modules, and the module itself, import from it
// by name. The import at offset 0x40 of a is just past the code and is left out.
TEST(VantrelModuleImage, ModulesImportingFromEachOther) {
    auto a_spec = two_segments();
    a_spec.name = "a";
    a_spec.imports = {{"b", {cro_tag(0, 4)}}};
    auto b_spec = two_segments();
    b_spec.name = "b";
    b_spec.imports = {{"a", {cro_tag(0, 8), cro_tag(0, 0x40)}}, {"b", {cro_tag(0, 0xC)}}};
    testkit::CroSpec static_spec;
    static_spec.name = "static";
    static_spec.imports = {{"a", {cro_tag(0, 0x20)}}};
    const std::vector<vantrel::ModuleFile> files = {module_file(a_spec), module_file(b_spec)};
    auto static_module = vantrel::read_cro(testkit::build_cro(static_spec).bytes);
    ASSERT_TRUE(static_module);

    // The static module is passed separately by pointer, apart from the list of files that images
    // are made from.
    auto a = vantrel::module_image(files, &*static_module, files[0]);
    auto b = vantrel::module_image(files, &*static_module, files[1]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->name, "a");
    const std::uint32_t a_code = files[0].module.segments[0].offset;
    const std::uint32_t b_code = files[1].module.segments[0].offset;
    // b's imports from a, then the static module's; b imports from itself too.
    EXPECT_EQ(a->starts, (std::vector<ImageStart>{{a_code + 8, StartKind::Import}, {a_code + 0x20, StartKind::Import}}));
    EXPECT_EQ(b->starts, (std::vector<ImageStart>{{b_code + 4, StartKind::Import}, {b_code + 0xC, StartKind::Import}}));
}

// A place is kept if its segment exists, its offset is below the segment's size and the whole word
// fits into the range. Places at 0x100 + 0x3C = 0x13C end exactly at 0x140 and are in; 0x13E would
// reach 0x142 and is out.
TEST(VantrelImageHelpers, AbsoluteRelocationPlaces) {
    vantrel::CroModule m;
    m.segments = {{0x100, 0x40, 0}, {0x200, 0x20, 2}, {0x300, 0x10, 0}};
    const std::uint32_t start = 0x100, end = 0x140;
    auto patch = [](std::uint32_t target, std::uint8_t kind) { return vantrel::CroPatch{target, 0, 0, kind}; };
    m.relocation_patches = {patch(cro_tag(0, 0x3C), 2),   // 4 below the end: in
                            patch(cro_tag(0, 0), 38),     // the start: in
                            patch(cro_tag(0, 0x3E), 2),   // 2 below the end: out
                            patch(cro_tag(0, 0x10), 3),   // kind 3: never
                            patch(cro_tag(15, 0), 2),     // index 15 of three
                            patch(cro_tag(1, 0x20), 2),   // offset equal to the size
                            patch(cro_tag(1, 0), 2)};     // resolves outside the range
    // Import patches count as well. The first one names 0x13C again, and the set keeps it once.
    m.import_patches = {patch(cro_tag(0, 0x3C), 38), patch(cro_tag(0, 0x20), 2)};
    EXPECT_EQ(vantrel::absolute_relocation_places(m, start, end), (std::set<std::uint32_t>{0x100, 0x120, 0x13C}));
    // The segment's kind does not matter for places.
    EXPECT_EQ(vantrel::absolute_relocation_places(m, 0x200, 0x220), (std::set<std::uint32_t>{0x200}));
}

// Each call to next goes on through the imports until one fits, in the order one, two, then the
// static module. The name must match with its case, and the tag must lie in a code segment.
// Repeats are given again, so 0x108 comes twice.
TEST(VantrelImageHelpers, FindNamedWalksOnePlaceAtATime) {
    vantrel::CroModule wanted;
    wanted.name = "lib";
    wanted.segments = {{0x100, 0x40, 0}, {0x200, 0x20, 1}};
    vantrel::CroModule one, two, crs;
    one.imports = {{"lib", cro_tag(1, 4)}, {"lib", cro_tag(0, 8)}, {"LIB", cro_tag(0, 0)}, {"lib", cro_tag(0, 8)}};
    // Offset 0x40 equals the segment's size and is passed over, while 0x3F gives 0x100 + 0x3F =
    // 0x13F.
    two.imports = {{"other", cro_tag(0, 0)}, {"lib", cro_tag(0, 0x40)}, {"lib", cro_tag(0, 0x3F)}};
    crs.imports = {{"lib", cro_tag(0, 0x10)}};
    const vantrel::CroModule* modules[] = {&one, &two};
    vantrel::NamedImportWalk walk(modules, &crs, wanted);
    for (std::uint32_t expected : {0x108u, 0x108u, 0x13Fu, 0x110u}) EXPECT_EQ(walk.next(), expected);
    EXPECT_EQ(walk.next(), std::nullopt);
    // Asked again after the end, the walk has to stay finished.
    EXPECT_EQ(walk.next(), std::nullopt);

    // An empty module list and a null static module are allowed and end the walk at once.
    vantrel::NamedImportWalk nothing({}, nullptr, wanted);
    EXPECT_EQ(nothing.next(), std::nullopt);
    // find_named gives the same places as the walk, gathered into one vector.
    EXPECT_EQ(vantrel::find_named({}, &crs, wanted), (std::vector<std::uint32_t>{0x110}));
}

}  // namespace

// The module registry: registering, linking both ways, the guest module
// lists, unlinking, and modules with bad tables.
#include <gtest/gtest.h>

#include <random>

#include "cro_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace cro_test;

// Modules are loaded into fixed slots and linked, and the tests read the patched code words to see
// which exporter served each import. A word holds either the export's address or the importer's
// own handler, which stands in while nothing serves it. Linking works both ways: a new module
// looks for exporters, and importers already there are offered its exports. With a static module
// registered, modules also join one of two guest lists by their auto-link flag. Unlinking takes
// all of this back.
constexpr std::uint32_t crs = CroMemory::slot(2) + 0x8000;
// The static code lies outside the writable area; the tests only compare addresses in it.
constexpr std::uint32_t crs_code = 0x00100000;

struct CroRegistryTest : ::testing::Test {
    CroMemory m;
    cro::CroRegistry registry;
    std::vector<testkit::BuiltCro> built;  // by slot

    CroRegistryTest() : built(3) {}

    void register_static() {
        testkit::CroSpec spec;
        spec.name = "static";
        spec.magic = "CRS0";
        spec.segments = {{0, {}, crs_code, 0x1000u}};
        spec.named_exports = {{"alpha", cro_tag(0, 0x10)}};
        // The static module sits in the upper half of slot 2, so a module loaded into that slot
        // must stay below 0x8000 bytes.
        const auto image = m.put(crs, build_cro(spec));
        ASSERT_TRUE(cro::register_crs(registry, m.memory, image.base, image.size));
    }
    // Loads the module into slot n and links it.
    void load(std::uint32_t n, const testkit::CroSpec& spec, bool auto_link = true) {
        built[n] = build_cro(spec);
        const auto image = m.put(CroMemory::slot(n), built[n]);
        // Each slot has its own page of buffers, with the data at its start and the BSS at 0x800,
        // so modules don't overwrite each other's data.
        const std::uint32_t buffers = CroMemory::slot(3) + 0x1000 * n;
        auto linked = cro::link_cro(registry, m.memory,
                                    {image.base, image.size, {buffers, 0x100, buffers + 0x800, 0x100}, auto_link, 0});
        ASSERT_TRUE(linked);
        // The last link argument is fix level 0, which cuts nothing, so the result is 0.
        EXPECT_EQ(*linked, 0u);
    }
    std::uint32_t code(std::uint32_t n) { return CroMemory::slot(n) + built[n].segment_offsets[0]; }
    std::uint32_t handler(std::uint32_t n) { return code(n) + 0x3C; }
    // The mark is byte 6 of the batch's first patch. Batches are counted with named imports first,
    // then indexed ones, then those by tag.
    std::uint32_t resolved(std::uint32_t n, std::size_t batch) {
        return m.byte(CroMemory::slot(n) + built[n].batch_offsets[batch] + 6);
    }
    // The two list words of a module header.
    std::pair<std::uint32_t, std::uint32_t> links(std::uint32_t address) {
        // In a listed module these are the next and the previous module. In the static module they
        // are the heads of the auto-link list and of the other list.
        return {m.word(address + 0x88), m.word(address + 0x8C)};
    }
};

testkit::CroSpec importer(std::string name, std::vector<std::string> imports) {
    testkit::CroSpec spec = sample_spec(std::move(name));
    // The exports go, so that the module can't serve its own imports by name.
    spec.named_exports.clear();
    for (std::size_t i = 0; i < imports.size(); ++i) {
        // Import i patches code word 4 * i, so the third import lands at 0x8.
        spec.named_imports.push_back({imports[i], patch_code_word(4 * static_cast<std::uint32_t>(i))});
    }
    return spec;
}

TEST_F(CroRegistryTest, TheStaticModuleIsRegisteredWithItsExports) {
    register_static();
    ASSERT_EQ(registry.modules.size(), 1u);
    const cro::CroModule& module = registry.modules[0];
    EXPECT_EQ(module.name, "static");
    EXPECT_EQ(module.named_exports.at("alpha"), crs_code + 0x10);
    EXPECT_TRUE(module.auto_link);
    EXPECT_EQ(registry.static_module, crs);
    EXPECT_EQ(links(crs), std::pair(0u, 0u));
}

TEST_F(CroRegistryTest, AModuleLoadedBeforeInitializeLinksButJoinsNoList) {
    // No static module is registered, so there is no list to join, but the import still resolves.
    load(0, sample_spec("exporter"));
    load(1, importer("importer", {"alpha"}));
    EXPECT_EQ(m.word(code(1)), code(0) + 0x10);
    EXPECT_EQ(resolved(1, 0), 1u);
    EXPECT_EQ(links(CroMemory::slot(1)), std::pair(0u, 0u));
}

TEST_F(CroRegistryTest, ModulesJoinTheListsOfTheirAutoLinkFlag) {
    register_static();
    const std::uint32_t a = CroMemory::slot(0), b = CroMemory::slot(1), c = CroMemory::slot(2);
    load(0, sample_spec("a"));
    EXPECT_EQ(m.word(crs + 0x88), a);
    // A list of one has no next module, and its head's previous is itself.
    EXPECT_EQ(links(a), std::pair(0u, a));
    load(1, sample_spec("b"));
    EXPECT_EQ(m.word(crs + 0x88), a);
    // The head's previous points at the tail, so a new module can be added at the end without
    // walking the list.
    EXPECT_EQ(links(a), std::pair(b, b));
    EXPECT_EQ(links(b), std::pair(0u, a));
    load(2, sample_spec("c"), false);
    EXPECT_EQ(links(crs), std::pair(a, c));
    EXPECT_EQ(links(c), std::pair(0u, c));
    EXPECT_EQ(registry.modules.size(), 4u);

    // An unknown address changes nothing.
    const Bytes before = m.bytes(area, area_size);
    cro::unlink_cro(registry, m.memory, 0x1234);
    EXPECT_EQ(registry.modules.size(), 4u);
    EXPECT_EQ(m.bytes(area, area_size), before);

    // The tail of a list: the head's previous becomes the new last module.
    cro::unlink_cro(registry, m.memory, b);
    EXPECT_EQ(links(a), std::pair(0u, a));
    EXPECT_EQ(links(b), std::pair(0u, 0u));
    // The head of a one-module list empties it.
    cro::unlink_cro(registry, m.memory, c);
    EXPECT_EQ(links(crs), std::pair(a, 0u));
    cro::unlink_cro(registry, m.memory, a);
    EXPECT_EQ(links(crs), std::pair(0u, 0u));
    EXPECT_EQ(registry.modules.size(), 1u);
}

TEST_F(CroRegistryTest, UnloadedModulesAreUnrebased) {
    load(0, sample_spec("a"));
    cro::unlink_cro(registry, m.memory, CroMemory::slot(0));
    EXPECT_TRUE(registry.modules.empty());
    EXPECT_EQ(m.word(CroMemory::slot(0) + 0xC0), testkit::get_u32le(built[0].bytes, 0xC0));
}

TEST_F(CroRegistryTest, ANonAutoLinkExporterServesOnlyImportersAlreadyThere) {
    load(0, sample_spec("exporter"), false);
    load(1, importer("later", {"alpha"}));
    EXPECT_EQ(m.word(code(1)), handler(1));
    EXPECT_EQ(registry.unresolved, std::vector<std::string>{"alpha"});

    registry = {};
    load(0, importer("earlier", {"alpha"}));
    EXPECT_EQ(m.word(code(0)), handler(0));
    load(1, sample_spec("exporter"), false);
    EXPECT_EQ(m.word(code(0)), code(1) + 0x10);
    EXPECT_EQ(resolved(0, 0), 1u);
}

TEST_F(CroRegistryTest, TheFirstRegisteredExporterKeepsAName) {
    load(0, sample_spec("first"));
    load(1, sample_spec("second"));
    load(2, importer("importer", {"alpha"}));
    EXPECT_EQ(m.word(code(2)), code(0) + 0x10);
}

TEST_F(CroRegistryTest, AtMost64UnresolvedNamesAreKept) {
    std::vector<std::string> names;
    for (int i = 0; i < 65; ++i) names.push_back(fmt::format("n{}", i));
    testkit::CroSpec spec = importer("many", names);
    for (auto& imp : spec.named_imports) imp.batch = patch_code_word(0);
    load(0, spec);
    ASSERT_EQ(registry.unresolved.size(), cro::unresolved_limit);
    EXPECT_EQ(registry.unresolved.back(), "n63");
    EXPECT_EQ(m.word(code(0)), handler(0));
}

TEST_F(CroRegistryTest, ImportModulesResolveByIndexAndSegmentAndUnloadBack) {
    testkit::CroSpec exporter = sample_spec("ex");
    load(0, exporter);
    testkit::CroSpec spec = importer("auto", {"alpha"});
    // Index 0, index 5 (past the exports), and a tag past its segment's size.
    spec.imports = {{"ex", {}, {{0, patch_code_word(0x8)}, {5, patch_code_word(0xC)}},
                     {{cro_tag(1, 0x100), patch_code_word(0x10)}}}};
    load(1, spec);
    EXPECT_EQ(m.word(code(1)), code(0) + 0x10);
    EXPECT_EQ(m.word(code(1) + 0x8), code(0) + 0x20);
    EXPECT_EQ(m.word(code(1) + 0xC), handler(1)) << "passed over";
    EXPECT_EQ(resolved(1, 2), 0u);
    EXPECT_EQ(m.word(code(1) + 0x10), CroMemory::slot(0) + built[0].segment_offsets[1] + 0x100);

    load(2, importer("manual", {"alpha"}), false);
    EXPECT_EQ(m.word(code(2)), code(0) + 0x10);

    cro::unlink_cro(registry, m.memory, CroMemory::slot(0));
    EXPECT_EQ(m.word(code(1)), handler(1));
    EXPECT_EQ(m.word(code(1) + 0x8), handler(1));
    EXPECT_EQ(m.word(code(1) + 0x10), handler(1));
    for (std::size_t batch : {0u, 1u, 3u}) EXPECT_EQ(resolved(1, batch), 0u) << batch;
    EXPECT_EQ(m.word(code(2)), code(0) + 0x10) << "a non-auto-link importer keeps its address";
    EXPECT_EQ(resolved(2, 0), 1u);
}

TEST_F(CroRegistryTest, ReverseLinkingServesImportModulesByName) {
    testkit::CroSpec spec = importer("user", {});
    spec.imports = {{"late", {}, {{1, patch_code_word(0x8)}}, {}}};
    load(0, spec);
    EXPECT_EQ(m.word(code(0) + 0x8), handler(0));
    load(1, sample_spec("late"), false);
    EXPECT_EQ(m.word(code(0) + 0x8), CroMemory::slot(3) + 0x1000 + 8) << "indexed export 1: data + 8";
}

TEST_F(CroRegistryTest, AHugeImportPatchCountLinksAtOnceWithAWarning) {
    testkit::LogCapture log;
    testkit::CroSpec spec = importer("huge", {"alpha"});
    built[0] = build_cro(spec);
    testkit::put_u32le(built[0].bytes, 0xFC, 0xFFFFFFFF);
    const auto image = m.put(CroMemory::slot(0), built[0]);
    const std::uint32_t buffers = CroMemory::slot(3);
    ASSERT_TRUE(cro::link_cro(registry, m.memory, {image.base, image.size, {buffers, 0x100, buffers + 0x800, 0x100}, true, 0}));
    EXPECT_TRUE(log.contains(
        fmt::format("CRO at 0x{:08X}: the table at 0xF8 runs past the module's end", CroMemory::slot(0))));
}

TEST_F(CroRegistryTest, RandomHeaderWordsNeverHurtTheHost) {
    testkit::LogCapture log("off");
    register_static();
    testkit::CroSpec spec = importer("swept", {"alpha", "beta"});
    spec.named_exports = {{"alpha", cro_tag(0, 0x10)}};
    spec.imports = {{"static", {cro_tag(0, 4)}, {{0, patch_code_word(0x8)}}, {}}};
    spec.relocation_patches = {{cro_tag(2, 4), 2, 0, 8}};
    const Bytes clean = build_cro(spec).bytes;
    std::mt19937 random(1234);
    for (int round = 0; round < 150; ++round) {
        Bytes bytes = clean;
        for (int k = 0; k < 4; ++k) {
            const std::uint32_t field = 0x84 + 4 * (random() % ((0x138 - 0x84) / 4));
            const std::uint32_t value = random() % 3 == 0 ? random() : random() % 0x400;
            testkit::put_u32le(bytes, field, value);
        }
        put_bytes(m.memory, CroMemory::slot(0), bytes);
        const std::uint32_t buffers = CroMemory::slot(3);
        auto linked = cro::link_cro(registry, m.memory, {CroMemory::slot(0), static_cast<std::uint32_t>(bytes.size()),
                                                         {buffers, 0x100, buffers + 0x800, 0x100}, round % 2 == 0,
                                                         static_cast<std::uint32_t>(round % 5)});
        if (linked) cro::unlink_cro(registry, m.memory, CroMemory::slot(0));
        EXPECT_LE(registry.modules.size(), 1u);
    }
}

}  // namespace

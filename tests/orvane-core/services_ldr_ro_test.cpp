// ldr:ro through the dispatcher: Initialize, LoadCRO in place, in pages of
// its own, mirrored and refused, unload, and the reports to a library.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "orvane_core/front_end.h"
#include "orvane_core/recompiled/runner.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"
#include "testkit/cro_builder.h"

namespace {

using namespace services_test;
using testkit::cro_tag;
using Bytes = std::vector<std::uint8_t>;

// Each test builds a module image in emulated memory, sends command words through the dispatcher
// and checks three places for the result: the reply words, the service state (registry and
// mappings) and the page bookkeeping of the system region. The fixture's request helper refills
// the command buffer before each command, and initialize and load put their own words on top of
// it. A test must put an image into its buffer before loading it, and an unload can write over
// that buffer again. The buffers lie 0x3000 bytes apart, which leaves room for a module rounded up
// to two pages.
constexpr std::uint32_t module_buffer = data_start;
constexpr std::uint32_t static_buffer = data_start + 0x3000;
constexpr std::uint32_t segment_buffers = data_start + 0x6000;
constexpr std::uint32_t map_at = 0x00500000;
// One byte more than 0x1800, so the size is not page aligned and rounding shows: a full mapping is
// 0x2000 bytes while the image stays 0x1801.
constexpr std::uint32_t module_size = 0x1801;

testkit::BuiltCro sample_module(std::string name = "sample") {
    testkit::CroSpec spec;
    spec.name = std::move(name);
    spec.segments = {{0, Bytes(0x40, 0x11)}, {2, Bytes(0x20, 0x33)}};
    spec.named_exports = {{"alpha", cro_tag(0, 0x10)}};
    auto built = testkit::build_cro(spec);
    // Pads the image with zeros to the size that load passes by default, so the request never
    // covers bytes the test did not write.
    built.bytes.resize(module_size, 0);
    return built;
}

struct LdrRo : ::testing::Test {
    ServiceMachine m;
    svc::LdrRoState& state = m.machine.ldr_ro;

    void put(std::uint32_t address, const Bytes& bytes) { mem::write_bytes(m.memory(), address, bytes); }
    void request(std::initializer_list<std::uint32_t> words) {
        // Words the reply leaves alone keep the marker or the request's own value, so a reply that
        // writes too much or too little is noticed.
        m.fill(16, untouched);
        m.set_words(words);
        m.request("ldr:ro");
    }
    // Registers a static module with one segment that has an address and a size but no bytes.
    // Nothing calls this by default: tests that load without it run with no static module
    // registered.
    void initialize(std::uint32_t map = 0) {
        testkit::CroSpec spec;
        spec.name = "static";
        spec.magic = "CRS0";
        spec.segments = {{0, {}, 0x00100000u, 0x1000u}};
        const Bytes bytes = testkit::build_cro(spec).bytes;
        put(static_buffer, bytes);
        request({0x00010082, static_buffer, static_cast<std::uint32_t>(bytes.size()), map});
    }
    // LoadCRO of the module in `module_buffer`.
    void load(std::uint32_t map, std::uint32_t fix_level = 0, std::uint32_t size = module_size,
              std::uint32_t buffer = module_buffer) {
        // The first segment buffer takes the Data segment, and the second starts 0x100 bytes
        // behind it. Repeated loads in one test share both, which is fine as long as the test does
        // not look at segment contents.
        request({0x000402C2, buffer, map, size, segment_buffers, 0, 0x100, segment_buffers + 0x100, 0x100, 1, fix_level});
    }
    // Predicts where the next load will land, because the service takes the lowest free pages.
    // Call it before the load; afterwards the same scan finds a later page. It returns 0 when the
    // region is full.
    std::uint32_t first_free_region_page() {
        const auto& physical = m.memory().physical;
        const auto& region = physical.regions[mem::region_system];
        for (std::uint32_t p = region.first_page; p < region.first_page + region.page_count; ++p) {
            if (physical.fcram_pages[p] != 1) return mem::fcram_base + p * mem::page_size;
        }
        return 0;
    }
    // The argument must be a physical address inside FCRAM, since the subtraction would wrap for a
    // lower one.
    bool page_used(std::uint32_t physical) {
        return m.memory().physical.fcram_pages[(physical - mem::fcram_base) / mem::page_size] == 1;
    }
};

TEST_F(LdrRo, InitializeRegistersTheStaticModuleAtItsBuffer) {
    initialize();
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00010040, 0}));
    EXPECT_EQ(state.registry.static_module, static_buffer);
    EXPECT_TRUE(state.mappings.empty());

    // A buffer of zeros has no module header, so the same command now answers with an error in
    // place of success.
    put(static_buffer, Bytes(0x100, 0));
    request({0x00010082, static_buffer, 0x100, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00010040, 0xD9012402}));
}

TEST_F(LdrRo, ALoadAtItsOwnBufferLinksInPlace) {
    put(module_buffer, sample_module().bytes);
    load(module_buffer);
    // The third word is the fixed size. It is 0 here because fix level 0 cuts nothing off.
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x00040080, 0, 0}));
    // No mapping entry means no pages were taken, so an unload has nothing to copy back or free.
    // The module is still in the registry.
    EXPECT_TRUE(state.mappings.empty());
    ASSERT_EQ(state.registry.modules.size(), 1u);
    EXPECT_EQ(state.registry.modules[0].address, module_buffer);
}

TEST_F(LdrRo, AModuleGetsPagesOfItsOwnAndItsImageGoesBackToTheBuffer) {
    const auto built = sample_module();
    put(module_buffer, built.bytes);
    // Must be read before the load, while the page is still free.
    const std::uint32_t physical = first_free_region_page();
    load(map_at);
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x00040080, 0, 0}));
    ASSERT_TRUE(state.mappings.contains(map_at));
    // The entry keeps both sizes: 0x2000 mapped bytes to unmap and free, and 0x1801 image bytes to
    // copy back.
    EXPECT_EQ(state.mappings[map_at], (svc::CroMapping{physical, 0x2000, module_buffer, module_size}));
    const auto mapping = mem::find_mapping(m.memory(), map_at);
    ASSERT_TRUE(mapping);
    EXPECT_EQ(mapping->size, 0x2000u);
    EXPECT_EQ(mapping->permissions, 7u);
    EXPECT_EQ(mapping->state, mem::MemoryState::Code);
    // After linking, the buffer and the mapping hold the same bytes, so a game that reads its
    // buffer sees the linked image.
    EXPECT_EQ(m.bytes(module_buffer, module_size), m.bytes(map_at, module_size));
    // The file stores an offset at 0xC0. The buffer's copy now holds that offset plus map_at, not
    // plus module_buffer, because the module runs at the mapping.
    EXPECT_EQ(mem::read_u32(m.memory(), module_buffer, 0xC0), map_at + testkit::get_u32le(built.bytes, 0xC0));
    EXPECT_TRUE(page_used(physical + 0x1000));

    // Unloading copies the image back, unmaps it and frees its pages.
    request({0x00050042, map_at});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00050040, 0}));
    EXPECT_FALSE(mem::find_mapping(m.memory(), map_at));
    EXPECT_FALSE(page_used(physical));
    EXPECT_TRUE(state.mappings.empty());
    EXPECT_TRUE(state.registry.modules.empty());
    // Unrebased; the moved Data segment keeps its buffer's place.
    Bytes expected = built.bytes;
    // The word at 0xC8 is the offset of the segment table. Entries are 12 bytes long, so adding 12
    // gives the second one, the Data segment.
    const std::uint32_t data_entry = testkit::get_u32le(built.bytes, 0xC8) + 12;
    // Unrebasing subtracts map_at from each address, so the entry becomes the distance from map_at
    // to the segment buffer, in unsigned 32-bit arithmetic, and not the offset the file had.
    testkit::put_u32le(expected, data_entry, segment_buffers - map_at);
    EXPECT_EQ(m.bytes(module_buffer, built.bytes.size()), expected);
}

TEST_F(LdrRo, AFixedModuleIsCutToItsFixedSize) {
    put(module_buffer, sample_module().bytes);
    const std::uint32_t physical = first_free_region_page();
    load(map_at, 3);
    // Fix level 3 reports a fixed size of 0x1000, so the second of the two pages is given up.
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x00040080, 0, 0x1000}));
    // The image size shrinks with the mapping, so a later unload copies back 0x1000 bytes and not
    // 0x1801.
    EXPECT_EQ(state.mappings[map_at], (svc::CroMapping{physical, 0x1000, module_buffer, 0x1000}));
    EXPECT_EQ(mem::find_mapping(m.memory(), map_at)->size, 0x1000u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), map_at + 0x1000));
    EXPECT_TRUE(page_used(physical));
    EXPECT_FALSE(page_used(physical + 0x1000));
}

TEST_F(LdrRo, LoadsTakeTheLowestFreePages) {
    const std::uint32_t physical = first_free_region_page();
    // Each module needs two pages, so m0 lands at the first free page and m1 0x2000 bytes above
    // it.
    for (std::uint32_t n = 0; n < 2; ++n) {
        put(module_buffer, sample_module(fmt::format("m{}", n)).bytes);
        load(map_at + 0x10000 * n);
        EXPECT_EQ(state.mappings[map_at + 0x10000 * n].physical, physical + 0x2000 * n);
    }
    request({0x00050042, map_at});
    // The unload just before copied m0's image back into this buffer, so the new module has to be
    // written after it.
    put(module_buffer, sample_module("m2").bytes);
    load(map_at + 0x20000);
    EXPECT_EQ(state.mappings[map_at + 0x20000].physical, physical);
}

TEST_F(LdrRo, WithoutFreePagesTheBufferIsMirrored) {
    auto& physical = m.memory().physical;
    const auto& region = physical.regions[mem::region_system];
    const std::uint32_t free = region.page_count * mem::page_size - mem::fcram_region_used(physical, mem::region_system);
    // Takes the whole rest of the region in one piece, so the load that follows cannot get a
    // single page.
    ASSERT_TRUE(mem::fcram_alloc_bottom(physical, mem::region_system, free));
    const std::uint32_t used = mem::fcram_region_used(physical, mem::region_system);

    testkit::LogCapture log;
    put(module_buffer, sample_module().bytes);
    load(map_at);
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x00040080, 0, 0}));
    EXPECT_EQ(messages_at(log, platform::log::Level::Warn, svc::ldr_ro_log_target),
              std::vector<std::string>{"ldr:ro: no memory for a 0x1801-byte module, running it from its buffer"});
    EXPECT_TRUE(state.mappings.empty());
    ASSERT_EQ(state.registry.modules.size(), 1u);
    EXPECT_EQ(state.registry.modules[0].address, map_at);
    // The mapping points at the physical memory of the buffer itself, which starts at the data
    // area, so both addresses show the same bytes.
    EXPECT_EQ(mem::find_mapping(m.memory(), map_at)->physical, data_physical);

    request({0x00050042, map_at});
    EXPECT_TRUE(state.registry.modules.empty());
    // The mirrored module owned no pages, so unloading it must not free any. The count stays at
    // the full region.
    EXPECT_EQ(mem::fcram_region_used(physical, mem::region_system), used);
}

TEST_F(LdrRo, TheStatusLineCountsTheStaticModule) {
    initialize();
    put(module_buffer, sample_module().bytes);
    load(map_at);
    // One loaded module plus the static one gives 2, although the registry keeps the static one in
    // a field of its own.
    EXPECT_NE(orvane_core::status_line(m.machine).find("| 2 modules |"), std::string::npos);
}

TEST_F(LdrRo, CommandsWithoutEffectAnswerSuccessAndOthersAreNotHandled) {
    for (std::uint32_t id : {2u, 3u, 6u, 7u, 8u}) {
        request({id << 16});
        // The reply header is the command id with 0x40 below it, for example 0x00030040 for
        // command 3, followed by a zero result.
        EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{id << 16 | 0x40, 0})) << id;
    }
    m.fill(4, untouched);
    // Calls the handler directly, because the dispatcher would answer a declined command itself.
    // The handler must return false without having written to the buffer.
    EXPECT_FALSE(svc::handle_ldr_ro(m.machine, m.buffer(), 0x000A0000));
    EXPECT_EQ(m.word(0), untouched);
}

TEST_F(LdrRo, ATooLargeModuleIsRefusedBeforeAnythingHappens) {
    const std::uint32_t used = mem::fcram_region_used(m.memory().physical, mem::region_system);
    const std::uint64_t unmapped = m.memory().unmapped_accesses;
    // Rounding 0xFFFFF001 up to a page gives 0x100000000, which is 0 in 32 bits. The size has to
    // be refused before it is rounded or used for a copy.
    load(map_at, 0, 0xFFFFF001);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00040040, 0xD9012402}));
    EXPECT_FALSE(mem::find_mapping(m.memory(), map_at));
    EXPECT_EQ(mem::fcram_region_used(m.memory().physical, mem::region_system), used);
    // An unchanged counter shows that the image was not read past mapped memory on the way to the
    // error.
    EXPECT_EQ(m.memory().unmapped_accesses, unmapped);
    EXPECT_TRUE(state.registry.modules.empty());

    request({0x00010082, static_buffer, 0xFFFFF001, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00010040, 0xD9012402}));
}

TEST_F(LdrRo, ANonModuleIsRefusedAndItsPagesWaitForTheUnload) {
    testkit::LogCapture log;
    put(module_buffer, Bytes(module_size, 0));
    const std::uint32_t used = mem::fcram_region_used(m.memory().physical, mem::region_system);
    load(map_at);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00040040, 0xD9012402}));
    EXPECT_TRUE(log.contains(fmt::format("ldr:ro: the buffer at 0x{:08X} is not a CRO", module_buffer)));
    // The pages are taken before the image is examined, and the error leaves them mapped. The
    // unload below gives them back, although no module was linked there.
    EXPECT_TRUE(state.mappings.contains(map_at));
    request({0x00050042, map_at});
    EXPECT_EQ(mem::fcram_region_used(m.memory().physical, mem::region_system), used);
}

TEST_F(LdrRo, AnAttachedLibraryLearnsWhereItsModuleRuns) {
    auto library = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_GEN6);
    ASSERT_TRUE(library) << library.error();
    auto runner = orvane_core::recompiled::natives_switch(std::move(*library));
    ASSERT_TRUE(runner);
    m.machine.runner = std::move(*runner);
    // A reference into the library that the machine's runner now owns, so it follows later loads
    // and unloads. Taking it before the move would refer to the wrong object.
    const auto& placements = m.machine.runner->library()->placements;

    testkit::LogCapture log;
    put(module_buffer, sample_module("mod").bytes);
    load(map_at);
    EXPECT_EQ(m.word(1), 0u);
    EXPECT_TRUE(log.contains("recompiled code for mod runs at 0x00500000"));
    EXPECT_EQ(placements.size(), 1u);

    request({0x00050042, map_at});
    EXPECT_TRUE(placements.empty());
}

}  // namespace

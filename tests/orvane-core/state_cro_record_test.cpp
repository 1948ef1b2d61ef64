// The CRO modules' saved record: a fresh record's bytes, a linked registry
// with a mirror read back whole, names that are not UTF-8, the cap on
// unresolved names, and what an attached library hears when a load swaps
// the modules.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "cro_fixture.h"
#include "orvane_core/recompiled/runner.h"
#include "orvane_core/state/cro_record.h"
#include "state_fixture.h"
#include "testkit/testkit.h"
#include "vantrel/abi/native_library.h"

namespace {

using namespace cro_test;
using namespace state_test;
using orvane_core::services::CroMapping;
using orvane_core::services::LdrRoState;

constexpr std::uint32_t crs = CroMemory::slot(2) + 0x8000;

Bytes cro_bytes(const LdrRoState& state) {
    return encoded([&](st::Encoder& e) { st::write_cro_state(e, state); });
}

// The static module and one module linked against it, and a mirror.
LdrRoState linked_state(CroMemory& m) {
    LdrRoState state;
    testkit::CroSpec crs_spec;
    crs_spec.name = "static";
    crs_spec.magic = "CRS0";
    crs_spec.segments = {{0, {}, 0x00100000u, 0x1000u}};
    crs_spec.named_exports = {{"alpha", cro_tag(0, 0x10)}};
    const auto static_image = m.put(crs, build_cro(crs_spec));
    // The static module has to be registered before the other is linked, so that its export
    // "alpha" is there to be found.
    EXPECT_TRUE(cro::register_crs(state.registry, m.memory, static_image.base, static_image.size));
    testkit::CroSpec spec = sample_spec("sample");
    // Nothing exports "missing", so it ends up among the unresolved names, while "alpha" is found
    // in the static module. The record thus has both outcomes to carry.
    spec.named_imports = {{"missing", patch_code_word(0)}, {"alpha", patch_code_word(4)}};
    const auto image = m.put(CroMemory::slot(0), build_cro(spec));
    const std::uint32_t buffers = CroMemory::slot(3);
    EXPECT_TRUE(cro::link_cro(state.registry, m.memory,
                              {image.base, image.size, {buffers, 0x100, buffers + 0x800, 0x100}, true, 0}));
    // Put into the map by hand: the record needs the entry, not a real mapping in memory.
    state.mappings[0x00500000] = CroMapping{0x27000000, 0x2000, CroMemory::slot(0), image.size};
    return state;
}

// The bytes are an absent static module, then the counts of modules, unresolved names and mirrors,
// all 0.
TEST(CroRecord, AFreshRecordIsFourEmptyFields) { EXPECT_EQ(hex(cro_bytes(LdrRoState{})), "00 00 00 00"); }

TEST(CroRecord, ALinkedRegistryReadsBackWhole) {
    CroMemory m;
    const LdrRoState state = linked_state(m);
    ASSERT_EQ(state.registry.modules.size(), 2u);
    // Checks the setup: without an unresolved name the round trip would say nothing about that
    // list.
    ASSERT_EQ(state.registry.unresolved, std::vector<std::string>{"missing"});
    expect_record_round_trip(state, st::write_cro_state, st::read_cro_state);
    // The mirrors come last: the key, the buffer, then the pages and the
    // length.
    const Bytes bytes = cro_bytes(state);
    // The record's order is not the struct's: the buffer is written straight after the key, ahead
    // of the pages. The leading 1 is the number of mirrors.
    const Bytes mirrors = encoded([&](st::Encoder& e) {
        e.write_u32(1);
        e.write_u32(0x00500000);
        e.write_u32(CroMemory::slot(0));
        e.write_u32(0x27000000);
        e.write_u32(0x2000);
        e.write_u32(state.mappings.at(0x00500000).length);
    });
    ASSERT_GE(bytes.size(), mirrors.size());
    EXPECT_EQ(hex(std::span(bytes).last(mirrors.size())), hex(mirrors));
}

TEST(CroRecord, NamesFromGuestMemoryTravelAsTheirBytes) {
    LdrRoState state;
    cro::CroModule module;
    // Neither FF nor the pair C3 28 is valid UTF-8, so a reader or writer that checked or replaced
    // characters would change these names.
    module.name = std::string("mod\xFF", 4);
    module.named_exports[std::string("\xC3\x28")] = 0x100;
    module.address = 0x00500000;
    state.registry.modules.push_back(module);
    state.registry.unresolved.push_back(std::string("\xFE"));
    expect_record_round_trip(state, st::write_cro_state, st::read_cro_state);
    // Byte 0 is the absent static module and byte 1 the module count, so the length 4 is byte 2,
    // "mod" takes bytes 3 to 5 and FF is byte 6.
    EXPECT_EQ(cro_bytes(state)[2], 0x04);  // the name's length, then its bytes
    EXPECT_EQ(cro_bytes(state)[6], 0xFF);
}

TEST(CroRecord, OnlyTheFirstUnresolvedNamesAreKept) {
    LdrRoState state;
    // The loop includes the limit and so adds one name too many. With a limit of 64 it makes n0 to
    // n64, and n64 is the one dropped.
    for (int i = 0; i <= static_cast<int>(cro::unresolved_limit); ++i) {
        state.registry.unresolved.push_back(fmt::format("n{}", i));
    }
    auto back = decoded(cro_bytes(state), st::read_cro_state);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->registry.unresolved.size(), cro::unresolved_limit);
    EXPECT_EQ(back->registry.unresolved.back(), "n63");
}

TEST(CroRecord, BadBytesFailWithTheirKind) {
    // The first row breaks the static module's tag. The second gives one module named "m" and puts
    // a 2 where a flag is due after five zero bytes. The third announces one unresolved name and
    // ends there.
    const std::vector<std::pair<Bytes, st::EncodingError>> cases = {
        {{0x02}, st::EncodingError::InvalidOptionTag},
        {{0x00, 0x01, 0x01, 'm', 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, st::EncodingError::InvalidBool},
        {{0x00, 0x00, 0x01}, st::EncodingError::InputEnded},
    };
    for (const auto& [bytes, kind] : cases) {
        auto read = decoded(bytes, st::read_cro_state);
        ASSERT_FALSE(read.has_value()) << hex(bytes);
        EXPECT_EQ(read.error(), kind) << hex(bytes);
    }
}

// Gives the tests a runner with a real library loaded, because what they check is the library's
// list of placements after the modules are swapped.
struct Announced : ::testing::Test {
    CroMemory m;
    std::unique_ptr<orvane_core::NativeRunner> runner;

    void SetUp() override {
        auto library = vantrel::abi::load_library_symbols(ORVANE_FIXTURE_GEN6);
        ASSERT_TRUE(library) << library.error();
        // The library moves into the runner, so from here on it is reached through
        // runner->library().
        auto made = orvane_core::recompiled::natives_switch(std::move(*library));
        ASSERT_TRUE(made);
        runner = std::move(*made);
    }
    const std::vector<vantrel::abi::Placement>& placements() { return runner->library()->placements; }
    static LdrRoState with_module(std::string name, std::uint32_t base) {
        LdrRoState state;
        cro::CroModule module;
        module.name = std::move(name);
        module.address = base;
        module.size = 0x100;
        state.registry.modules.push_back(module);
        return state;
    }
};

TEST_F(Announced, AModuleOnlyInTheStateIsPlacedAtItsSavedBase) {
    testkit::LogCapture log;
    // The running module has another name than the saved one, so "mod" is new to the library and
    // must be announced with the base from the state.
    LdrRoState running = with_module("other", 0x00600000);
    st::restore_cro_state(with_module("mod", 0x00500000), running, runner.get(), m.memory);
    ASSERT_EQ(placements().size(), 1u);
    EXPECT_EQ(placements()[0].base, 0x00500000u);
    EXPECT_TRUE(log.contains("recompiled code for mod runs at 0x00500000"));
    EXPECT_EQ(running.registry.modules.at(0).name, "mod");
}

TEST_F(Announced, AModuleOnlyInTheRunningMachineIsUnloaded) {
    LdrRoState running;
    // Loads the module through the same call first, so that there is a placement for the second,
    // empty state to take away.
    st::restore_cro_state(with_module("mod", 0x00500000), running, runner.get(), m.memory);
    ASSERT_EQ(placements().size(), 1u);
    st::restore_cro_state(LdrRoState{}, running, runner.get(), m.memory);
    EXPECT_TRUE(placements().empty());
    EXPECT_TRUE(running.registry.modules.empty());
}

TEST(CroRecordWithoutLibrary, TheRecordSimplyReplacesTheModules) {
    CroMemory m;
    LdrRoState running;
    // A leftover value that the saved record must overwrite, showing that the state is replaced
    // and not merged.
    running.registry.static_module = 0x1234;
    LdrRoState saved = linked_state(m);
    // The saved state is moved into the call, so the comparison needs its own copy.
    const LdrRoState copy = saved;
    st::restore_cro_state(std::move(saved), running, nullptr, m.memory);
    EXPECT_EQ(running, copy);
}

}  // namespace

// Relocation arithmetic, batches and the reset of a module's imports.
#include <gtest/gtest.h>

#include "cro_fixture.h"
#include "orvane_core/memory/generations.h"
#include "testkit/testkit.h"

namespace {

using namespace cro_test;

// Exercises CRO relocation at three levels: one word patched by apply_relocation, a run of 12-byte
// patch records walked by apply_relocation_batch, and a prepared module whose imports are reset.
// The tests share a fixture memory divided into slots, with the module in slot 0 and, in the
// lower-level tests, the patched words in slot 1. Results are read back as guest words, resolved
// flags and captured log lines, so a case that writes nothing must still show the right warning or
// silence.
constexpr std::uint32_t base = CroMemory::slot(0);
constexpr std::uint32_t target = CroMemory::slot(1);

struct CroRelocationTest : ::testing::Test {
    CroMemory m;
};

TEST_F(CroRelocationTest, RawTypesWriteTheirWordsOrWarn) {
    struct Case {
        std::uint8_t raw;
        std::optional<std::uint32_t> word;  // none: nothing written
        std::string name;
    };
    // With symbol 0x1000 and addend 0x20, raw types 2 and 10 both store 0x1020. Type 3 also
    // subtracts the place, passed as the last argument, in 32-bit unsigned arithmetic.
    const Case cases[] = {
        {0, std::nullopt, "Nothing"},
        {2, 0x1000 + 0x20, "AbsoluteAddress"},
        {10, 0x1000 + 0x20, "AbsoluteAddress"},
        {3, 0x1000 + 0x20 - target, "RelativeAddress"},
        {4, std::nullopt, "ThumbBranch"},
        {5, std::nullopt, "ArmBranch"},
        {6, std::nullopt, "ModifyArmBranch"},
        {42, std::nullopt, "AlignedRelativeAddress"},
        {28, std::nullopt, "Unknown(28)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log;
        // Presetting a marker makes "nothing written" visible; a word left at zero could not be
        // told from a stored zero.
        m.set_word(target, 0xCAFEF00D);
        const cro::RelocationKind kind = cro::relocation_kind(c.raw);
        EXPECT_EQ(cro::to_string(kind), c.name);
        cro::apply_relocation(m.memory, target, kind, 0x20, 0x1000, target);
        EXPECT_EQ(m.word(target), c.word.value_or(0xCAFEF00D));
        // Raw type 0 is the one case that neither writes nor warns.
        const bool warns = !c.word && c.raw != 0;
        EXPECT_EQ(log.messages(cro::log_target),
                  warns ? std::vector<std::string>{fmt::format("CRO relocation type {} is not implemented", c.name)}
                        : std::vector<std::string>{});
    }
}

TEST_F(CroRelocationTest, ARelativeAddressBelowThePlaceWraps) {
    // The sum 0x10 + 4 is 0x14, and subtracting the larger place address wraps modulo 2^32 instead
    // of failing.
    cro::apply_relocation(m.memory, target, cro::relocation_kind(3), 4, 0x10, target);
    EXPECT_EQ(m.word(target), 0x14u - target);
}

TEST_F(CroRelocationTest, PatchesLandInReadOnlyCodeAndRenewItsGenerations) {
    // Two read-only pages; the word crosses from the first into the second.
    constexpr std::uint32_t code = 0x00600000;
    constexpr std::uint32_t code_physical = 0x20600000;
    mem::map_range(m.memory, code, code_physical, 0x2000, mem::permission_read | mem::permission_execute,
                   mem::MemoryState::Code);
    // Tracking covers a third page beyond the two mapped ones, as a control that must stay
    // unchanged.
    const std::uint64_t generation = mem::track_physical_range(m.memory, code_physical, 0x3000);
    // The word starts two bytes before the page boundary, so two bytes land in each page and both
    // generations must be renewed.
    cro::apply_relocation(m.memory, code + 0xFFE, cro::relocation_kind(2), 0, 0x11223344, code + 0xFFE);
    EXPECT_EQ(m.word(code + 0xFFE), 0x11223344u);
    EXPECT_FALSE(mem::physical_range_unchanged(m.memory, code_physical, 0x1000, generation));
    EXPECT_FALSE(mem::physical_range_unchanged(m.memory, code_physical + 0x1000, 0x1000, generation));
    EXPECT_TRUE(mem::physical_range_unchanged(m.memory, code_physical + 0x2000, 0x1000, generation));

    testkit::LogCapture log;
    cro::apply_relocation(m.memory, 0x00700000, cro::relocation_kind(2), 0, 1, 0);
    EXPECT_EQ(log.messages(cro::log_target), std::vector<std::string>{"CRO relocation targets unmapped 0x00700000"});
}

// A module whose one code segment covers slot 1 and whose patches lie at
// slot 0 + 0x200; the batch is written straight into memory.
struct BatchTest : CroRelocationTest {
    static constexpr std::uint32_t patches = base + 0x200;
    BatchTest() {
        // Header words 0xC8 and 0xCC give the segment table's address and entry count. The table
        // entry is an address followed by a size, and tags with segment 0 resolve against it.
        m.set_word(base + 0xC8, base + 0x100);
        m.set_word(base + 0xCC, 1);
        m.set_word(base + 0x100, target);
        m.set_word(base + 0x104, slot_size);
    }
    // Patch n writes the word at target + 4 n.
    void put_patch(std::uint32_t n, bool last) {
        // A record is 12 bytes: the target tag, the type at +4, the last flag at +5, the resolved
        // flag at +6 and the addend at +8. The addend n makes each patched word distinct: with
        // symbol 0x100, patch 3 stores 0x103 at target + 12.
        const std::uint32_t at = patches + 12 * n;
        m.set_word(at, cro_tag(0, 4 * n));
        mem::interp_write8(m.memory, at + 4, 2);
        mem::interp_write8(m.memory, at + 5, last ? 1 : 0);
        m.set_word(at + 8, n);
    }
};

TEST_F(BatchTest, ABatchStopsAtItsLastFlag) {
    put_patch(0, true);
    put_patch(1, true);
    cro::apply_relocation_batch(m.memory, base, patches, 0x100, 1);
    EXPECT_EQ(m.word(target), 0x100u);
    // Patch 1 would have stored 0x101 here, so zero shows that the walk ended at patch 0.
    EXPECT_EQ(m.word(target + 4), 0u);
    EXPECT_EQ(m.byte(patches + 6), 1);
}

TEST_F(BatchTest, ABatchWithoutAnEndMarkerIsCutOffAndWarns) {
    for (std::uint32_t n = 0; n < 4100; ++n) put_patch(n, false);
    testkit::LogCapture log;
    cro::apply_relocation_batch(m.memory, base, patches, 0x100, 1);
    // Patch 4096 starts at 12 x 4096 = 0xC000 past the first and is still applied; patch 4097 is
    // not.
    EXPECT_EQ(m.word(target + 4 * 4096), 0x100u + 4096);
    EXPECT_EQ(m.word(target + 4 * 4097), 0u) << "4,097 patches, start to start + 0xC000";
    EXPECT_EQ(log.messages(cro::log_target),
              std::vector<std::string>{fmt::format("CRO relocation batch at 0x{:08X} has no end marker", patches)});
    EXPECT_EQ(m.byte(patches + 6), 1) << "the resolved flag is still written";
}

TEST_F(CroRelocationTest, ResettingImportsPointsThemAtTheHandler) {
    testkit::CroSpec spec = sample_spec();
    spec.named_imports = {{"x", patch_code_word(0x0)}, {"y", patch_code_word(0x4, 2)}};
    const auto built = build_cro(spec);
    const auto image = m.put(base, built);
    ASSERT_TRUE(cro::prepare_cro(m.memory, image, {CroMemory::slot(3), 0x100, CroMemory::slot(3) + 0x100, 0x100}, false));
    const std::uint32_t code = base + built.segment_offsets[0];
    // Set the flags first, so that the zeros checked after the reset must come from the reset
    // itself.
    for (std::uint32_t batch : built.batch_offsets) mem::interp_write8(m.memory, base + batch + 6, 1);

    cro::reset_cro_imports(m.memory, image);
    EXPECT_EQ(m.word(code), code + 0x3C);
    // The second import's addend of 2 is kept when the handler's address stands in for the symbol.
    EXPECT_EQ(m.word(code + 4), code + 0x3C + 2);
    for (std::uint32_t batch : built.batch_offsets) EXPECT_EQ(m.byte(base + batch + 6), 0);

    // An unresolvable handler: nothing is written, the flags still clear.
    m.set_word(code, 0x5555);
    // The word at 0xAC is the handler's tag. Offset 0x3C resolved above, while 0x40 in the same
    // segment does not.
    m.set_word(base + 0xAC, cro_tag(0, 0x40));
    for (std::uint32_t batch : built.batch_offsets) mem::interp_write8(m.memory, base + batch + 6, 1);
    cro::reset_cro_imports(m.memory, image);
    EXPECT_EQ(m.word(code), 0x5555u);
    for (std::uint32_t batch : built.batch_offsets) EXPECT_EQ(m.byte(base + batch + 6), 0);
}

}  // namespace

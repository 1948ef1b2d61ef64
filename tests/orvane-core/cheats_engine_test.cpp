// The cheat engine's code kinds, its writes and undo bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory_fixture.h"
#include "orvane_core/cheats/engine.h"

namespace {

namespace ch = orvane_core::cheats;
namespace mem = orvane_core::memory;

constexpr std::uint32_t text = 0x00100000;
constexpr std::uint32_t data = 0x00200000;
constexpr std::uint32_t rodata = 0x00300000;

// Maps one page each of executable, writable and read-only memory, so a test picks its permissions
// by picking an address. Memory and write state are built anew for each test but persist between
// run calls within it, so tests clear whatever an earlier run left behind.
struct CheatEngine : ::testing::Test {
    mem::Memory memory = memory_test::fresh_memory();
    ch::CheatWriteState state;

    CheatEngine() {
        mem::map_range(memory, text, 0x20000000, 0x1000, mem::permission_read | mem::permission_execute,
                       mem::MemoryState::Code);
        mem::map_range(memory, data, 0x20001000, 0x1000, mem::permission_read | mem::permission_write,
                       mem::MemoryState::Private);
        mem::map_range(memory, rodata, 0x20002000, 0x1000, mem::permission_read, mem::MemoryState::Static);
        // The end is one past the last byte of the text page. Writes to rodata fall outside this
        // range, which is what separates a forced write from a code change.
        state.code_range = ch::AddressRange{text, text + 0x1000};
    }
    void run(std::vector<std::string> lines) {
        const auto codes = ch::parse_code_lines(lines);
        ch::run_cheat_codes(memory, state, pad, codes);
    }
    std::uint32_t word(std::uint32_t address) { return mem::interp_read32(memory, address); }
    std::uint8_t byte(std::uint32_t address) { return mem::interp_read8(memory, address); }
    std::uint32_t pad = 0;
};

TEST_F(CheatEngine, LoopsRunTheirBlockValuePlusOneTimes) {
    // Zero still gives one pass, and 3 gives four.
    for (auto [count, expected] : {std::pair{3u, 4u}, std::pair{0u, 1u}}) {
        mem::interp_write32(memory, data, 0);
        // Each pass adds one to the word through the data register, and
        // writes the pass's count into a second word.
        run({fmt::format("C0000000 {:08X}", count), "D9000000 00200000", "D4000000 00000001", "D6000000 00200000",
             "D3000000 00000000", "D6000000 00200010", "D3000000 00000000", "D1000000 00000000"});
        EXPECT_EQ(word(data), expected);
        // This word is never cleared between the two counts, so the second round must overwrite
        // the 4 left by the first with 1.
        EXPECT_EQ(word(data + 0x10), expected);
    }
}

TEST_F(CheatEngine, ConditionsCompareAsThePartSays) {
    struct Case {
        std::string condition;
        std::uint32_t halfword;
        bool holds;
    };
    // The code's operand stands on the left of the comparison: 30 holds because 0x35 is above
    // 0x34, and 40 fails because 0x35 is not below it. In the 70 lines the upper half, 0x00FF,
    // masks bits out of the halfword first.
    const Case cases[] = {
        {"70200000 00FF0012", 0x00FF, true},   // low byte cleared: 0 < 0x12
        {"70200000 00FF0012", 0x0100, false},  // 0x0100 is not below 0x12
        {"90200000 00000034", 0x0034, true},
        {"30200000 00000035", 0x0034, true},
        {"40200000 00000035", 0x0034, false},
        {"DD000000 00000000", 0, true},
        {"DD000000 00000003", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        // Writing a full word zeroes the upper half, so the result doesn't depend on stale bytes
        // there.
        mem::interp_write32(memory, data, c.halfword);
        // The marker byte must start at zero, or a case that holds would leave its 1 for the next.
        mem::interp_write32(memory, data + 8, 0);
        run({c.condition, "20200008 00000001", "D0000000 00000000"});
        EXPECT_EQ(byte(data + 8), c.holds ? 1 : 0);
    }
    pad = 0x3;
    // Both pad bits are now set, so the mask that failed in the table holds. The marker is 2
    // because the table only ever writes 1.
    run({"DD000000 00000003", "20200008 00000002"});
    EXPECT_EQ(byte(data + 8), 2);
}

TEST_F(CheatEngine, PatchCodesWriteWordsThenBytes) {
    mem::interp_write32(memory, data + 0x10, 0);
    mem::interp_write32(memory, data + 0x14, 0);
    // Five bytes are one whole word plus one byte. The second word gives only its low byte, AA,
    // and 556677 is dropped.
    run({"E0200010 00000005", "11223344 556677AA", "20200020 00000009"});
    EXPECT_EQ(word(data + 0x10), 0x11223344u);
    EXPECT_EQ(word(data + 0x14), 0xAAu);
    EXPECT_EQ(byte(data + 0x20), 9) << "execution goes on two lines after the E line";

    run({"E0200030 00000000", "20200031 00000007"});
    // The byte 07 at offset 0x31 reads back as 0x0700 in the little-endian word. Had the line been
    // taken as patch data, the byte write would not have run.
    EXPECT_EQ(word(data + 0x30), 0x0700u) << "N = 0 consumes no line";
}

TEST_F(CheatEngine, RunawayCodesStopAtTheStepLimit) {
    // A false condition inside a loop, then D2: back to the C line, still skipping.
    run({"C0000000 00000002", "50200000 12345678", "D2000000 00000000", "20200040 00000001"});
    EXPECT_EQ(byte(data + 0x40), 0);

    // A huge E code ends within the frame.
    mem::interp_write32(memory, data, 0);
    // The length claims far more data than the single line supplies. The first word must still
    // land, and run must return.
    run({"E0200000 FFFFFFFF", "00000001 00000002"});
    EXPECT_EQ(word(data), 1u);
}

TEST_F(CheatEngine, RecordingKeepsTheFirstByteAndSkipsUnchangedWrites) {
    state.recording = true;
    mem::interp_write8(memory, data + 1, 0x00);
    run({"20200001 00000000"});
    EXPECT_TRUE(state.undo.empty()) << "a write of the value already there records nothing";
    run({"20200001 00000001"});
    run({"20200001 00000002"});
    // Each entry packs two bytes: the last one written in the high half, the original in the low
    // half. After writing 1 and then 2 over 0 the entry is 0x0200, so the original survives
    // repeated writes.
    EXPECT_EQ(state.undo, (std::map<std::uint32_t, std::uint16_t>{{data + 1, 0x0200}}));

    // The game stored 0x05: it stays. Another byte goes back.
    run({"20200002 00000003"});
    // Memory now holds 0x05 while the entry says 0x02 was written last, and that mismatch keeps
    // the byte from being restored.
    mem::interp_write8(memory, data + 1, 0x05);
    state.recording = false;
    ch::put_bytes_back(memory, state, state.undo);
    EXPECT_EQ(byte(data + 1), 0x05);
    EXPECT_EQ(byte(data + 2), 0x00);

    // Nothing goes back onto a page that is no longer mapped.
    mem::unmap_range(memory, data, 0x1000);
    // The counter is sampled after unmapping, so even an attempted access by the restore would
    // show up as a difference.
    const auto accesses = memory.unmapped_accesses;
    ch::put_bytes_back(memory, state, {{data + 3, 0x0100}});
    EXPECT_EQ(memory.unmapped_accesses, accesses);
}

TEST_F(CheatEngine, WordsIntoReadOnlyCodeAreForcedAndMarkTheCode) {
    run({"00100004 A1B2C3D4"});
    EXPECT_EQ(word(text + 4), 0xA1B2C3D4u);
    EXPECT_TRUE(state.code_changed);

    state.code_changed = false;
    run({"00300002 01020304"});  // read-only, outside the text, across two words
    // The little-endian bytes 04 03 02 01 start at offset 2: the first two fill the top of this
    // word, the other two the bottom of the next.
    EXPECT_EQ(word(rodata), 0x03040000u);
    EXPECT_EQ(word(rodata + 4), 0x0102u);
    EXPECT_FALSE(state.code_changed);

    run({"00700000 00000001"});  // unmapped: nothing
    EXPECT_EQ(ch::cheat_read(memory, 0x00700000, 4), 0u);
    EXPECT_EQ(ch::cheat_read(memory, data + 0xFFE, 4), 0u) << "its end lies outside every mapping";
}

TEST_F(CheatEngine, ModuleRangesAreTouchedByTheirFirstAddress) {
    state.module_ranges = {{data + 0x100, data + 0x200}};
    // Flags pair with module_ranges by index, so both lists need the same length.
    state.module_touched = {false};
    // This byte lies one below the range start, and the next write hits the start itself, pinning
    // the lower bound as inclusive.
    run({"202000FF 00000001"});
    EXPECT_FALSE(state.module_touched[0]);
    run({"20200100 00000001"});
    EXPECT_TRUE(state.module_touched[0]);
}

}  // namespace

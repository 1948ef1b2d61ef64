// The configuration memory page and the shared page.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "orvane_core/config_pages.h"
#include "orvane_core/machine.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;
namespace mem = orvane_core::memory;

// Checks the two read-only pages that map_config_pages fills for the guest, the configuration page
// at 0x1FF80000 and the shared page at 0x1FF81000. Most tests build a machine with this fixed
// clock value, map the pages and read them back through guest addresses. Others call
// write_shared_page directly, which derives the time from a base in milliseconds and a tick count.
// Both pages lie in the first 0x2000 bytes of axi_wram, which is why some tests fill or compare
// that memory as a whole.
constexpr std::uint64_t rtc = 3'786'825'600'000;

// The fixed clock keeps the host's time out of the pages, so expected values can be constants.
Machine machine_with(void (*adjust)(MachineConfig&) = nullptr) {
    MachineConfig c = default_machine_config();
    c.fixed_clock_ms = rtc;
    if (adjust) adjust(c);
    return new_machine(c, testkit::FakeClock{});
}

// Copies the bytes into a Value, which avoids alignment trouble but takes them in the host's byte
// order; the expected numbers therefore need a little-endian host.
template <class Value>
Value guest(mem::Memory& memory, std::uint32_t address) {
    std::array<std::uint8_t, sizeof(Value)> bytes{};
    mem::read_bytes(memory, address, bytes);
    Value value{};
    std::memcpy(&value, bytes.data(), sizeof(Value));
    return value;
}

TEST(MapConfigPages, ConfigurationPageHoldsItsTable) {
    Machine m = machine_with();
    map_config_pages(m, 0x4000000);
    std::vector<std::uint8_t> page(0x1000);
    mem::read_bytes(m.memory, 0x1FF80000, page);

    struct Field {
        std::uint32_t offset;
        std::uint32_t width;
        std::uint32_t value;
    };
    const Field fields[] = {
        {0x01, 1, 0x34}, {0x02, 1, 0x02},      {0x10, 4, 2},         {0x14, 1, 1},         {0x15, 1, 1},
        {0x18, 4, 0xF297}, {0x30, 4, 0},       {0x40, 4, 0x4000000}, {0x44, 4, 0x2000000}, {0x48, 4, 0x2000000},
        {0x61, 1, 0x34}, {0x62, 1, 0x02},      {0x64, 4, 2},         {0x68, 4, 0xF297},
    };
    // Marks the bytes that the table accounts for, so the last loop can require zero everywhere
    // else and a stray write is caught too.
    std::vector<bool> listed(page.size());
    for (const Field& f : fields) {
        std::uint32_t value = 0;
        for (std::uint32_t k = 0; k < f.width; ++k) {
            // Builds the value from the lowest byte up: at offset 0x18 the bytes 97 F2 00 00 give
            // 0xF297.
            value |= std::uint32_t{page[f.offset + k]} << (8 * k);
            listed[f.offset + k] = true;
        }
        EXPECT_EQ(value, f.value) << std::hex << "offset 0x" << f.offset;
    }
    for (std::size_t i = 0; i < page.size(); ++i) {
        if (!listed[i]) {
            EXPECT_EQ(page[i], 0) << std::hex << "offset 0x" << i;
        }
    }
}

TEST(MapConfigPages, RefillsPagesThatHeldOldBytes) {
    Machine m = machine_with();
    // Old bytes in both pages must be cleared, not just overwritten where a field lies; the zeros
    // expected below would otherwise read as 0xAB.
    std::memset(m.memory.physical.axi_wram.data(), 0xAB, 0x2000);
    map_config_pages(m, 0x6000000);
    EXPECT_EQ(guest<std::uint32_t>(m.memory, 0x1FF80040), 0x6000000u);
    EXPECT_EQ(guest<std::uint32_t>(m.memory, 0x1FF80020), 0u);
    EXPECT_EQ(guest<std::uint32_t>(m.memory, 0x1FF81100), 0u);
    EXPECT_EQ(guest<std::uint8_t>(m.memory, 0x1FF81FFF), 0u);
}

TEST(MapConfigPages, SharedPageHoldsItsTable) {
    Machine m = machine_with();
    map_config_pages(m, 0x4000000);
    mem::Memory& mm = m.memory;
    EXPECT_EQ(guest<std::uint8_t>(mm, 0x1FF81004), 1);
    EXPECT_EQ(guest<std::uint8_t>(mm, 0x1FF81005), 1);
    for (std::uint32_t record : {0x1FF81020u, 0x1FF81040u}) {
        EXPECT_EQ(guest<std::uint64_t>(mm, record), rtc);
        // The tick count of the record is 0 because the machine hasn't run yet, so the clock above
        // equals its base.
        EXPECT_EQ(guest<std::uint64_t>(mm, record + 8), 0u);
        // 0x0FFB0FF0 is 268,111,856, the number of ticks in a second that the clock cases further
        // down count with.
        EXPECT_EQ(guest<std::uint32_t>(mm, record + 0x10), 0x0FFB0FF0u);
        EXPECT_EQ(guest<std::uint32_t>(mm, record + 0x14), 0u);
        EXPECT_EQ(guest<std::uint64_t>(mm, record + 0x18), 0u);
    }
    std::array<std::uint8_t, 8> wifi{};
    mem::read_bytes(mm, 0x1FF81060, wifi);
    EXPECT_EQ(wifi, (std::array<std::uint8_t, 8>{0x40, 0xF4, 0x07, 0x00, 0x00, 0x01, 3, 2}));
    EXPECT_EQ(guest<float>(mm, 0x1FF81080), 0.0f);
    EXPECT_EQ(guest<std::uint8_t>(mm, 0x1FF81085), 0x15);
    EXPECT_EQ(guest<std::uint32_t>(mm, 0x1FF81000), 0u);  // the record selector stays 0
}

TEST(MapConfigPages, MapsFourStaticRanges) {
    Machine m = machine_with();
    map_config_pages(m, 0x4000000);
    std::vector<mem::Mapping> mappings;
    for (const auto& [start, mapping] : m.memory.mappings) mappings.push_back(mapping);
    using mem::MemoryState;
    // Each entry gives the guest start, size, physical start, permissions and state. Permission 3
    // is read and write, 1 is read only. The first range is the one whose guest and physical
    // addresses differ.
    EXPECT_EQ(mappings, (std::vector<mem::Mapping>{
                            {0x1F000000, 0x600000, 0x18000000, 3, MemoryState::Static},
                            {0x1FF00000, 0x80000, 0x1FF00000, 3, MemoryState::Static},
                            {0x1FF80000, 0x1000, 0x1FF80000, 1, MemoryState::Static},
                            {0x1FF81000, 0x1000, 0x1FF81000, 1, MemoryState::Static},
                        }));
    // The guest reads the pages but cannot write them.
    EXPECT_NE(m.memory.full_read_pages[0x1FF81], nullptr);
    EXPECT_EQ(m.memory.full_write_pages[0x1FF80], nullptr);
    EXPECT_EQ(m.memory.full_write_pages[0x1FF81], nullptr);
    // Page tables are indexed by address divided by 0x1000, so 0x1F5FF is the last page of the
    // 0x600000-byte range at 0x1F000000 and must point 0x5FF000 bytes into VRAM.
    EXPECT_EQ(m.memory.full_write_pages[0x1F5FF], m.memory.physical.vram.data() + 0x5FF000);
}

TEST(MapConfigPages, SliderAndModelTable) {
    struct Case {
        float depth;
        bool report_new_3ds;
        float shown;
        std::uint8_t model;
    };
    // Depth is held within 0 to 1, so 1.7 shows as 1 and -0.2 as 0. The last case is a NaN, which
    // compares false with both bounds and so needs handling of its own to become 0.
    const Case cases[] = {
        {1.7f, false, 1.0f, 1}, {-0.2f, false, 0.0f, 1}, {0.25f, false, 0.25f, 1},
        {0.5f, true, 0.5f, 2},  {std::bit_cast<float>(0x7FC00000u), false, 0.0f, 1},
    };
    for (const Case& c : cases) {
        // Built here because machine_with takes a plain function pointer, and a lambda that
        // captures c can't be passed as one.
        MachineConfig config = default_machine_config();
        config.depth_3d = c.depth;
        config.report_new_3ds = c.report_new_3ds;
        Machine m = new_machine(config, testkit::FakeClock{});
        map_config_pages(m, 0x4000000);
        EXPECT_EQ(guest<float>(m.memory, 0x1FF81080), c.shown) << c.depth;
        EXPECT_EQ(guest<std::uint8_t>(m.memory, 0x1FF81005), c.model) << c.report_new_3ds;
    }
}

TEST(WriteSharedPage, ClockAdvancesWithTicks) {
    struct Case {
        std::uint64_t ticks;
        std::uint64_t added_ms;
    };
    // Milliseconds are rounded down: 268,111 ticks fall just short of one and 268,112 just reach
    // it. The last case is an hour and a half second, a tick count too large for 32 bits, hence
    // the ull.
    const Case cases[] = {
        {0, 0},
        {268'111'856, 1000},
        {134'055'928, 500},
        {268'111, 0},  // 0.99996 ms
        {268'112, 1},
        {268'111'856ull * 3600 + 134'055'928, 3'600'500},
    };
    // One page serves all cases. The third expects 500 after the second gave 1000, so the time
    // must come from the base and the total ticks, not from what the page already holds.
    std::array<std::uint8_t, 0x1000> page{};
    for (const Case& c : cases) {
        write_shared_page(page, rtc, c.ticks);
        for (std::uint32_t record : {0x20u, 0x40u}) {
            std::uint64_t clock = 0;
            std::uint64_t tick = 0;
            std::memcpy(&clock, page.data() + record, 8);
            std::memcpy(&tick, page.data() + record + 8, 8);
            EXPECT_EQ(clock, rtc + c.added_ms) << c.ticks;
            EXPECT_EQ(tick, c.ticks) << c.ticks;
        }
    }
}

TEST(WriteSharedPage, TwoMachinesWithOneFixedClockAgree) {
    Machine a = machine_with();
    Machine b = machine_with();
    map_config_pages(a, 0x4000000);
    map_config_pages(b, 0x4000000);
    write_shared_page(shared_page(a.memory.physical), a.rtc_base_ms, 987'654'321);
    write_shared_page(shared_page(b.memory.physical), b.rtc_base_ms, 987'654'321);
    // Compares both whole pages, so a byte taken from the host's clock or left unset would show
    // even where no other test looks.
    EXPECT_EQ(std::memcmp(a.memory.physical.axi_wram.data(), b.memory.physical.axi_wram.data(), 0x2000), 0);
}

}  // namespace

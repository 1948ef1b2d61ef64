// The test bus that the interpreter tests run on: what later load and store
// tests rely on it for.
#include <gtest/gtest.h>

#include "test_bus.h"

namespace {

using orvane_cpu_test::TestBus;

TEST(TestBus, UnalignedAccessesAreLittleEndianBytesAcrossWindows) {
    TestBus bus;
    bus.map(0x1000, 4);
    bus.map(0x1004, 4);  // directly after the first
    bus.write32(0x1002, 0xAABBCCDD);  // straddles both windows
    EXPECT_EQ(bus.windows()[0].bytes, (std::vector<std::uint8_t>{0, 0, 0xDD, 0xCC}));
    EXPECT_EQ(bus.windows()[1].bytes, (std::vector<std::uint8_t>{0xBB, 0xAA, 0, 0}));
    EXPECT_EQ(bus.read32(0x1002), 0xAABBCCDDu);
    EXPECT_EQ(bus.read16(0x1003), 0xBBCCu);
    EXPECT_EQ(bus.read8(0x1005), 0xAAu);
    EXPECT_EQ(bus.unmapped_reads + bus.unmapped_writes, 0u);
}

TEST(TestBus, UnmappedBytesReadZeroAndWritesToThemAreDroppedAndCounted) {
    TestBus bus;
    auto& bytes = bus.map(0x2000, 2);
    bytes = {0x11, 0x22};
    EXPECT_EQ(bus.read32(0x1FFF), 0x00221100u);  // half in, half out
    EXPECT_EQ(bus.read8(0x3000), 0u);
    EXPECT_EQ(bus.unmapped_reads, 2u);
    bus.write32(0x2001, 0x44332211);  // the first byte lands, the rest are dropped
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x11, 0x11}));
    bus.write16(0xFFFFFFFF, 0xFFFF);  // wraps around the address space, all unmapped
    EXPECT_EQ(bus.unmapped_writes, 2u);
    EXPECT_EQ(bus.unmapped_reads, 2u);
}

}  // namespace

/*
 * Checks that a reservation starts as zeros, can be zeroed again after writes, and leaves its
 * source empty when moved.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/zeroed_reservation.h"

namespace {

TEST(ZeroedReservation, ReadsZeroKeepsWritesAndZeroesAgain) {
    // The 10 extra bytes end the block partway through a 4096-byte step, so the write to the last
    // byte tests the uneven tail.
    platform::ZeroedReservation block(3 * 4096 + 10);
    ASSERT_NE(block.data(), nullptr);
    EXPECT_TRUE(std::all_of(block.data(), block.data() + block.size(), [](std::uint8_t b) { return b == 0; }));
    block.data()[5] = 7;
    block.data()[block.size() - 1] = 9;
    EXPECT_EQ(block.data()[5], 7);
    block.zero_all();
    EXPECT_EQ(block.data()[5], 0);
    EXPECT_EQ(block.data()[block.size() - 1], 0);

    platform::ZeroedReservation moved(std::move(block));
    EXPECT_EQ(block.data(), nullptr);
    EXPECT_EQ(block.size(), 0u);
    EXPECT_EQ(moved.size(), 3u * 4096 + 10);
    platform::ZeroedReservation empty(0);
    EXPECT_EQ(empty.data(), nullptr);
}

}  // namespace

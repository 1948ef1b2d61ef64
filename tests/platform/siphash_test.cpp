/*
 * Checks the general SipHash against a known vector, and the 1-3 variant for repeatable results
 * that change with key and length.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/siphash.h"

namespace {

TEST(SipHash, PaperVectorAtTwoFour) {
    // Key 00..0F, message 00..0E, from the SipHash paper's appendix.
    std::vector<std::uint8_t> message;
    for (int i = 0; i < 15; ++i) message.push_back(static_cast<std::uint8_t>(i));
    // Each key half is read little-endian, so bytes 00 to 07 become 0x0706050403020100.
    EXPECT_EQ(platform::siphash(2, 4, 0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull, message), 0xA129CA6149BE45E5ull);
}

TEST(SipHash, OneThreeDiffersByKeyAndLength) {
    std::vector<std::uint8_t> sixteen(16, 0);
    auto a = platform::siphash13(1, 2, sixteen);
    EXPECT_NE(a, platform::siphash13(1, 3, sixteen));
    // Both inputs are all zeros, so only the length can separate them.
    EXPECT_NE(a, platform::siphash13(1, 2, std::span(sixteen).first(15)));
    EXPECT_EQ(a, platform::siphash13(1, 2, sixteen));
}

}  // namespace

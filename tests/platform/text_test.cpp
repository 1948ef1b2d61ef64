#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(Fnv1a64, PublishedValues) {
    EXPECT_EQ(platform::fnv1a64(""), 0xCBF29CE484222325ull);
    EXPECT_EQ(platform::fnv1a64("a"), 0xAF63DC4C8601EC8Cull);
}

}  // namespace

// The test tree runs under AddressSanitizer and UBSan; these make sure the
// checks are really live, so a green run means something.
#include <gtest/gtest.h>

#include <cstdint>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

volatile int sink = 0;

int read_past_heap_block(volatile int index) {
    int* volatile block = new int[4]{};
    int value = block[index];
    delete[] block;
    return value;
}

std::uint32_t shift_u32(std::uint32_t value, volatile int amount) { return value << amount; }

TEST(SanitizerDeathTest, HeapOverflowIsCaught) {
    if (!sanitized) GTEST_SKIP() << "not a sanitizer build";
    EXPECT_DEATH(sink = read_past_heap_block(4), "AddressSanitizer: heap-buffer-overflow");
}

TEST(SanitizerDeathTest, ShiftByWidthIsCaught) {
    if (!sanitized) GTEST_SKIP() << "not a sanitizer build";
    EXPECT_DEATH(sink = static_cast<int>(shift_u32(1, 32)), "runtime error: shift exponent 32");
}

}  // namespace

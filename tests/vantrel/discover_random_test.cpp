// Seeded random images, ARM and Thumb, with random starts of every kind and
// random relocated words: discovery ends, keeps everything inside the image,
// and gives the same result twice.
#include <gtest/gtest.h>

#include <random>

#include "discover_fixture.h"

namespace {

// `thumb` changes only the filler words and the starts' low bits; `module` decides whether the
// image carries a relocated set at all.
struct Shape {
    std::uint32_t base;
    std::size_t size;
    bool thumb;
    bool module;
};

vantrel::CodeImage random_image(const Shape& shape, std::mt19937& rng) {
    vantrel::CodeImage image;
    image.base = shape.base;
    image.code.resize(shape.size);
    for (auto& b : image.code) b = static_cast<std::uint8_t>(rng());
    // ARM images: mostly unconditional words, as real code is.
    for (std::size_t at = 3; !shape.thumb && at < shape.size; at += 4) {
        // Byte 3 of a little-endian word holds the condition, so 0xE there makes it unconditional;
        // about one word in eight keeps its random condition.
        if (rng() % 8 != 0) image.code[at] = static_cast<std::uint8_t>(0xE0 | (image.code[at] & 0x0F));
    }
    // Sprinkle pushes, returns and branches so traces have something to follow.
    for (std::size_t at = 0; at + 4 <= shape.size; at += 4 * (1 + rng() % 64)) {
        const std::uint32_t pick = rng() % 4;
        // With `from` 0 the second argument becomes a displacement from wherever the word lands:
        // at offset 0x300 of a 0x400-byte image, 0x200 branches to 0x500, past the end.
        std::uint32_t w = pick == 0 ? vantrel_test::push(0x4000 | (rng() & 0xFF))
                        : pick == 1 ? vantrel_test::bx_lr()
                        : pick == 2 ? vantrel_test::arm_b(0, static_cast<std::uint32_t>(rng() % shape.size))
                                    : (0xE000u | (rng() & 0x7FF)) << (rng() % 2 ? 16 : 0);
        testkit::put_u32le(image.code, at, w);
    }
    const std::size_t starts = rng() % 48;
    for (std::size_t i = 0; i < starts; ++i) {
        // Starts range from 32 bytes below the base to 31 past the end, wrapping around when the
        // base is 0.
        std::uint32_t a = shape.base + static_cast<std::uint32_t>(rng() % (shape.size + 64)) - 32;
        a = shape.thumb ? (a | 1) : (a & ~3u);
        // Applied after the alignment, so these starts may lie anywhere and have either low bit.
        if (rng() % 8 == 0) a = static_cast<std::uint32_t>(rng());
        image.starts.push_back({a, static_cast<vantrel::StartKind>(rng() % 9)});
    }
    if (shape.module) {
        image.relocated.emplace();
        for (std::size_t i = rng() % 256; i-- > 0;) {
            image.relocated->insert((shape.base + static_cast<std::uint32_t>(rng() % (shape.size + 8))) & ~3u);
        }
        // Four bytes from here run past the top of the address space.
        image.relocated->insert(0xFFFFFFFE);
    }
    return image;
}

TEST(VantrelDiscoveryBadInput, RandomImagesStayInside) {
    // One generator serves all shapes in turn, so adding or reordering shapes changes the images
    // of those after.
    std::mt19937 rng(0xD15C0);
    const Shape shapes[] = {
        {0x00100000, 0x400, false, false},    {0x00100000, 0x400, true, false},
        {0x00000000, 0x4000, false, true},    {0x00000130, 0x4000, true, true},
        {0xFFFFF000, 0x1000, false, false},   {0xFFFFF800, 0x800, true, true},
        {0x00100002, 0x1001, false, false},   {0x00100000, 0x10000, true, false},
        {0x00100000, 0x40000, false, false},  {0x00100000, 0x40000, true, true},
    };
    for (const auto& shape : shapes) {
        const auto image = random_image(shape, rng);
        const auto first = vantrel::discover_functions(image);
        for (const auto& [start, f] : first.functions) {
            for (std::uint32_t x : f.instructions) {
                ASSERT_GE(x, image.base);
                // Compared as an offset because base + size wraps to 0 in 32 bits for images
                // ending at the top, such as 0xFFFFF000 + 0x1000.
                ASSERT_LT(std::uint64_t{x} - image.base, image.code.size());
            }
            EXPECT_TRUE(std::is_sorted(f.instructions.begin(), f.instructions.end()));
            for (std::uint32_t label : f.labels) {
                // The binary search relies on the sorted order checked above.
                ASSERT_TRUE(std::binary_search(f.instructions.begin(), f.instructions.end(), label))
                    << std::hex << start << " " << label;
            }
        }
        EXPECT_EQ(vantrel::discover_functions(image), first) << std::hex << shape.base << " " << shape.size;
    }
}

}  // namespace

// What the vertex stages of GPU-shaded draws read, on the fake driver over
// a real machine's memory: where arrays go (the batch, then the storage
// buffer), the index data, the Shading block and the cache's upkeep.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>

#include "../gpu_fixture.h"
#include "fake_rasterizer.h"
#include "orvane_gpu/raster/vulkan/vertex_arrays.h"
#include "orvane_gpu/shader/program.h"

namespace {

using namespace raster_vulkan_test;
using orvane_gpu::ArrayInput;
using orvane_gpu::Component;
using orvane_gpu::DrawInput;
using orvane_gpu::GpuShadingArrays;
using orvane_gpu::GpuShadingBlock;
using orvane_gpu::GpuShadingInput;
using orvane_gpu::GuestIndices;

constexpr std::uint32_t array_offset = 0x1000;
constexpr std::uint32_t array_length = 0x40;  // 16 vertices of one f32 each

class VulkanVertexArrays : public FakeRasterizer {
protected:
    void SetUp() override {
        FakeRasterizer::SetUp();
        r = build();
        ASSERT_TRUE(r);
        base = f.machine.kernel.linear_base;
        f.map_linear(0, 0x100000);
        for (std::uint32_t i = 0; i < array_length / 4; ++i) {
            const float value = static_cast<float>(i + 1);
            std::memcpy(f.host(gpu_test::GpuFixture::fcram(array_offset + 4 * i)), &value, 4);
        }
        // Input register 0: one f32 a vertex from array 0.
        arrays.arrays = {{base + array_offset, array_length}};
        arrays.inputs[0] = ArrayInput{true, 0, 4, Component{0, 0, 3, 1}};
        arrays.defaults[3] = {1, 2, 3, 4};
        prepared(0b1001);
    }

    // The unit's prepared program reads the registers of `mask`.
    void prepared(std::uint16_t mask) {
        auto program = std::make_shared<orvane_gpu::shader::PreparedProgram>();
        program->hash = 0x1234 + mask;
        program->input_mask = mask;
        f.gpu.vertex_unit.prepared = program;
    }

    std::expected<VertexBindings, std::string> gather(const orvane_gpu::IndexList& indices, bool indexed = false,
                                                      bool wide = false, std::uint32_t min_index = 0,
                                                      std::uint32_t vertex_count = 3) {
        const DrawInput input = GpuShadingInput{f.gpu.vertex_unit, arrays, indexed, wide, min_index, index_bytes,
                                                vertex_count};
        const GpuShadingBlock block{indices, &input, {}, {0, 0, 32, 32}, 0};
        return gather_vertex_arrays(*r, f.memory, block, -1.0f, 1.0f);
    }
    std::expected<VertexBindings, std::string> plain() { return gather(GuestIndices{std::nullopt, false, false}); }

    template <class T>
    std::vector<T> batch_values(const BufferSlice& slice) const {
        std::vector<T> values(slice.size / sizeof(T));
        std::memcpy(values.data(), r->current.buffer.mapped + slice.offset, values.size() * sizeof(T));
        return values;
    }
    VertexArrayEntry entry() const {
        return r->vertex_arrays.entries.at((std::uint64_t{base + array_offset} << 32) | array_length);
    }

    gpu_test::GpuFixture f;
    std::unique_ptr<VulkanRasterizer> r;
    std::uint32_t base = 0;
    GpuShadingArrays arrays;
    std::vector<std::uint8_t> index_bytes;
};

TEST_F(VulkanVertexArrays, AnArrayMovesToTheStorageBufferOnItsSecondUnchangedUse) {
    // The first use copies the array into the batch.
    auto first = plain();
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->inputs_in_storage);
    EXPECT_EQ(first->inputs.size, array_length + 4);
    EXPECT_EQ(batch_values<float>(first->inputs)[2], 3.0f);
    EXPECT_EQ(entry().state, 0u);
    EXPECT_EQ(r->vertex_arrays.storage_fill, 0u);

    // The second reads it from the storage buffer.
    auto second = plain();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->inputs_in_storage);
    EXPECT_EQ(second->inputs, (BufferSlice{0, storage_buffer_bytes}));
    EXPECT_EQ(entry().state, 1u);
    EXPECT_EQ(r->vertex_arrays.storage_fill, array_length + 4);
    float stored = 0;
    std::memcpy(&stored, r->storage_buffer.mapped + entry().offset + 8, 4);
    EXPECT_EQ(stored, 3.0f);
    ASSERT_TRUE(plain()->inputs_in_storage);

    // A CPU write into it drops the copy: the batch holds the new bytes.
    const float changed = 99;
    f.memory.write_bytes(base + array_offset + 8, std::span(reinterpret_cast<const std::uint8_t*>(&changed), 4));
    f.memory.note_physical_write(gpu_test::GpuFixture::fcram(array_offset + 8), 4);
    auto third = plain();
    ASSERT_TRUE(third) << third.error();
    EXPECT_FALSE(third->inputs_in_storage);
    EXPECT_EQ(batch_values<float>(third->inputs)[2], 99.0f);
    EXPECT_EQ(entry().state, 0u);
}

TEST_F(VulkanVertexArrays, IndexData) {
    // A ready list is 16-bit until one index needs more.
    const std::vector<std::uint32_t> small{0, 1, 2, 2, 1, 0xFFFF};
    auto narrow = gather(std::span<const std::uint32_t>(small));
    ASSERT_TRUE(narrow) << narrow.error();
    EXPECT_TRUE(narrow->indexed);
    EXPECT_FALSE(narrow->wide_indices);
    EXPECT_EQ(batch_values<std::uint16_t>(narrow->indices), (std::vector<std::uint16_t>{0, 1, 2, 2, 1, 0xFFFF}));
    const std::vector<std::uint32_t> large{0, 1, 0x10000};
    auto wide = gather(std::span<const std::uint32_t>(large));
    ASSERT_TRUE(wide) << wide.error();
    EXPECT_TRUE(wide->wide_indices);
    EXPECT_EQ(batch_values<std::uint32_t>(wide->indices), large);

    // Guest 8-bit indices less the index base, wrapping below it; a list
    // keeps whole triangles.
    index_bytes = {5, 6, 7, 4, 9, 5, 8};
    auto guest = gather(GuestIndices{std::span<const std::uint8_t>(index_bytes), false, false}, true, false, 5);
    ASSERT_TRUE(guest) << guest.error();
    EXPECT_FALSE(guest->wide_indices);
    EXPECT_EQ(batch_values<std::uint16_t>(guest->indices), (std::vector<std::uint16_t>{0, 1, 2, 0xFFFF, 4, 0}));
    // 16-bit ones, drawn as a strip, keep every index.
    index_bytes = {0x10, 0x01, 0x11, 0x01, 0x12, 0x01, 0x13, 0x01};
    auto strip = gather(GuestIndices{std::span<const std::uint8_t>(index_bytes), true, true}, true, true, 0x110);
    ASSERT_TRUE(strip) << strip.error();
    EXPECT_EQ(batch_values<std::uint16_t>(strip->indices), (std::vector<std::uint16_t>{0, 1, 2, 3}));
    // Without an index buffer there is no index data.
    auto none = plain();
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->indexed);
    EXPECT_EQ(none->indices.size, 0u);
}

TEST_F(VulkanVertexArrays, TheShadingBlockNamesWhereEachRegisterReads) {
    auto gathered = plain();
    ASSERT_TRUE(gathered) << gathered.error();
    ASSERT_EQ(gathered->shading.size, shading_bytes);
    const auto words = batch_values<std::uint32_t>(gathered->shading);
    ASSERT_EQ(words.size(), shading_words);
    constexpr std::size_t attributes_at = 436;
    constexpr std::size_t defaults_at = 500;
    // Register 0 at the array's base, 4 bytes a vertex, one f32 at 0.
    EXPECT_EQ((std::array{words[attributes_at], words[attributes_at + 1], words[attributes_at + 2]}),
              (std::array<std::uint32_t, 3>{0, 4, (1u << 16) | (3u << 8)}));
    // Register 3 is read but fed by no array: its default.
    EXPECT_EQ(words[attributes_at + 4 * 3 + 2], 0u);
    float three[4];
    std::memcpy(three, &words[defaults_at + 4 * 3], sizeof(three));
    EXPECT_EQ(three[3], 4.0f);
    float depth_map[2];
    std::memcpy(depth_map, &words[428], sizeof(depth_map));
    EXPECT_EQ(depth_map[0], -1.0f);
    EXPECT_EQ(depth_map[1], 1.0f);

    // A program that reads no input has no attributes.
    prepared(0);
    auto empty = plain();
    ASSERT_TRUE(empty) << empty.error();
    const auto none = batch_values<std::uint32_t>(empty->shading);
    for (std::size_t i = attributes_at; i < shading_words; ++i) EXPECT_EQ(none[i], 0u) << i;
}

TEST_F(VulkanVertexArrays, ArraysOutsideGuestMemoryOrFetchedPastTheirEnd) {
    // Outside VRAM and the linear heap: no piece of memory holds it.
    arrays.arrays = {{0x08000000, array_length}};
    auto outside = plain();
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error(), "a vertex array is not in one piece");
    EXPECT_TRUE(r->vertex_arrays.entries.empty());

    // An index past the array reads zeros, even once the array is stored.
    arrays.arrays = {{base + array_offset, array_length}};
    ASSERT_TRUE(plain());
    ASSERT_TRUE(plain()->inputs_in_storage);
    const std::vector<std::uint32_t> past{0, 1, 40};
    auto padded = gather(std::span<const std::uint32_t>(past));
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_FALSE(padded->inputs_in_storage);
    const auto values = batch_values<float>(padded->inputs);
    ASSERT_GE(values.size(), 41u);
    EXPECT_EQ(values[1], 2.0f);
    EXPECT_EQ(values[40], 0.0f);

    // Past twelve arrays the rest are not read.
    arrays.arrays.assign(14, {base + array_offset, array_length});
    arrays.inputs[13] = ArrayInput{true, 13, 4, Component{13, 0, 3, 1}};
    prepared(0xFFFF);
    auto many = plain();
    ASSERT_TRUE(many) << many.error();
    const auto words = batch_values<std::uint32_t>(many->shading);
    EXPECT_EQ(words[436 + 4 * 13 + 2], 0u);
}

TEST_F(VulkanVertexArrays, UpkeepTrimsThenDropsTheCache) {
    struct Case {
        std::size_t seen_once;
        std::size_t copied;
        std::uint64_t fill;
        std::size_t entries_after;
        bool dropped;
    };
    const Case cases[] = {
        {8192, 0, 0, 8192, false},      // at the second limit: kept
        {8193, 0, 0, 0, true},          // past it everything goes
        {16385, 8192, 0, 8192, false},  // past the first: the arrays seen once go
        {16385, 8193, 0, 0, true},      // and then past the second everything goes
        {10, 10, storage_bytes_dropped, 20, false},
        {10, 10, storage_bytes_dropped + 1, 0, true},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(begin_batch(*r));
        auto& cache = r->vertex_arrays;
        cache.entries.clear();
        for (std::size_t i = 0; i < c.seen_once + c.copied; ++i)
            cache.entries[i] = VertexArrayEntry{i < c.seen_once ? 0u : 1u, 0, 0};
        cache.storage_fill = c.fill;
        const std::uint64_t waited = vulkan.calls["vkWaitForFences"];
        ASSERT_TRUE(upkeep_vertex_arrays(*r));
        EXPECT_EQ(cache.entries.size(), c.entries_after) << c.seen_once << " " << c.copied;
        EXPECT_EQ(cache.storage_fill, c.dropped ? 0 : c.fill);
        EXPECT_EQ(vulkan.calls["vkWaitForFences"] > waited, c.dropped);
    }
}

// Seeded random arrays: indices past the arrays, strides of 0 and 255, more
// than twelve arrays, huge counts. Each gather gives bindings within the
// buffers or a text.
TEST_F(VulkanVertexArrays, RandomArraysGatherOrAnswer) {
    std::mt19937 random(11);
    for (int round = 0; round < 300; ++round) {
        arrays = {};
        const std::size_t count = random() % 15;
        for (std::size_t a = 0; a < count; ++a) {
            const std::uint32_t start = random() % 8 == 0 ? static_cast<std::uint32_t>(random())
                                                          : base + static_cast<std::uint32_t>(random() % 0x2000);
            arrays.arrays.push_back({start, static_cast<std::uint32_t>(random() % 0x400)});
        }
        for (std::uint32_t reg = 0; reg < 16; ++reg) {
            if (random() % 2 == 0) continue;
            const std::uint32_t strides[] = {0, 255, 4, 12, static_cast<std::uint32_t>(random() % 256)};
            arrays.inputs[reg] = ArrayInput{true, static_cast<std::uint32_t>(random() % 16), strides[random() % 5],
                                            Component{reg, static_cast<std::uint32_t>(random() % 300),
                                                      static_cast<std::uint32_t>(random() % 6),
                                                      static_cast<std::uint32_t>(random() % 6)}};
        }
        prepared(static_cast<std::uint16_t>(random()));
        index_bytes.resize(random() % 64);
        for (std::uint8_t& byte : index_bytes) byte = static_cast<std::uint8_t>(random());
        std::vector<std::uint32_t> ready(random() % 16);
        for (std::uint32_t& index : ready) index = random() % 4 == 0 ? static_cast<std::uint32_t>(random()) : random() % 32;
        const std::uint32_t counts[] = {0, 3, 0xFFFF, 0xFFFFFFFF};
        std::expected<VertexBindings, std::string> gathered = std::unexpected(std::string{});
        switch (random() % 3) {
        case 0: gathered = gather(std::span<const std::uint32_t>(ready)); break;
        case 1: {
            const bool wide = random() % 2 == 0;
            gathered = gather(GuestIndices{std::span<const std::uint8_t>(index_bytes), wide, random() % 2 == 0}, true,
                              wide, static_cast<std::uint32_t>(random() % 0x20000));
            break;
        }
        default: gathered = gather(GuestIndices{std::nullopt, false, random() % 2 == 0}, false, false, 0,
                                   counts[random() % 4]);
        }
        if (!gathered) {
            EXPECT_FALSE(gathered.error().empty());
            continue;
        }
        const std::uint64_t limit = gathered->inputs_in_storage ? storage_buffer_bytes : batch_buffer_bytes;
        EXPECT_LE(gathered->inputs.offset + gathered->inputs.size, limit);
        EXPECT_LE(gathered->indices.offset + gathered->indices.size, batch_buffer_bytes);
        if (r->fill > batch_buffer_bytes / 2) ASSERT_TRUE(submit_batch(*r));
        if (r->vertex_arrays.storage_fill > storage_bytes_dropped) ASSERT_TRUE(upkeep_vertex_arrays(*r));
        ASSERT_TRUE(begin_batch(*r));
    }
}

}  // namespace

// Shader output mapping: the semantic map with its default fallback, gather
// tables through output masks, clip vertices and compacted outputs.
#include <gtest/gtest.h>

#include "orvane_gpu/raster/output_map.h"

namespace {

using orvane_gpu::ClipVertex;
using orvane_gpu::OutputRecord;
namespace clip = orvane_gpu::clip;

using RegisterFile = std::array<std::uint32_t, orvane_gpu::pica_register_count>;

// Output register r component c holds 10r + c + 1, so every value says
// where it came from.
OutputRecord numbered_outputs() {
    // No component holds 0, so a 0 in a clip vertex can only mean that nothing was read. Register
    // 3, component 1 holds 32, for example.
    OutputRecord outputs{};
    for (std::uint32_t r = 0; r < 16; ++r) {
        for (std::uint32_t c = 0; c < 4; ++c) outputs[r][c] = static_cast<float>(10 * r + c + 1);
    }
    return outputs;
}

// Packs four semantic ids into one map register, a byte each with x lowest: ids(8, 9, 10, 11) is
// 0x0B0A0908. An id above 255 would spill into its neighbour.
std::uint32_t ids(std::uint32_t x, std::uint32_t y, std::uint32_t z, std::uint32_t w) {
    return x | (y << 8) | (z << 16) | (w << 24);
}

// Runs the whole chain: the registers give the semantic map, the mask turns its slots into output
// registers, and the resulting table gathers the numbered outputs.
ClipVertex mapped(const RegisterFile& regs, std::uint16_t mask) {
    return orvane_gpu::to_clip_vertex(orvane_gpu::gather_table(orvane_gpu::semantic_map(regs), mask),
                                      numbered_outputs());
}

TEST(OutputMapping, ClipVerticesFollowTheMapAndMask) {
    // Expected values by clip-vertex index; unlisted ones are 0.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> slots;  // registers 0x50 on
        std::uint16_t mask;
        std::vector<std::pair<std::size_t, float>> expected;
    };
    // Ids and clip-vertex indices differ: colour ids 8 to 11 land at 4 to 7, id 4 at 8, and id 16
    // at 21, which is 1 when unmapped. In the last case id 18 is named twice, so index 18 holds 24
    // from register 2 and not 11 from register 1; id 17 is ignored, so its value 14 appears
    // nowhere. In the case before it, colour is mapped to a slot without a register and reads 0,
    // not white.
    const std::vector<Case> cases{
        {"no map, no mask: the default map",
         {},
         0,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 21}, {5, 22}, {6, 23}, {7, 24}, {12, 31}, {13, 32}, {21, 1}}},
        {"colour without position falls back to the default map",
         {ids(8, 9, 10, 11)},
         0,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 21}, {5, 22}, {6, 23}, {7, 24}, {12, 31}, {13, 32}, {21, 1}}},
        {"mask 0b1010: slot 1 is register 3",
         {ids(0, 1, 2, 3), ids(8, 9, 10, 11)},
         0b1010,
         {{0, 11}, {1, 12}, {2, 13}, {3, 14}, {4, 31}, {5, 32}, {6, 33}, {7, 34}, {21, 1}}},
        {"a slot past the mask's bits reads 0, colour included",
         {ids(0, 1, 2, 3), ids(12, 13, 16, 31), ids(8, 9, 10, 11)},
         0b0011,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {12, 11}, {13, 12}, {21, 13}}},
        {"unmapped colour is white; later ids replace earlier; ignored ids do nothing",
         {ids(0, 1, 2, 3), ids(18, 19, 20, 17), ids(22, 23, 4, 18)},
         0,
         {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 23}, {16, 21}, {17, 22}, {18, 24},
          {19, 12}, {20, 13}, {21, 1}}},
    };
    for (const Case& c : cases) {
        RegisterFile regs{};
        // Register 0x4F holds the number of slots in use. With no slots it is 0, which selects the
        // default map.
        regs[0x4F] = static_cast<std::uint32_t>(c.slots.size());
        for (std::size_t i = 0; i < c.slots.size(); ++i) regs[0x50 + i] = c.slots[i];
        ClipVertex expected;
        for (auto [index, value] : c.expected) expected.values[index] = value;
        EXPECT_EQ(mapped(regs, c.mask).values, expected.values) << c.name;
    }
}

TEST(OutputMapping, OutputSlotsCountSetBits) {
    // A mask of 0 stands for no mask: slot n is register n, up to the sixteenth register.
    EXPECT_EQ(orvane_gpu::output_slot_register(0, 15), 15u);
    EXPECT_EQ(orvane_gpu::output_slot_register(0, 16), std::nullopt);
    EXPECT_EQ(orvane_gpu::output_slot_register(0b1010, 0), 1u);
    EXPECT_EQ(orvane_gpu::output_slot_register(0b1010, 1), 3u);
    // The mask has two bits set, so a third slot has no register.
    EXPECT_EQ(orvane_gpu::output_slot_register(0b1010, 2), std::nullopt);
    EXPECT_EQ(orvane_gpu::output_slot_register(0x8000, 0), 15u);
}

TEST(CompactOutputs, PacksTheMaskedRegistersFromTheFront) {
    OutputRecord outputs = numbered_outputs();
    OutputRecord packed = orvane_gpu::compact_outputs(outputs, 0b1010);
    EXPECT_EQ(packed[0], outputs[1]);
    EXPECT_EQ(packed[1], outputs[3]);
    // The registers behind the packed ones are cleared; they do not keep their old outputs.
    for (std::size_t r = 2; r < 16; ++r) EXPECT_EQ(packed[r], (orvane_gpu::Vec4{})) << r;
    // Here too a mask of 0 means no mask, so the record comes back unchanged and not emptied.
    EXPECT_EQ(orvane_gpu::compact_outputs(outputs, 0), outputs);
}

}  // namespace

/*
 * Turns the output registers of a shader into the fixed value order of a ClipVertex. semantic_map
 * reads which output slot and component feeds each clip value, gather_table joins that map with
 * the output mask into one source byte per value, and to_clip_vertex fills a vertex by following
 * those bytes, so the registers are decoded once per table and not once per vertex.
 * compact_outputs stands apart: it packs the masked registers together for a following shader
 * stage.
 */
#include "orvane_gpu/raster/output_map.h"

#include <bit>

namespace orvane_gpu {
namespace {

// Clip-vertex value of each semantic id; -1 for the ignored ones.
constexpr std::array<int, 32> semantic_values = [] {
    std::array<int, 32> table{};
    table.fill(-1);
    for (int i = 0; i < 4; ++i) {
        table[i] = static_cast<int>(clip::position) + i;
        table[4 + i] = static_cast<int>(clip::quaternion) + i;
        table[8 + i] = static_cast<int>(clip::color) + i;
    }
    table[12] = clip::texcoord0;
    table[13] = clip::texcoord0 + 1;
    table[14] = clip::texcoord1;
    table[15] = clip::texcoord1 + 1;
    table[16] = clip::texcoord0_w;
    for (int i = 0; i < 3; ++i) table[18 + i] = static_cast<int>(clip::view) + i;
    table[22] = clip::texcoord2;
    table[23] = clip::texcoord2 + 1;
    return table;
}();

SemanticMap default_map() {
    SemanticMap map;
    for (std::uint8_t c = 0; c < 4; ++c) {
        map.values[clip::position + c] = SlotComponent{0, c};
        map.values[clip::color + c] = SlotComponent{2, c};
    }
    map.values[clip::texcoord0] = SlotComponent{3, 0};
    map.values[clip::texcoord0 + 1] = SlotComponent{3, 1};
    return map;
}

}  // namespace

// The n-th set bit of the mask gives the register of slot n: with mask 0b1011, slot 2 is register
// 3 and slot 3 has none. A zero mask maps each slot below 16 to the register of the same number.
std::optional<std::uint32_t> output_slot_register(std::uint16_t mask, std::uint32_t slot) {
    if (mask == 0) return slot < 16 ? std::optional<std::uint32_t>(slot) : std::nullopt;
    std::uint32_t seen = 0;
    for (std::uint32_t r = 0; r < 16; ++r) {
        if (((mask >> r) & 1) == 0) continue;
        if (seen++ == slot) return r;
    }
    return std::nullopt;
}

SemanticMap semantic_map(std::span<const std::uint32_t, pica_register_count> registers) {
    std::uint32_t described = registers[0x4F] & 7;
    if (described == 0) return default_map();
    SemanticMap map = default_map();
    // Values below clip::color keep their default source, so a position component that no slot
    // names still has one. Where two slots name the same value, the later one wins.
    for (std::size_t value = clip::color; value < map.values.size(); ++value) map.values[value].reset();
    bool position_named = false;
    for (std::uint32_t i = 0; i < described; ++i) {
        for (std::uint8_t c = 0; c < 4; ++c) {
            std::uint32_t id = (registers[0x50 + i] >> (8 * c)) & 0x1F;
            int value = semantic_values[id];
            if (value < 0) continue;
            position_named = position_named || id < 4;
            map.values[static_cast<std::size_t>(value)] = SlotComponent{static_cast<std::uint8_t>(i), c};
        }
    }
    return position_named ? map : default_map();
}

GatherTable gather_table(const SemanticMap& map, std::uint16_t output_mask) {
    GatherTable table{};
    for (std::size_t value = 0; value < table.size(); ++value) {
        const auto& source = map.values[value];
        if (!source) {
            bool one = (value >= clip::color && value < clip::color + 4) || value == clip::texcoord0_w;
            table[value] = one ? gather_one : gather_zero;
            continue;
        }
        auto reg = output_slot_register(output_mask, source->slot);
        // The byte is four times the register plus the component: register 5, component 2 gives
        // 22, which to_clip_vertex splits again as 22 >> 2 and 22 & 3. A slot without a register
        // reads as zero, even for a colour value.
        table[value] = reg ? static_cast<std::uint8_t>(4 * *reg + source->component) : gather_zero;
    }
    return table;
}

ClipVertex to_clip_vertex(const GatherTable& table, const OutputRecord& outputs) {
    ClipVertex vertex;
    for (std::size_t value = 0; value < table.size(); ++value) {
        std::uint8_t from = table[value];
        if (from == gather_zero) {
            vertex.values[value] = 0.0f;
        } else if (from == gather_one) {
            vertex.values[value] = 1.0f;
        } else {
            vertex.values[value] = outputs[(from >> 2) & 0xF][from & 3];
        }
    }
    return vertex;
}

OutputRecord compact_outputs(const OutputRecord& outputs, std::uint16_t mask) {
    if (mask == 0) return outputs;
    OutputRecord packed{};
    std::size_t next = 0;
    for (std::uint32_t r = 0; r < 16; ++r) {
        if ((mask >> r) & 1) packed[next++] = outputs[r];
    }
    return packed;
}

}  // namespace orvane_gpu

// The Draw block's lighting words and the lookup tables' uploads.
#include "orvane_gpu/raster/vulkan/uniforms.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "orvane_gpu/raster/vulkan/batch.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"
#include "platform/text.h"

namespace orvane_gpu::raster::vulkan {

namespace {

std::uint32_t f32_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

Floats4 padded(const Vec3& v) { return {v[0], v[1], v[2], 0.0f}; }

Words4 lookup_words(const LutSlot& slot) {
    // A table that isn't present becomes four zero words; the leading 1 below marks one that is.
    if (!slot.present) return {};
    return {1, slot.input.kind, slot.input.abs ? 1u : 0u, f32_bits(slot.input.scale)};
}

// Packs mode, slot and renormalize flag: the low bits hold the mode, the slot starts at bit 4. A
// normal map in slot 2 with renormalizing gives 0x121, and no bump mapping gives 0.
std::uint32_t bump_word(const LightingConfig& c) {
    switch (c.bump_mode) {
    case BumpMode::NormalMap: return (std::uint32_t{c.bump_slot} << 4) | (c.renormalize ? 0x100u : 0u) | 1;
    case BumpMode::TangentMap: return (std::uint32_t{c.bump_slot} << 4) | 2;
    default: return 0;
    }
}

// shadow_mode is optional: no value turns the word to 0, while a value of false still sets bit 0
// and leaves 0x800 clear. Slot 1 with invert and a mode of true gives 0x911.
std::uint32_t shadow_word(const LightingConfig& c) {
    if (!c.shadow_mode) return 0;
    return 1 | (std::uint32_t{c.shadow_slot} << 4) | (c.invert ? 0x100u : 0u) | (c.shadow_primary ? 0x200u : 0u) |
           (c.shadow_secondary ? 0x400u : 0u) | (*c.shadow_mode ? 0x800u : 0u);
}

Light light_block(const LightSource& s) {
    Light light;
    light.specular0 = padded(s.specular0);
    light.specular1 = padded(s.specular1);
    light.diffuse = padded(s.diffuse);
    light.ambient = padded(s.ambient);
    light.position = padded(s.position);
    light.direction = padded(s.position_unit);
    light.spot = padded(s.spot_direction);
    // Bias and scale are written only with attenuation on, matching the flag set further down.
    if (s.distance_attenuation) light.distance = {s.bias, s.scale, 0.0f, 0.0f};
    std::uint32_t bits = 0;
    if (s.directional) bits |= light_bits::directional;
    if (s.two_sided) bits |= light_bits::two_sided;
    if (s.geometric0) bits |= light_bits::geometric0;
    if (s.geometric1) bits |= light_bits::geometric1;
    if (s.distance_attenuation) bits |= light_bits::distance_attenuation;
    if (s.spotlight) bits |= light_bits::spotlight;
    if (s.shadow) bits |= light_bits::shadowed;
    light.flags = {bits, static_cast<std::uint32_t>(s.id & 7), 0, 0};
    return light;
}

template <typename T>
void append(std::vector<std::uint32_t>& words, const T& value) {
    // Values are copied byte for byte into whole words, so a type of uneven size would lose its
    // tail.
    static_assert(sizeof(T) % 4 == 0);
    const std::size_t at = words.size();
    words.resize(at + sizeof(T) / 4);
    std::memcpy(words.data() + at, &value, sizeof(T));
}

std::uint64_t content_hash(const std::array<LutEntry, 256>& table) {
    static_assert(sizeof(table) == 2048);
    return platform::fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(table.data()), sizeof(table)));
}

// What stands for a table store's contents: its place and change counter,
// never 0.
std::uint64_t store_identity(const void* store, std::uint64_t generation) {
    // The contents are not hashed here, so a change is noticed only if it raises the generation.
    std::array<std::uint64_t, 2> key{reinterpret_cast<std::uintptr_t>(store), generation};
    return platform::fnv1a64(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), sizeof(key))) | 1;
}

void copy_entries(std::byte* out, std::uint32_t slot, std::span<const LutEntry> entries) {
    static_assert(sizeof(LutEntry) == 8);
    // A slot is 8 bytes, the size of one entry, so slot 256 starts at byte 2048. The length comes
    // from the span, and shorter tables leave the slots after them untouched.
    std::memcpy(out + std::size_t{slot} * 8, entries.data(), entries.size_bytes());
}

void copy_colors(std::byte* out, std::uint32_t slot, const std::array<Vec4, 256>& colors) {
    static_assert(sizeof(colors) == 4096);
    // A color is 16 bytes and takes two slots, so the 256 colors fill 512 slots from the given
    // one.
    std::memcpy(out + std::size_t{slot} * 8, colors.data(), sizeof(colors));
}

}  // namespace

// The order of the appends is the block's layout, so moving one shifts all words after it. Lights
// beyond slot_count are written as empty blocks, which keeps the length the same whatever the
// number in use.
void write_lighting_words(const LightingConfig& c, std::vector<std::uint32_t>& words) {
    append(words, Words4{c.configuration, c.slot_count, bump_word(c), shadow_word(c)});
    append(words, Words4{c.fresnel_primary ? 1u : 0u, c.fresnel_secondary ? 1u : 0u, c.clamp_highlights ? 1u : 0u,
                         (c.needs_half_vector ? 1u : 0u) + (c.needs_view_vector ? 2u : 0u)});
    for (const LutSlot* slot : {&c.d0, &c.d1, &c.fr, &c.rr, &c.rg, &c.rb, &c.sp}) append(words, lookup_words(*slot));
    append(words, padded(c.global_ambient));
    for (std::uint32_t i = 0; i < c.lights.size(); ++i)
        append(words, i < c.slot_count ? light_block(c.lights[i]) : Light{});
}

// Builds the set of tables a configuration needs, one bit for each, in the form
// upload_lookup_tables takes in its selector's low 24 bits.
std::uint32_t lighting_table_mask(const LightingConfig& c) {
    std::uint32_t mask = 0;
    if (c.d0.present) mask |= 1u << lighting_table::d0;
    if (c.d1.present) mask |= 1u << lighting_table::d1;
    if (c.fr.present) mask |= 1u << lighting_table::fr;
    if (c.rb.present) mask |= 1u << lighting_table::rb;
    if (c.rg.present) mask |= 1u << lighting_table::rg;
    if (c.rr.present) mask |= 1u << lighting_table::rr;
    for (std::uint32_t i = 0; i < c.slot_count && i < c.lights.size(); ++i) {
        const LightSource& light = c.lights[i];
        // The spot and distance tables belong to the light's own number, not to its place in the
        // list: a light with id 5 in place 0 sets bit sp + 5.
        const auto n = static_cast<std::uint32_t>(light.id & 7);
        if (light.spotlight) mask |= 1u << (lighting_table::sp + n);
        if (light.distance_attenuation) mask |= 1u << (lighting_table::da + n);
    }
    return mask;
}

// Returns the byte offset, in the current batch's buffer, of a block holding the selected tables.
// It tries the last call's answer, then a block in this batch with equal contents, and uploads
// only if both fail.
std::expected<std::uint64_t, std::string> upload_lookup_tables(VulkanRasterizer& r, const LightingLuts* lighting,
                                                               const ProctexLuts* proctex, const FogLut* fog,
                                                               std::uint64_t selector) {
    TableUploads& uploads = r.table_uploads;
    // Without lighting the mask is 0, so the loops below skip their bodies and never follow the
    // null pointer.
    const std::uint32_t mask = lighting ? static_cast<std::uint32_t>(selector & 0xFFFFFF) : 0;
    const bool use_proctex = proctex && (selector & tables_proctex) != 0;
    const bool use_fog = fog && (selector & tables_fog) != 0;
    // 1. The same sources as the last call, none of them changed since. (The
    // change counters are part of the comparison: a command list may write a
    // table between two draws of one batch.)
    TablesCall call{lighting, proctex, fog, selector,
                    {lighting ? lighting->generation : 0, proctex ? proctex->generation : 0, fog ? fog->generation : 0}};
    if (uploads.last && uploads.last->first == call) return uploads.last->second;
    // 2. The hashes of the tables in use, made again only after a change.
    TableSet set;
    set.selector = selector;
    for (std::uint32_t t = 0; t < lighting_table_count; ++t) {
        if ((mask & (1u << t)) == 0) continue;
        TableHash& h = uploads.hashes[t];
        // Either change counter calls for a new hash, and so does another store. The hash goes by
        // contents, so a table rewritten with the same values still finds its earlier upload.
        if (h.store != lighting || h.table_generation != lighting->table_generations[t] ||
            h.store_generation != lighting->generation) {
            h.hash = content_hash(lighting->tables[t]);
            h.store = lighting;
            h.table_generation = lighting->table_generations[t];
            h.store_generation = lighting->generation;
            uploads.hashed += 1;
        }
        set.hashes[t] = h.hash;
    }
    if (use_proctex) set.proctex = store_identity(proctex, proctex->generation);
    if (use_fog) set.fog = store_identity(fog, fog->generation);
    // 3. A set this batch already holds.
    for (const auto& [held, offset] : uploads.sets) {
        if (held == set) {
            // Renewing the last call lets the next identical one return at step 1 without
            // searching the sets.
            uploads.last = {call, offset};
            return offset;
        }
    }
    // 4. A new upload; slots of tables not in use keep what the buffer held.
    auto offset = reserve_batch_bytes(r, table_buffer_bytes, std::max<std::uint64_t>(r.storage_alignment, 16));
    if (!offset) return std::unexpected(offset.error());
    std::byte* out = r.current.buffer.mapped + *offset;
    // Tables have fixed places of 256 slots, used or not: table 3 starts 768 slots, or 6144 bytes,
    // after the first.
    for (std::uint32_t t = 0; t < lighting_table_count; ++t)
        if ((mask & (1u << t)) != 0) copy_entries(out, table_slot::lighting + 256 * t, lighting->tables[t]);
    if (use_proctex) {
        copy_entries(out, table_slot::proctex_maps, proctex->noise);
        copy_entries(out, table_slot::proctex_maps + 128, proctex->color_map);
        copy_entries(out, table_slot::proctex_maps + 256, proctex->alpha_map);
        copy_colors(out, table_slot::proctex_colors, proctex->color);
        copy_colors(out, table_slot::proctex_differences, proctex->color_difference);
    }
    if (use_fog) copy_entries(out, table_slot::fog, fog->entries);
    // Recorded after the tables are written. A failed reservation returns earlier and so leaves no
    // set that points at missing data.
    uploads.sets.emplace_back(set, *offset);
    uploads.last = {call, *offset};
    uploads.uploads += 1;
    return *offset;
}

}  // namespace orvane_gpu::raster::vulkan

/*
 * Turns a GPU snapshot into a flat run of encoded values and back again. No field names are
 * stored, so a value is known by its position alone: the write and read functions of a pair must
 * go through the fields in the same order and with the same widths. write_gpu_snapshot and
 * read_gpu_snapshot drive the work and hand shader units, framebuffers, vector lists and tables to
 * the smaller pairs. A read stops at its first failure and returns that error instead of a partly
 * filled snapshot.
 */
#include "orvane_core/state/gpu_record.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "record_fields.h"

namespace orvane_core::state {

namespace {

using orvane_gpu::LutEntry;
using orvane_gpu::Vec4;

void write_vec4(Encoder& encoder, const Vec4& v) {
    for (float component : v) encoder.write_f32(component);
}

Encoded<Vec4> read_vec4(Decoder& decoder) {
    Vec4 v{};
    // The loop writes through a reference into v. If a later component fails, those already read
    // are dropped with the local v.
    for (float& component : v) {
        auto read = decoder.read_f32();
        if (!read) return std::unexpected(read.error());
        component = *read;
    }
    return v;
}

void write_lut_entry(Encoder& encoder, const LutEntry& entry) {
    // Both halves are floats, so swapping them on one side would still decode without an error and
    // give wrong tables.
    encoder.write_f32(entry.value);
    encoder.write_f32(entry.difference);
}

Encoded<LutEntry> read_lut_entry(Decoder& decoder) {
    LutEntry entry;
    EncodingError error{};
    // The || operands run left to right and stop at the first take that fails, so value is read
    // before difference and `error` belongs to the read that ended the chain. The longer readers
    // below depend on the same rule for their field order.
    if (!take(decoder.read_f32(), entry.value, error) || !take(decoder.read_f32(), entry.difference, error)) {
        return std::unexpected(error);
    }
    return entry;
}

// Has the signature of an item writer, which lets write_gpu_snapshot pass it to write_list for a
// list of lists.
void write_vec4_list(Encoder& encoder, const std::vector<Vec4>& list) { (void)write_list(encoder, list, write_vec4); }

Encoded<std::vector<Vec4>> read_vec4_list(Decoder& decoder) { return read_list<Vec4>(decoder, read_vec4); }

void write_lut(Encoder& encoder, const std::vector<LutEntry>& list) { (void)write_list(encoder, list, write_lut_entry); }

Encoded<std::vector<LutEntry>> read_lut(Decoder& decoder) { return read_list<LutEntry>(decoder, read_lut_entry); }

// N is deduced from the argument and no count goes out. The reader has to name the same length
// itself: 4 for float_uniform_words and 3 for fixed_attribute_words.
template <std::size_t N>
void write_u32_array(Encoder& encoder, const std::array<std::uint32_t, N>& values) {
    for (std::uint32_t value : values) encoder.write_u32(value);
}

template <std::size_t N>
Encoded<std::array<std::uint32_t, N>> read_u32_array(Decoder& decoder) {
    return read_fixed_array<std::uint32_t, N>(decoder, read_u32_item);
}

}  // namespace

void write_framebuffer_config(Encoder& encoder, const orvane_gpu::FramebufferConfig& c) {
    // This order is the record's layout and must stay equal to the list of addresses in
    // read_framebuffer_config.
    for (std::uint32_t value : {c.left0, c.right0, c.left1, c.right1, c.stride, c.format, c.active}) {
        encoder.write_u32(value);
    }
}

Encoded<orvane_gpu::FramebufferConfig> read_framebuffer_config(Decoder& decoder) {
    orvane_gpu::FramebufferConfig c;
    // The list holds addresses so that the loop fills c itself; a list of the values would hold
    // copies.
    for (std::uint32_t* slot : {&c.left0, &c.right0, &c.left1, &c.right1, &c.stride, &c.format, &c.active}) {
        auto read = decoder.read_u32();
        if (!read) return std::unexpected(read.error());
        *slot = *read;
    }
    return c;
}

void write_shader_unit_snapshot(Encoder& encoder, const orvane_gpu::ShaderUnitSnapshot& unit) {
    write_u32_list(encoder, unit.program);
    write_u32_list(encoder, unit.operand_descriptors);
    write_vec4_list(encoder, unit.float_uniforms);
    // The bytes go out raw with no length before them, so the size of int_uniforms is part of the
    // layout.
    for (const auto& bytes : unit.int_uniforms) encoder.write_raw(bytes);
    encoder.write_u16(unit.bool_uniforms);
    encoder.write_u32(unit.entry_point);
    encoder.write_u32(unit.program_cursor);
    encoder.write_u32(unit.descriptor_cursor);
    encoder.write_u32(unit.float_uniform_index);
    encoder.write_u32(unit.float_uniform_word_count);
    encoder.write_bool(unit.float_uniform_f32);
    // The whole array is written, whatever float_uniform_word_count says, and the reader takes
    // four words back in every case.
    write_u32_array(encoder, unit.float_uniform_words);
}

Encoded<orvane_gpu::ShaderUnitSnapshot> read_shader_unit_snapshot(Decoder& decoder) {
    orvane_gpu::ShaderUnitSnapshot unit;
    EncodingError error{};
    if (!take(read_u32_list(decoder), unit.program, error) ||
        !take(read_u32_list(decoder), unit.operand_descriptors, error) ||
        !take(read_vec4_list(decoder), unit.float_uniforms, error)) {
        return std::unexpected(error);
    }
    for (auto& bytes : unit.int_uniforms) {
        // The length asked for comes from the destination, which matches what the writer put out
        // for this entry.
        auto raw = decoder.read_raw(bytes.size());
        if (!raw) return std::unexpected(raw.error());
        std::copy(raw->begin(), raw->end(), bytes.begin());
    }
    if (!take(decoder.read_u16(), unit.bool_uniforms, error) || !take(decoder.read_u32(), unit.entry_point, error) ||
        !take(decoder.read_u32(), unit.program_cursor, error) ||
        !take(decoder.read_u32(), unit.descriptor_cursor, error) ||
        !take(decoder.read_u32(), unit.float_uniform_index, error) ||
        !take(decoder.read_u32(), unit.float_uniform_word_count, error) ||
        !take(decoder.read_bool(), unit.float_uniform_f32, error) ||
        !take(read_u32_array<4>(decoder), unit.float_uniform_words, error)) {
        return std::unexpected(error);
    }
    return unit;
}

void write_gpu_snapshot(Encoder& encoder, const orvane_gpu::GpuSnapshot& s) {
    write_u32_list(encoder, s.mmio_regs);
    write_u32_list(encoder, s.pica_regs);
    // The two units share one layout, so their order is what tells them apart. Swapped on one
    // side, they would load into the wrong unit without an error.
    write_shader_unit_snapshot(encoder, s.vertex_unit);
    write_shader_unit_snapshot(encoder, s.geometry_unit);
    write_vec4_list(encoder, s.default_attributes);
    write_u32_array(encoder, s.fixed_attribute_words);
    encoder.write_u32(s.fixed_attribute_word_count);
    // This is one list of vectors, while immediate_vertices further down is a list of such lists,
    // with a count for each. Two vertices of 3 and 1 vectors go out as 2, then 3 and three
    // vectors, then 1 and one vector.
    write_vec4_list(encoder, s.immediate_vertex);
    encoder.write_u32(s.immediate_attribute_index);
    (void)write_list(encoder, s.immediate_vertices, write_vec4_list);
    write_optional_u32_pair(encoder, s.pending_jump);
    // Framebuffers and counters have no count in the record. The reader expects exactly two
    // configurations and five counters.
    for (const auto& config : s.framebuffers) write_framebuffer_config(encoder, config);
    for (std::uint64_t counter : s.counters) encoder.write_u64(counter);
    write_lut(encoder, s.lighting_luts);
    write_lut(encoder, s.proctex_luts);
    write_vec4_list(encoder, s.proctex_colors);
    write_vec4_list(encoder, s.proctex_color_differences);
    write_lut(encoder, s.fog_lut);
}

Encoded<orvane_gpu::GpuSnapshot> read_gpu_snapshot(Decoder& decoder) {
    orvane_gpu::GpuSnapshot s;
    EncodingError error{};
    // One chain reads the whole snapshot in the writer's order. A field added to
    // write_gpu_snapshot needs a take at the same place here, or the values after it shift into
    // the wrong fields.
    if (!take(read_u32_list(decoder), s.mmio_regs, error) || !take(read_u32_list(decoder), s.pica_regs, error) ||
        !take(read_shader_unit_snapshot(decoder), s.vertex_unit, error) ||
        !take(read_shader_unit_snapshot(decoder), s.geometry_unit, error) ||
        !take(read_vec4_list(decoder), s.default_attributes, error) ||
        !take(read_u32_array<3>(decoder), s.fixed_attribute_words, error) ||
        !take(decoder.read_u32(), s.fixed_attribute_word_count, error) ||
        !take(read_vec4_list(decoder), s.immediate_vertex, error) ||
        !take(decoder.read_u32(), s.immediate_attribute_index, error) ||
        !take(read_list<std::vector<Vec4>>(decoder, read_vec4_list), s.immediate_vertices, error) ||
        !take(read_optional_u32_pair(decoder), s.pending_jump, error) ||
        !take(read_fixed_array<orvane_gpu::FramebufferConfig, 2>(decoder, read_framebuffer_config), s.framebuffers,
              error) ||
        !take(read_fixed_array<std::uint64_t, 5>(decoder, read_u64_item), s.counters, error) ||
        !take(read_lut(decoder), s.lighting_luts, error) || !take(read_lut(decoder), s.proctex_luts, error) ||
        !take(read_vec4_list(decoder), s.proctex_colors, error) ||
        !take(read_vec4_list(decoder), s.proctex_color_differences, error) ||
        !take(read_lut(decoder), s.fog_lut, error)) {
        return std::unexpected(error);
    }
    return s;
}

}  // namespace orvane_core::state

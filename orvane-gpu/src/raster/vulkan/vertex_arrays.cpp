// Vertex data for the GPU's vertex stages, and the cache that keeps static
// arrays in the storage buffer.
#include "orvane_gpu/raster/vulkan/vertex_arrays.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "orvane_gpu/raster/vulkan/draw.h"
#include "orvane_gpu/raster/vulkan/rasterizer.h"

namespace orvane_gpu::raster::vulkan {

namespace {

// Guest addresses from this base up to base + 0x5FFFFF lie in VRAM. The window address and the
// tracked physical address share one offset: 0x1F001000 is offset 0x1000 and physical 0x18001000.
constexpr std::uint32_t vram_window = 0x1F000000;
constexpr std::uint32_t vram_window_bytes = 0x600000;
constexpr std::uint32_t vram_physical_base = 0x18000000;
constexpr std::uint32_t fcram_physical_base = 0x20000000;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8. The mask is built as 64-bit so that
// the upper half of a large size survives.
constexpr std::uint64_t round4(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// Where an array lies in host memory: its bytes and the physical address
// its pages are tracked by.
struct Region {
    std::span<const std::uint8_t> bytes;
    std::uint32_t physical = 0;
};

// Finds which memory block holds the address and returns a view into it, not a copy. The result is
// empty when the address is in neither block or when the array runs past the end of its block, so
// a region is always one contiguous piece.
std::optional<Region> array_region(GpuMemory& memory, std::uint32_t address, std::uint32_t length) {
    std::span<std::uint8_t> block;
    std::uint64_t offset = 0;
    std::uint32_t physical = 0;
    const std::uint32_t base = memory.linear_base();
    // The lower bound is tested first, because the unsigned subtraction would wrap for a smaller
    // address and could give a misleading offset.
    if (address >= vram_window && address - vram_window < vram_window_bytes) {
        block = memory.vram();
        offset = address - vram_window;
        physical = vram_physical_base + static_cast<std::uint32_t>(offset);
    } else if (address >= base && address - base <= 0x0FFFFFFF) {
        block = memory.fcram();
        offset = address - base;
        // The offset is at most 0x0FFFFFFF here, so it shares no bits with the base and the OR
        // acts as an addition.
        physical = fcram_physical_base | static_cast<std::uint32_t>(offset);
    } else {
        return std::nullopt;
    }
    // The offset is 64-bit, so adding the length cannot wrap around and slip under the block size.
    if (offset + length > block.size()) return std::nullopt;
    return Region{block.subspan(offset, length), physical};
}

// The start goes in the upper half and the length in the lower: start 0x20001000 with length 0x40
// gives 0x2000100000000040. Two arrays with the same start but different lengths are therefore
// separate entries.
constexpr std::uint64_t cache_key(const VertexArray& array) {
    return (std::uint64_t{array.start} << 32) | array.length;
}

// Size of one element times the number of elements, with the type masked to the table and the
// count capped at four. Type 3 with count 3 is 4 * 3 = 12 bytes.
std::uint32_t component_bytes(const Component& component) {
    static constexpr std::uint32_t sizes[4] = {1, 1, 2, 4};
    return sizes[component.type & 3] * std::min<std::uint32_t>(component.count, 4);
}

const ShaderUnit& unit_of(const DrawInput& input) {
    if (const auto* vertices = std::get_if<VerticesInput>(&input)) return vertices->vertex_unit;
    return std::get<GpuShadingInput>(input).vertex_unit;
}

// Lists the registers in ascending order. gather_records lays out each vertex in this order, so
// the position in the list decides the byte offset. A unit that is not prepared counts as reading
// all sixteen.
std::vector<std::uint32_t> input_registers(const ShaderUnit& unit) {
    const std::uint16_t mask = unit.prepared ? unit.prepared->input_mask : 0xFFFF;
    std::vector<std::uint32_t> registers;
    for (std::uint32_t r = 0; r < 16; ++r)
        if ((mask >> r) & 1) registers.push_back(r);
    return registers;
}

// The inverse of input_registers: turns the list back into the bit mask that attributes() takes.
std::uint16_t mask_of(std::span<const std::uint32_t> registers) {
    std::uint16_t mask = 0;
    for (std::uint32_t r : registers) mask = static_cast<std::uint16_t>(mask | (1u << r));
    return mask;
}

// Places the program in the batch buffer once per key and hands out the same offset afterwards.
// The map holds bare offsets into that buffer, so its entries mean something only while the buffer
// they were made for is the current one.
std::expected<BufferSlice, std::string> upload_program(VulkanRasterizer& r, const ShaderUnit& unit) {
    const std::uint64_t key = unit.prepared ? unit.prepared->hash : shader::program_hash(unit.program, unit.descriptors, 0);
    auto& programs = r.uploads.programs;
    if (auto found = programs.find(key); found != programs.end()) return BufferSlice{found->second, program_bytes};
    auto offset = reserve_batch_bytes(r, program_bytes, r.storage_alignment);
    if (!offset) return std::unexpected(offset.error());
    std::byte* out = r.current.buffer.mapped + *offset;
    std::memcpy(out, unit.program.data(), unit.program.size() * 4);
    // The descriptors start right after the last program word, so program_bytes has to cover both
    // arrays together.
    std::memcpy(out + unit.program.size() * 4, unit.descriptors.data(), unit.descriptors.size() * 4);
    programs.emplace(key, *offset);
    return BufferSlice{*offset, program_bytes};
}

// The data the draw fetches and where each register finds it.
struct GatheredInputs {
    BufferSlice inputs;
    // Tells which buffer the slice above belongs to: the long-lived storage buffer when true, the
    // current batch buffer when false.
    bool in_storage = false;
    // Indexed by register number, not by position in the register list. Each entry is base,
    // stride, a packed word (count from bit 16, type in bits 8 and 9, offset in the low byte) and
    // zero.
    std::array<AttributeWord, 16> attributes{};
    std::array<shader::Vec4, 16> defaults{};
};

// Immediate-mode (or already loaded) records: each vertex holds the listed
// registers one after the other; one record of zeros follows the last, for
// indices past the vertices.
std::expected<GatheredInputs, std::string> gather_records(VulkanRasterizer& r, std::span<const InputRecord> records,
                                                          std::span<const std::uint32_t> registers) {
    GatheredInputs gathered;
    const std::uint64_t per_vertex = 16 * registers.size();
    // Room for one record more than given, and at least 16 bytes so that a program without inputs
    // still gets a slice. Three records of two registers take 32 * 4 = 128 bytes.
    const std::uint64_t size = std::max<std::uint64_t>(per_vertex * (records.size() + 1), 16);
    auto offset = reserve_batch_bytes(r, size, r.storage_alignment);
    if (!offset) return std::unexpected(offset.error());
    std::byte* out = r.current.buffer.mapped + *offset;
    // Clearing the whole slice is what creates the closing record of zeros; the copies below stop
    // before it.
    std::memset(out, 0, size);
    for (std::size_t v = 0; v < records.size(); ++v)
        for (std::size_t k = 0; k < registers.size(); ++k)
            std::memcpy(out + v * per_vertex + 16 * k, records[v][registers[k]].data(), 16);
    // Each register reads four type 3 components at its place in the record. For the second listed
    // register the packed word is 0x40310. The largest offset is 16 * 15 = 240, which still fits
    // the low byte.
    for (std::size_t k = 0; k < registers.size(); ++k)
        gathered.attributes[registers[k]] = {0, static_cast<std::uint32_t>(per_vertex),
                                             (4u << 16) | (3u << 8) | static_cast<std::uint32_t>(16 * k), 0};
    gathered.inputs = BufferSlice{*offset, size};
    return gathered;
}

// The bytes of each array the draw may fetch: its own length, or more when
// the furthest index reaches past it (the rest reads zeros).
std::array<std::uint64_t, max_vertex_arrays> fetched_bytes(const GpuShadingArrays& arrays, std::size_t count,
                                                           std::uint64_t furthest_index) {
    // Starts from the arrays' own lengths and only ever raises them, so a short draw still copies
    // its arrays whole.
    std::array<std::uint64_t, max_vertex_arrays> bytes{};
    for (std::size_t a = 0; a < count; ++a) bytes[a] = arrays.arrays[a].length;
    for (const ArrayInput& input : arrays.inputs) {
        if (!input.from_array || input.array >= count) continue;
        // End of the last element fetched. With furthest index 9, stride 16, offset 4 and a
        // 12-byte component it is 144 + 4 + 12 = 160: an array of 100 bytes is raised to 160, one
        // of 200 stays as it is.
        const std::uint64_t end = furthest_index * input.stride + (input.component.offset & 0xFF) +
                                  component_bytes(input.component);
        bytes[input.array] = std::max(bytes[input.array], end);
    }
    return bytes;
}

// Takes the arrays from the storage buffer if every one of them can be served there, and otherwise
// copies all of them into the batch buffer; a draw never mixes the two. An array is only noted the
// first time it is seen. It moves to the storage buffer when a later draw finds its pages
// unchanged, and that draw can already use the stored copy.
std::expected<GatheredInputs, std::string> gather_arrays(VulkanRasterizer& r, GpuMemory& memory,
                                                         const GpuShadingArrays& arrays,
                                                         std::span<const std::uint32_t> registers,
                                                         std::uint64_t furthest_index) {
    const std::size_t count = std::min(arrays.arrays.size(), max_vertex_arrays);
    const auto fetched = fetched_bytes(arrays, count, furthest_index);
    VertexArrayCache& cache = r.vertex_arrays;
    std::array<std::optional<std::uint64_t>, max_vertex_arrays> stored{};
    bool all_stored = true;
    for (std::size_t a = 0; a < count; ++a) {
        const VertexArray& array = arrays.arrays[a];
        const auto region = array_region(memory, array.start, array.length);
        auto entry = cache.entries.find(cache_key(array));
        if (entry != cache.entries.end() && region &&
            memory.physical_range_unchanged(region->physical, array.length, entry->second.generation)) {
            VertexArrayEntry& e = entry->second;
            // Rounding keeps the next copy on a multiple of four, and four more bytes separate it
            // from this one: a 10-byte array takes 12 + 4 = 16.
            const std::uint64_t room = round4(array.length) + 4;
            // When the storage buffer has no room left, the entry stays in state 0 and the draw
            // falls back to the batch buffer. That is not an error.
            if (e.state == 0 && cache.storage_fill + room <= storage_buffer_bytes) {
                std::memcpy(r.storage_buffer.mapped + cache.storage_fill, region->bytes.data(), array.length);
                e.state = 1;
                e.offset = static_cast<std::uint32_t>(cache.storage_fill);
                cache.storage_fill += room;
            }
            if (e.state == 1) stored[a] = e.offset;
        } else if (region) {
            // New and changed arrays both start over in state 0 with a fresh generation. A changed
            // array's old copy is left untouched in the storage buffer, since draws already
            // recorded may still read it; its room comes back only when upkeep_vertex_arrays
            // resets the fill.
            cache.entries.insert_or_assign(cache_key(array),
                                           VertexArrayEntry{0, 0, memory.track_physical_range(region->physical,
                                                                                              array.length)});
        } else if (entry != cache.entries.end()) {
            // The address no longer resolves to one block, so the remembered copy must not be
            // matched again.
            cache.entries.erase(entry);
        }
        // An array fetched past its end is copied with zeros after it, so
        // the storage buffer's copy cannot serve.
        if (!stored[a] || fetched[a] > array.length) all_stored = false;
    }

    GatheredInputs gathered;
    std::array<std::uint64_t, max_vertex_arrays> bases{};
    // Each stored[a] has a value here, because a missing one would have cleared the flag. A draw
    // without arrays also takes this branch and reads only the defaults.
    if (all_stored) {
        for (std::size_t a = 0; a < count; ++a) bases[a] = *stored[a];
        // The slice covers the whole storage buffer, so the bases are offsets from the buffer's
        // start. In the other branch they count from the start of the reserved slice.
        gathered.inputs = BufferSlice{0, storage_buffer_bytes};
        gathered.in_storage = true;
    } else {
        // The initial four bytes are the zeros written after the last array. They also keep the
        // size above zero when there are no arrays.
        std::uint64_t size = 4;
        for (std::size_t a = 0; a < count; ++a) size += round4(fetched[a]);
        auto offset = reserve_batch_bytes(r, size, r.storage_alignment);
        if (!offset) return std::unexpected(offset.error());
        std::byte* out = r.current.buffer.mapped + *offset;
        std::uint64_t at = 0;
        for (std::size_t a = 0; a < count; ++a) {
            const VertexArray& array = arrays.arrays[a];
            const auto region = array_region(memory, array.start, array.length);
            // A missing region clears all_stored above, so such a draw always arrives here and
            // fails instead of reading foreign bytes.
            if (!region) return std::unexpected(std::string{"a vertex array is not in one piece"});
            bases[a] = at;
            std::memcpy(out + at, region->bytes.data(), array.length);
            // Clears both the rounding and whatever the furthest index reaches past the array.
            // With length 10 and 21 bytes fetched, the slot is 24 bytes and the last 14 are zeros.
            std::memset(out + at + array.length, 0, round4(fetched[a]) - array.length);
            at += round4(fetched[a]);
        }
        std::memset(out + at, 0, 4);
        gathered.inputs = BufferSlice{*offset, size};
    }
    // Passing only the first count bases makes attributes() skip any input that names an array
    // beyond them.
    gathered.attributes = attributes(arrays, mask_of(registers), std::span(bases).first(count));
    for (std::uint32_t reg : registers) gathered.defaults[reg] = arrays.defaults[reg];
    return gathered;
}

// Stores the floats' bit patterns unchanged, so floats and integers can share one list of words.
void put_words(std::vector<std::uint32_t>& words, std::span<const float> values) {
    for (float value : values) words.push_back(std::bit_cast<std::uint32_t>(value));
}

// Builds the shading block as a flat list of words. The order of the pushes is the block's layout,
// and each group is filled up to four words, so adding or moving one shifts everything after it.
void fill_shading_words(std::vector<std::uint32_t>& words, const ShaderUnit& unit, const GpuShadingBlock& source,
                        const GatheredInputs& gathered, float depth_scale, float depth_offset) {
    words.clear();
    for (const shader::Vec4& value : unit.float_uniforms) put_words(words, value);
    for (std::uint32_t word : unit.int_uniforms) {
        // The third byte is a signed step and is widened with its sign. The word 0x00FE0A03
        // becomes 3, 10, 0xFFFFFFFE (that is, -2) and 0.
        const auto step = static_cast<std::int8_t>((word >> 16) & 0xFF);
        words.insert(words.end(), {word & 0xFF, (word >> 8) & 0xFF, static_cast<std::uint32_t>(std::int32_t{step}), 0});
    }
    words.insert(words.end(), {unit.bool_uniforms, unit.entry_point, 0, 0});
    const auto semantic = semantics(source.layout);
    words.insert(words.end(), semantic.begin(), semantic.end());
    put_words(words, std::array{depth_scale, depth_offset, 0.0f, 0.0f});
    put_words(words, std::array{source.viewport.x, source.viewport.y, source.viewport.width, source.viewport.height});
    for (const AttributeWord& attribute : gathered.attributes) words.insert(words.end(), attribute.begin(), attribute.end());
    for (const shader::Vec4& value : gathered.defaults) put_words(words, value);
}

// The guest's 8- or 16-bit index i, or none past the buffer's end.
std::uint32_t guest_index(const GuestIndices& guest, std::size_t i) {
    // The caller's loop stays below vertex_source_count, which is derived from the size of these
    // bytes and keeps i inside them. Wide indices are little-endian: bytes 0x34, 0x12 give 0x1234.
    const std::span<const std::uint8_t> bytes = *guest.bytes;
    if (!guest.wide) return bytes[i];
    return static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

}  // namespace

// A layout shorter than the block leaves zeros behind it, and a longer one is cut off.
std::array<std::uint32_t, semantic_words> semantics(const OutputLayout& layout) {
    std::array<std::uint32_t, semantic_words> words{};
    std::copy_n(layout.begin(), std::min(layout.size(), words.size()), words.begin());
    return words;
}

// Packs where each register finds its data. Registers outside the mask, without an array, or
// naming one past the given bases keep an all-zero word. Base 64, stride 24 and three type 3
// components at offset 12 give {64, 24, 0x3030C, 0}.
std::array<AttributeWord, 16> attributes(const GpuShadingArrays& arrays, std::uint16_t mask,
                                         std::span<const std::uint64_t> bases) {
    std::array<AttributeWord, 16> words{};
    for (std::uint32_t r = 0; r < 16; ++r) {
        const ArrayInput& input = arrays.inputs[r];
        if (((mask >> r) & 1) == 0 || !input.from_array || input.array >= bases.size()) continue;
        const Component& c = input.component;
        words[r] = {static_cast<std::uint32_t>(bases[input.array]), input.stride,
                    (std::min<std::uint32_t>(c.count, 4) << 16) | ((c.type & 3) << 8) | (c.offset & 0xFF), 0};
    }
    return words;
}

// The number of vertices the draw walks through. A ready list counts as it is; guest index bytes
// are divided by the index width, so 7 bytes of wide indices give 3.
std::uint32_t vertex_source_count(const GpuShadingBlock& source) {
    if (const auto* ready = std::get_if<std::span<const std::uint32_t>>(&source.indices))
        return static_cast<std::uint32_t>(ready->size());
    const auto& guest = std::get<GuestIndices>(source.indices);
    std::uint64_t count = 0;
    if (guest.bytes) count = guest.wide ? guest.bytes->size() / 2 : guest.bytes->size();
    else if (const auto* arrays = std::get_if<GpuShadingInput>(source.input)) count = arrays->vertex_count;
    count = std::min<std::uint64_t>(count, 0xFFFFFFFF);
    // A list drops the vertices of an unfinished triangle, so 11 becomes 9. A strip may end at any
    // vertex and keeps its count.
    if (!guest.strip) count -= count % 3;
    return static_cast<std::uint32_t>(count);
}

bool vertex_source_strip(const GpuShadingBlock& source) {
    const auto* guest = std::get_if<GuestIndices>(&source.indices);
    return guest != nullptr && guest->strip;
}

BatchResult upkeep_vertex_arrays(VulkanRasterizer& r) {
    VertexArrayCache& cache = r.vertex_arrays;
    // The mild step first: entries that own no storage copy can go without waiting for the GPU.
    // The cost is that those arrays must be seen twice again before they are stored.
    if (cache.entries.size() > array_entries_trimmed)
        std::erase_if(cache.entries, [](const auto& entry) { return entry.second.state == 0; });
    if (cache.entries.size() > array_entries_dropped || cache.storage_fill > storage_bytes_dropped) {
        // Resetting the fill lets new copies overwrite old ones, so every batch that may read the
        // storage buffer has to finish first. If submitting or waiting fails, the cache is left as
        // it was.
        if (auto submitted = submit_batch(r); !submitted) return submitted;
        if (auto waited = wait_for_batches(r); !waited) return waited;
        // Fill and entries are reset together, because a surviving entry would point at bytes that
        // a later array overwrites.
        cache.storage_fill = 0;
        cache.entries.clear();
    }
    return {};
}

// Uploads the program, settles the indices, gathers the vertex data, then writes the shading block
// and the index data. The indices come before the vertex data because the furthest one decides how
// many bytes each array must supply.
std::expected<VertexBindings, std::string> gather_vertex_arrays(VulkanRasterizer& r, GpuMemory& memory,
                                                                const GpuShadingBlock& source, float depth_scale,
                                                                float depth_offset) {
    if (source.input == nullptr) return std::unexpected(std::string{"a draw without its vertices"});
    const ShaderUnit& unit = unit_of(*source.input);
    VertexBindings bindings;

    // 1, 2.
    auto program = upload_program(r, unit);
    if (!program) return std::unexpected(program.error());
    bindings.program = *program;
    const std::vector<std::uint32_t> registers = input_registers(unit);

    // The indices as the GPU reads them, and the furthest vertex they fetch.
    const std::uint32_t count = vertex_source_count(source);
    const auto* ready = std::get_if<std::span<const std::uint32_t>>(&source.indices);
    const auto* guest = std::get_if<GuestIndices>(&source.indices);
    const auto* records = std::get_if<VerticesInput>(source.input);
    const std::uint64_t record_count = records ? records->records.size() : 0;
    std::vector<std::uint32_t> indices;
    std::uint64_t furthest = 0;
    if (ready) {
        indices.assign(ready->begin(), ready->end());
        // Past the records: the record of zeros after them.
        if (records)
            for (std::uint32_t& index : indices)
                if (index >= record_count) index = static_cast<std::uint32_t>(record_count);
        // Taken after the clamp above, so for records it never exceeds the record of zeros.
        for (std::uint32_t index : indices) furthest = std::max<std::uint64_t>(furthest, index);
        bindings.indexed = true;
    } else if (guest && guest->bytes) {
        const auto* arrays = std::get_if<GpuShadingInput>(source.input);
        const std::uint32_t base = arrays ? arrays->min_index : 0;
        indices.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            // Indices are made relative to min_index and wrap at 16 bits. With a base of 3, index
            // 5 becomes 2, while index 2 becomes 0xFFFF; that raises the furthest index and makes
            // the arrays read zeros past their end.
            indices[i] = (guest_index(*guest, i) - base) & 0xFFFF;
            furthest = std::max<std::uint64_t>(furthest, indices[i]);
        }
        bindings.indexed = true;
    } else if (count > 0) {
        furthest = count - 1;
    }

    // 3. The vertex data.
    const bool in_between_only = r.in_between == 2;
    std::expected<GatheredInputs, std::string> gathered = std::unexpected(std::string{});
    if (records) {
        gathered = gather_records(r, records->records, registers);
    } else {
        const auto& arrays = std::get<GpuShadingInput>(*source.input);
        gathered = gather_arrays(r, memory, arrays.arrays, registers, furthest);
    }
    if (!gathered) return std::unexpected(gathered.error());
    bindings.inputs = gathered->inputs;
    bindings.inputs_in_storage = gathered->in_storage;

    // 4.
    fill_shading_words(r.uploads.shading.words, unit, source, *gathered, depth_scale, depth_offset);
    auto shading = upload_draw_uniforms(r, r.uploads.shading, shading_bytes, r.storage_alignment);
    if (!shading) return std::unexpected(shading.error());
    bindings.shading = BufferSlice{*shading, shading_bytes};

    // 5. The index data: 16-bit unless a ready list needs 32.
    if (bindings.indexed) {
        // Guest indices were masked to 16 bits above, so only a ready list can hold a larger
        // value.
        bindings.wide_indices = ready && std::ranges::any_of(indices, [](std::uint32_t i) { return i >= 0x10000; });
        const std::uint64_t size = std::uint64_t{indices.size()} * (bindings.wide_indices ? 4 : 2);
        const auto& kept = r.kept_indices;
        // Reuses the slices of the draw made with in_between at 1. The serial must match, since
        // the offsets belong to that batch's buffer. Contents are not compared, so a draw with the
        // value 2 has to bring the same vertices and indices.
        if (in_between_only && kept && kept->in_storage == bindings.inputs_in_storage &&
            kept->indices.size == size && kept->serial == r.serial && kept->inputs.size == bindings.inputs.size) {
            bindings.inputs = kept->inputs;
            bindings.indices = kept->indices;
        } else {
            // An empty list still reserves four bytes, while the slice below keeps its true size
            // of zero.
            auto offset = reserve_batch_bytes(r, std::max<std::uint64_t>(size, 4), 4);
            if (!offset) return std::unexpected(offset.error());
            std::byte* out = r.current.buffer.mapped + *offset;
            if (bindings.wide_indices) {
                std::memcpy(out, indices.data(), size);
            } else {
                for (std::size_t i = 0; i < indices.size(); ++i) {
                    const auto narrow = static_cast<std::uint16_t>(indices[i]);
                    std::memcpy(out + 2 * i, &narrow, 2);
                }
            }
            bindings.indices = BufferSlice{*offset, size};
        }
    }
    // Kept for a following draw with in_between at 2, together with the batch serial that limits
    // how long the offsets hold.
    if (r.in_between == 1) r.kept_indices = KeptIndices{bindings.inputs, bindings.indices, r.serial,
                                                        bindings.inputs_in_storage};
    return bindings;
}

}  // namespace orvane_gpu::raster::vulkan

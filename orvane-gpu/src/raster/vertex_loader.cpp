/*
 * Turns the attribute registers and guest memory into the input records a vertex shader starts
 * from. loader_for_state finds or builds the layout for the current registers and leaves its
 * position in the cache, where load_vertices picks it up, so it has to run first. An indexed draw
 * also needs read_index_buffer beforehand, since load_vertices widens those bytes and decodes each
 * distinct vertex once. Whether the bytes come from a memory block, a paged read or the copies
 * given to load_from_copies, decode_element does the conversion.
 */
#include "orvane_gpu/raster/vertex_loader.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orvane_gpu {
namespace {

constexpr std::uint32_t vram_virtual_end = vram_virtual + vram_bytes;
// Kept in 64 bits so that adding it to linear_base in block_bytes cannot wrap.
constexpr std::uint64_t fcram_window = 0x10000000;
// Bytes per component, indexed by the two-bit type that convert switches on: signed byte, unsigned
// byte, signed 16-bit and float.
constexpr std::array<std::uint32_t, 4> type_sizes{1, 1, 2, 4};
// 12 nibbles of at most 16 bytes plus 3 bytes of alignment each.
constexpr std::size_t max_element = 256;

std::uint32_t round_up(std::uint32_t value, std::uint32_t to) { return (value + to - 1) / to * to; }

std::uint32_t attribute_format(Registers registers, std::uint32_t attribute) {
    // Twelve four-bit formats fill 48 bits, so only the low half of 0x202 belongs here. Its upper
    // half holds the fixed-attribute mask that build_loader reads.
    std::uint64_t formats = registers[0x201] | (static_cast<std::uint64_t>(registers[0x202] & 0xFFFF) << 32);
    return static_cast<std::uint32_t>((formats >> (4 * attribute)) & 0xF);
}

std::uint32_t input_register(Registers registers, std::uint32_t attribute) {
    std::uint64_t permutation = registers[0x2BB] | (static_cast<std::uint64_t>(registers[0x2BC]) << 32);
    return static_cast<std::uint32_t>((permutation >> (4 * attribute)) & 0xF);
}

// Integers keep their value and are not scaled to a unit range: byte 0xFF gives -1.0 as type 0 and
// 255.0 as type 1. Wider types are put together byte by byte, low byte first, so the address needs
// no alignment. The caller checks the bounds.
float convert(std::span<const std::uint8_t> bytes, std::uint32_t at, std::uint32_t type) {
    switch (type) {
    case 0:
        return static_cast<float>(static_cast<std::int8_t>(bytes[at]));
    case 1:
        return static_cast<float>(bytes[at]);
    case 2:
        return static_cast<float>(static_cast<std::int16_t>(bytes[at] | (bytes[at + 1] << 8)));
    default: {
        std::uint32_t bits = bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                             (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
        return std::bit_cast<float>(bits);
    }
    }
}

// Decodes one element at the virtual address, from the block when it lies
// there, else through read_bytes (unmapped pages read as zero).
void decode_at(GpuMemory& memory, std::uint32_t linear_base, const BufferLoader& buffer, std::uint32_t address,
               InputRecord& record) {
    if (auto bytes = block_bytes(memory, linear_base, address, buffer.element_size)) {
        decode_element(buffer, *bytes, record);
        return;
    }
    std::array<std::uint8_t, max_element> element{};
    // The length is capped at the array's size, and whatever lies beyond the element stays zero
    // from the initialisation.
    memory.read_bytes(address, std::span(element).first(std::min<std::size_t>(buffer.element_size, max_element)));
    decode_element(buffer, element, record);
}

}  // namespace

// Returns a view straight into VRAM or FCRAM, without a copy, only when the whole range lies
// inside one of them. A range that leaves its region gives nullopt, and callers then fall back on
// read_bytes.
std::optional<std::span<const std::uint8_t>> block_bytes(GpuMemory& memory, std::uint32_t linear_base,
                                                         std::uint32_t address, std::uint64_t length) {
    // The sum is made in 64 bits, so a range running past the top of the address space fails the
    // comparisons instead of wrapping to a small end.
    std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    if (address >= vram_virtual && end <= vram_virtual_end) {
        std::span<std::uint8_t> vram = memory.vram();
        std::uint64_t offset = address - vram_virtual;
        // The address window may be larger than the memory actually held, so the span's own size
        // is tested as well.
        if (offset + length <= vram.size()) return std::span<const std::uint8_t>(vram.subspan(offset, length));
        return std::nullopt;
    }
    if (address >= linear_base && end <= linear_base + fcram_window) {
        std::span<std::uint8_t> fcram = memory.fcram();
        std::uint64_t offset = address - linear_base;
        if (offset + length <= fcram.size()) return std::span<const std::uint8_t>(fcram.subspan(offset, length));
    }
    return std::nullopt;
}

// Lays out one element of a buffer and returns its components with the element's total size. At
// this stage Component::input holds the attribute number, which build_loader later replaces with
// the input register.
std::optional<std::pair<std::vector<Component>, std::uint32_t>> buffer_components(Registers registers,
                                                                                   std::uint32_t buffer) {
    std::uint32_t config = registers[0x205 + 3 * buffer];
    // The layout has 48 bits, enough for 12 nibbles, so a larger count is cut to that. A count of
    // zero means the buffer is unused.
    std::uint32_t count = std::min<std::uint32_t>(config >> 28, 12);
    if (count == 0) return std::nullopt;
    std::uint64_t nibbles = registers[0x204 + 3 * buffer] | (static_cast<std::uint64_t>(config & 0xFFFF) << 32);
    std::vector<Component> components;
    std::uint32_t offset = 0;
    for (std::uint32_t n = 0; n < count; ++n) {
        auto g = static_cast<std::uint32_t>((nibbles >> (4 * n)) & 0xF);
        if (g >= 12) {
            // Nibbles 12 to 15 are padding of 4 to 16 bytes, counted from the next multiple of 4.
            // At offset 3, nibble 13 gives 4 + 8 = 12.
            offset = round_up(offset, 4) + (g - 11) * 4;
            continue;
        }
        std::uint32_t format = attribute_format(registers, g);
        std::uint32_t type = format & 3;
        std::uint32_t size = type_sizes[type];
        // A component starts at a multiple of its own size. Format 0xB has type 3 and three
        // elements, so at offset 3 it is placed at 4 and ends at 16.
        offset = round_up(offset, size);
        std::uint32_t elements = (format >> 2) + 1;
        components.push_back({g, offset, type, elements});
        offset += elements * size;
    }
    // The size is not rounded up at the end, as the step between vertices comes from the stride
    // register instead.
    return std::pair{std::move(components), offset};
}

namespace {

VertexLoader build_loader(Registers registers) {
    struct Found {
        bool present = false;
        std::uint32_t buffer = 0;
        Component component;
    };
    std::array<Found, 12> found{};
    std::array<std::uint32_t, 12> element_sizes{};
    for (std::uint32_t buffer = 0; buffer < 12; ++buffer) {
        auto components = buffer_components(registers, buffer);
        if (!components) continue;
        element_sizes[buffer] = components->second;
        // Buffers are visited in ascending order and overwrite what is there, so an attribute
        // named twice is read from the last place that names it.
        for (const Component& component : components->first) found[component.input] = {true, buffer, component};
    }
    // Input register k is fed by the highest attribute naming it.
    std::array<std::optional<std::uint32_t>, 16> fed_by{};
    // The field holds the count less one, and only 12 attributes exist.
    std::uint32_t inputs = std::min<std::uint32_t>((registers[0x2B9] & 0xF) + 1, 12);
    for (std::uint32_t j = 0; j < inputs; ++j) fed_by[input_register(registers, j)] = j;

    VertexLoader loader;
    std::array<std::vector<Component>, 12> per_buffer;
    std::uint32_t fixed_mask = (registers[0x202] >> 16) & 0xFFF;
    for (std::uint32_t k = 0; k < 16; ++k) {
        if (!fed_by[k]) continue;  // the default stays (0, 0, 0, 0)
        std::uint32_t j = *fed_by[k];
        // A buffer takes precedence over the fixed bit, and an attribute with neither source gets
        // (0, 0, 0, 1). That differs from a register no attribute feeds, which stays all zero.
        if (found[j].present) {
            Component component = found[j].component;
            component.input = k;
            per_buffer[found[j].buffer].push_back(component);
        } else if ((fixed_mask >> j) & 1) {
            loader.fixed[k] = {true, j};
        } else {
            loader.defaults[k] = {0.0f, 0.0f, 0.0f, 1.0f};
        }
    }
    for (std::uint32_t buffer = 0; buffer < 12; ++buffer) {
        if (per_buffer[buffer].empty()) continue;
        // The offset stays 0 here because it is not part of the cache key; loader_for_state fills
        // it in on each call. The element size still counts components that feed no register, so
        // the offsets of the others hold.
        loader.buffers.push_back({std::move(per_buffer[buffer]), buffer, 0,
                                  (registers[0x205 + 3 * buffer] >> 16) & 0xFF, element_sizes[buffer]});
    }
    return loader;
}

}  // namespace

// The key covers just the registers build_loader depends on, so draws that differ only in buffer
// offsets or fixed values share an entry. Those two are patched in at the end of every call. The
// returned reference points into the cache, and a later call may overwrite or move what it refers
// to.
const VertexLoader& loader_for_state(LoaderCache& cache, Registers registers,
                                     std::span<const shader::Vec4, 16> default_attributes) {
    std::array<std::uint32_t, loader_key_words> key{};
    key[0] = registers[0x201];
    key[1] = registers[0x202];
    for (std::uint32_t buffer = 0; buffer < 12; ++buffer) {
        key[2 + 2 * buffer] = registers[0x204 + 3 * buffer];
        key[3 + 2 * buffer] = registers[0x205 + 3 * buffer];
    }
    key[26] = registers[0x2B9];
    key[27] = registers[0x2BB];
    key[28] = registers[0x2BC];

    // Tries the previous hit before searching, as draws in a row often share a layout. The size
    // test covers an empty cache.
    if (cache.last >= cache.keys.size() || cache.keys[cache.last] != key) {
        auto found = std::find(cache.keys.begin(), cache.keys.end(), key);
        if (found != cache.keys.end()) {
            cache.last = static_cast<std::size_t>(found - cache.keys.begin());
        } else {
            cache.builds += 1;
            if (cache.keys.size() < loader_cache_limit) {
                cache.keys.push_back(key);
                cache.loaders.push_back(build_loader(registers));
                cache.last = cache.keys.size() - 1;
            } else {
                // Once the cache is full, the cursor goes round the slots and replaces them in
                // turn, however recently they were used. Keys and loaders must change together,
                // since they are matched by position.
                cache.keys[cache.cursor] = key;
                cache.loaders[cache.cursor] = build_loader(registers);
                cache.last = cache.cursor;
                cache.cursor = (cache.cursor + 1) % loader_cache_limit;
            }
        }
    }
    VertexLoader& loader = cache.loaders[cache.last];
    for (BufferLoader& buffer : loader.buffers) buffer.offset = registers[0x203 + 3 * buffer.buffer] & 0x0FFFFFFF;
    for (std::uint32_t k = 0; k < 16; ++k) {
        if (loader.fixed[k].fixed) loader.defaults[k] = default_attributes[loader.fixed[k].attribute];
    }
    return loader;
}

void read_index_buffer(Registers registers, DrawContext& context, DrawScratch& scratch, bool indexed) {
    if (!indexed) return;
    std::uint32_t count = registers[0x228];
    bool wide = (registers[0x227] >> 31) != 0;
    std::size_t length = static_cast<std::size_t>(count) * (wide ? 2 : 1);
    std::uint32_t physical = attribute_base(registers) + (registers[0x227] & 0x0FFFFFFF);
    std::uint32_t address = gpu_virtual_address(physical, context.linear_base);
    scratch.index_bytes.resize(length);
    if (auto bytes = block_bytes(context.memory, context.linear_base, address, length)) {
        std::copy(bytes->begin(), bytes->end(), scratch.index_bytes.begin());
        return;
    }
    // Resizing keeps bytes left from an earlier draw, so they are cleared before the read.
    std::fill(scratch.index_bytes.begin(), scratch.index_bytes.end(), 0);
    context.memory.read_bytes(address, scratch.index_bytes);
}

void widen_indices(Registers registers, DrawScratch& scratch) {
    bool wide = (registers[0x227] >> 31) != 0;
    const std::vector<std::uint8_t>& bytes = scratch.index_bytes;
    // The number of indices follows from the bytes, so 0x227 must still hold the width that
    // read_index_buffer saw. Wide indices are low byte first: 34 12 becomes 0x1234.
    scratch.indices.resize(wide ? bytes.size() / 2 : bytes.size());
    for (std::size_t i = 0; i < scratch.indices.size(); ++i) {
        scratch.indices[i] = wide ? static_cast<std::uint32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : bytes[i];
    }
}

// Lists each vertex once, in order of first use, and rewrites the indices as positions in that
// list. Indices 5, 7, 5, 9 give vertices 5, 7, 9 and remapped 0, 1, 0, 2.
void unique_vertices(DrawScratch& scratch) {
    std::uint32_t largest = 0;
    for (std::uint32_t index : scratch.indices) largest = std::max(largest, index);
    if (!scratch.indices.empty() && scratch.stamps.size() <= largest) {
        scratch.stamps.resize(static_cast<std::size_t>(largest) + 1, 0);
        scratch.slots.resize(static_cast<std::size_t>(largest) + 1, 0);
    }
    // A slot counts only if its stamp equals the current generation, which saves clearing the
    // tables for each draw. Zero marks entries never used, so when the counter wraps the stamps
    // are cleared and it restarts at 1.
    scratch.generation += 1;
    if (scratch.generation == 0) {
        std::fill(scratch.stamps.begin(), scratch.stamps.end(), 0);
        scratch.generation = 1;
    }
    scratch.vertices.clear();
    scratch.remapped.clear();
    for (std::uint32_t index : scratch.indices) {
        if (scratch.stamps[index] != scratch.generation) {
            scratch.stamps[index] = scratch.generation;
            scratch.slots[index] = static_cast<std::uint32_t>(scratch.vertices.size());
            scratch.vertices.push_back(index);
        }
        scratch.remapped.push_back(scratch.slots[index]);
    }
}

void decode_element(const BufferLoader& buffer, std::span<const std::uint8_t> element, InputRecord& record) {
    for (const Component& component : buffer.components) {
        std::uint32_t size = type_sizes[component.type & 3];
        // Components the format leaves out keep these values, so a two-component attribute reads
        // as (x, y, 0, 1).
        shader::Vec4 value{0.0f, 0.0f, 0.0f, 1.0f};
        for (std::uint32_t c = 0; c < component.count && c < 4; ++c) {
            std::uint64_t at = static_cast<std::uint64_t>(component.offset) + c * size;
            // Elements come from a block or a buffer of the element's size; a
            // component past them reads as zero rather than out of bounds.
            value[c] = at + size <= element.size() ? convert(element, static_cast<std::uint32_t>(at), component.type)
                                                   : 0.0f;
        }
        record[component.input & 0xF] = value;
    }
}

void load_vertices(Registers registers, DrawContext& context, DrawScratch& scratch, bool indexed) {
    std::uint32_t count = registers[0x228];
    if (indexed) {
        widen_indices(registers, scratch);
        unique_vertices(scratch);
    } else {
        scratch.vertices.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) scratch.vertices[i] = registers[0x22A] + i;
        // Without indices the records are already in draw order, and an empty remapped list keeps
        // an earlier draw's mapping from lingering.
        scratch.remapped.clear();
    }
    const VertexLoader& loader = scratch.loaders.loaders[scratch.loaders.last];
    // Every record starts from the defaults, which is how registers without a buffer get their
    // fixed or default value.
    scratch.records.assign(scratch.vertices.size(), loader.defaults);
    if (scratch.vertices.empty()) return;
    auto [low, high] = std::minmax_element(scratch.vertices.begin(), scratch.vertices.end());
    std::uint32_t min = *low;
    std::uint32_t max = *high;
    std::uint32_t base = attribute_base(registers);
    for (const BufferLoader& buffer : loader.buffers) {
        std::uint32_t s = buffer.stride;
        std::uint32_t start = gpu_virtual_address(base + buffer.offset + s * min, context.linear_base);
        std::uint32_t end = gpu_virtual_address(base + buffer.offset + s * max, context.linear_base);
        // Runs from the start of the lowest vertex to the end of the highest. With stride 16,
        // vertices 10 to 13 and 12-byte elements that is 48 + 12 = 60 bytes.
        std::uint64_t span = static_cast<std::uint64_t>(s) * (max - min) + buffer.element_size;
        std::optional<std::span<const std::uint8_t>> block;
        // One block serves all vertices only if both ends translate with the same distance between
        // them. The limit on span rules out a match caused by 32-bit wrapping. Otherwise each
        // vertex is translated and read by itself.
        if (end == start + s * (max - min) && span <= 0xFFFFFFFF) {
            block = block_bytes(context.memory, context.linear_base, start, span);
        }
        for (std::size_t i = 0; i < scratch.vertices.size(); ++i) {
            std::uint32_t v = scratch.vertices[i];
            if (block) {
                // Offsets count from the lowest vertex, where the block begins. A stride of zero
                // gives every vertex the same element.
                std::uint64_t at = static_cast<std::uint64_t>(s) * (v - min);
                decode_element(buffer, block->subspan(at, buffer.element_size), scratch.records[i]);
            } else {
                std::uint32_t address = gpu_virtual_address(base + buffer.offset + s * v, context.linear_base);
                decode_at(context.memory, context.linear_base, buffer, address, scratch.records[i]);
            }
        }
    }
}

// Copy b belongs to loader.buffers[b] and begins at vertex first, so no entry in vertices may be
// lower than first. There is one record per entry, repeats included, and a buffer without a copy
// leaves the defaults in place.
std::vector<InputRecord> load_from_copies(const VertexLoader& loader,
                                          std::span<const std::vector<std::uint8_t>> copies, std::uint32_t first,
                                          std::span<const std::uint32_t> vertices) {
    std::vector<InputRecord> records(vertices.size(), loader.defaults);
    for (std::size_t b = 0; b < loader.buffers.size() && b < copies.size(); ++b) {
        const BufferLoader& buffer = loader.buffers[b];
        const std::vector<std::uint8_t>& copy = copies[b];
        for (std::size_t i = 0; i < vertices.size(); ++i) {
            std::uint64_t at = static_cast<std::uint64_t>(buffer.stride) * (vertices[i] - first);
            // A copy shorter than the element reads the missing bytes as zero.
            std::array<std::uint8_t, max_element> element{};
            if (at < copy.size()) {
                std::size_t available = std::min<std::size_t>(copy.size() - at, buffer.element_size);
                std::memcpy(element.data(), copy.data() + at, std::min(available, max_element));
            }
            decode_element(buffer, std::span(element).first(std::min<std::size_t>(buffer.element_size, max_element)),
                           records[i]);
        }
    }
    return records;
}

}  // namespace orvane_gpu

#pragma once
// The records a draw keeps between calls: the cached vertex loaders, the
// index and stamp lists, the loaded input records and the raw-array
// description of a draw shaded on the host GPU. Light on purpose: the Gpu
// record holds these, so every user of gpu.h sees this header.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvane_gpu/shader/unit.h"

namespace orvane_gpu {

// How the software rasterizer runs a draw's fragments: in runs of adjacent
// pixels with the widest SIMD the processor has, with a named one, or one
// fragment at a time, the way every grouped result is checked against. All
// give the same bytes.
enum class FragmentPath : std::uint8_t { Fastest, Avx2, Sse2, PerFragment };

using InputRecord = std::array<shader::Vec4, 16>;  // the vertex shader's 16 input registers

// One attribute inside a buffer element.
struct Component {
    std::uint32_t input = 0;   // input register 0-15 (the attribute number while building)
    std::uint32_t offset = 0;  // bytes from the element's start
    std::uint32_t type = 0;    // 0 s8, 1 u8, 2 s16, 3 f32
    std::uint32_t count = 1;   // 1-4
    bool operator==(const Component&) const = default;
};

struct BufferLoader {
    std::vector<Component> components;  // in input-register order
    std::uint32_t buffer = 0;           // 0-11
    std::uint32_t offset = 0;           // from the attribute base
    std::uint32_t stride = 0;
    std::uint32_t element_size = 0;  // the end of the last component
    bool operator==(const BufferLoader&) const = default;
};

struct FixedInput {
    bool fixed = false;
    std::uint32_t attribute = 0;
    bool operator==(const FixedInput&) const = default;
};

struct VertexLoader {
    std::array<FixedInput, 16> fixed{};
    std::vector<BufferLoader> buffers;
    InputRecord defaults{};
    bool operator==(const VertexLoader&) const = default;
};

inline constexpr std::size_t loader_key_words = 29;
inline constexpr std::size_t loader_cache_limit = 32;

struct LoaderCache {
    std::vector<std::array<std::uint32_t, loader_key_words>> keys;
    std::vector<VertexLoader> loaders;
    std::size_t last = 0;    // the loader used last
    std::size_t cursor = 0;  // the slot the next new loader overwrites once full
    std::uint64_t builds = 0;
};

// How one input register of a draw shaded on the host GPU is fed.
struct ArrayInput {
    bool from_array = false;
    std::uint32_t array = 0;  // ordinal in the array list
    std::uint32_t stride = 0;
    Component component;
    bool operator==(const ArrayInput&) const = default;
};

struct VertexArray {
    std::uint32_t start = 0;  // guest virtual
    std::uint32_t length = 0;
    bool operator==(const VertexArray&) const = default;
};

struct GpuShadingArrays {
    std::array<ArrayInput, 16> inputs{};
    InputRecord defaults{};  // (0, 0, 0, 1) for every input fed from an array
    std::vector<VertexArray> arrays;
};

struct DrawScratch {
    LoaderCache loaders;
    std::vector<std::uint8_t> index_bytes;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> stamps;  // by vertex index
    std::vector<std::uint32_t> slots;   // by vertex index
    std::uint32_t generation = 0;
    std::vector<std::uint32_t> vertices;  // distinct vertices, in order of first use
    std::vector<std::uint64_t> remapped;  // one record number per index
    std::vector<InputRecord> records;
    GpuShadingArrays gpu_arrays;
};

// What a draw shaded ahead read, so the real draw can tell whether anything
// changed since.
struct ShadeAheadSnapshot {
    std::array<std::uint32_t, 768> registers{};
    shader::ShaderUnit vertex;
    std::optional<shader::ShaderUnit> geometry;
    InputRecord default_attributes{};
    std::uint64_t memory_writes = 0;
};

// The slot a shade-ahead job shares with its queue entry (raster/shade_ahead.h).
struct ShadeAheadSlot;

// A started job (its snapshot and slot), or (no job) a mark that the draw was
// not shaded ahead. An entry dropped unused is cancelled
// (`cancel_shade_ahead_job`).
struct ShadeAheadEntry {
    std::shared_ptr<const ShadeAheadSnapshot> job;
    std::shared_ptr<ShadeAheadSlot> slot;
};

// The hardware rasterizer's output layout table: 24 words, kept
// with the 36 bytes of registers 0x4F, 0x50-0x56 and 0x2BD it came from.
inline constexpr std::size_t output_layout_words = 24;
using OutputLayout = std::array<std::uint32_t, output_layout_words>;

struct OutputLayoutCache {
    std::optional<std::array<std::uint32_t, 9>> key;
    OutputLayout table{};
};

}  // namespace orvane_gpu

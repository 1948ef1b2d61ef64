#pragma once
// Vertex loading: the attribute-buffer registers read into cached loaders,
// the index buffer, the distinct vertices of a draw and their input records.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_gpu/command_list.h"
#include "orvane_gpu/raster/draw_types.h"

namespace orvane_gpu {

using Registers = std::span<const std::uint32_t, pica_register_count>;

// Physical address of the attribute buffers.
constexpr std::uint32_t attribute_base(Registers registers) { return (registers[0x200] * 8) & 0x7FFFFFF8; }

// The host bytes of [address, address + length) when they lie inside the
// VRAM block or the FCRAM window from the linear base, else none.
std::optional<std::span<const std::uint8_t>> block_bytes(GpuMemory& memory, std::uint32_t linear_base,
                                                         std::uint32_t address, std::uint64_t length);

// The components of one buffer and its element size; none when the buffer
// uses no nibbles. Components carry attribute numbers in `input`.
std::optional<std::pair<std::vector<Component>, std::uint32_t>> buffer_components(Registers registers,
                                                                                   std::uint32_t buffer);

// The cache's loader for the register state, with the current buffer offsets
// and fixed-attribute values filled in.
const VertexLoader& loader_for_state(LoaderCache& cache, Registers registers,
                                     std::span<const shader::Vec4, 16> default_attributes);

void read_index_buffer(Registers registers, DrawContext& context, DrawScratch& scratch, bool indexed);
// The raw index bytes widened into the index list.
void widen_indices(Registers registers, DrawScratch& scratch);
void unique_vertices(DrawScratch& scratch);
// Fills the distinct vertices, the remapped indices (indexed draws) and the
// input records with the cache's current loader.
void load_vertices(Registers registers, DrawContext& context, DrawScratch& scratch, bool indexed);
void decode_element(const BufferLoader& buffer, std::span<const std::uint8_t> element, InputRecord& record);
// The same from bytes copied ahead: copy i holds buffer i of the loader from
// the element of vertex `first` on.
std::vector<InputRecord> load_from_copies(const VertexLoader& loader,
                                          std::span<const std::vector<std::uint8_t>> copies, std::uint32_t first,
                                          std::span<const std::uint32_t> vertices);

}  // namespace orvane_gpu

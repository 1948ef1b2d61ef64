#pragma once
// The batched interpreter: eight invocations (lanes) of one program at once,
// every register component holding the eight lanes side by side. Lanes whose
// flow-control conditions disagree split into paths that each run to the end
// and never rejoin; every lane gets the reference interpreter's results.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_gpu/shader/interpreter.h"

namespace orvane_gpu::shader {

inline constexpr std::string_view batch_target = "orvane_gpu::shader::batch";
inline constexpr unsigned batch_lanes = 8;

// One component of a register for all eight lanes, lane 0 first.
struct alignas(16) LaneComponent {
    std::array<float, batch_lanes> lane{};
};
using LaneRegister = std::array<LaneComponent, 4>;  // x, y, z, w
using LaneRegisters = std::array<LaneRegister, 16>;

// The unit's 96 float uniforms with each component repeated in all lanes;
// built once per shading call.
struct BatchUniforms {
    std::array<LaneRegister, float_uniform_count> c;
};
void build_batch_uniforms(const ShaderUnit& unit, BatchUniforms& out);

// The register file of one path.
struct BatchState {
    LaneRegisters inputs{};
    LaneRegisters outputs{};
    LaneRegisters temporaries{};
    std::array<std::int32_t, batch_lanes> a0x{};
    std::array<std::int32_t, batch_lanes> a0y{};
    std::int32_t aL = 0;  // shared: loops never diverge
    std::array<std::uint8_t, batch_lanes> condition_x{};
    std::array<std::uint8_t, batch_lanes> condition_y{};
};

// The lanes a path ended with and its outputs then.
struct PathResult {
    std::uint8_t mask = 0;
    LaneRegisters outputs{};
};

// Geometry shading only; a fresh one per batch.
struct BatchEmitContext {
    std::array<std::vector<Triangle>, batch_lanes> triangles;
    std::array<std::uint8_t, batch_lanes> primitive{};
    std::array<std::uint64_t, batch_lanes> vertex_slot{};
    std::array<std::array<Registers, 3>, batch_lanes> slots{};
    std::uint8_t dropped = 0;  // lanes that emitted past the triangle cap
};

// Lane j takes record min(j, n - 1); only the inputs in `input_mask` load.
BatchState load_batch(const PreparedProgram& program, std::span<const Registers> inputs);

// Runs one path from `pc` with `executed` instructions already counted and
// returns the lanes it ends with. Forks append their results to `results`.
std::uint8_t run_batch(const ShaderUnit& unit, const BatchUniforms& uniforms, const PreparedProgram& program,
                       BatchState& state, std::vector<BlockEntry>& block_stack, std::vector<PathResult>& results,
                       std::uint32_t pc, std::uint32_t executed, std::uint8_t mask, BatchEmitContext* emit);

// Shades up to eight vertices: writes the registers in the program's output
// mask of output records 0 to outputs.size() - 1, the others untouched.
void shade_batch(const ShaderUnit& unit, const BatchUniforms& uniforms, const PreparedProgram& program,
                 std::span<const Registers> inputs, std::span<Registers> outputs, std::vector<BlockEntry>& block_stack,
                 std::vector<PathResult>& results);

}  // namespace orvane_gpu::shader

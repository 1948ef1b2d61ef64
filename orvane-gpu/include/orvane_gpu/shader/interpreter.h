#pragma once
// The reference interpreter: one invocation (a vertex of the vertex unit or an
// input record of the geometry unit) at a time, instruction by instruction.
// Every other executor gives its results; it alone reports the first NaN of
// an invocation.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvane_gpu/shader/unit.h"

namespace orvane_gpu::shader {

inline constexpr std::uint32_t max_instructions = 65536;
// A geometry invocation keeps at most this many triangles; the console gives
// no limit, but a program emitting in an endless loop would otherwise make
// tens of megabytes per record.
inline constexpr std::size_t max_triangles_per_invocation = 256;

using Registers = std::array<Vec4, 16>;
using Triangle = std::array<Registers, 3>;

// An entry of the flow-control block stack.
struct BlockEntry {
    std::uint32_t trigger_pc = 0;
    std::uint32_t after_pc = 0;
    std::uint32_t repeat = 0;
    std::int32_t step = 0;
    std::uint32_t start_pc = 0;
    bool loop = false;
};

struct InvocationState {
    InvocationState() { block_stack.reserve(16); }

    std::vector<BlockEntry> block_stack;
    Registers inputs{};
    Registers outputs{};
    Registers temporaries{};
    std::array<std::int32_t, 3> address{};  // a0.x, a0.y, aL
    bool condition_x = false;
    bool condition_y = false;
};

// Geometry invocations only.
struct EmitContext {
    std::vector<Triangle> triangles;
    std::array<Registers, 3> slots{};
    std::uint32_t vertex_slot = 0;
    bool primitive = false;
    bool dropped = false;  // an emit found the triangle list full
};

// Appends slots 0, 1, 2 as a triangle, or marks the context when it is full.
void emit_triangle(EmitContext& emit);

// Flow control shared by the interpreters. The entries whose trigger is `pc`
// act and close, stepping `aL`; returns the pc to fetch from.
std::uint32_t unwind_blocks(std::vector<BlockEntry>& block_stack, std::uint32_t pc, std::int32_t& aL);
// Carries out a flow-control instruction other than SetEmit and Emit, taken
// (its condition or bool test held, or it has none) or not; returns the next
// pc, or none for End.
std::optional<std::uint32_t> take_flow(const DecodedInstruction& in, std::uint32_t pc, bool taken,
                                       std::vector<BlockEntry>& block_stack, std::int32_t& aL,
                                       const std::array<std::uint32_t, 4>& int_uniforms);

// Runs one invocation from the unit's entry point with the inputs the caller
// loaded into `state`; the outputs are in `state` afterwards. `instructions`
// holds the 4096 decoded words of a prepared program.
void run_interpreter(const ShaderUnit& unit, std::span<const DecodedInstruction> instructions,
                     InvocationState& state, EmitContext* emit = nullptr);

}  // namespace orvane_gpu::shader

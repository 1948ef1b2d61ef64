#pragma once
// Runs compiled shader code on four lanes: a JitContext set up as the
// compiled runners set it up, the group's inputs transposed into rows, and
// the outputs read back per lane.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane_gpu/shader/jit/context.h"
#include "orvane_gpu/shader/jit/engine.h"

namespace shader_test {

struct JitLanes {
    orvane_gpu::shader::JitContext context;  // as the code left it
    std::uint32_t status = 0;
    std::array<orvane_gpu::shader::Registers, 4> outputs{};  // all 16 output registers per lane
};

// Inputs, outputs, scratch and zero cleared; the unit's uniforms; no emit.
void prepare_jit_context(orvane_gpu::shader::JitContext& context, const orvane_gpu::shader::ShaderUnit& unit);
// One group: `inputs` holds 1 to 4 records (missing lanes repeat the last);
// only the input registers of the unit's program are loaded. `marker` fills
// the outputs before the call.
JitLanes run_jit_lanes(orvane_gpu::shader::jit::ShaderFunction code, const orvane_gpu::shader::ShaderUnit& unit,
                       std::span<const orvane_gpu::shader::Registers> inputs, float marker = 0.0f);

// One geometry group: the code runs with a fresh emit record of the
// program's output mask; the lanes' triangle lists as it left them.
struct JitGeometryLanes {
    std::uint32_t status = 0;
    std::array<std::vector<orvane_gpu::shader::Triangle>, 4> triangles;
    std::unique_ptr<orvane_gpu::shader::JitEmitContext> emit;  // its lists moved out
};
JitGeometryLanes run_jit_geometry_lanes(orvane_gpu::shader::jit::ShaderFunction code,
                                        const orvane_gpu::shader::ShaderUnit& unit,
                                        std::span<const orvane_gpu::shader::Registers> inputs);

// The outputs of the program's output mask equal the interpreter's lane by
// lane (bits, or both NaN), and every other output still holds `marker`.
void expect_matches_interpreter(const orvane_gpu::shader::ShaderUnit& unit,
                                std::span<const orvane_gpu::shader::Registers> inputs, const JitLanes& run,
                                float marker = 0.0f);

}  // namespace shader_test

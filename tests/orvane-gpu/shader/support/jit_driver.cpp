/*
 * Runs compiled shader code on one group of lanes and checks its outputs against the interpreter.
 * Both runners reset a JitContext from the unit, load the group's inputs and pass the context's
 * address to the code as an integer. The geometry runner also attaches an emit record and hands
 * back its triangle lists, while the other runner fills the outputs with a marker and reads them
 * back. The comparison needs the same unit, inputs and marker as the run it judges.
 */
#include "jit_driver.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "differential.h"
#include "orvane_gpu/shader/compiled.h"
#include "values.h"

namespace shader_test {

using namespace orvane_gpu::shader;

void prepare_jit_context(JitContext& context, const ShaderUnit& unit) {
    context = JitContext{};
    context.float_uniforms = unit.float_uniforms.data();
    context.bool_uniforms = unit.bool_uniforms;
    context.int_uniforms = unit.int_uniforms;
    context.emit = nullptr;
}

namespace {

void load_inputs(JitContext& context, const ShaderUnit& unit, std::span<const Registers> inputs) {
    // Without a prepared program there is no input mask, so all 16 input registers are loaded.
    load_group_inputs(context, unit.prepared ? unit.prepared->input_mask : 0xFFFF, inputs.data(), inputs.size());
}

}  // namespace

JitGeometryLanes run_jit_geometry_lanes(jit::ShaderFunction code, const ShaderUnit& unit, std::span<const Registers> inputs) {
    auto context = std::make_unique<JitContext>();
    prepare_jit_context(*context, unit);
    load_inputs(*context, unit, inputs);
    auto emit = std::make_unique<JitEmitContext>();
    // The unit must already be prepared, since its output mask is read without a check.
    emit->output_mask = unit.prepared->output_mask;
    context->emit = emit.get();
    JitGeometryLanes run;
    run.status = code(reinterpret_cast<std::uintptr_t>(context.get()));
    context->emit = nullptr;
    run.triangles = std::move(emit->triangles);
    run.emit = std::move(emit);
    return run;
}

JitLanes run_jit_lanes(jit::ShaderFunction code, const ShaderUnit& unit, std::span<const Registers> inputs, float marker) {
    JitLanes run;
    prepare_jit_context(run.context, unit);
    load_inputs(run.context, unit, inputs);
    for (auto& reg : run.context.outputs)
        for (auto& row : reg) row.fill(marker);
    run.status = code(reinterpret_cast<std::uintptr_t>(&run.context));
    // The context keeps outputs by register, component and lane; the result puts the lane first.
    for (unsigned l = 0; l < jit_lanes; ++l)
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned c = 0; c < 4; ++c) run.outputs[l][r][c] = run.context.outputs[r][c][l];
    return run;
}

void expect_matches_interpreter(const ShaderUnit& unit, std::span<const Registers> inputs, const JitLanes& run,
                                float marker) {
    std::vector<Registers> lanes;
    // With two inputs the lanes use records 0, 1, 1, 1. At least one record is needed, or size() -
    // 1 wraps around.
    for (unsigned l = 0; l < jit_lanes; ++l) lanes.push_back(inputs[std::min<std::size_t>(l, inputs.size() - 1)]);
    std::vector<Registers> want = reference_vertices(unit, lanes);
    std::uint16_t mask = unit.prepared->output_mask;
    EXPECT_EQ(run.status, 0u);
    int reported = 0;
    for (unsigned l = 0; l < jit_lanes; ++l)
        for (unsigned r = 0; r < 16; ++r)
            for (unsigned c = 0; c < 4; ++c) {
                float got = run.outputs[l][r][c];
                float expected = ((mask >> r) & 1) ? want[l][r][c] : marker;
                // The count rises on mismatches alone, so at most eight are printed for one run.
                if (!same_result(got, expected) && reported++ < 8)
                    ADD_FAILURE() << "lane " << l << " o" << r << "." << "xyzw"[c] << ": got 0x" << std::hex
                                  << bits_of(got) << " want 0x" << bits_of(expected);
            }
}

}  // namespace shader_test

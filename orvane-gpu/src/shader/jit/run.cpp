// Running compiled shader code four lanes at a time, with the batched
// interpreter redoing the groups it gives up on.
#include <algorithm>

#include "orvane_gpu/shader/compiled.h"
#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/shade.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

namespace {

// The context points into the unit's float uniforms, so `unit` has to outlive each run that uses
// it. `emit` stays null for vertex programs; run_compiled_geometry sets it around each call.
void set_up_context(JitContext& context, const ShaderUnit& unit) {
    context.float_uniforms = unit.float_uniforms.data();
    context.bool_uniforms = unit.bool_uniforms;
    context.int_uniforms = unit.int_uniforms;
    context.emit = nullptr;
}

// The code gets the context's address as its only argument. Zero means the group's results are
// complete; callers redo the group in the interpreter for anything else.
std::uint32_t run_code(const CompiledProgram& compiled, JitContext& context) {
    return compiled.code(reinterpret_cast<std::uintptr_t>(&context));
}

}  // namespace

// Lanes beyond `n` repeat the last record: two records fill the lanes as 0, 1, 1, 1. A filler thus
// follows the same path as a real lane and can't make the group part ways. `n` must be at least 1,
// or n - 1 wraps around.
void load_group_inputs(JitContext& context, std::uint16_t mask, const Registers* records, std::size_t n) {
    for (unsigned r = 0; r < 16; ++r) {
        if (!((mask >> r) & 1)) continue;
        for (unsigned l = 0; l < jit_lanes; ++l) {
            const Vec4& in = records[std::min<std::size_t>(l, n - 1)][r];
            for (unsigned c = 0; c < 4; ++c) context.inputs[r][c][l] = in[c];
        }
    }
}

void run_compiled_vertices(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::span<Registers> outputs, BatchContext& batch) {
    JitContext context;
    set_up_context(context, unit);
    // Rounds up, so 10 inputs make 3 groups, the last with 2. Taking the smaller count keeps
    // `first` inside both spans, and `n` and `m` at least 1.
    std::size_t groups = std::min((inputs.size() + 3) / 4, (outputs.size() + 3) / 4);
    std::uint64_t diverged = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t first = 4 * g;
        std::size_t n = std::min<std::size_t>(inputs.size() - first, 4);
        std::size_t m = std::min<std::size_t>(outputs.size() - first, 4);
        load_group_inputs(context, program.input_mask, &inputs[first], n);
        if (run_code(compiled, context) == 0) {
            // Results leave the context only on success and only for `m` lanes. A group that is
            // given up has touched no output, and registers outside the output mask keep their old
            // values.
            for (unsigned o = 0; o < 16; ++o) {
                if (!((program.output_mask >> o) & 1)) continue;
                for (std::size_t l = 0; l < m; ++l)
                    for (unsigned c = 0; c < 4; ++c) outputs[first + l][o][c] = context.outputs[o][c][l];
            }
            continue;
        }
        ++diverged;
        shade_batch(unit, batch.batch_uniforms(), program, inputs.subspan(first, n), outputs.subspan(first, m),
                    batch.block_stack, batch.results);
    }
    count_and_judge(compiled, groups, diverged);
}

void run_compiled_geometry(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::vector<std::vector<Triangle>>& output,
                           BatchContext& batch) {
    JitContext context;
    set_up_context(context, unit);
    auto emit = std::make_unique<JitEmitContext>();
    std::uint64_t groups = 0;
    std::uint64_t diverged = 0;
    bool dropped = false;
    for (std::size_t first = 0; first < inputs.size(); first += jit_lanes, ++groups) {
        std::size_t n = std::min<std::size_t>(inputs.size() - first, jit_lanes);
        load_group_inputs(context, program.input_mask, &inputs[first], n);
        // One emit context serves all groups, so it is reset each time. The lists were either
        // moved from or hold a discarded attempt, and clearing leaves both empty.
        for (auto& list : emit->triangles) list.clear();
        emit->slot = {};
        emit->buffer = {};
        emit->primitive = {};
        emit->output_mask = program.output_mask;
        emit->dropped = 0;
        context.emit = emit.get();
        std::uint32_t status = run_code(compiled, context);
        context.emit = nullptr;
        if (status == 0) {
            // Stops at `n`: filler lanes emit the last record's triangles again, and these must
            // not reach the output.
            for (std::size_t l = 0; l < n; ++l) {
                dropped = dropped || ((emit->dropped >> l) & 1);
                output.push_back(std::move(emit->triangles[l]));
            }
            continue;
        }
        // The compiled attempt's triangles are discarded with the group.
        ++diverged;
        // The call stands left of the || so that it runs even when `dropped` is already true.
        dropped = shade_geometry_batch(unit, batch, inputs.subspan(first, n), output) || dropped;
    }
    if (dropped) warn_dropped_triangles();
    count_and_judge(compiled, groups, diverged);
}

// fetch_add returns the value before the addition, so adding the own share gives a total that
// includes this call. After judged_groups groups, a program is given up when more than a quarter
// diverged: 26 of 100 is enough, 25 is not.
void count_and_judge(CompiledProgram& compiled, std::uint64_t groups, std::uint64_t diverged) {
    std::uint64_t groups_total = compiled.groups.fetch_add(groups) + groups;
    std::uint64_t diverged_total = compiled.diverged.fetch_add(diverged) + diverged;
    if (groups_total < judged_groups || 4 * diverged_total <= groups_total) return;
    // Several threads may get this far at once; the exchange lets just one of them log. From then
    // on CompileService::find returns null for this program.
    if (compiled.interpreted.exchange(true)) return;
    if (platform::log::enabled(platform::log::Level::Debug, jit::log_target))
        platform::log::debug(jit::log_target, "a program whose vertices part ways {} times in {} goes back to the interpreter",
                             diverged_total, groups_total);
}

}  // namespace orvane_gpu::shader

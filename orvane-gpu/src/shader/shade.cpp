// Vertex and geometry shading: the choice of executor and the groups of
// eight for the batched interpreter.
#include "orvane_gpu/shader/shade.h"

#include <atomic>

#include "orvane_gpu/shader/compiled.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

// Builds the uniforms on the first call and returns the same object afterwards, so callers that
// never reach the batched interpreter do not pay for them. While `uniforms_built` stays true,
// later changes to the unit's uniforms are not picked up. The pointer and the flag are tested
// separately, so an object that already exists is refilled, not allocated again. `unit` must be
// set first.
const BatchUniforms& BatchContext::batch_uniforms() {
    if (!uniforms_built) {
        if (!uniforms) uniforms = std::make_unique<BatchUniforms>();
        build_batch_uniforms(*unit, *uniforms);
        uniforms_built = true;
    }
    return *uniforms;
}

namespace {

// The unit's prepared program, or a private one for this call alone: hashed,
// decoded and masked, never stored or compiled.
SharedProgram program_for(const ShaderUnit& unit) {
    if (unit.prepared) return unit.prepared;
    // Seed 0 is also where `prepare_program` starts its chain, so this private program carries the
    // hash that a prepared one would have.
    std::uint64_t hash = program_hash(unit.program, unit.descriptors, 0);
    return std::make_shared<const PreparedProgram>(build_prepared_program(unit.program, unit.descriptors, hash));
}

// The context keeps plain pointers to both arguments, so the unit and the program must outlive it.
// The shading functions ensure this by holding the `SharedProgram` in a local declared before the
// context.
BatchContext batch_context(const ShaderUnit& unit, const PreparedProgram& program) {
    BatchContext context;
    context.unit = &unit;
    context.program = &program;
    context.block_stack.reserve(16);
    return context;
}

bool nan_trace_on() { return platform::log::enabled(platform::log::Level::Trace, nan_target); }

// A null result sends the caller on to an interpreter. Tracing needs the interpreter, and a
// program other than `unit.prepared` is the private one from `program_for`, which is not looked
// up. The hook runs just before a real lookup, so it does not count the refused cases.
std::shared_ptr<CompiledProgram> ask_compiled(const ShaderUnit& unit, const SharedProgram& program, bool trace,
                                              const ShadeHooks* hooks) {
    if (trace || program != unit.prepared) return nullptr;
    if (hooks && hooks->compiled_ask) hooks->compiled_ask();
    return find_compiled_program(unit, program);
}

}  // namespace

void warn_dropped_triangles() {
    platform::log::warn(log_target, "a geometry program emitted more than {} triangles in one invocation, the rest are dropped",
                        max_triangles_per_invocation);
}

// Shades one group and appends one triangle list per record to `lists`, in record order. Returns
// whether a lane with a record dropped triangles, and leaves the warning to the caller. The
// context is shared by successive groups, so its block stack and results are cleared before each
// run, while its uniforms are kept.
bool shade_geometry_batch(const ShaderUnit& unit, BatchContext& context, std::span<const Registers> records,
                          std::vector<std::vector<Triangle>>& lists) {
    const PreparedProgram& program = *context.program;
    auto emit = std::make_unique<BatchEmitContext>();
    BatchState state = load_batch(program, records);
    context.block_stack.clear();
    context.results.clear();
    run_batch(unit, context.batch_uniforms(), program, state, context.block_stack, context.results, unit.entry_point, 0,
              0xFF, emit.get());
    bool dropped = false;
    // Reads just the lanes that have a record, so in a group of 3 the lanes 3 to 7 add neither
    // lists nor a dropped flag. Bit l of `dropped` belongs to lane l.
    for (std::size_t l = 0; l < records.size(); ++l) {
        dropped = dropped || ((emit->dropped >> l) & 1);
        lists.push_back(std::move(emit->triangles[l]));
    }
    return dropped;
}

// Output i belongs to input i on each path. Compiled code is tried first, then the one-by-one
// interpreter if NaN tracing is on, then the batched interpreter.
std::vector<Registers> shade_vertices(const ShaderUnit& unit, std::span<const Registers> inputs, const ShadeHooks* hooks) {
    SharedProgram program = program_for(unit);
    // Read once, so that the whole call stays with one executor even if the log level changes
    // meanwhile.
    bool trace = nan_trace_on();
    std::vector<Registers> outputs(inputs.size());
    BatchContext context = batch_context(unit, *program);
    if (auto compiled = ask_compiled(unit, program, trace, hooks)) {
        run_compiled_vertices(*compiled, unit, *program, inputs, outputs, context);
        return outputs;
    }
    if (trace) {
        InvocationState state;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            state.inputs = inputs[i];
            run_interpreter(unit, program->instructions, state);
            outputs[i] = state.outputs;
        }
        return outputs;
    }
    // Leaves before the uniforms are built, since no group would use them.
    if (inputs.empty()) return outputs;
    const BatchUniforms& uniforms = context.batch_uniforms();
    for (std::size_t first = 0; first < inputs.size(); first += batch_lanes) {
        // The last group may be short: 20 inputs run as groups of 8, 8 and 4.
        std::size_t n = std::min<std::size_t>(batch_lanes, inputs.size() - first);
        if (hooks && hooks->group) hooks->group(n);
        shade_batch(unit, uniforms, *program, inputs.subspan(first, n), std::span(outputs).subspan(first, n),
                    context.block_stack, context.results);
    }
    return outputs;
}

// Returns one list per input, in input order, including empty lists for records that emitted
// nothing on the interpreted paths. The choice of executor follows `shade_vertices`.
std::vector<std::vector<Triangle>> shade_geometry(const ShaderUnit& unit, std::span<const Registers> inputs,
                                                  const ShadeHooks* hooks) {
    SharedProgram program = program_for(unit);
    bool trace = nan_trace_on();
    std::vector<std::vector<Triangle>> lists;
    lists.reserve(inputs.size());
    BatchContext context = batch_context(unit, *program);
    if (auto compiled = ask_compiled(unit, program, trace, hooks)) {
        run_compiled_geometry(*compiled, unit, *program, inputs, lists, context);
        return lists;
    }
    bool dropped = false;
    if (trace) {
        InvocationState state;
        for (const Registers& record : inputs) {
            // A new emit context for each record keeps its triangles and its dropped flag apart
            // from those of the next one.
            EmitContext emit;
            state.inputs = record;
            run_interpreter(unit, program->instructions, state, &emit);
            dropped = dropped || emit.dropped;
            lists.push_back(std::move(emit.triangles));
        }
    } else if (!inputs.empty()) {
        for (std::size_t first = 0; first < inputs.size(); first += batch_lanes) {
            std::size_t n = std::min<std::size_t>(batch_lanes, inputs.size() - first);
            if (hooks && hooks->group) hooks->group(n);
            // The call stands left of the `||` on purpose of evaluation order: with `dropped`
            // first, short-circuiting would skip all groups after the first one that dropped
            // triangles, and their lists would be missing.
            dropped = shade_geometry_batch(unit, context, inputs.subspan(first, n), lists) || dropped;
        }
    }
    // Gathered over all records, so one call logs at most one warning here.
    if (dropped) warn_dropped_triangles();
    return lists;
}

}  // namespace orvane_gpu::shader

#pragma once
// The two doors through which the GPU's draws run shader programs. Each call
// picks one executor for all its invocations: the reference interpreter when
// the NaN trace is on, compiled code when the compile service has it ready,
// else the batched interpreter. All give the same outputs.
//
// Several threads may shade one unit at once; a call owns all its mutable
// state and reads the unit through shared access.
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "orvane_gpu/shader/batch.h"

namespace orvane_gpu::shader {

// What one shading call hands the batched interpreter and, later, compiled
// runners: the uniforms, built once when first needed, the unit, the
// program, and the scratch lists reused by every group.
struct BatchContext {
    bool uniforms_built = false;
    std::unique_ptr<BatchUniforms> uniforms;
    const ShaderUnit* unit = nullptr;
    const PreparedProgram* program = nullptr;
    std::vector<BlockEntry> block_stack;
    std::vector<PathResult> results;

    const BatchUniforms& batch_uniforms();
};

// One group of up to eight geometry records on the batched interpreter from
// the unit's entry point: appends their triangle lists; true when one of
// them emitted past the triangle cap.
bool shade_geometry_batch(const ShaderUnit& unit, BatchContext& context, std::span<const Registers> records,
                          std::vector<std::vector<Triangle>>& lists);
// The warning for triangles past the cap, once per shading call.
void warn_dropped_triangles();

// Seams for tests: the size of every group the batched path shades, and each
// ask of the compile service.
struct ShadeHooks {
    std::function<void(std::size_t group_size)> group;
    std::function<void()> compiled_ask;
};

// One output record per input record, in order; registers the program never
// writes are (0, 0, 0, 0).
std::vector<Registers> shade_vertices(const ShaderUnit& unit, std::span<const Registers> inputs,
                                      const ShadeHooks* hooks = nullptr);
// One triangle list per input record, in order (possibly empty).
std::vector<std::vector<Triangle>> shade_geometry(const ShaderUnit& unit, std::span<const Registers> inputs,
                                                  const ShadeHooks* hooks = nullptr);

}  // namespace orvane_gpu::shader

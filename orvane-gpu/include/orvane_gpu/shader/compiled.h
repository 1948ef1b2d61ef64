#pragma once
// The compile service as shading sees it. This build compiles no shader
// programs yet: the service answers nothing, so shading always falls back to
// the batched interpreter.
#include <memory>
#include <span>
#include <vector>

#include "orvane_gpu/shader/interpreter.h"

namespace orvane_gpu::shader {

struct CompiledProgram;
struct BatchContext;

// The compiled code of the unit's prepared program, when it is ready.
std::shared_ptr<CompiledProgram> find_compiled_program(const ShaderUnit& unit, const SharedProgram& program);

void run_compiled_vertices(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::span<Registers> outputs, BatchContext& context);
void run_compiled_geometry(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::vector<std::vector<Triangle>>& output,
                           BatchContext& context);

}  // namespace orvane_gpu::shader

#pragma once
// Compiled code as shading sees it: the compile service's answer and the
// runners that shade groups of four with it, handing the groups the code
// gives up on to the batched interpreter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvane_gpu/shader/interpreter.h"
#include "orvane_gpu/shader/jit/context.h"

namespace orvane_gpu::shader {

struct CompiledProgram;
struct BatchContext;

// Programs whose groups mostly part ways go back to the interpreter: judged
// once they have run this many groups.
inline constexpr std::uint64_t judged_groups = 64;

// The compiled code of the unit's prepared program, when it is ready.
std::shared_ptr<CompiledProgram> find_compiled_program(const ShaderUnit& unit, const SharedProgram& program);

// Both runners take the batch context of the call with its uniforms not yet
// built; they build them only when a group has to be redone.
void run_compiled_vertices(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::span<Registers> outputs, BatchContext& context);
void run_compiled_geometry(CompiledProgram& compiled, const ShaderUnit& unit, const PreparedProgram& program,
                           std::span<const Registers> inputs, std::vector<std::vector<Triangle>>& output,
                           BatchContext& context);

// Transposes the input registers in `mask` of `n` (1 to 4) records into the
// context's rows; lanes beyond `n` repeat the last record.
void load_group_inputs(JitContext& context, std::uint16_t mask, const Registers* records, std::size_t n);

// Adds a call's groups and give-ups to the program's totals and sends the
// program back to the interpreter when more than a quarter of at least 64
// groups gave up.
void count_and_judge(CompiledProgram& compiled, std::uint64_t groups, std::uint64_t diverged);

}  // namespace orvane_gpu::shader

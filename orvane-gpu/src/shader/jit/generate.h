#pragma once
// Code generation of a compiled shader program: the body of "shader" for a
// prepared program started at an entry point.
#include <cstdint>

#include "orvane_gpu/shader/jit/builder.h"
#include "orvane_gpu/shader/jit/engine.h"
#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader::jit {

// True with the whole body emitted; false when the program is refused, with
// nothing emitted.
bool generate_code(FunctionBuilder& builder, const PreparedProgram& program, std::uint32_t entry, HelperRefs helpers);

}  // namespace orvane_gpu::shader::jit

// Stand-in for the compile service until the JIT exists: nothing is ever
// compiled, so the runners are never reached.
#include "orvane_gpu/shader/compiled.h"

#include <cstdlib>

namespace orvane_gpu::shader {

std::shared_ptr<CompiledProgram> find_compiled_program(const ShaderUnit&, const SharedProgram&) { return nullptr; }

void run_compiled_vertices(CompiledProgram&, const ShaderUnit&, const PreparedProgram&, std::span<const Registers>,
                           std::span<Registers>, BatchContext&) {
    std::abort();  // no CompiledProgram can exist in this build
}

void run_compiled_geometry(CompiledProgram&, const ShaderUnit&, const PreparedProgram&, std::span<const Registers>,
                           std::vector<std::vector<Triangle>>&, BatchContext&) {
    std::abort();
}

}  // namespace orvane_gpu::shader

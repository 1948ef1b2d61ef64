// compile_program: one compile of a prepared program on a tier, with the
// trace line of a success and the debug line and reason of a failure.
#include "orvane_gpu/shader/jit/compile.h"

#include <chrono>
#include <cstdlib>

#include "generate.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_gpu::shader {

namespace {

// Instructions that are neither Nop nor an all-zero word.
std::size_t counted_instructions(const PreparedProgram& program) {
    std::size_t n = 0;
    for (const DecodedInstruction& in : program.instructions)
        if (in.kind != Opcode::Nop && in.word != 0) ++n;
    return n;
}

}  // namespace

std::shared_ptr<CompiledProgram> compile_program(const PreparedProgram& program, std::uint32_t entry, bool full,
                                                 const jit::BuildHooks* hooks) {
    using platform::log::Level;
    auto start = std::chrono::steady_clock::now();
    // Read on every compile; present with any value, empty and "0" included.
    bool dump = std::getenv("ORVANE_SHADER_JIT_DUMP") != nullptr;
    auto body = [&](jit::FunctionBuilder& builder, jit::HelperRefs helpers) {
        return jit::generate_code(builder, program, entry, helpers);
    };
    auto built = jit::build_function(full, body, dump, hooks);
    if (!built) {
        if (platform::log::enabled(Level::Debug, jit::log_target))
            platform::log::debug(jit::log_target, "the program {:016X} at {} is not compiled, {}", program.hash, entry,
                                 built.error());
        return nullptr;
    }
    auto compiled = std::make_shared<CompiledProgram>();
    compiled->module = std::move(built->module);
    compiled->code = built->code;
    compiled->full = full;
    if (platform::log::enabled(Level::Trace, jit::log_target)) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        platform::log::trace(jit::log_target, "the program {:016X} at {} took {} {}, {} instructions", program.hash,
                             entry, platform::format_duration(static_cast<std::uint64_t>(ns), 2), full,
                             counted_instructions(program));
    }
    return compiled;
}

}  // namespace orvane_gpu::shader

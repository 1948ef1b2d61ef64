#pragma once
// One compiled shader program and the compile that makes it.
#include <atomic>
#include <cstdint>
#include <memory>

#include "orvane_gpu/shader/jit/engine.h"
#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader {

// Shared by the cache, running callers and compile threads; the code lives
// until the last of them lets go.
struct CompiledProgram {
    std::shared_ptr<jit::JitModule> module;
    jit::ShaderFunction code = nullptr;  // 0: all four lanes ended; else redo the group
    std::atomic<std::uint64_t> groups{0};
    std::atomic<std::uint64_t> diverged{0};
    bool full = false;
    std::atomic<bool> upgrading{false};
    std::atomic<bool> interpreted{false};
};

// Compiles `program` from `entry` on the first tier or, with `full`, the
// full one; nothing when the compile fails (logged at debug with its reason).
std::shared_ptr<CompiledProgram> compile_program(const PreparedProgram& program, std::uint32_t entry, bool full,
                                                 const jit::BuildHooks* hooks = nullptr);

}  // namespace orvane_gpu::shader

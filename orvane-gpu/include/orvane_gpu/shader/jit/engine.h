#pragma once
// The JIT engine: one per tier, building one function named "shader"
// ((i64) -> i32) per module. A module owns the executable memory of its
// function and frees it when the last reference goes.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "orvane_gpu/shader/jit/builder.h"

namespace orvane_gpu::shader::jit {

inline constexpr std::string_view log_target = "orvane_gpu::shader::jit";

// The six host helpers in the order they are registered and declared.
enum class Helper : std::uint8_t { Floor, Exp2, Log2, Lit, SetEmit, Emit };
inline constexpr std::size_t helper_count = 6;
using HelperRefs = std::span<const HelperRef, helper_count>;

inline constexpr std::string_view refused_reason = "it goes too many ways or too deep";

// The code generator's module of one compiled function.
class JitModule {
public:
    struct Impl;
    explicit JitModule(std::unique_ptr<Impl> impl);
    ~JitModule();
    JitModule(const JitModule&) = delete;
    JitModule& operator=(const JitModule&) = delete;
    const std::string& name() const;

private:
    std::unique_ptr<Impl> impl_;
};

using ShaderFunction = std::uint32_t (*)(std::uint64_t context);

struct BuiltFunction {
    std::shared_ptr<JitModule> module;
    ShaderFunction code = nullptr;
};

// Seams for tests.
struct BuildHooks {
    // Run the intermediate form's verifier on the function; a broken one
    // fails the build with the verifier's text.
    bool verify = false;
    // Fails the definition step with this text, as the code generator's error.
    std::function<std::optional<std::string>()> fail_definition;
    // Receives the function's intermediate form as emitted, before the
    // optimisation passes.
    std::string* ir_text = nullptr;
};

// Emits the body; false refuses the function.
using FunctionBody = std::function<bool(FunctionBuilder&, HelperRefs)>;

// Builds, compiles and finalizes one function on the tier's engine; `dump`
// prints its machine-code listing and a line break to standard error. The
// error is the reason text of a failed build.
std::expected<BuiltFunction, std::string> build_function(bool full, const FunctionBody& body, bool dump,
                                                         const BuildHooks* hooks = nullptr);

// Whether the tier's engine still holds a module of this name.
bool module_present(bool full, const std::string& name);

}  // namespace orvane_gpu::shader::jit

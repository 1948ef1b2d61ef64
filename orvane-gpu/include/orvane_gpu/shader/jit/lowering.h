#pragma once
// Lowering of shader instructions to four-lane code: the register variables,
// source reads, the arithmetic kinds, register writes under the predicate,
// output stores, helper calls and the per-lane conditions. Results are the
// reference interpreter's, lane by lane.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_gpu/shader/jit/builder.h"
#include "orvane_gpu/shader/jit/engine.h"
#include "orvane_gpu/shader/program.h"

namespace orvane_gpu::shader::jit {

using Components = std::array<Value, 4>;  // x, y, z, w
using ComponentVariables = std::array<Variable, 4>;

struct RegisterVariables {
    std::array<ComponentVariables, 16> temporaries{};
    std::array<ComponentVariables, 16> outputs{};
    Variable a0x, a0y;      // i32x4, per lane
    Variable cmp_x, cmp_y;  // lane masks
    Variable aL;            // i32
};

class Lowering {
public:
    // Loads the float-uniform pointer and declares and defines the register
    // variables in the entry block, which must be current.
    Lowering(FunctionBuilder& builder, HelperRefs helpers, std::uint16_t output_mask);

    Components read_source(const Operand& operand);
    // Float uniform `index` (i32), or the context's zero vector when the
    // index is 96 or more as an unsigned number.
    Value uniform_address(Value index);
    // An arithmetic kind (0 to 21, Cmp, MadI, Mad); any other emits nothing.
    void emit_alu(const DecodedInstruction& instruction);
    void write_register(Variable variable, Value value);
    void store_outputs();
    // Operands through the context's scratch rows; as many results.
    Components call_helper(Helper helper, std::span<const Value> operands);
    std::array<Value, 2> condition_flags(std::uint32_t word);
    Value condition_mask(std::uint32_t word);
    Value bool_uniform_mask(unsigned number, unsigned invert);

    void call_set_emit(std::uint32_t word);
    void call_emit();

    FunctionBuilder& builder() { return b_; }
    Value context() const { return context_; }
    const RegisterVariables& registers() const { return registers_; }

    // Off, or the lane mask that register writes are limited to.
    std::optional<Value> predicate;

private:
    Value mul(Value a, Value b);
    void write_result(const DecodedInstruction& in, const Components& result);

    FunctionBuilder& b_;
    HelperRefs helpers_;
    std::uint16_t output_mask_;
    Value context_;
    Value float_uniforms_;
    RegisterVariables registers_;
};

}  // namespace orvane_gpu::shader::jit

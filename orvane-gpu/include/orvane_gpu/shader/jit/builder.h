#pragma once
// The function builder of the shader JIT: typed variables, blocks with
// explicit sealing, branches, helper calls and the four-lane vector
// operations, over handles of plain types. The code generator behind it is
// the jit's LLVM layer; nothing here needs its headers.
//
// Values are i32 and i64 scalars, f32 scalars (loaded, then broadcast) and
// four-lane vectors of f32 and of i32. Lane masks are i32 vectors, all ones
// for true. Integer results of comparisons are i32 0 or 1 for scalars and
// masks for vectors.
#include <cstdint>
#include <span>

namespace orvane_gpu::shader::jit {

struct Value {
    void* handle = nullptr;
};
struct Variable {
    std::uint32_t index = 0;
};
struct Block {
    std::uint32_t index = 0;
};
// An imported host function declared in the function's module.
struct HelperRef {
    void* handle = nullptr;
};

enum class VariableType : std::uint8_t { I32, I64, F32x4, I32x4 };

// Ordered comparisons are false when either operand is NaN; `NotEqual` is
// unordered (true with a NaN), `Ordered` is true when neither is NaN.
enum class FloatCompare : std::uint8_t { Equal, NotEqual, Less, LessOrEqual, Greater, GreaterOrEqual, Ordered, Unordered };
enum class IntCompare : std::uint8_t { Equal, NotEqual, UnsignedLess, SignedLess };

class FunctionBuilder {
public:
    struct Impl;
    explicit FunctionBuilder(Impl& impl) : impl_(impl) {}

    // The function's one parameter, a 64-bit integer.
    Value parameter();

    Value i32(std::uint32_t value);
    Value i64(std::uint64_t value);
    Value f32x4(float value);
    Value i32x4(std::uint32_t value);

    // Memory at a 64-bit address plus a constant offset.
    Value load_i32(Value address, std::uint32_t offset);
    Value load_i64(Value address, std::uint32_t offset);
    Value load_f32(Value address, std::uint32_t offset);
    Value load_f32x4(Value address, std::uint32_t offset);  // 16-byte aligned
    void store_f32x4(Value address, std::uint32_t offset, Value value);

    // Integers, scalar or vector, both operands of one type.
    Value add(Value a, Value b);
    Value sub(Value a, Value b);
    Value bit_and(Value a, Value b);
    Value bit_or(Value a, Value b);
    Value bit_not(Value a);
    Value shift_left(Value a, unsigned amount);
    Value shift_right_signed(Value a, unsigned amount);
    Value compare(IntCompare kind, Value a, Value b);
    Value zero_extend_64(Value i32);
    // Scalar select on an i32 condition (non-zero: `a`).
    Value select(Value condition, Value a, Value b);

    // Four-lane floats.
    Value fadd(Value a, Value b);
    Value fmul(Value a, Value b);
    Value fdiv(Value a, Value b);
    Value fsqrt(Value a);
    Value fneg(Value a);  // flips the sign bit
    Value fcompare(FloatCompare kind, Value a, Value b);
    Value float_bits(Value f32x4);  // as i32x4
    Value bits_float(Value i32x4);  // as f32x4
    // Truncates toward zero, saturating, NaN giving 0.
    Value to_i32_saturating(Value f32x4);

    // Lanes: `mask` where set takes `a`, else `b`; `a` and `b` alike (f32x4 or
    // i32x4).
    Value select_bits(Value mask, Value a, Value b);
    Value broadcast(Value scalar);  // f32 to f32x4, i32 to i32x4
    Value insert_lane(Value vector, Value scalar, unsigned lane);
    Value extract_lane(Value vector, unsigned lane);
    Value all_true(Value mask);  // i32 0 or 1
    Value any_true(Value mask);

    // Variables live in the entry block; using one gives its current value.
    Variable declare(VariableType type);
    void define(Variable variable, Value value);
    Value use(Variable variable);

    // The entry block is current at the start. A sealed block takes no more
    // branches; every block must be sealed when the function is finished.
    Block entry_block();
    Block create_block();
    void switch_to(Block block);
    void seal(Block block);
    void jump(Block target);
    void branch(Value condition, Block taken, Block not_taken);  // on i32 != 0
    void ret(Value i32);

    void call(HelperRef helper, std::span<const Value> arguments);

private:
    Impl& impl_;
};

}  // namespace orvane_gpu::shader::jit

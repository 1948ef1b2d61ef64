// Four-lane lowering of the shader instructions. Registers are component-major
// vectors (one vector per component, a lane per vertex), so one vector
// instruction computes a component of four vertices.
#include "orvane_gpu/shader/jit/lowering.h"

#include <algorithm>
#include <cstddef>

#include "orvane_gpu/shader/jit/context.h"

namespace orvane_gpu::shader::jit {

namespace {

// Emits, through a FunctionBuilder, the code that runs one shader instruction on four vertices at
// once; the shader's own values exist only when that code runs. The constructor gives each shader
// register a builder variable, and emit_alu reads operands through read_source, computes, and
// writes back through write_result or write_register, where the predicate decides which lanes
// change. Compare results are kept as lane masks of all ones or all zeros, which the condition
// functions turn into masks for flow control. Output registers stay in builder variables until
// store_outputs copies them into the JitContext, the memory that the generated code shares with
// the helpers.
constexpr std::uint32_t row_bytes = sizeof(JitRow);
constexpr std::uint32_t register_bytes = sizeof(JitRegister);
// These offsets go into the emitted loads and stores as constants, so generated code is tied to
// the JitContext layout it was built against.
constexpr auto inputs_offset = static_cast<std::uint32_t>(offsetof(JitContext, inputs));
constexpr auto outputs_offset = static_cast<std::uint32_t>(offsetof(JitContext, outputs));
constexpr auto scratch_offset = static_cast<std::uint32_t>(offsetof(JitContext, scratch));
constexpr auto zero_offset = static_cast<std::uint32_t>(offsetof(JitContext, zero));
constexpr auto float_uniforms_offset = static_cast<std::uint32_t>(offsetof(JitContext, float_uniforms));
constexpr auto bool_uniforms_offset = static_cast<std::uint32_t>(offsetof(JitContext, bool_uniforms));
constexpr std::uint32_t uniform_bytes = sizeof(Vec4);
constexpr std::uint32_t one_bits = 0x3F800000;

// The first test goes by the numeric value of the opcode, so renumbering the enum changes what
// counts as arithmetic; the three others are matched by name.
bool is_arithmetic(Opcode kind) {
    auto k = static_cast<unsigned>(kind);
    return k <= 21 || kind == Opcode::Cmp || kind == Opcode::MadI || kind == Opcode::Mad;
}

Components all(Value v) { return {v, v, v, v}; }

}  // namespace

// Each variable gets a value here, so a later use has a definition on whichever path the shader
// takes. The uniform pointer is loaded once and reused by all uniform reads.
Lowering::Lowering(FunctionBuilder& builder, HelperRefs helpers, std::uint16_t output_mask)
    : b_(builder), helpers_(helpers), output_mask_(output_mask) {
    context_ = b_.parameter();
    float_uniforms_ = b_.load_i64(context_, float_uniforms_offset);
    Value zero = b_.f32x4(0.0f);
    Value one = b_.f32x4(1.0f);
    auto declare = [&](VariableType type, Value initial) {
        Variable v = b_.declare(type);
        b_.define(v, initial);
        return v;
    };
    // Temporaries start as (0, 0, 0, 1), while outputs start as all zeros.
    for (auto& r : registers_.temporaries)
        for (unsigned k = 0; k < 4; ++k) r[k] = declare(VariableType::F32x4, k == 3 ? one : zero);
    for (auto& o : registers_.outputs)
        for (auto& component : o) component = declare(VariableType::F32x4, zero);
    Value no_lanes = b_.i32x4(0);
    registers_.a0x = declare(VariableType::I32x4, no_lanes);
    registers_.a0y = declare(VariableType::I32x4, no_lanes);
    registers_.cmp_x = declare(VariableType::I32x4, no_lanes);
    registers_.cmp_y = declare(VariableType::I32x4, no_lanes);
    // A scalar rather than a vector, because the four lanes share one loop value.
    registers_.aL = declare(VariableType::I32, b_.i32(0));
}

// Picks the address before anything is loaded, so an index out of range reads the context's zero
// field instead of memory past the uniforms. The compare is unsigned, so one test also catches
// negative indices: -1 becomes 0xFFFFFFFF and fails. The shift by 4 must match the 16 bytes of a
// uniform; index 5 gives byte 80.
Value Lowering::uniform_address(Value index) {
    Value in_range = b_.compare(IntCompare::UnsignedLess, index, b_.i32(float_uniform_count));
    Value uniform = b_.add(float_uniforms_, b_.shift_left(b_.zero_extend_64(index), 4));
    Value zero = b_.add(context_, b_.i64(zero_offset));
    return b_.select(in_range, uniform, zero);
}

// Index 0 to 15 selects an input, 16 to 31 a temporary, and 32 upward a float uniform. Relative
// addressing is looked at only for uniforms. Swizzle and negate are applied last, to the loaded
// copy, so the register itself is unchanged.
Components Lowering::read_source(const Operand& operand) {
    Components loaded;
    std::uint32_t r = operand.index;
    if (r < 16) {
        for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.load_f32x4(context_, inputs_offset + r * register_bytes + c * row_bytes);
    } else if (r < 32) {
        for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.use(registers_.temporaries[r - 16][c]);
    } else {
        std::uint32_t u = r - 32;
        if (operand.relative == 0) {
            // A uniform is the same for all vertices, so each component is loaded once and
            // broadcast. The y component of uniform 3 lies at 3 * 16 + 4 = 52 bytes.
            for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.broadcast(b_.load_f32(float_uniforms_, u * uniform_bytes + c * 4));
        } else if (operand.relative == 3) {
            // aL is the same for all lanes: one address, broadcast.
            Value address = uniform_address(b_.add(b_.use(registers_.aL), b_.i32(u)));
            for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.broadcast(b_.load_f32(address, c * 4));
        } else {
            // a0 differs per lane: gather lane by lane.
            Value offsets = b_.use(operand.relative == 1 ? registers_.a0x : registers_.a0y);
            for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.f32x4(0.0f);
            for (unsigned l = 0; l < jit_lanes; ++l) {
                Value address = uniform_address(b_.add(b_.extract_lane(offsets, l), b_.i32(u)));
                for (unsigned c = 0; c < 4; ++c) loaded[c] = b_.insert_lane(loaded[c], b_.load_f32(address, c * 4), l);
            }
        }
    }
    Components out;
    for (unsigned k = 0; k < 4; ++k) {
        // Selects from the untouched loaded set, so a swizzle may repeat or swap components
        // freely.
        out[k] = loaded[operand.swizzle[k] & 3];
        if (operand.negate) out[k] = b_.fneg(out[k]);
    }
    return out;
}

// The product, except that zero times infinity (a NaN product of two
// operands that are not NaNs) is +0.0.
Value Lowering::mul(Value a, Value b) {
    // The mask is set only where the product is NaN and both operands are ordered, and clearing
    // those bits leaves +0.0. So 0 * infinity gives 0, while NaN * 1 stays NaN.
    Value product = b_.fmul(a, b);
    Value nan_product = b_.fcompare(FloatCompare::Unordered, product, product);
    Value operands = b_.fcompare(FloatCompare::Ordered, a, b);
    Value clear = b_.bit_and(nan_product, operands);
    return b_.bits_float(b_.bit_and(b_.float_bits(product), b_.bit_not(clear)));
}

// With a predicate set, lanes whose mask is clear get their old value back. Shader register writes
// should go through here, or lanes that are switched off would change.
void Lowering::write_register(Variable variable, Value value) {
    if (predicate) value = b_.select_bits(*predicate, value, b_.use(variable));
    b_.define(variable, value);
}

void Lowering::write_result(const DecodedInstruction& in, const Components& result) {
    const ComponentVariables* target = nullptr;
    if (in.dest < 16) target = &registers_.outputs[in.dest];
    else if (in.dest < 32) target = &registers_.temporaries[in.dest - 16];
    if (!target) return;
    // The mask runs from x in bit 3 down to w in bit 0, so 0b1000 writes x alone and 0b0011 writes
    // z and w.
    for (unsigned k = 0; k < 4; ++k)
        if ((in.mask >> (3 - k)) & 1) write_register((*target)[k], result[k]);
}

// Sources are read as values before any register is written, so an instruction may use the same
// register as source and destination. Cases that leave the switch with break write the destination
// through the mask; Mova and Cmp return early because they write only the address or compare
// registers.
void Lowering::emit_alu(const DecodedInstruction& in) {
    if (!is_arithmetic(in.kind)) return;
    Components a = read_source(in.source1);
    Components b = read_source(in.source2);
    auto compare_mode = [&](Value x, Value y, std::uint32_t mode) -> Value {
        switch (mode & 7) {
            case 0: return b_.fcompare(FloatCompare::Equal, x, y);
            case 1: return b_.fcompare(FloatCompare::NotEqual, x, y);
            case 2: return b_.fcompare(FloatCompare::Less, x, y);
            case 3: return b_.fcompare(FloatCompare::LessOrEqual, x, y);
            case 4: return b_.fcompare(FloatCompare::Greater, x, y);
            case 5: return b_.fcompare(FloatCompare::GreaterOrEqual, x, y);
            // Modes 6 and 7 pass in every lane.
            default: return b_.i32x4(0xFFFFFFFF);
        }
    };
    // Masking the bits of 1.0 with the compare result gives 1.0 where it holds and +0.0 elsewhere,
    // with no branch.
    auto set_one = [&](FloatCompare kind) {
        Components r;
        for (unsigned k = 0; k < 4; ++k) r[k] = b_.bits_float(b_.bit_and(b_.fcompare(kind, a[k], b[k]), b_.i32x4(one_bits)));
        return r;
    };
    // Where the compare fails, equal operands included, the result is b. The operand order
    // therefore matters for Max and Min when one side is +0.0 and the other -0.0.
    auto pick = [&](FloatCompare kind) {
        Components r;
        for (unsigned k = 0; k < 4; ++k) r[k] = b_.select_bits(b_.fcompare(kind, a[k], b[k]), a[k], b[k]);
        return r;
    };
    Components r;
    switch (in.kind) {
        case Opcode::Add:
            for (unsigned k = 0; k < 4; ++k) r[k] = b_.fadd(a[k], b[k]);
            break;
        case Opcode::Mul:
            for (unsigned k = 0; k < 4; ++k) r[k] = mul(a[k], b[k]);
            break;
        case Opcode::Dp3:
        case Opcode::Dp4:
        case Opcode::Dph:
        case Opcode::DphI: {
            // Adding to -0.0 leaves any first product unchanged, even -0.0, which a start of +0.0
            // would turn into +0.0.
            Value s = b_.f32x4(-0.0f);
            unsigned n = in.kind == Opcode::Dp4 ? 4 : 3;
            for (unsigned k = 0; k < n; ++k) s = b_.fadd(s, mul(a[k], b[k]));
            // The homogeneous forms sum three products and then add b's w as it is, as if a's w
            // were 1.
            if (in.kind == Opcode::Dph || in.kind == Opcode::DphI) s = b_.fadd(s, b[3]);
            r = all(s);
            break;
        }
        case Opcode::Dst:
        case Opcode::DstI: r = {b_.f32x4(1.0f), mul(a[1], b[1]), a[2], b[3]}; break;
        case Opcode::Ex2:
        case Opcode::Lg2: {
            Value x[1] = {a[0]};
            r = all(call_helper(in.kind == Opcode::Ex2 ? Helper::Exp2 : Helper::Log2, x)[0]);
            break;
        }
        case Opcode::LitP: {
            Value zero = b_.f32x4(0.0f);
            // Both flags are written under the predicate but regardless of the destination mask.
            // They test x and w of the source, the same components that go to the helper along
            // with y.
            write_register(registers_.cmp_x, b_.fcompare(FloatCompare::GreaterOrEqual, a[0], zero));
            write_register(registers_.cmp_y, b_.fcompare(FloatCompare::GreaterOrEqual, a[3], zero));
            Value operands[3] = {a[0], a[1], a[3]};
            Components lit = call_helper(Helper::Lit, operands);
            // The helper returns three rows, so its third one goes to w and z is filled with zero.
            r = {lit[0], lit[1], zero, lit[2]};
            break;
        }
        case Opcode::Sge:
        case Opcode::SgeI: r = set_one(FloatCompare::GreaterOrEqual); break;
        case Opcode::Slt:
        case Opcode::SltI: r = set_one(FloatCompare::Less); break;
        case Opcode::Flr: r = call_helper(Helper::Floor, a); break;
        case Opcode::Max: r = pick(FloatCompare::Greater); break;
        case Opcode::Min: r = pick(FloatCompare::Less); break;
        case Opcode::Rcp: r = all(b_.fdiv(b_.f32x4(1.0f), a[0])); break;
        case Opcode::Rsq: r = all(b_.fdiv(b_.f32x4(1.0f), b_.fsqrt(a[0]))); break;
        case Opcode::Mova:
            // Mask bit 3 enables a0x and bit 2 enables a0y; the conversion saturates, so large
            // floats end at the integer limits instead of wrapping.
            if (in.mask & 8) write_register(registers_.a0x, b_.to_i32_saturating(a[0]));
            if (in.mask & 4) write_register(registers_.a0y, b_.to_i32_saturating(a[1]));
            return;
        case Opcode::Mov: r = a; break;
        case Opcode::Cmp:
            write_register(registers_.cmp_x, compare_mode(a[0], b[0], flow::compare_x(in.word)));
            write_register(registers_.cmp_y, compare_mode(a[1], b[1], flow::compare_y(in.word)));
            return;
        case Opcode::MadI:
        case Opcode::Mad: {
            Components c = read_source(in.source3);
            // Multiply and add are separate steps, so the zero rule of mul holds here too: 0 *
            // infinity + c gives c.
            for (unsigned k = 0; k < 4; ++k) r[k] = b_.fadd(mul(a[k], b[k]), c[k]);
            break;
        }
        default: return;
    }
    write_result(in, r);
}

// Emits stores only for outputs whose bit is set in output_mask_; bit 2 stands for output 2. The
// predicate plays no part, since the variables already hold the merged lanes.
void Lowering::store_outputs() {
    for (unsigned o = 0; o < 16; ++o) {
        if (!((output_mask_ >> o) & 1)) continue;
        for (unsigned c = 0; c < 4; ++c)
            b_.store_f32x4(context_, outputs_offset + o * register_bytes + c * row_bytes, b_.use(registers_.outputs[o][c]));
    }
}

// Operands and results share the same scratch rows: the helper receives just the context, and as
// many rows are read back as were stored. Results must be loaded before the next helper call,
// which overwrites the rows. Entries past the operand count hold no result, so callers must not
// use them.
Components Lowering::call_helper(Helper helper, std::span<const Value> operands) {
    for (std::size_t i = 0; i < operands.size(); ++i)
        b_.store_f32x4(context_, scratch_offset + static_cast<std::uint32_t>(i) * row_bytes, operands[i]);
    Value argument[1] = {context_};
    b_.call(helpers_[static_cast<std::size_t>(helper)], argument);
    Components results{};
    for (std::size_t i = 0; i < operands.size(); ++i)
        results[i] = b_.load_f32x4(context_, scratch_offset + static_cast<std::uint32_t>(i) * row_bytes);
    return results;
}

// A flag is all ones in the lanes where the compare register equals its reference bit. With a
// reference of 0 the register is inverted, so a lane that failed the compare passes here.
std::array<Value, 2> Lowering::condition_flags(std::uint32_t word) {
    Value x = b_.use(registers_.cmp_x);
    Value y = b_.use(registers_.cmp_y);
    return {flow::ref_x(word) ? x : b_.bit_not(x), flow::ref_y(word) ? y : b_.bit_not(y)};
}

Value Lowering::condition_mask(std::uint32_t word) {
    auto [x, y] = condition_flags(word);
    switch (flow::condition_op(word)) {
        case 0: return b_.bit_or(x, y);
        case 1: return b_.bit_and(x, y);
        case 2: return x;
        default: return y;
    }
}

// The number is reduced to 0 to 15, so number 3 tests bit value 8. The outcome is broadcast
// because a bool uniform is common to all lanes, giving the same mask form as condition_mask.
Value Lowering::bool_uniform_mask(unsigned number, unsigned invert) {
    Value word = b_.load_i32(context_, bool_uniforms_offset);
    Value bit = b_.bit_and(word, b_.i32(1u << (number & 15)));
    Value set = b_.compare(invert ? IntCompare::Equal : IntCompare::NotEqual, bit, b_.i32(0));
    return b_.broadcast(b_.sub(b_.i32(0), set));  // 1 becomes all ones
}

// Bits 24 and 25 hold a value from 0 to 3, and 3 is clamped to 2 before the call; bit 23 is passed
// as 0 or 1.
void Lowering::call_set_emit(std::uint32_t word) {
    // Bit 22, the winding, is not passed.
    Value arguments[3] = {context_, b_.i32(std::min<std::uint32_t>((word >> 24) & 3, 2)), b_.i32((word >> 23) & 1)};
    b_.call(helpers_[static_cast<std::size_t>(Helper::SetEmit)], arguments);
}

void Lowering::call_emit() {
    // The helper is handed only the context, so outputs still held in variables must be stored
    // first or it would find old values there.
    store_outputs();
    Value argument[1] = {context_};
    b_.call(helpers_[static_cast<std::size_t>(Helper::Emit)], argument);
}

}  // namespace orvane_gpu::shader::jit

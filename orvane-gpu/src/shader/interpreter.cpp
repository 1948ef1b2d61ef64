// The reference interpreter. Dispatches on the decoded kind; the NaN trace is
// a template parameter so the ordinary loop carries no checks.
#include "orvane_gpu/shader/interpreter.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "orvane_gpu/shader/arith.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

namespace {

// Runs one shader invocation by fetching decoded instructions and switching on their kind.
// run_interpreter resets the state, bundles it with the program in an Invocation and picks the
// traced or the plain loop. The loop first lets unwind_blocks settle the pc against the block
// stack, then hands flow kinds to execute_flow and the rest to execute_arith, which reads through
// read_source and stores through write_result. Calls, conditionals and loops share one block stack
// in the state, so the unwinding must come before each fetch.
struct Invocation {
    const ShaderUnit& unit;
    std::span<const DecodedInstruction> instructions;
    InvocationState& state;
    EmitContext* emit;
};

// The register a source field names, by index alone.
const Vec4* register_by_index(const Invocation& m, std::uint32_t index) {
    // Indices 0..15 are inputs, 16..31 temporaries and 32 upwards float uniforms, so 18 is
    // temporary 2 and 40 is uniform 8. Outputs have no source index and cannot be read back.
    if (index < 16) return &m.state.inputs[index];
    if (index < 32) return &m.state.temporaries[index - 16];
    return &m.unit.float_uniforms[index - 32];
}

// Fetches the register, then swizzles, then negates. A relative offset applies to uniforms alone;
// inputs and temporaries ignore it. op.relative is one-based with 0 for none, so 3 picks
// address[2], which the loops drive.
Vec4 read_source(const Invocation& m, const Operand& op) {
    std::uint32_t index = op.index;
    Vec4 value;
    if (index >= 32 && op.relative != 0) {
        std::int64_t u = relative_uniform(index, m.state.address[op.relative - 1]);
        // A negative result means there is no uniform to read, and the source becomes four zeros.
        if (u < 0) value = {0.0f, 0.0f, 0.0f, 0.0f};
        else value = m.unit.float_uniforms[static_cast<std::size_t>(u)];
    } else {
        value = *register_by_index(m, index);
    }
    Vec4 out{value[op.swizzle[0]], value[op.swizzle[1]], value[op.swizzle[2]], value[op.swizzle[3]]};
    if (op.negate)
        for (float& f : out) f = -f;  // flips the sign bit, also of zeros and NaNs
    return out;
}

// Destinations 0..15 are outputs, where the same source indices are inputs. The mask runs from its
// high bit down, bit 3 for x and bit 0 for w, so 0b1010 stores x and z and leaves y and w as they
// were.
void write_result(Invocation& m, const DecodedInstruction& in, const Vec4& result) {
    Vec4& target = in.dest < 16 ? m.state.outputs[in.dest] : m.state.temporaries[in.dest - 16];
    for (unsigned k = 0; k < 4; ++k)
        if ((in.mask >> (3 - k)) & 1) target[k] = result[k];
}

Vec4 all(float v) { return {v, v, v, v}; }

// The order of the additions is part of the result, since float addition is not associative;
// regrouping them could change the last bit and break agreement with compiled code.
float dot3(const Vec4& a, const Vec4& b) {
    return (shader_mul(a[0], b[0]) + shader_mul(a[1], b[1])) + shader_mul(a[2], b[2]);
}

// Carries out an arithmetic kind (0..21, 36..38).
void execute_arith(Invocation& m, const DecodedInstruction& in) {
    // Sources are copied out before anything is written, so an instruction may name the same
    // register as source and destination.
    Vec4 a = read_source(m, in.source1);
    Vec4 b = read_source(m, in.source2);
    Vec4 r{};
    switch (in.kind) {
        case Opcode::Add:
            for (unsigned k = 0; k < 4; ++k) r[k] = a[k] + b[k];
            break;
        case Opcode::Mul:
            for (unsigned k = 0; k < 4; ++k) r[k] = shader_mul(a[k], b[k]);
            break;
        case Opcode::Dp3: r = all(dot3(a, b)); break;
        case Opcode::Dp4: r = all(dot3(a, b) + shader_mul(a[3], b[3])); break;
        case Opcode::Dph:
        // The w of the first source counts as 1, so b[3] is added unmultiplied.
        case Opcode::DphI: r = all(dot3(a, b) + b[3]); break;
        case Opcode::Dst:
        case Opcode::DstI: r = {1.0f, shader_mul(a[1], b[1]), a[2], b[3]}; break;
        case Opcode::Sge:
        case Opcode::SgeI:
            // A NaN on either side fails the comparison and gives 0, here and in Slt, so the two
            // are not each other's complement.
            for (unsigned k = 0; k < 4; ++k) r[k] = a[k] >= b[k] ? 1.0f : 0.0f;
            break;
        case Opcode::Slt:
        case Opcode::SltI:
            for (unsigned k = 0; k < 4; ++k) r[k] = a[k] < b[k] ? 1.0f : 0.0f;
            break;
        case Opcode::Max:
            for (unsigned k = 0; k < 4; ++k) r[k] = shader_max(a[k], b[k]);
            break;
        case Opcode::Min:
            for (unsigned k = 0; k < 4; ++k) r[k] = shader_min(a[k], b[k]);
            break;
        case Opcode::Rcp: r = all(1.0f / a[0]); break;
        case Opcode::Rsq: r = all(1.0f / std::sqrt(a[0])); break;
        case Opcode::Ex2: r = all(exp2f(a[0])); break;
        case Opcode::Lg2: r = all(log2f(a[0])); break;
        case Opcode::Flr:
            for (unsigned k = 0; k < 4; ++k) r[k] = floorf(a[k]);
            break;
        case Opcode::Mov: r = a; break;
        case Opcode::LitP:
            // NaN and -0.0 fail the > test and become +0.0. The flags below test the unclamped
            // inputs with >=, so an x of -0.0 stores 0.0 and still sets condition_x, while a NaN
            // clears it.
            r = {a[0] > 0.0f ? a[0] : 0.0f, litp_clamp(a[1]), 0.0f, a[3] > 0.0f ? a[3] : 0.0f};
            m.state.condition_x = a[0] >= 0.0f;
            m.state.condition_y = a[3] >= 0.0f;
            break;
        case Opcode::Mova:
            // The targets are address registers, so this returns before write_result. Mask bits 3
            // and 2 select x and y.
            if (in.mask & 8) m.state.address[0] = address_from_float(a[0]);
            if (in.mask & 4) m.state.address[1] = address_from_float(a[1]);
            return;
        case Opcode::Cmp:
            m.state.condition_x = shader_compare(a[0], b[0], flow::compare_x(in.word));
            m.state.condition_y = shader_compare(a[1], b[1], flow::compare_y(in.word));
            return;
        case Opcode::Mad:
        case Opcode::MadI: {
            Vec4 c = read_source(m, in.source3);
            for (unsigned k = 0; k < 4; ++k) r[k] = shader_mul(a[k], b[k]) + c[k];
            break;
        }
        // Kinds without a case, Unknown among them, change no state; the loop just steps past
        // them.
        default: return;
    }
    write_result(m, in, r);
}

// Carries out a flow-control kind; returns the next pc, or none for End.
std::optional<std::uint32_t> execute_flow(Invocation& m, const DecodedInstruction& in, std::uint32_t pc) {
    InvocationState& s = m.state;
    std::uint32_t word = in.word;
    switch (in.kind) {
        case Opcode::SetEmit:
            if (m.emit) {
                m.emit->vertex_slot = flow::vertex_slot(word);
                m.emit->primitive = flow::primitive(word);
            }
            return pc + 1;
        case Opcode::Emit:
            if (m.emit) {
                // The slot is filled before the triangle is made, because the triangle takes in
                // the vertex just emitted.
                m.emit->slots[m.emit->vertex_slot] = s.outputs;
                if (m.emit->primitive) emit_triangle(*m.emit);
            }
            return pc + 1;
        default: break;
    }
    bool taken;
    switch (in.kind) {
        case Opcode::CallC:
        case Opcode::IfC:
        case Opcode::BreakC:
        case Opcode::JmpC: taken = flow::condition(word, s.condition_x, s.condition_y); break;
        case Opcode::CallU:
        case Opcode::IfU: taken = flow::bool_test(word, m.unit.bool_uniforms); break;
        // JmpU alone honours the invert bit: with it set, a true uniform means no jump. CallU and
        // IfU test the plain bit.
        case Opcode::JmpU: taken = flow::bool_test(word, m.unit.bool_uniforms) != flow::invert(word); break;
        default: taken = true; break;
    }
    return take_flow(in, pc, taken, s.block_stack, s.address[2], m.unit.int_uniforms);
}

// Looks at one register set; the traced loop passes outputs and temporaries, so a NaN that arrives
// in an input is reported once it reaches one of those.
bool any_nan(const Registers& registers) {
    for (const Vec4& r : registers)
        for (float f : r)
            if (std::isnan(f)) return true;
    return false;
}

struct TraceOperands {
    std::array<std::uint32_t, 3> index{};
    std::array<Vec4, 3> value{};
    unsigned count = 0;
};

TraceOperands record_operands(const Invocation& m, const DecodedInstruction& in) {
    TraceOperands t;
    t.count = (in.kind == Opcode::Mad || in.kind == Opcode::MadI) ? 3 : 2;
    const Operand* ops[3] = {&in.source1, &in.source2, &in.source3};
    for (unsigned i = 0; i < t.count; ++i) {
        t.index[i] = ops[i]->index;
        // Takes the raw register, without swizzle, negation or relative offset, so the trace can
        // differ from what the instruction computed with.
        t.value[i] = *register_by_index(m, ops[i]->index);
    }
    return t;
}

// The operands are those from before the instruction, the temporaries and address registers those
// after it.
void log_first_nan(const Invocation& m, const DecodedInstruction& in, std::uint32_t pc, const TraceOperands& t) {
    std::string operands = "[";
    for (unsigned i = 0; i < t.count; ++i) {
        if (i != 0) operands += ", ";
        operands += fmt::format("({}, {})", t.index[i], vector_text(t.value[i]));
    }
    operands += ']';
    std::string temporaries = "[";
    for (std::size_t i = 0; i < m.state.temporaries.size(); ++i) {
        if (i != 0) temporaries += ", ";
        temporaries += vector_text(m.state.temporaries[i]);
    }
    temporaries += ']';
    const auto& a = m.state.address;
    platform::log::trace(nan_target, "first NaN at pc {}: 0x{:08X} {}, operands {}, address registers [{}, {}, {}], temporaries {}",
                         pc, in.word, opcode_text(in.kind, in.opcode), operands, a[0], a[1], a[2], temporaries);
}

template <bool Trace>
void run(Invocation& m) {
    InvocationState& s = m.state;
    bool watching = Trace;
    std::uint32_t pc = m.unit.entry_point;
    std::uint32_t executed = 0;
    for (;;) {
        pc = unwind_blocks(s.block_stack, pc, s.address[2]);
        // Flow instructions count towards max_instructions too, so a program that jumps in circles
        // still ends.
        if (pc >= program_words || pc >= m.instructions.size() || executed >= max_instructions) return;
        const DecodedInstruction& in = m.instructions[pc];
        ++executed;
        if (is_flow(in.kind)) {
            auto next = execute_flow(m, in, pc);
            if (!next) return;
            pc = *next;
            continue;
        }
        if (in.kind == Opcode::Unknown) {
            platform::log::debug(log_target, "unimplemented shader opcode {}", opcode_text(in.kind, in.opcode));
        }
        if constexpr (Trace) {
            if (watching) {
                // Recorded ahead of execution, which may overwrite a source register.
                TraceOperands t = record_operands(m, in);
                execute_arith(m, in);
                if (any_nan(s.outputs) || any_nan(s.temporaries)) {
                    log_first_nan(m, in, pc, t);
                    watching = false;
                }
                ++pc;
                continue;
            }
        }
        execute_arith(m, in);
        ++pc;
    }
}

}  // namespace

// Closes or repeats each block that ends at pc. It loops because several can end at one place, and
// a new pc may itself be a trigger. With repeat 2, aL 5 and step 2 a body runs three times, seeing
// 5, 7 and 9, and aL is left at 11.
std::uint32_t unwind_blocks(std::vector<BlockEntry>& block_stack, std::uint32_t pc, std::int32_t& aL) {
    while (!block_stack.empty() && block_stack.back().trigger_pc == pc) {
        BlockEntry& top = block_stack.back();
        // Added in unsigned arithmetic so that it wraps instead of overflowing. Calls and
        // conditionals have step 0 and leave aL alone.
        aL = static_cast<std::int32_t>(static_cast<std::uint32_t>(aL) + static_cast<std::uint32_t>(top.step));
        if (top.repeat != 0) {
            --top.repeat;
            pc = top.start_pc;
        } else {
            pc = top.after_pc;
            block_stack.pop_back();
        }
    }
    return pc;
}

std::optional<std::uint32_t> take_flow(const DecodedInstruction& in, std::uint32_t pc, bool taken,
                                       std::vector<BlockEntry>& block_stack, std::int32_t& aL,
                                       const std::array<std::uint32_t, 4>& int_uniforms) {
    std::uint32_t word = in.word;
    std::uint32_t next = pc + 1;
    std::uint32_t dest = flow::dest(word);
    std::uint32_t num = flow::num(word);
    switch (in.kind) {
        case Opcode::End: return std::nullopt;
        case Opcode::Call:
        case Opcode::CallC:
        case Opcode::CallU:
            if (!taken) return next;
            // The callee ends where pc reaches dest + num, and unwind_blocks then returns to the
            // instruction after the call.
            block_stack.push_back({dest + num, next, 0, 0, dest, false});
            return dest;
        case Opcode::IfC:
        case Opcode::IfU:
            if (taken) {
                // The max covers a dest at or before the If: the trigger is then next itself, so
                // the taken side is empty and control goes straight to dest + num.
                block_stack.push_back({std::max(dest, next), dest + num, 0, 0, next, false});
                return next;
            }
            block_stack.push_back({dest + num, dest + num, 0, 0, dest, false});
            return dest;
        case Opcode::Loop: {
            std::uint32_t u = int_uniforms[flow::int_index(word)];
            // The uniform packs count, start and signed step in its low three bytes: 0x00FE0503
            // repeats 3 times after the first pass, starts aL at 5 and steps by -2.
            aL = static_cast<std::int32_t>((u >> 8) & 0xFF);
            auto step = static_cast<std::int32_t>(static_cast<std::int8_t>((u >> 16) & 0xFF));
            block_stack.push_back({dest + 1, dest + 1, u & 0xFF, step, next, true});
            return next;
        }
        case Opcode::Break:
        case Opcode::BreakC:
            if (!taken) return next;
            // Pops through calls and conditional blocks to the innermost loop;
            // with none open the stack ends empty and execution goes on.
            while (!block_stack.empty()) {
                BlockEntry entry = block_stack.back();
                block_stack.pop_back();
                if (entry.loop) return entry.after_pc;
            }
            return next;
        case Opcode::JmpC:
        case Opcode::JmpU: return taken ? dest : next;
        default: return next;  // Nop; SetEmit and Emit are the caller's
    }
}

void emit_triangle(EmitContext& emit) {
    // Past the cap the triangle is discarded and flagged, while the invocation itself runs on.
    if (emit.triangles.size() >= max_triangles_per_invocation) {
        emit.dropped = true;
        return;
    }
    emit.triangles.push_back({emit.slots[0], emit.slots[1], emit.slots[2]});
}

void run_interpreter(const ShaderUnit& unit, std::span<const DecodedInstruction> instructions, InvocationState& state,
                     EmitContext* emit) {
    assert(instructions.size() == program_words);
    for (Vec4& r : state.outputs) r = {0.0f, 0.0f, 0.0f, 0.0f};
    // Temporaries start with w at 1, unlike outputs. Inputs are left untouched and must be set
    // before the call.
    for (Vec4& r : state.temporaries) r = {0.0f, 0.0f, 0.0f, 1.0f};
    state.address = {0, 0, 0};
    state.condition_x = false;
    state.condition_y = false;
    state.block_stack.clear();
    Invocation m{unit, instructions, state, emit};
    if (platform::log::enabled(platform::log::Level::Trace, nan_target)) run<true>(m);
    else run<false>(m);
}

}  // namespace orvane_gpu::shader

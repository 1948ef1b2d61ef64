// The batched interpreter. A lane component is eight floats, carried out as
// two 4-wide SSE2 halves; each instruction is fetched and dispatched once per
// path. Built like the reference without contraction or fast-math, and with
// the reference's operation order, so every lane gets its bits.
#include "orvane_gpu/shader/batch.h"

#include <emmintrin.h>

#include <cassert>
#include <cmath>

#include "orvane_gpu/shader/arith.h"
#include "platform/log.h"

namespace orvane_gpu::shader {

namespace {

// Eight lanes as two halves.
struct V8 {
    // Lanes 0 to 3 sit in h[0] and 4 to 7 in h[1], so lane 5 is element 1 of h[1].
    __m128 h[2];
};
using Src = std::array<V8, 4>;

// The aligned loads need both halves of the component on 16-byte boundaries; the same holds for
// the stores below.
V8 load(const LaneComponent& c) { return {{_mm_load_ps(&c.lane[0]), _mm_load_ps(&c.lane[4])}}; }
void store(LaneComponent& c, const V8& v) {
    _mm_store_ps(&c.lane[0], v.h[0]);
    _mm_store_ps(&c.lane[4], v.h[1]);
}

// Only a NaN is unordered with itself, so the mask is all ones in NaN lanes and zero elsewhere.
__m128 nan_lanes(__m128 v) { return _mm_cmpunord_ps(v, v); }
bool any(__m128 mask) { return _mm_movemask_ps(mask) != 0; }
// Works bit by bit, so each mask lane must be all ones or all zeros. Ordered comparisons are false
// with a NaN, which makes callers get b there.
__m128 select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

// The rule's fix-up: a NaN product of two factors that are not NaNs is +0.0.
__m128 mul_rule(__m128 a, __m128 b) {
    __m128 p = _mm_mul_ps(a, b);
    // The common case leaves here with the plain product. Otherwise only NaNs born in the
    // multiplication, such as 0 * infinity, are cleared to +0.0; a NaN that came in through a or b
    // stays.
    __m128 nan = nan_lanes(p);
    if (!any(nan)) return p;
    __m128 fix = _mm_andnot_ps(_mm_or_ps(nan_lanes(a), nan_lanes(b)), nan);
    return _mm_andnot_ps(fix, p);
}

// ((x + y) + z) [+ w] of the products, plain first, with the rule only when
// some lane came out NaN.
__m128 dot(const Src& a, const Src& b, int h, unsigned terms, const __m128* add_w) {
    // A NaN product stays NaN through the additions, so testing the final sum is enough to find
    // every lane that may need the rule.
    __m128 sum = _mm_add_ps(_mm_mul_ps(a[0].h[h], b[0].h[h]), _mm_mul_ps(a[1].h[h], b[1].h[h]));
    sum = _mm_add_ps(sum, _mm_mul_ps(a[2].h[h], b[2].h[h]));
    if (terms == 4) sum = _mm_add_ps(sum, _mm_mul_ps(a[3].h[h], b[3].h[h]));
    // The extra term is added without a product, as if a's w were 1.
    if (add_w) sum = _mm_add_ps(sum, *add_w);
    if (!any(nan_lanes(sum))) return sum;
    // Additions keep the order used above because float addition is not associative; lanes that
    // had no NaN come out with the same bits. Infinity minus infinity also lands here and gives
    // NaN again.
    sum = _mm_add_ps(mul_rule(a[0].h[h], b[0].h[h]), mul_rule(a[1].h[h], b[1].h[h]));
    sum = _mm_add_ps(sum, mul_rule(a[2].h[h], b[2].h[h]));
    if (terms == 4) sum = _mm_add_ps(sum, mul_rule(a[3].h[h], b[3].h[h]));
    if (add_w) sum = _mm_add_ps(sum, *add_w);
    return sum;
}

// Mova's conversion: the truncating conversion gives 0x80000000 for NaNs and
// values out of range; NaN lanes become 0 and lanes at or above 2^31 the
// largest value, as the saturation rule says.
__m128i to_address(__m128 v) {
    // Examples: -2.7 gives -2, 3e9 is replaced by INT32_MAX below, and -3e9 keeps 0x80000000,
    // which already is the smallest value.
    __m128i t = _mm_cvttps_epi32(v);
    t = _mm_andnot_si128(_mm_castps_si128(nan_lanes(v)), t);
    __m128i big = _mm_castps_si128(_mm_cmpge_ps(v, _mm_set1_ps(2147483648.0f)));
    return _mm_or_si128(_mm_andnot_si128(big, t), _mm_and_si128(big, _mm_set1_epi32(INT32_MAX)));
}

__m128 compare(__m128 a, __m128 b, std::uint32_t mode) {
    // Modes 6 and 7 both reach the default and are true in every lane, NaNs included.
    switch (mode & 7) {
        case 0: return _mm_cmpeq_ps(a, b);
        case 1: return _mm_cmpneq_ps(a, b);  // unordered or not equal: true with a NaN
        case 2: return _mm_cmplt_ps(a, b);
        case 3: return _mm_cmple_ps(a, b);
        case 4: return _mm_cmpgt_ps(a, b);
        case 5: return _mm_cmpge_ps(a, b);
        default: return _mm_castsi128_ps(_mm_set1_epi32(-1));
    }
}

void mask_to_flags(__m128 lo, __m128 hi, std::array<std::uint8_t, batch_lanes>& flags) {
    // The low half fills bits 0 to 3 and the high half bits 4 to 7, so bit l belongs to lane l.
    int bits = _mm_movemask_ps(lo) | _mm_movemask_ps(hi) << 4;
    for (unsigned l = 0; l < batch_lanes; ++l) flags[l] = static_cast<std::uint8_t>((bits >> l) & 1);
}

// Stands in for a uniform when an index moved by aL falls outside the uniform array.
const LaneRegister zero_register{};

// What all forks of one batch share. The registers and the block stack are not here, because each
// fork needs its own copy of them. A null emit turns SetEmit and Emit into steps that do nothing.
struct Path {
    const ShaderUnit& unit;
    const BatchUniforms& uniforms;
    const PreparedProgram& program;
    std::vector<PathResult>& results;
    BatchEmitContext* emit;
};

// Picks the register by index: 0 to 15 inputs, 16 to 31 temporaries, 32 and up uniforms. The
// result is a loaded copy, so gathered can be reused for the next operand and the destination may
// also be a source.
Src read_source(const Path& p, const BatchState& s, const Operand& op, LaneRegister& gathered) {
    const LaneRegister* reg;
    std::uint32_t index = op.index;
    if (index < 16) {
        reg = &s.inputs[index];
    } else if (index < 32) {
        reg = &s.temporaries[index - 16];
    } else if (op.relative == 0) {
        reg = &p.uniforms.c[index - 32];
    } else if (op.relative == 3) {
        // aL is one value for the whole path, so all lanes read the same uniform and no gather is
        // needed.
        std::uint32_t u = index - 32 + static_cast<std::uint32_t>(s.aL);
        reg = u < float_uniform_count ? &p.uniforms.c[u] : &zero_register;
    } else {
        // Here each lane may name another uniform, so the values are gathered one lane at a time
        // from the unit's own array.
        const auto& address = op.relative == 1 ? s.a0x : s.a0y;
        for (unsigned l = 0; l < batch_lanes; ++l) {
            // Unsigned arithmetic lets one comparison catch both ends: index 34 with address -3
            // wraps to 0xFFFFFFFF, fails the test below and reads 0.0.
            std::uint32_t u = index - 32 + static_cast<std::uint32_t>(address[l]);
            for (unsigned k = 0; k < 4; ++k) gathered[k].lane[l] = u < float_uniform_count ? p.unit.float_uniforms[u][k] : 0.0f;
        }
        reg = &gathered;
    }
    assert(op.swizzle[0] < 4 && op.swizzle[1] < 4 && op.swizzle[2] < 4 && op.swizzle[3] < 4);
    Src out;
    for (unsigned k = 0; k < 4; ++k) out[k] = load((*reg)[op.swizzle[k]]);
    if (op.negate) {
        // Flipping the sign bit also turns +0.0 into -0.0, which subtracting from zero would not
        // do.
        __m128 sign = _mm_set1_ps(-0.0f);
        for (V8& v : out)
            for (__m128& half : v.h) half = _mm_xor_ps(half, sign);
    }
    return out;
}

template <class F>
V8 per_lane(const V8& v, F f) {
    // The aligned stores and loads need this alignment.
    alignas(16) float lanes[8];
    _mm_store_ps(lanes, v.h[0]);
    _mm_store_ps(lanes + 4, v.h[1]);
    for (float& x : lanes) x = f(x);
    return {{_mm_load_ps(lanes), _mm_load_ps(lanes + 4)}};
}

// Computes all eight lanes whatever the path's mask is; lanes outside it are ignored when results
// are collected. Sources are read in full before anything is written. Mova and Cmp return early
// since they set address registers or condition flags, not a destination register.
void execute_arith(const Path& p, BatchState& s, const DecodedInstruction& in) {
    LaneRegister gathered;
    Src a = read_source(p, s, in.source1, gathered);
    Src b = read_source(p, s, in.source2, gathered);
    Src r;
    switch (in.kind) {
        case Opcode::Add:
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h) r[k].h[h] = _mm_add_ps(a[k].h[h], b[k].h[h]);
            break;
        case Opcode::Mul:
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h) r[k].h[h] = mul_rule(a[k].h[h], b[k].h[h]);
            break;
        case Opcode::Dp3:
        case Opcode::Dp4:
        case Opcode::Dph:
        case Opcode::DphI:
            for (int h = 0; h < 2; ++h) {
                bool homogeneous = in.kind == Opcode::Dph || in.kind == Opcode::DphI;
                // Dph and DphI sum three products and then add b's w as it is.
                __m128 d = dot(a, b, h, in.kind == Opcode::Dp4 ? 4 : 3, homogeneous ? &b[3].h[h] : nullptr);
                for (unsigned k = 0; k < 4; ++k) r[k].h[h] = d;
            }
            break;
        case Opcode::Dst:
        case Opcode::DstI:
            for (int h = 0; h < 2; ++h) {
                r[0].h[h] = _mm_set1_ps(1.0f);
                r[1].h[h] = mul_rule(a[1].h[h], b[1].h[h]);
                r[2].h[h] = a[2].h[h];
                r[3].h[h] = b[3].h[h];
            }
            break;
        case Opcode::Sge:
        case Opcode::SgeI:
        case Opcode::Slt:
        case Opcode::SltI: {
            bool ge = in.kind == Opcode::Sge || in.kind == Opcode::SgeI;
            // Masking the bits of 1.0 with the comparison gives 1.0 or 0.0. With a NaN operand
            // both the Sge and the Slt forms give 0.0.
            __m128 one = _mm_set1_ps(1.0f);
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h)
                    r[k].h[h] = _mm_and_ps(ge ? _mm_cmpge_ps(a[k].h[h], b[k].h[h]) : _mm_cmplt_ps(a[k].h[h], b[k].h[h]), one);
            break;
        }
        case Opcode::Max:
            // If either operand is a NaN the comparison is false and b is taken: max(NaN, 2) is 2,
            // but max(2, NaN) is NaN. Min does the same, so the operands must not be swapped.
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h) r[k].h[h] = select(_mm_cmpgt_ps(a[k].h[h], b[k].h[h]), a[k].h[h], b[k].h[h]);
            break;
        case Opcode::Min:
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h) r[k].h[h] = select(_mm_cmplt_ps(a[k].h[h], b[k].h[h]), a[k].h[h], b[k].h[h]);
            break;
        case Opcode::Rcp:
        case Opcode::Rsq:
            for (int h = 0; h < 2; ++h) {
                // Uses the full square root and division, not the SSE estimate instructions, whose
                // bits would differ. Rsq of 4 gives 0.5, and Rcp of +0.0 gives infinity. The
                // result goes to all four components.
                __m128 x = in.kind == Opcode::Rsq ? _mm_sqrt_ps(a[0].h[h]) : a[0].h[h];
                __m128 q = _mm_div_ps(_mm_set1_ps(1.0f), x);
                for (unsigned k = 0; k < 4; ++k) r[k].h[h] = q;
            }
            break;
        case Opcode::Ex2:
        case Opcode::Lg2: {
            // SSE2 has no exponential or logarithm, so the library function is called for each
            // lane.
            V8 v = in.kind == Opcode::Ex2 ? per_lane(a[0], [](float x) { return exp2f(x); })
                                          : per_lane(a[0], [](float x) { return log2f(x); });
            for (unsigned k = 0; k < 4; ++k) r[k] = v;
            break;
        }
        case Opcode::Flr:
            for (unsigned k = 0; k < 4; ++k) r[k] = per_lane(a[k], [](float x) { return floorf(x); });
            break;
        case Opcode::Mov: r = a; break;
        case Opcode::LitP: {
            __m128 zero = _mm_setzero_ps();
            __m128 low = _mm_set1_ps(litp_low), high = _mm_set1_ps(litp_high);
            __m128 cx[2], cy[2];
            for (int h = 0; h < 2; ++h) {
                __m128 x = a[0].h[h], y = a[1].h[h], w = a[3].h[h];
                // The comparison is false for a NaN, so x and w become +0.0 for NaNs as well as
                // for negative values.
                r[0].h[h] = _mm_and_ps(_mm_cmpgt_ps(x, zero), x);
                __m128 t = select(_mm_cmpgt_ps(y, low), y, low);
                t = select(_mm_cmplt_ps(t, high), t, high);
                // The clamp above turns a NaN y into the low limit; this puts the NaN back.
                r[1].h[h] = select(nan_lanes(y), y, t);
                r[2].h[h] = zero;
                r[3].h[h] = _mm_and_ps(_mm_cmpgt_ps(w, zero), w);
                // The flags come from the source values, not the clamped ones, and are set
                // whatever the write mask says. -0.0 counts as at least zero, a NaN does not.
                cx[h] = _mm_cmpge_ps(x, zero);
                cy[h] = _mm_cmpge_ps(w, zero);
            }
            mask_to_flags(cx[0], cx[1], s.condition_x);
            mask_to_flags(cy[0], cy[1], s.condition_y);
            break;
        }
        case Opcode::Mova:
            // Mask bit 3 stands for x and bit 2 for y, as in the destination write below. An
            // address register whose bit is clear keeps its old values.
            if (in.mask & 8) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.a0x[0]), to_address(a[0].h[0]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.a0x[4]), to_address(a[0].h[1]));
            }
            if (in.mask & 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.a0y[0]), to_address(a[1].h[0]));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&s.a0y[4]), to_address(a[1].h[1]));
            }
            return;
        case Opcode::Cmp: {
            std::uint32_t mode_x = flow::compare_x(in.word), mode_y = flow::compare_y(in.word);
            mask_to_flags(compare(a[0].h[0], b[0].h[0], mode_x), compare(a[0].h[1], b[0].h[1], mode_x), s.condition_x);
            mask_to_flags(compare(a[1].h[0], b[1].h[0], mode_y), compare(a[1].h[1], b[1].h[1], mode_y), s.condition_y);
            return;
        }
        case Opcode::Mad:
        case Opcode::MadI: {
            Src c = read_source(p, s, in.source3, gathered);
            // Multiply and add stay two steps with two roundings. The zero rule applies to the
            // product alone, so 0 * infinity + 3 gives 3.
            for (unsigned k = 0; k < 4; ++k)
                for (int h = 0; h < 2; ++h) r[k].h[h] = _mm_add_ps(mul_rule(a[k].h[h], b[k].h[h]), c[k].h[h]);
            break;
        }
        default: return;
    }
    LaneRegister& target = in.dest < 16 ? s.outputs[in.dest] : s.temporaries[in.dest - 16];
    // The mask runs from x in bit 3 to w in bit 0: 1010 in binary writes x and z and leaves y and
    // w untouched.
    for (unsigned k = 0; k < 4; ++k)
        if ((in.mask >> (3 - k)) & 1) store(target[k], r[k]);
}

// Tests all lanes, also those outside the path, so the caller must AND the result with its mask.
std::uint8_t condition_lanes(std::uint32_t word, const BatchState& s) {
    std::uint8_t lanes = 0;
    for (unsigned l = 0; l < batch_lanes; ++l)
        if (flow::condition(word, s.condition_x[l] != 0, s.condition_y[l] != 0)) lanes |= static_cast<std::uint8_t>(1u << l);
    return lanes;
}

void emit_lanes(const Path& p, const BatchState& s, std::uint8_t mask) {
    BatchEmitContext& e = *p.emit;
    std::uint16_t outputs = p.program.output_mask;
    for (unsigned l = 0; l < batch_lanes; ++l) {
        if (!((mask >> l) & 1)) continue;
        // The vertex is stored before the primitive flag is looked at, so the triangle pushed
        // below includes it. Slots keep their contents afterwards, and a later triangle can reuse
        // vertices already stored.
        Registers& slot = e.slots[l][e.vertex_slot[l]];
        for (unsigned o = 0; o < 16; ++o)
            if ((outputs >> o) & 1)
                for (unsigned k = 0; k < 4; ++k) slot[o][k] = s.outputs[o][k].lane[l];
        if (!e.primitive[l]) continue;
        // At the limit the triangle is left out and the lane's bit set in dropped, while its slot
        // has still been updated.
        if (e.triangles[l].size() >= max_triangles_per_invocation) {
            e.dropped |= static_cast<std::uint8_t>(1u << l);
            continue;
        }
        e.triangles[l].push_back({e.slots[l][0], e.slots[l][1], e.slots[l][2]});
    }
}

// Runs one path to its end and returns the lanes still on it; their outputs are in s. Lanes that
// split off are already in the results. Each fork gets fewer lanes than its parent, so with eight
// lanes the recursion nests at most seven deep.
std::uint8_t run_path(const Path& p, BatchState& s, std::vector<BlockEntry>& stack, std::uint32_t pc, std::uint32_t executed,
                      std::uint8_t mask) {
    const auto& instructions = p.program.instructions;
    for (;;) {
        pc = unwind_blocks(stack, pc, s.aL);
        // Running off the program or using up the budget ends the path just as End would. The
        // count is passed by value, so a fork started after 100 instructions has 100 fewer left,
        // but does not use up its parent's.
        if (pc >= program_words || executed >= max_instructions) return mask;
        assert(pc < instructions.size());
        const DecodedInstruction& in = instructions[pc];
        ++executed;
        if (!is_flow(in.kind)) {
            // An unknown opcode is logged and stepped over, yet still counts against the budget.
            if (in.kind == Opcode::Unknown)
                platform::log::debug(batch_target, "unimplemented shader opcode {}", opcode_text(in.kind, in.opcode));
            else
                execute_arith(p, s, in);
            ++pc;
            continue;
        }
        std::uint32_t word = in.word;
        std::uint8_t cond;
        switch (in.kind) {
            case Opcode::SetEmit:
                // Forks share the emit context, so only this path's lanes may be changed.
                if (p.emit)
                    for (unsigned l = 0; l < batch_lanes; ++l)
                        if ((mask >> l) & 1) {
                            p.emit->vertex_slot[l] = flow::vertex_slot(word);
                            p.emit->primitive[l] = flow::primitive(word) ? 1 : 0;
                        }
                ++pc;
                continue;
            case Opcode::Emit:
                if (p.emit) emit_lanes(p, s, mask);
                ++pc;
                continue;
            case Opcode::CallU:
            // A uniform is the same for all lanes, so the condition is the full mask or 0 and
            // cannot split the path.
            case Opcode::IfU: cond = flow::bool_test(word, p.unit.bool_uniforms) ? mask : 0; break;
            case Opcode::JmpU: cond = flow::bool_test(word, p.unit.bool_uniforms) != flow::invert(word) ? mask : 0; break;
            case Opcode::BreakC:
            case Opcode::CallC:
            case Opcode::IfC:
            // Lanes outside the path hold leftover flags; without the mask they could cause a
            // false split.
            case Opcode::JmpC: cond = condition_lanes(word, s) & mask; break;
            default: cond = mask; break;  // Break, Call; no condition for the others
        }
        if (cond != 0 && cond != mask) {
            // The lanes not taking it run on as a path of their own, to its end.
            BatchState fork = s;
            std::vector<BlockEntry> fork_stack = stack;
            std::uint32_t start = pc + 1;
            // For an If, the lanes not taking it go to the block at dest, which needs its own
            // stack entry: with dest 20 and num 5 it covers 20 to 24 and goes on at 25.
            if (in.kind == Opcode::IfU || in.kind == Opcode::IfC) {
                std::uint32_t after = flow::dest(word) + flow::num(word);
                fork_stack.push_back({after, after, 0, 0, flow::dest(word), false});
                start = flow::dest(word);
            }
            std::uint8_t ended = run_path(p, fork, fork_stack, start, executed, static_cast<std::uint8_t>(mask & ~cond));
            // Only the lanes that ended with the fork are recorded here, since any it split off
            // have pushed results of their own.
            p.results.push_back({ended, fork.outputs});
            mask = cond;
        }
        auto next = take_flow(in, pc, cond != 0, stack, s.aL, p.unit.int_uniforms);
        if (!next) return mask;
        pc = *next;
    }
}

}  // namespace

// Spreads each uniform over eight lanes so that plain reads need no gather. It must be run again
// when the unit's float uniforms change, as reads through a0 take the unit's values directly and
// would otherwise disagree.
void build_batch_uniforms(const ShaderUnit& unit, BatchUniforms& out) {
    for (std::size_t c = 0; c < float_uniform_count; ++c)
        for (unsigned k = 0; k < 4; ++k) out.c[c][k].lane.fill(unit.float_uniforms[c][k]);
}

BatchState load_batch(const PreparedProgram& program, std::span<const Registers> inputs) {
    assert(!inputs.empty() && inputs.size() <= batch_lanes);
    BatchState s;
    for (LaneRegister& r : s.temporaries) r[3].lane.fill(1.0f);
    for (unsigned reg = 0; reg < 16; ++reg) {
        if (!((program.input_mask >> reg) & 1)) continue;
        for (unsigned l = 0; l < batch_lanes; ++l) {
            // A short batch repeats its last record: with three records, lanes 3 to 7 copy record
            // 2. They then follow the same path as that lane and cause no extra splits.
            const Registers& record = inputs[std::min<std::size_t>(l, inputs.size() - 1)];
            for (unsigned k = 0; k < 4; ++k) s.inputs[reg][k].lane[l] = record[reg][k];
        }
    }
    return s;
}

// The lanes in the returned mask have their outputs in state, not in results, so the caller must
// collect both.
std::uint8_t run_batch(const ShaderUnit& unit, const BatchUniforms& uniforms, const PreparedProgram& program,
                       BatchState& state, std::vector<BlockEntry>& block_stack, std::vector<PathResult>& results,
                       std::uint32_t pc, std::uint32_t executed, std::uint8_t mask, BatchEmitContext* emit) {
    assert(mask != 0);
    Path p{unit, uniforms, program, results, emit};
    return run_path(p, state, block_stack, pc, executed, mask);
}

void shade_batch(const ShaderUnit& unit, const BatchUniforms& uniforms, const PreparedProgram& program,
                 std::span<const Registers> inputs, std::span<Registers> outputs, std::vector<BlockEntry>& block_stack,
                 std::vector<PathResult>& results) {
    assert(!outputs.empty() && outputs.size() <= batch_lanes);
    BatchState state = load_batch(program, inputs);
    block_stack.clear();
    results.clear();
    std::uint8_t mask = run_batch(unit, uniforms, program, state, block_stack, results, unit.entry_point, 0, 0xFF, nullptr);
    // Adds the lanes that never split off, after which each lane is in exactly one result.
    results.push_back({mask, state.outputs});
    for (const PathResult& result : results)
        for (unsigned o = 0; o < 16; ++o) {
            if (!((program.output_mask >> o) & 1)) continue;
            // Padding lanes beyond the outputs are skipped here. Registers outside the output mask
            // keep what the caller had in them.
            for (std::size_t l = 0; l < outputs.size(); ++l)
                if ((result.mask >> l) & 1)
                    for (unsigned k = 0; k < 4; ++k) outputs[l][o][k] = result.outputs[o][k].lane[l];
        }
}

}  // namespace orvane_gpu::shader

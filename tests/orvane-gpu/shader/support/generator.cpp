/*
 * Builds random but structured shader programs, with the uniforms and inputs to run them on, from
 * draws of an Rng. generate_program fills the descriptors, then has Generator write statements
 * through one cursor per call depth, and finally picks an entry point and the uniforms. sequence
 * and statement call each other to nest blocks; a block's opening word is patched, or its call
 * word written, once the body's length is known. Draw order is part of the result, so reordering
 * draws changes the program behind a seed.
 */
#include "generator.h"

#include <algorithm>

#include "encoder.h"
#include "values.h"

namespace shader_test {

using namespace orvane_gpu::shader;

namespace {

// Call targets get their own regions so a callee is written in one piece.
constexpr std::uint32_t region_size = 1024;
// `cursor` has one entry more than this and its initialiser lists three region starts. A larger
// depth needs another start there, since a missing one would be 0 and send callees into the main
// region.
constexpr std::uint32_t max_call_depth = 2;

// The pool for arithmetic_word, before the excluded kinds are taken out.
constexpr Opcode arithmetic_kinds[] = {
    Opcode::Add, Opcode::Dp3,  Opcode::Dp4,  Opcode::Dph,  Opcode::Dst,  Opcode::Ex2,  Opcode::Lg2,
    Opcode::LitP, Opcode::Mul, Opcode::Sge,  Opcode::Slt,  Opcode::Flr,  Opcode::Max,  Opcode::Min,
    Opcode::Rcp, Opcode::Rsq,  Opcode::Mova, Opcode::Mov,  Opcode::DphI, Opcode::DstI, Opcode::SgeI,
    Opcode::SltI, Opcode::Cmp, Opcode::MadI, Opcode::Mad,
};

struct Generator {
    Rng& rng;
    const GeneratorOptions& options;
    ShaderUnit& unit;
    std::array<std::uint32_t, max_call_depth + 1> cursor{0, region_size, 2 * region_size};
    std::uint32_t descriptor_count = 0;
    std::vector<Opcode> kinds;

    std::uint32_t& at(std::uint32_t depth) { return cursor[depth]; }
    bool room(std::uint32_t depth, std::uint32_t words) const {
        // Checks for space with eight words held back at the region's end. At depth 0, asking for
        // 16 words succeeds while the cursor is below 1000.
        return cursor[depth] + words < (depth + 1) * region_size - 8;
    }
    std::uint32_t put(std::uint32_t depth, std::uint32_t word) {
        std::uint32_t pc = cursor[depth]++;
        unit.program[pc] = word;
        return pc;
    }

    // Values for a seven-bit source field: 0 to 15 inputs, 16 to 31 temporaries, 32 to 127
    // uniforms c0 to c95. The third case keeps to c0..c7 and c88..c95.
    std::uint32_t source7() {
        // Inputs, temporaries and uniforms; uniforms around the two ends of
        // the range so relative reads leave it.
        switch (rng.below(4)) {
            case 0: return rng.below(16);
            case 1: return 16 + rng.below(16);
            case 2: return rng.chance(2) ? 32 + rng.below(8) : 120 + rng.below(8);
            default: return 32 + rng.below(96);
        }
    }
    // A five-bit field reaches inputs and temporaries but no uniform.
    std::uint32_t source5() { return rng.below(32); }
    std::uint32_t relative() { return rng.chance(3) ? 1 + rng.below(3) : 0; }
    // 0 to 15 are outputs and 16 to 31 temporaries; reserving o15 narrows the first range to 0 to
    // 14.
    std::uint32_t dest() { return rng.chance(2) ? rng.below(options.reserved_output ? 15 : 16) : 16 + rng.below(16); }

    std::uint32_t arithmetic_word() {
        Opcode kind = kinds[rng.below(static_cast<std::uint32_t>(kinds.size()))];
        std::uint32_t descriptor = rng.below(std::max<std::uint32_t>(descriptor_count, 1));
        // Braced initialisers evaluate left to right, so the fields draw in the order written
        // here. Each format puts source7 where its seven-bit field lies and source5 elsewhere,
        // which keeps encode from cutting a uniform number down to another register.
        if (kind == Opcode::Cmp)
            return encode(Compare{rng.below(8), rng.below(8), source7(), source5(), relative(), descriptor});
        if (kind == Opcode::Mad || kind == Opcode::MadI) {
            descriptor &= 0x1F;
            if (kind == Opcode::Mad) return encode(MadFields{kind, dest(), source5(), source7(), source5(), relative(), descriptor});
            return encode(MadFields{kind, dest(), source5(), source5(), source7(), relative(), descriptor});
        }
        if (word_format(kind) == WordFormat::Inverted)
            return encode(Arith{kind, dest(), source5(), source7(), relative(), descriptor});
        return encode(Arith{kind, dest(), source7(), source5(), relative(), descriptor});
    }

    // A condition for BreakC, CallC, IfC or JmpC, often right after a Cmp of
    // inputs so the lanes of a batch disagree.
    std::uint32_t condition(std::uint32_t depth) {
        // This may write a Cmp at the cursor, so callers must obtain the condition before they
        // place or reserve the word that tests it. Both sources are inputs v0 to v15.
        if (rng.chance(2)) put(depth, encode(Compare{rng.below(8), rng.below(8), rng.below(16), rng.below(16), 0, rng.below(std::max<std::uint32_t>(descriptor_count, 1))}));
        return condition_select(rng.below(4), rng.chance(2), rng.chance(2));
    }

    // One sequence of `count` statements at `depth`; `loops` counts the
    // loops open around it, `blocks` every open block.
    void sequence(std::uint32_t depth, std::uint32_t count, std::uint32_t loops, std::uint32_t blocks) {
        std::vector<std::uint32_t> boundaries;
        struct Pending {
            std::uint32_t pc;
            std::uint32_t word;
            std::uint32_t remaining;
        };
        // Forward jumps waiting for a target. `remaining` is the number of following statements to
        // skip, 0 to 2.
        std::vector<Pending> forward;
        for (std::uint32_t i = 0; i < count && room(depth, 16); ++i) {
            boundaries.push_back(at(depth));
            for (Pending& p : forward)
                if (p.remaining-- == 0) unit.program[p.pc] = p.word | (at(depth) & 0xFFF) << 10;
            std::erase_if(forward, [](const Pending& p) { return p.remaining == UINT32_MAX; });
            statement(depth, loops, blocks, boundaries, forward);
        }
        // Jumps that outlast the sequence land just past its end, so they never enter the middle
        // of a later block.
        for (Pending& p : forward) unit.program[p.pc] = p.word | (at(depth) & 0xFFF) << 10;
    }

    template <class PendingList>
    void statement(std::uint32_t depth, std::uint32_t loops, std::uint32_t blocks, const std::vector<std::uint32_t>& boundaries,
                   PendingList& forward) {
        // Without room or depth for another block, picks 60 to 81 fall through the nesting
        // branches and become forward jumps.
        bool nest = options.flow && blocks < options.max_open_blocks && room(depth, 64);
        // Without flow the draw stops at 59, so just the straight-line branch can be taken.
        std::uint32_t pick = rng.below(options.flow ? 100 : 60);
        if (pick < 60 || !options.flow) {
            if (options.geometry && rng.chance(8)) {
                if (rng.chance(2)) put(depth, encode(Flow{Opcode::SetEmit, 0, 0, set_emit_select(rng.below(4), rng.chance(2)) | rng.below(2)}));
                else put(depth, encode(Flow{Opcode::Emit}));
                return;
            }
            if (rng.chance(30)) {
                // Besides Nop this gives words with opcode field 0x10 or 0x11 and random low bits;
                // 0x10 is also what opcode_field returns for a kind it can't find.
                put(depth, rng.chance(2) ? encode(Flow{Opcode::Nop}) : (0x10u + rng.below(2)) << 26 | (rng.u32() & 0x3FFFFFF));
                return;
            }
            put(depth, arithmetic_word());
            return;
        }
        if (pick < 68 && nest) {  // IfU / IfC with an else part
            bool on_bool = rng.chance(2);
            std::uint32_t select = on_bool ? rng.below(16) : condition(depth);
            // Reserves the word, since the else address and length are known only after both parts
            // are written. With the word at 10 and a then part at 11 to 15, dest is 16, and a
            // two-word else part gives num 2.
            std::uint32_t pc = put(depth, 0);
            sequence(depth, 1 + rng.below(4), loops, blocks + 1);
            std::uint32_t else_start = at(depth);
            std::uint32_t before = else_start;
            if (!rng.chance(3)) sequence(depth, rng.below(4), loops, blocks + 1);
            // num has eight bits, so a longer part is capped at 255; encode would otherwise cut
            // 256 to 0.
            std::uint32_t num = std::min<std::uint32_t>(at(depth) - before, 255);
            unit.program[pc] = encode(Flow{on_bool ? Opcode::IfU : Opcode::IfC, else_start, num, select});
            return;
        }
        if (pick < 76 && nest) {  // Loop, with Break and BreakC inside
            std::uint32_t pc = put(depth, 0);
            sequence(depth, 1 + rng.below(4), loops + 1, blocks + 1);
            if (rng.chance(3)) put(depth, rng.chance(2) ? encode(Flow{Opcode::Break}) : encode(Flow{Opcode::BreakC, 0, 0, condition(depth)}));
            // dest is the address of the body's last word, not the one after it, so it is taken
            // after any closing Break. The selector picks one of the four integer uniforms.
            unit.program[pc] = encode(Flow{Opcode::Loop, at(depth) - 1, 0, rng.below(4)});
            return;
        }
        if (pick < 82 && nest && depth < max_call_depth && room(depth + 1, 64)) {  // Call, CallC, CallU
            // The callee is written in the next region before its call word, which makes target
            // and length known in time. It has no closing word of its own; num gives its length.
            // `loops` is passed on, so a callee reached from a loop body may contain Break.
            std::uint32_t target = at(depth + 1);
            sequence(depth + 1, 1 + rng.below(4), loops, blocks + 1);
            std::uint32_t num = std::min<std::uint32_t>(at(depth + 1) - target, 255);
            switch (rng.below(3)) {
                case 0: put(depth, encode(Flow{Opcode::Call, target, num, 0})); break;
                case 1: put(depth, encode(Flow{Opcode::CallC, target, num, condition(depth)})); break;
                default: put(depth, encode(Flow{Opcode::CallU, target, num, rng.below(16)})); break;
            }
            return;
        }
        if (pick < 88) {  // forward JmpC / JmpU over the next statements
            bool on_bool = rng.chance(2);
            std::uint32_t word = on_bool ? encode(Flow{Opcode::JmpU, 0, rng.below(2), rng.below(16)})
                                         : encode(Flow{Opcode::JmpC, 0, 0, condition(depth)});
            std::uint32_t pc = put(depth, word);
            // condition and put have both run by now, so pc is the jump itself and not a Cmp
            // before it.
            forward.push_back({pc, word, rng.below(3)});
            return;
        }
        if (pick < 91 && !boundaries.empty()) {  // backward JmpC, ended by the flags or the limit
            // The list includes the start of the current statement, so a jump may target itself or
            // its own Cmp.
            std::uint32_t target = boundaries[rng.below(static_cast<std::uint32_t>(boundaries.size()))];
            put(depth, encode(Flow{Opcode::JmpC, target, 0, condition(depth)}));
            return;
        }
        // Outside a loop, picks 91 to 94 fall through and write End instead.
        if (pick < 95 && loops > 0) {
            put(depth, rng.chance(2) ? encode(Flow{Opcode::Break}) : encode(Flow{Opcode::BreakC, 0, 0, condition(depth)}));
            return;
        }
        if (pick < 97) {
            put(depth, encode(Flow{Opcode::End}));
            return;
        }
        // Mova then a relative read through it.
        std::uint32_t d = 0;
        // Reads c0 to c7, which generate_uniforms fills with address-sized numbers, so the Mov
        // that follows can index with the result. Descriptor 0 is a random word here, not the
        // identity that Assembler starts with.
        put(depth, encode(Arith{Opcode::Mova, 0, 32 + rng.below(8), source5(), 0, d}));
        put(depth, encode(Arith{Opcode::Mov, dest(), 32 + rng.below(96), source5(), 1 + rng.below(2), d}));
    }
};

}  // namespace

// Mixes listed awkward values, integers from -20 to 20, raw bit patterns and multiples of 1/1024
// up to about 976.6 in size. When subnormals are unwanted it draws again, so the number of draws
// per value can vary.
float generate_float(Rng& rng, bool denormals) {
    for (;;) {
        float f;
        switch (rng.below(4)) {
            case 0: f = awkward_values[rng.below(static_cast<std::uint32_t>(awkward_values.size()))]; break;
            case 1: f = static_cast<float>(static_cast<std::int32_t>(rng.below(41)) - 20); break;
            case 2: f = from_bits(rng.u32()); break;
            default: f = (static_cast<float>(rng.below(2000001)) - 1000000.0f) / 1024.0f; break;
        }
        if (denormals || std::fpclassify(f) != FP_SUBNORMAL) return f;
    }
}

Registers generate_inputs(Rng& rng, bool denormals) {
    Registers r{};
    for (Vec4& v : r)
        for (float& f : v) f = generate_float(rng, denormals);
    return r;
}

void generate_uniforms(Rng& rng, ShaderUnit& unit, bool denormals) {
    for (std::size_t i = 0; i < float_uniform_count; ++i) {
        Vec4& v = unit.float_uniforms[i];
        if (i < 8) {
            // Address sources: offsets that land inside and outside c0..c95.
            for (float& f : v) f = static_cast<float>(static_cast<std::int32_t>(rng.below(260)) - 130) + (rng.chance(3) ? 0.5f : 0.0f);
            continue;
        }
        for (float& f : v) f = generate_float(rng, denormals);
    }
    for (auto& u : unit.int_uniforms) {
        // The low byte is 255 or 0 to 3, and the other three bytes are arbitrary.
        std::uint32_t count = rng.chance(16) ? 255 : rng.below(4);
        u = count | rng.below(256) << 8 | rng.below(256) << 16 | rng.below(256) << 24;
    }
    unit.bool_uniforms = static_cast<std::uint16_t>(rng.u32());
}

void generate_program(Rng& rng, const GeneratorOptions& options, ShaderUnit& unit) {
    unit.program.fill(encode(Flow{Opcode::End}));
    unit.descriptors.fill(0);
    // Between 4 and 31 descriptors, so every index also fits the five-bit descriptor field of Mad
    // and MadI.
    std::uint32_t descriptors = 4 + rng.below(28);
    for (std::uint32_t i = 0; i < descriptors; ++i) {
        // Bit 31 is outside the descriptor fields that encode writes. A random mask often drops
        // components, so some words get the full mask to let whole results through.
        std::uint32_t word = rng.u32() & 0x7FFFFFFF;
        if (rng.chance(3)) word = (word & ~0xFu) | 0xF;
        unit.descriptors[i] = word;
    }
    Generator g{rng, options, unit};
    g.descriptor_count = descriptors;
    // At least one kind must survive the exclusions, because arithmetic_word indexes this list.
    for (Opcode kind : arithmetic_kinds)
        if (std::find(options.excluded.begin(), options.excluded.end(), kind) == options.excluded.end()) g.kinds.push_back(kind);
    // Zero to two statements come before the main sequence, so entry point 0 can run code that
    // `entry` skips. The callee cursors carry on from one sequence to the next and overwrite
    // nothing.
    std::uint32_t entry_statements = rng.below(3);
    g.sequence(0, entry_statements, 0, 0);
    std::uint32_t entry = g.at(0);
    g.sequence(0, options.statements, 0, 0);
    g.put(0, encode(Flow{Opcode::End}));
    // Mostly from the start of the main sequence, sometimes from the code
    // before it or from anywhere.
    unit.entry_point = rng.chance(4) ? 0 : rng.chance(8) ? rng.below(4096) : entry;
    generate_uniforms(rng, unit, options.denormals);
    // Callers must run prepare_program before using the new words.
    unit.prepared.reset();
}

// No structure is kept here: jumps, calls and loop ends may point to any address, and the entry
// may be any of 0 to 4095.
void generate_random_words(Rng& rng, ShaderUnit& unit) {
    for (auto& w : unit.program) w = rng.u32();
    for (auto& w : unit.descriptors) w = rng.u32();
    unit.entry_point = rng.below(4096);
    generate_uniforms(rng, unit);
    unit.prepared.reset();
}

}  // namespace shader_test

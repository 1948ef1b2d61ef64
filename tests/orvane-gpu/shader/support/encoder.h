#pragma once
// Shader words from named fields, a small assembler over a unit, and a
// program listing for failure reports.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "orvane_gpu/shader/unit.h"

namespace shader_test {

using orvane_gpu::shader::Opcode;

// The six-bit opcode field of a kind (for Cmp, MadI and Mad the first of
// their range).
std::uint32_t opcode_field(Opcode kind);

inline constexpr std::uint32_t identity_swizzle = 0x1B;  // x y z w

struct Descriptor {
    std::uint32_t mask = 0xF;
    std::uint32_t swizzle1 = identity_swizzle;
    bool negate1 = false;
    std::uint32_t swizzle2 = identity_swizzle;
    bool negate2 = false;
    std::uint32_t swizzle3 = identity_swizzle;
    bool negate3 = false;
};
std::uint32_t encode(const Descriptor& d);

// A swizzle field from four selectors (0 x .. 3 w).
constexpr std::uint32_t swizzle(unsigned x, unsigned y, unsigned z, unsigned w) {
    return (x & 3) << 6 | (y & 3) << 4 | (z & 3) << 2 | (w & 3);
}

// Normal and inverted formats (also Cmp, whose modes go in `dest`'s place
// through `compare_x` and `compare_y`).
struct Arith {
    Opcode kind = Opcode::Mov;
    std::uint32_t dest = 0;
    std::uint32_t src1 = 0;
    std::uint32_t src2 = 0;
    std::uint32_t relative = 0;
    std::uint32_t descriptor = 0;
};
std::uint32_t encode(const Arith& a);

struct Compare {
    std::uint32_t mode_x = 0;
    std::uint32_t mode_y = 0;
    std::uint32_t src1 = 0;
    std::uint32_t src2 = 0;
    std::uint32_t relative = 0;
    std::uint32_t descriptor = 0;
};
std::uint32_t encode(const Compare& c);

// MAD and MADI formats.
struct MadFields {
    Opcode kind = Opcode::Mad;
    std::uint32_t dest = 0;
    std::uint32_t src1 = 0;
    std::uint32_t src2 = 0;
    std::uint32_t src3 = 0;
    std::uint32_t relative = 0;
    std::uint32_t descriptor = 0;
};
std::uint32_t encode(const MadFields& m);

// Flow words: `dest` bits 10-21, `num` bits 0-7, and the selector bits 22-25
// (condition operation and references, bool or integer uniform, SetEmit's
// slot and flag) as `select`.
struct Flow {
    Opcode kind = Opcode::Nop;
    std::uint32_t dest = 0;
    std::uint32_t num = 0;
    std::uint32_t select = 0;
};
std::uint32_t encode(const Flow& f);

// Bits 22-25 of a conditional word: operation 0 or, 1 and, 2 x, 3 y.
constexpr std::uint32_t condition_select(unsigned op, bool ref_x, bool ref_y) {
    return (op & 3) | (ref_y ? 4u : 0u) | (ref_x ? 8u : 0u);
}
// Bits 22-25 of SetEmit.
constexpr std::uint32_t set_emit_select(unsigned slot, bool primitive) { return (primitive ? 2u : 0u) | (slot & 3) << 2; }

// Register fields.
constexpr std::uint32_t v(unsigned n) { return n; }
constexpr std::uint32_t r(unsigned n) { return 16 + n; }
constexpr std::uint32_t c(unsigned n) { return 32 + n; }
constexpr std::uint32_t o(unsigned n) { return n; }

// Descriptor 0 is the identity with the full mask; words past the program
// load as End, the other descriptors as 0.
struct Assembler {
    std::vector<std::uint32_t> words;
    std::vector<std::uint32_t> descriptors{encode(Descriptor{})};

    std::uint32_t add(std::uint32_t word) {
        words.push_back(word);
        return static_cast<std::uint32_t>(words.size() - 1);
    }
    std::uint32_t descriptor(const Descriptor& d);  // reuses an equal word
    std::uint32_t here() const { return static_cast<std::uint32_t>(words.size()); }
    // Writes words from 0 and the descriptors into the unit's memories.
    void load(orvane_gpu::shader::ShaderUnit& unit) const;
};

// A unit with the assembled program and its prepared form current.
orvane_gpu::shader::ShaderUnit unit_with(const Assembler& program);

// "   12: 4E000000 Mov dest 16 src [0, 0] rel 0 desc 0 (..)" per word from
// `first`, `count` words.
std::string listing(const orvane_gpu::shader::ShaderUnit& unit, std::uint32_t first, std::uint32_t count);

}  // namespace shader_test

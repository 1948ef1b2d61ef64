#pragma once
// The shader instruction set as data: opcode kinds and their names, the four
// word formats, the decoded instruction record and the prepared program that
// every executor runs.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_gpu::shader {

inline constexpr std::size_t program_words = 4096;
inline constexpr std::size_t descriptor_words = 128;
inline constexpr std::size_t float_uniform_count = 96;

// Kinds 0..39 in this order; the numbering is shared by every executor.
enum class Opcode : std::uint8_t {
    Add, Dp3, Dp4, Dph, Dst, Ex2, Lg2, LitP, Mul, Sge, Slt, Flr, Max, Min, Rcp, Rsq,
    Mova, Mov, DphI, DstI, SgeI, SltI,
    Break, Nop, End, BreakC, Call, CallC, CallU, IfU, IfC, Loop, Emit, SetEmit, JmpC, JmpU,
    Cmp, MadI, Mad, Unknown,
};
inline constexpr std::size_t opcode_count = 40;

// "Add" ... "Mad", "Unknown".
std::string_view opcode_name(Opcode kind);
// The name as log lines print it: "Unknown(20)" carries the six-bit field.
std::string opcode_text(Opcode kind, std::uint8_t field);

// Kind of an instruction word, from its top six bits.
Opcode opcode_kind(std::uint32_t word);

enum class WordFormat : std::uint8_t { Normal, Inverted, Mad, MadI };
WordFormat word_format(Opcode kind);

// Kinds that write a destination register (0..15, 17..21, 37, 38).
constexpr bool writes_register(Opcode kind) {
    auto k = static_cast<unsigned>(kind);
    return k <= 15 || (k >= 17 && k <= 21) || k == 37 || k == 38;
}
// Kinds whose sources are counted by the input mask and read by the
// executors (0..21, 36..38), and how many.
constexpr unsigned counted_sources(Opcode kind) {
    auto k = static_cast<unsigned>(kind);
    if (k <= 21 || k == 36) return 2;
    if (k == 37 || k == 38) return 3;
    return 0;
}
constexpr bool is_flow(Opcode kind) {
    auto k = static_cast<unsigned>(kind);
    return k >= 22 && k <= 35;
}

struct Operand {
    std::uint32_t index = 0;                // 0..15 inputs, 16..31 r0..r15, 32..127 c0..c95
    std::array<std::uint8_t, 4> swizzle{};  // selectors for x, y, z, w
    std::uint32_t relative = 0;             // 0 none, 1 a0.x, 2 a0.y, 3 aL
    bool negate = false;
};

struct DecodedInstruction {
    Operand source1;
    Operand source2;
    Operand source3;
    std::uint32_t word = 0;
    std::uint32_t dest = 0;
    std::uint32_t mask = 0;  // bit 3 x, bit 2 y, bit 1 z, bit 0 w
    Opcode kind = Opcode::Add;
    std::uint8_t opcode = 0;
};

DecodedInstruction decode_instruction(std::uint32_t word, std::span<const std::uint32_t, descriptor_words> descriptors);
std::vector<DecodedInstruction> decode_program(std::span<const std::uint32_t, program_words> program,
                                               std::span<const std::uint32_t, descriptor_words> descriptors);

// Immutable once built; shared by the unit, its cache and any job.
struct PreparedProgram {
    std::vector<DecodedInstruction> instructions;  // exactly 4096, in address order
    std::uint64_t hash = 0;
    std::uint16_t input_mask = 0;
    std::uint16_t output_mask = 0;
};
using SharedProgram = std::shared_ptr<const PreparedProgram>;

// The decoded words and their masks (reachability is not looked at).
PreparedProgram build_prepared_program(std::span<const std::uint32_t, program_words> program,
                                       std::span<const std::uint32_t, descriptor_words> descriptors,
                                       std::uint64_t hash);

// Flow-control fields, read from the raw word at run time.
namespace flow {
constexpr std::uint32_t num(std::uint32_t word) { return word & 0xFF; }
constexpr std::uint32_t dest(std::uint32_t word) { return (word >> 10) & 0xFFF; }
constexpr std::uint32_t condition_op(std::uint32_t word) { return (word >> 22) & 3; }
constexpr bool ref_y(std::uint32_t word) { return ((word >> 24) & 1) != 0; }
constexpr bool ref_x(std::uint32_t word) { return ((word >> 25) & 1) != 0; }
constexpr std::uint32_t bool_index(std::uint32_t word) { return (word >> 22) & 0xF; }
constexpr std::uint32_t int_index(std::uint32_t word) { return (word >> 22) & 3; }
constexpr bool invert(std::uint32_t word) { return (word & 1) != 0; }
constexpr bool primitive(std::uint32_t word) { return ((word >> 23) & 1) != 0; }
constexpr std::uint32_t vertex_slot(std::uint32_t word) {
    std::uint32_t slot = (word >> 24) & 3;
    return slot == 3 ? 2 : slot;
}
constexpr std::uint32_t compare_x(std::uint32_t word) { return (word >> 24) & 7; }
constexpr std::uint32_t compare_y(std::uint32_t word) { return (word >> 21) & 7; }

// The condition of BreakC, CallC, IfC and JmpC against the two flags.
constexpr bool condition(std::uint32_t word, bool cond_x, bool cond_y) {
    bool xm = ref_x(word) == cond_x;
    bool ym = ref_y(word) == cond_y;
    switch (condition_op(word)) {
        case 0: return xm || ym;
        case 1: return xm && ym;
        case 2: return xm;
        default: return ym;
    }
}
constexpr bool bool_test(std::uint32_t word, std::uint16_t bool_uniforms) {
    return ((bool_uniforms >> bool_index(word)) & 1) != 0;
}
}  // namespace flow

}  // namespace orvane_gpu::shader

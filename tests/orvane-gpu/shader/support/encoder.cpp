/*
 * Packs named instruction fields into 32-bit shader words, loads them into a unit and prints them
 * back as text. The encode overloads mask each operand field to its width, so an oversized value
 * is cut short. Assembler gathers words and descriptors, load copies them into the unit's
 * memories, and unit_with adds the prepare step; listing goes the other way through
 * decode_instruction.
 */
#include "encoder.h"

#include <algorithm>

#include <fmt/format.h>

namespace shader_test {

using namespace orvane_gpu::shader;

// Asks opcode_kind about each six-bit value in turn, which leaves the decoder as the one place
// that defines the numbering.
std::uint32_t opcode_field(Opcode kind) {
    for (std::uint32_t field = 0; field < 64; ++field)
        if (opcode_kind(field << 26) == kind) return field;
    return 0x10;  // Unknown
}

// Fields fill bits 0 to 30 and bit 31 stays clear. The default descriptor encodes as 0x0D86C36F.
std::uint32_t encode(const Descriptor& d) {
    return (d.mask & 0xF) | (d.negate1 ? 1u << 4 : 0u) | (d.swizzle1 & 0xFF) << 5 | (d.negate2 ? 1u << 13 : 0u) |
           (d.swizzle2 & 0xFF) << 14 | (d.negate3 ? 1u << 22 : 0u) | (d.swizzle3 & 0xFF) << 23;
}

std::uint32_t encode(const Arith& a) {
    std::uint32_t word = opcode_field(a.kind) << 26 | (a.dest & 0x1F) << 21 | (a.relative & 3) << 19 | (a.descriptor & 0x7F);
    // The inverted format gives the seven-bit field to src2. Only that field can name a uniform:
    // c(0) is 32, which a five-bit field cuts to 0, the same as v(0).
    if (word_format(a.kind) == WordFormat::Inverted) return word | (a.src1 & 0x1F) << 14 | (a.src2 & 0x7F) << 7;
    return word | (a.src1 & 0x7F) << 12 | (a.src2 & 0x1F) << 7;
}

std::uint32_t encode(const Compare& c) {
    // mode_x fills bits 24 to 26, so its high bit shares the lowest opcode bit; that works because
    // Cmp owns a range of fields and opcode_field returns the first.
    return opcode_field(Opcode::Cmp) << 26 | (c.mode_x & 7) << 24 | (c.mode_y & 7) << 21 | (c.relative & 3) << 19 |
           (c.src1 & 0x7F) << 12 | (c.src2 & 0x1F) << 7 | (c.descriptor & 0x7F);
}

std::uint32_t encode(const MadFields& m) {
    // dest fills bits 24 to 28 and overlaps the three low opcode bits in the same way: dest 16
    // sets bit 28.
    std::uint32_t word = opcode_field(m.kind) << 26 | (m.dest & 0x1F) << 24 | (m.relative & 3) << 22 | (m.src1 & 0x1F) << 17 |
                         (m.descriptor & 0x1F);
    if (m.kind == Opcode::MadI) return word | (m.src2 & 0x1F) << 12 | (m.src3 & 0x7F) << 5;
    return word | (m.src2 & 0x7F) << 10 | (m.src3 & 0x1F) << 5;
}

std::uint32_t encode(const Flow& f) {
    return opcode_field(f.kind) << 26 | (f.select & 0xF) << 22 | (f.dest & 0xFFF) << 10 | (f.num & 0xFF);
}

std::uint32_t Assembler::descriptor(const Descriptor& d) {
    std::uint32_t word = encode(d);
    auto found = std::find(descriptors.begin(), descriptors.end(), word);
    if (found != descriptors.end()) return static_cast<std::uint32_t>(found - descriptors.begin());
    descriptors.push_back(word);
    return static_cast<std::uint32_t>(descriptors.size() - 1);
}

void Assembler::load(ShaderUnit& unit) const {
    // Clearing first removes what an earlier program left beyond the new one's end.
    unit.program.fill(encode(Flow{Opcode::End}));
    unit.descriptors.fill(0);
    std::copy_n(words.begin(), std::min(words.size(), program_words), unit.program.begin());
    std::copy_n(descriptors.begin(), std::min(descriptors.size(), descriptor_words), unit.descriptors.begin());
    // The prepared form described the old words, so prepare_program must run again.
    unit.prepared.reset();
}

ShaderUnit unit_with(const Assembler& program) {
    ShaderUnit unit = create_shader_unit();
    program.load(unit);
    prepare_program(unit);
    return unit;
}

std::string listing(const ShaderUnit& unit, std::uint32_t first, std::uint32_t count) {
    std::string out;
    for (std::uint32_t pc = first; pc < first + count && pc < program_words; ++pc) {
        DecodedInstruction in = decode_instruction(unit.program[pc], unit.descriptors);
        out += fmt::format("{:5}: {:08X} {:<8}", pc, in.word, opcode_text(in.kind, in.opcode));
        if (is_flow(in.kind)) {
            out += fmt::format(" dest {} num {} select 0x{:X}\n", flow::dest(in.word), flow::num(in.word), (in.word >> 22) & 0xF);
            continue;
        }
        auto source = [](const Operand& op) {
            return fmt::format("{}{}.{}{}{}{}{}", op.negate ? "-" : "", op.index, "xyzw"[op.swizzle[0]], "xyzw"[op.swizzle[1]],
                               "xyzw"[op.swizzle[2]], "xyzw"[op.swizzle[3]], op.relative ? fmt::format("[rel {}]", op.relative) : "");
        };
        out += fmt::format(" dest {} mask {:X} src {} {}", in.dest, in.mask, source(in.source1), source(in.source2));
        if (in.kind == Opcode::Mad || in.kind == Opcode::MadI) out += " " + source(in.source3);
        out += '\n';
    }
    return out;
}

}  // namespace shader_test

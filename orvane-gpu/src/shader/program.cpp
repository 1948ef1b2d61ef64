// Opcode table and the decoder of the four instruction word formats.
#include "orvane_gpu/shader/program.h"

#include <fmt/format.h>

namespace orvane_gpu::shader {

namespace {

// Indexed by the numeric value of Opcode, so the order must match the enum. "Unknown" has to stay
// last: opcode_name falls back to the final entry.
constexpr std::array<std::string_view, opcode_count> names{
    "Add",  "Dp3",  "Dp4",   "Dph",   "Dst",  "Ex2",  "Lg2",     "LitP", "Mul",  "Sge",
    "Slt",  "Flr",  "Max",   "Min",   "Rcp",  "Rsq",  "Mova",    "Mov",  "DphI", "DstI",
    "SgeI", "SltI", "Break", "Nop",   "End",  "BreakC", "Call",  "CallC", "CallU", "IfU",
    "IfC",  "Loop", "Emit",  "SetEmit", "JmpC", "JmpU", "Cmp",   "MadI", "Mad",  "Unknown",
};

// Opcode fields 0x00..0x2D; the rest are Cmp, MadI and Mad by range.
constexpr std::array<Opcode, 0x2E> low_table = [] {
    std::array<Opcode, 0x2E> table{};
    // Fields not set below, such as 0x10 or 0x1C, stay Unknown.
    for (auto& kind : table) kind = Opcode::Unknown;
    // Relies on the first sixteen Opcode values being equal to their fields.
    for (unsigned i = 0; i <= 0x0F; ++i) table[i] = static_cast<Opcode>(i);
    table[0x12] = Opcode::Mova;
    table[0x13] = Opcode::Mov;
    table[0x18] = Opcode::DphI;
    table[0x19] = Opcode::DstI;
    table[0x1A] = Opcode::SgeI;
    table[0x1B] = Opcode::SltI;
    // The fourteen fields from 0x20 map to consecutive values starting at Break, so 0x22 is Break
    // + 2, which is End. Reordering that part of the enum would break this.
    for (unsigned i = 0x20; i <= 0x2D; ++i) table[i] = static_cast<Opcode>(static_cast<unsigned>(Opcode::Break) + i - 0x20);
    return table;
}();

constexpr std::uint32_t bits(std::uint32_t word, unsigned low, unsigned count) {
    // `count` has to stay below 32 for the shift. For example, bits(0xABCD, 4, 8) is 0xBC.
    return (word >> low) & ((1u << count) - 1);
}

Operand operand(std::uint32_t index, std::uint32_t relative, bool negate, std::uint32_t swizzle) {
    Operand op;
    op.index = index;
    op.relative = relative;
    op.negate = negate;
    // The first component's selector is in the top two bits. 0x1B, binary 00 01 10 11, gives 0, 1,
    // 2, 3 and leaves the vector in order.
    op.swizzle = {static_cast<std::uint8_t>((swizzle >> 6) & 3), static_cast<std::uint8_t>((swizzle >> 4) & 3),
                  static_cast<std::uint8_t>((swizzle >> 2) & 3), static_cast<std::uint8_t>(swizzle & 3)};
    return op;
}

}  // namespace

std::string_view opcode_name(Opcode kind) {
    auto k = static_cast<std::size_t>(kind);
    return k < names.size() ? names[k] : names.back();
}

std::string opcode_text(Opcode kind, std::uint8_t field) {
    if (kind == Opcode::Unknown) return fmt::format("Unknown({})", field);
    return std::string(opcode_name(kind));
}

// MadI covers 0x30 to 0x37 and Mad 0x38 to 0x3F, because their destination takes bits 24 to 28 and
// so overlaps the low three bits of the field. Fields 0x38 and 0x39 are both Mad, with different
// destinations.
Opcode opcode_kind(std::uint32_t word) {
    std::uint32_t field = word >> 26;
    if (field < low_table.size()) return low_table[field];
    if (field <= 0x2F) return Opcode::Cmp;
    if (field <= 0x37) return Opcode::MadI;
    return Opcode::Mad;
}

WordFormat word_format(Opcode kind) {
    switch (kind) {
        case Opcode::DphI:
        case Opcode::DstI:
        case Opcode::SgeI:
        case Opcode::SltI: return WordFormat::Inverted;
        case Opcode::Mad: return WordFormat::Mad;
        case Opcode::MadI: return WordFormat::MadI;
        default: return WordFormat::Normal;
    }
}

// Splits a word by its format, then takes the write mask, signs and swizzles from the descriptor
// it names. Flow instructions are split as Normal too; their operand fields mean nothing there,
// and the planner reads `word` instead.
DecodedInstruction decode_instruction(std::uint32_t word, std::span<const std::uint32_t, descriptor_words> descriptors) {
    DecodedInstruction in;
    in.word = word;
    in.kind = opcode_kind(word);
    in.opcode = static_cast<std::uint8_t>(word >> 26);
    std::uint32_t index1 = 0, index2 = 0, index3 = 0;
    std::uint32_t rel1 = 0, rel2 = 0, rel3 = 0;
    std::uint32_t descriptor = 0;
    switch (word_format(in.kind)) {
        case WordFormat::Normal:
            in.dest = bits(word, 21, 5);
            // The relative field belongs to the source with the 7-bit index: source 1 here, source
            // 2 for Inverted and Mad, source 3 for MadI. The other sources keep 0.
            rel1 = bits(word, 19, 2);
            index1 = bits(word, 12, 7);
            index2 = bits(word, 7, 5);
            descriptor = bits(word, 0, 7);
            break;
        case WordFormat::Inverted:
            in.dest = bits(word, 21, 5);
            rel2 = bits(word, 19, 2);
            index1 = bits(word, 14, 5);
            index2 = bits(word, 7, 7);
            descriptor = bits(word, 0, 7);
            break;
        case WordFormat::Mad:
            in.dest = bits(word, 24, 5);
            rel2 = bits(word, 22, 2);
            index1 = bits(word, 17, 5);
            index2 = bits(word, 10, 7);
            index3 = bits(word, 5, 5);
            // With three sources only five bits are left for the descriptor, so Mad and MadI reach
            // just the first 32.
            descriptor = bits(word, 0, 5);
            break;
        case WordFormat::MadI:
            in.dest = bits(word, 24, 5);
            rel3 = bits(word, 22, 2);
            index1 = bits(word, 17, 5);
            index2 = bits(word, 12, 5);
            index3 = bits(word, 5, 7);
            descriptor = bits(word, 0, 5);
            break;
    }
    std::uint32_t d = descriptors[descriptor];
    // After the 4-bit mask, each source has one negate bit and eight swizzle bits: 4 and 5 to 12,
    // 13 and 14 to 21, 22 and 23 to 30.
    in.mask = bits(d, 0, 4);
    in.source1 = operand(index1, rel1, bits(d, 4, 1) != 0, bits(d, 5, 8));
    in.source2 = operand(index2, rel2, bits(d, 13, 1) != 0, bits(d, 14, 8));
    bool three = in.kind == Opcode::Mad || in.kind == Opcode::MadI;
    if (three) in.source3 = operand(index3, rel3, bits(d, 22, 1) != 0, bits(d, 23, 8));
    return in;
}

// Every word is decoded, data or not, so the result has program_words entries and each pc below
// that is a valid index.
std::vector<DecodedInstruction> decode_program(std::span<const std::uint32_t, program_words> program,
                                               std::span<const std::uint32_t, descriptor_words> descriptors) {
    std::vector<DecodedInstruction> out;
    out.reserve(program_words);
    for (std::uint32_t word : program) out.push_back(decode_instruction(word, descriptors));
    return out;
}

PreparedProgram build_prepared_program(std::span<const std::uint32_t, program_words> program,
                                       std::span<const std::uint32_t, descriptor_words> descriptors,
                                       std::uint64_t hash) {
    PreparedProgram prepared;
    prepared.instructions = decode_program(program, descriptors);
    prepared.hash = hash;
    // The masks cover all words, whichever entry point runs, so they may name registers a given
    // run never touches. Loading and storing those costs time but changes no result that is used.
    for (const DecodedInstruction& in : prepared.instructions) {
        // decode_instruction fills sources 1 and 2 for every kind, so this count keeps operands an
        // instruction doesn't read out of the input mask.
        unsigned sources = counted_sources(in.kind);
        const Operand* ops[3] = {&in.source1, &in.source2, &in.source3};
        for (unsigned s = 0; s < sources; ++s)
            if (ops[s]->index < 16) prepared.input_mask |= static_cast<std::uint16_t>(1u << ops[s]->index);
        if (writes_register(in.kind) && in.dest < 16) prepared.output_mask |= static_cast<std::uint16_t>(1u << in.dest);
    }
    return prepared;
}

}  // namespace orvane_gpu::shader

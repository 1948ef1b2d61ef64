// The demo title's vertex program, hand-encoded in a guest header beside its
// listing: every word and descriptor decodes to what its listing says.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "../../../guest/demo/scene_program.h"
#include "orvane_gpu/shader/program.h"

namespace {

using namespace orvane_gpu::shader;

using Descriptors = std::array<std::uint32_t, descriptor_words>;

// The cast to unsigned char keeps std::tolower defined where char is signed and a character is
// negative.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// One flat index covers three register files: 0 to 15 are v, 16 to 31 are r, and from 32 on c, so
// 18 reads as r2 and 33 as c1.
std::string source_register(std::uint32_t index) {
    if (index < 16) return fmt::format("v{}", index);
    if (index < 32) return fmt::format("r{}", index - 16);
    return fmt::format("c{}", index - 32);
}

// Destinations share the split at 16 but name outputs below it: 1 is o1, 17 is r1.
std::string destination_register(std::uint32_t dest) {
    return dest < 16 ? fmt::format("o{}", dest) : fmt::format("r{}", dest - 16);
}

// The highest bit of the mask stands for x and the lowest for w, so the loop runs downwards to
// print in xyzw order: 0b1010 gives "xz", and 0 gives an empty text.
std::string mask_text(std::uint32_t mask) {
    std::string out;
    for (int bit = 3; bit >= 0; --bit) {
        if ((mask >> bit) & 1) out += "xyzw"[3 - bit];
    }
    return out;
}

// "-xxxx": the sign and the four selectors.
std::string swizzle_text(const Operand& op) {
    std::string out = op.negate ? "-" : "";
    for (std::uint8_t selector : op.swizzle) out += "xyzw"[selector & 3];
    return out;
}

std::string source_text(const Operand& op) {
    // The relative part follows the register and the sign goes before the whole, as in
    // "-c4[a0.x].xyzw". Masking with 3 keeps the index inside the four entries.
    static const char* const relative[] = {"", "[a0.x]", "[a0.y]", "[aL]"};
    std::string out = fmt::format("{}{}.", source_register(op.index), relative[op.relative & 3]);
    for (std::uint8_t selector : op.swizzle) out += "xyzw"[selector & 3];
    return (op.negate ? "-" : "") + out;
}

// How many sources an instruction's listing names.
unsigned listed_sources(Opcode kind) {
    // The opcodes named here have a fixed number of operands in the listing; the rest rely on
    // counted_sources.
    switch (kind) {
    case Opcode::Mov: case Opcode::Mova: case Opcode::Ex2: case Opcode::Lg2: case Opcode::LitP:
    case Opcode::Flr: case Opcode::Rcp: case Opcode::Rsq:
        return 1;
    case Opcode::Mad: case Opcode::MadI: return 3;
    default: return counted_sources(kind);
    }
}

// "mov o1.xyzw, v1.xyzw"; a flow instruction by its name alone.
std::string listing_of(std::uint32_t word, const Descriptors& descriptors) {
    // Mask and swizzles come from the descriptor table, so the same word lists differently under
    // another table.
    DecodedInstruction in = decode_instruction(word, descriptors);
    std::string name = in.kind == Opcode::Unknown ? opcode_text(in.kind, in.opcode) : lower(opcode_name(in.kind));
    if (!writes_register(in.kind)) return name;
    std::string out = fmt::format("{} {}.{}", name, destination_register(in.dest), mask_text(in.mask));
    const Operand* sources[] = {&in.source1, &in.source2, &in.source3};
    for (unsigned i = 0; i < listed_sources(in.kind); ++i) out += ", " + source_text(*sources[i]);
    return out;
}

// A descriptor read through a MAD word, whose format takes all three sources.
std::string descriptor_listing(std::uint32_t index, const Descriptors& descriptors) {
    // The descriptor index sits in the low five bits, so only 0 to 31 can be read this way; 32
    // would show descriptor 0 again. The remaining operand bits stay zero, as only descriptor
    // fields are printed.
    DecodedInstruction in = decode_instruction(0x38u << 26 | (index & 0x1F), descriptors);
    return fmt::format("mask {}, src1 {}, src2 {}, src3 {}", mask_text(in.mask), swizzle_text(in.source1),
                       swizzle_text(in.source2), swizzle_text(in.source3));
}

struct Listed {
    std::uint32_t word;
    const char* listing;
};

// The trailing comma lets the header's list macros expand straight into an array initializer, one
// Listed per entry.
#define DEMO_LISTED(word, listing) Listed{word, listing},
constexpr Listed program_listing[] = {DEMO_SCENE_PROGRAM(DEMO_LISTED)};
constexpr Listed descriptor_listings[] = {DEMO_SCENE_DESCRIPTORS(DEMO_LISTED)};
#undef DEMO_LISTED

TEST(DemoSceneProgram, TheWordsDecodeAsListed) {
    Descriptors descriptors{};
    // Sizes are asserted, not expected, because the loops index both arrays by the length of one.
    ASSERT_EQ(std::size(demo_scene_descriptors), std::size(descriptor_listings));
    std::copy(std::begin(demo_scene_descriptors), std::end(demo_scene_descriptors), descriptors.begin());

    // Descriptors are checked first: a wrong one would also spoil the listing of each instruction
    // that uses it.
    for (std::uint32_t i = 0; i < std::size(descriptor_listings); ++i) {
        EXPECT_EQ(descriptor_listing(i, descriptors), descriptor_listings[i].listing)
            << fmt::format("descriptor {} (0x{:08X})", i, demo_scene_descriptors[i]);
    }
    ASSERT_EQ(std::size(demo_scene_program), std::size(program_listing));
    for (std::uint32_t i = 0; i < std::size(program_listing); ++i) {
        EXPECT_EQ(listing_of(demo_scene_program[i], descriptors), program_listing[i].listing)
            << fmt::format("word {} (0x{:08X}), listed as \"{}\"", i, demo_scene_program[i], program_listing[i].listing);
    }
    // Execution must meet an End, so the last word has to be one.
    EXPECT_EQ(decode_instruction(demo_scene_program[std::size(demo_scene_program) - 1], descriptors).kind, Opcode::End)
        << "the program runs past its last word";
}

}  // namespace

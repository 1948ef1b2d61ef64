/*
 * Feeds single raw encodings to decode_arm_flow and decode_thumb_flow and compares the Flow they
 * return. Each row holds an encoding, the address it is decoded at and the expected fields, with
 * defaults for what is usual. Kind, condition and length are compared for every row; the value,
 * link and size are compared where the row or its kind gives them a meaning. The meaning of value
 * follows the kind: a target address, a literal's address or a register number.
 */
#include <gtest/gtest.h>

#include "vantrel/flow.h"

namespace {

using vantrel::Flow;
using vantrel::FlowKind;
using K = FlowKind;

// Aligned to a word, so A + 2 gives the misaligned cases. PC reads as the instruction's address
// plus 8 in ARM code and plus 4 in Thumb code, which explains the offsets in the tables.
constexpr std::uint32_t A = 0x00101000;

struct ArmCase {
    const char* what;
    std::uint32_t word;
    FlowKind kind;
    // Condition 14 means always. The encodings with 15 in that field, such as BLX with an
    // immediate, form a separate unconditional group.
    std::uint32_t condition = 14;
    // Left empty, the value is not compared at all; that is different from expecting 0, which the
    // table jump indexed by R0 does.
    std::optional<std::uint32_t> value = std::nullopt;
    bool link = false;
    std::uint32_t size = 0;  // LiteralLoad only
    std::uint32_t address = A;
};

// Several rows differ in one detail that turns a return into a computed jump. Loading PC from [SP]
// with an increment of 4 is a return, as a pop would be, while loading it from [SP, #4] is not.
// Likewise MOV PC, LR returns and MOV PC, R1 jumps.
TEST(VantrelArmFlow, ClassifiesTheEdgeCases) {
    // Targets are worked out from A + 8. The offset field 0xFFFFFE is -2 words, so that branch
    // lands on A + 8 - 8 = A. The H bit of BLX adds 2 and gives A + 10. For the misaligned VLDR,
    // (A + 2 + 8) & ~3 is A + 8, and the offset of 8 makes A + 16.
    const ArmCase cases[] = {
        {"B to A+8", 0xEA000000, K::Branch, 14, A + 8},
        {"BL", 0xEB000000, K::Branch, 14, A + 8, true},
        {"B to itself", 0xEAFFFFFE, K::Branch, 14, A},
        {"BEQ", 0x0A000000, K::Branch, 0, A + 8},
        {"BLX imm", 0xFA000000, K::CallSwitch, 15, A + 8},
        {"BLX imm, H set", 0xFB000000, K::CallSwitch, 15, A + 10},
        {"BLX backwards", 0xFAFFFFFE, K::CallSwitch, 15, A},
        {"CLREX", 0xF57FF01F, K::Ordinary, 15},
        {"PLD", 0xF5D0F000, K::Ordinary, 15},
        {"BX LR", 0xE12FFF1E, K::Return},
        {"BXEQ LR", 0x012FFF1E, K::Return, 0},
        {"BX R3", 0xE12FFF13, K::RegisterBranch, 14, 3},
        {"BLX LR", 0xE12FFF3E, K::RegisterBranch, 14, 14, true},
        {"SVC 0x32", 0xEF000032, K::Svc},
        {"MOV PC, LR", 0xE1A0F00E, K::Return},
        {"MOVS PC, LR", 0xE1B0F00E, K::Return},
        {"MOV PC, #0", 0xE3A0F000, K::ComputedJump},
        {"CMP PC, #0", 0xE35F0000, K::Ordinary},
        {"MOV PC, R1", 0xE1A0F001, K::ComputedJump},
        {"MOV R0, LR", 0xE1A0000E, K::Ordinary},
        {"MUL PC, R1, R0", 0xE00F0091, K::Ordinary},
        {"POP {PC}", 0xE8BD8000, K::Return},
        {"LDMIA R0, {PC}", 0xE8908000, K::ComputedJump},
        {"POP {LR}", 0xE8BD4000, K::Ordinary},
        {"STMDB SP!, {PC}", 0xE92D8000, K::Ordinary},
        {"LDR PC, [SP], #4", 0xE49DF004, K::Return},
        {"LDR PC, [SP, #4]", 0xE59DF004, K::ComputedJump},
        {"LDR PC, [R0]", 0xE590F000, K::ComputedJump},
        {"LDR PC, [PC, #0x18]", 0xE59FF018, K::LiteralJump, 14, A + 0x20},
        {"LDR PC, [PC, #-4]", 0xE51FF004, K::LiteralJump, 14, A + 4},
        {"LDR PC, [PC], #4", 0xE49FF004, K::ComputedJump},
        {"LDR PC, [PC, R0, LSL #2]", 0xE79FF100, K::AddressTable, 14, 0},
        {"LDRNE PC, [PC, R5, LSL #2]", 0x179FF105, K::AddressTable, 1, 5},
        {"LDR PC, [PC, R0]", 0xE79FF000, K::ComputedJump},
        {"ADD PC, PC, R0, LSL #2", 0xE08FF100, K::BranchTable},
        {"ADD PC, PC, R0", 0xE08FF000, K::ComputedJump},
        {"ADDS PC, PC, R0, LSL #2", 0xE09FF100, K::ComputedJump},
        {"LDR R0, [PC, #4]", 0xE59F0004, K::LiteralLoad, 14, A + 12, false, 4},
        {"LDRB R0, [PC, #4]", 0xE5DF0004, K::LiteralLoad, 14, A + 12, false, 1},
        {"LDR R0, [PC, #-8]", 0xE51F0008, K::LiteralLoad, 14, A, false, 4},
        {"LDR R0, [PC], #4", 0xE49F0004, K::Ordinary},
        {"VLDR S0, [PC, #8]", 0xED9F0A02, K::LiteralLoad, 14, A + 16, false, 4},
        {"VLDR D0, [PC, #8]", 0xED9F0B02, K::LiteralLoad, 14, A + 16, false, 8},
        {"VLDR D0, [PC, #-8]", 0xED1F0B02, K::LiteralLoad, 14, A, false, 8},
        // pc & ~3 from an address 2 modulo 4.
        {"VLDR S0 misaligned", 0xED9F0A02, K::LiteralLoad, 14, A + 16, false, 4, A + 2},
        {"VLDR S0, [R0]", 0xED900A00, K::Ordinary},
        {"STR PC, [PC]", 0xE58FF000, K::Ordinary},
        {"LDRH PC, [R0]", 0xE1D0F0B0, K::Ordinary},
        {"MRC", 0xEE110F10, K::Ordinary},
        {"MCR to coprocessor with Rd 15", 0xEE01FF10, K::Ordinary},
    };
    for (const auto& c : cases) {
        Flow f = vantrel::decode_arm_flow(c.word, c.address);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.condition, c.condition) << c.what;
        EXPECT_EQ(f.length, 4u) << c.what;
        if (c.value) {
            EXPECT_EQ(f.value, *c.value) << c.what;
        }
        // These kinds exist with and without a link, so the flag has to be checked. CallSwitch
        // rows leave it at its default, and it is not compared for them.
        if (c.kind == K::Branch || c.kind == K::RegisterBranch) {
            EXPECT_EQ(f.link, c.link) << c.what;
        }
        if (c.kind == K::LiteralLoad) {
            EXPECT_EQ(f.size, c.size) << c.what;
        }
    }
}

// Pins the numeric values of the enum. A kind added ahead of Ordinary, or a reordering of these
// four, fails here even if all the code still compiles.
TEST(VantrelArmFlow, KindsKeepTheirNumbers) {
    EXPECT_EQ(static_cast<int>(K::Branch), 0);
    EXPECT_EQ(static_cast<int>(K::AddressTable), 5);
    EXPECT_EQ(static_cast<int>(K::Undefined), 10);
    EXPECT_EQ(static_cast<int>(K::Ordinary), 11);
}

struct ThumbCase {
    const char* what;
    std::uint16_t h;
    // Empty means that no second halfword follows, which is not the same as a second halfword of
    // 0x0000.
    std::optional<std::uint16_t> h2;
    FlowKind kind;
    std::uint32_t length = 2;
    std::optional<std::uint32_t> value = std::nullopt;
    std::uint32_t condition = 14;
    bool link = false;
    std::uint32_t address = A;
};

// A BL or BLX is a pair of halfwords and counts as one instruction of length 4 only if the second
// half fits. A first half alone, a second half alone and a pair with a bad second half are all
// Undefined with length 2.
TEST(VantrelThumbFlow, ClassifiesTheEdgeCases) {
    // The largest backward BL has a high part of -1024 * 4096 = -4194304; added to A + 4 it wraps
    // in 32 bits to 0xFFD01004. For the BLX at A + 2, PC is A + 6, and rounding down to a word
    // gives A + 4. SVC expects condition 15 because it fills that slot of the conditional branch
    // encoding.
    const ThumbCase cases[] = {
        {"zero", 0x0000, std::nullopt, K::Ordinary},
        {"BL first half alone", 0xF000, std::nullopt, K::Undefined},
        {"BL, largest backward", 0xF400, 0xF800, K::Branch, 4, A + 4 - 4194304, 14, true},
        {"BL forward", 0xF000, 0xF801, K::Branch, 4, A + 6, 14, true},
        {"BLX from 2 mod 4", 0xF000, 0xE800, K::CallSwitch, 4, A + 4, 14, false, A + 2},
        {"BL with a bad second half", 0xF000, 0x0000, K::Undefined},
        {"second half alone", 0xF800, std::nullopt, K::Undefined},
        {"BLX second half alone", 0xE800, std::nullopt, K::Undefined},
        {"UDF", 0xDE00, std::nullopt, K::Undefined},
        {"SVC", 0xDF32, std::nullopt, K::Svc, 2, std::nullopt, 15},
        {"BEQ to itself", 0xD0FE, std::nullopt, K::Branch, 2, A, 0},
        {"BLE forward", 0xDD01, std::nullopt, K::Branch, 2, A + 6, 13},
        {"B to itself", 0xE7FE, std::nullopt, K::Branch, 2, A},
        {"LDR R0, [PC, #4]", 0x4801, std::nullopt, K::LiteralLoad, 2, A + 8},
        {"LDR misaligned", 0x4801, std::nullopt, K::LiteralLoad, 2, A + 8, 14, false, A + 2},
        {"POP {PC}", 0xBD00, std::nullopt, K::Return},
        {"BX LR", 0x4770, std::nullopt, K::Return},
        {"BLX LR", 0x47F0, std::nullopt, K::RegisterBranch, 2, 14, 14, true},
        {"BX PC", 0x4778, std::nullopt, K::RegisterBranch, 2, 15},
        {"BLX R3", 0x4798, std::nullopt, K::RegisterBranch, 2, 3, 14, true},
        {"MOV PC, LR", 0x46F7, std::nullopt, K::Return},
        {"ADD PC, R0", 0x4487, std::nullopt, K::ComputedJump},
        {"MOV PC, R1", 0x468F, std::nullopt, K::ComputedJump},
        {"MOV R0, R1", 0x4608, std::nullopt, K::Ordinary},
        {"PUSH {LR}", 0xB500, std::nullopt, K::Ordinary},
    };
    for (const auto& c : cases) {
        // The flag tells the decoder whether the second halfword exists, so the 0 passed for a
        // missing one is not taken for code.
        Flow f = vantrel::decode_thumb_flow(c.h, c.h2.has_value(), c.h2.value_or(0), c.address);
        EXPECT_EQ(f.kind, c.kind) << c.what;
        EXPECT_EQ(f.length, c.length) << c.what;
        EXPECT_EQ(f.condition, c.condition) << c.what;
        if (c.value) {
            EXPECT_EQ(f.value, *c.value) << c.what;
        }
        if (c.kind == K::Branch || c.kind == K::RegisterBranch) {
            EXPECT_EQ(f.link, c.link) << c.what;
        }
        if (c.kind == K::LiteralLoad) {
            // The literal loads in this table are word loads, so ThumbCase needs no size column.
            EXPECT_EQ(f.size, 4u) << c.what;
        }
    }
}

}  // namespace

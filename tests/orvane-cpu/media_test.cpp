// The long multiplies, the saturating additions, the signed halfword
// multiplies and the media instructions, one row per edge.
#include <gtest/gtest.h>

#include "arm_case.h"

namespace {

using namespace orvane_cpu_test::arm_cases;

// Checks ARM arithmetic at the points where a result wraps, clamps, rounds or changes a flag. Each
// table row gives an instruction word, a starting status and source registers, then the
// destination registers and, where it matters, the status expected afterwards; the test passes the
// rows to check one by one. The helper here moves a four-bit mask to bits 16 to 19, where the
// status word keeps the GE bits, so ge(0x5) is 0x00050000 and can be joined with the mode by a
// bitwise or. A mask wider than four bits would spill into the bits above.
constexpr std::uint32_t ge(std::uint32_t bits) { return bits << 16; }

// Fields are positional, so the undefined rows fill the ones before their exit with empty values,
// and they repeat the instruction word inside undefined_at_a; both copies must change together.
// The operands sit on an edge. For umaal, (2^32 - 1)^2 plus twice 2^32 - 1 is exactly 2^64 - 1, so
// nothing is lost. For qdadd, doubling 0x40000000 clamps to 0x7FFFFFFF, and adding 0xC0000000
// gives 0x3FFFFFFF: Q is set although the exact sum, 0x40000000, would have fitted. A single clamp
// at the end would miss that.
const ArmCase table[] = {
    // Long multiplies.
    {"umull r0, r1, r2, r3 of all ones", 0xE0810392, svc, {{2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}, usr,
     {{0, 0x00000001}, {1, 0xFFFFFFFE}}},
    {"umlal adds the old pair and wraps at 2^64", 0xE0A10392, svc,
     {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {2, 2}, {3, 1}}, usr, {{0, 1}, {1, 0}}},
    {"umaal r0, r1, r2, r3: the largest product plus both words just fits", 0xE0410392, svc,
     {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {3, 0xFFFFFFFF}}, usr,
     {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}},
    {"smulls r0, r1, r2, r3: N from bit 63, C and V stay", 0xE0D10392, C | V | svc,
     {{2, 0x80000000}, {3, 1}}, usr, {{0, 0x80000000}, {1, 0xFFFFFFFF}}, N | C | V | svc},
    {"smlal of -1 onto 1 gives 0", 0xE0E10392, svc, {{0, 1}, {1, 0}, {2, 0xFFFFFFFF}, {3, 1}}, usr,
     {{0, 0}, {1, 0}}},
    {"smlals sets Z for all 64 bits zero and clears N", 0xE0F10392, N | C | V | svc,
     {{0, 1}, {1, 0}, {2, 0xFFFFFFFF}, {3, 1}}, usr, {{0, 0}, {1, 0}}, Z | C | V | svc},
    {"umaal with S is undefined", 0xE0510392, svc, {}, usr, {}, {}, false, undefined_at_a(0xE0510392)},
    {"op 3 of the multiplies is undefined", 0xE0610392, svc, {}, usr, {}, {}, false, undefined_at_a(0xE0610392)},

    // Saturating additions.
    {"qadd of 0x7FFFFFFF and 1 clamps and sets Q", 0xE1020051, svc, {{1, 0x7FFFFFFF}, {2, 1}}, usr,
     {{0, 0x7FFFFFFF}}, Q | svc},
    {"qadd inside the range leaves Q clear", 0xE1020051, svc, {{1, 5}, {2, 0xFFFFFFF9}}, usr, {{0, 0xFFFFFFFE}}},
    {"qadd inside the range keeps a set Q", 0xE1020051, Q | svc, {{1, 5}, {2, 1}}, usr, {{0, 6}}},
    {"qsub of 0x80000000 and 1 clamps low", 0xE1220051, svc, {{1, 0x80000000}, {2, 1}}, usr, {{0, 0x80000000}},
     Q | svc},
    {"qdadd with Rn = 0x40000000 clamps the doubling though the sum would fit", 0xE1420051, svc,
     {{1, 0xC0000000}, {2, 0x40000000}}, usr, {{0, 0x3FFFFFFF}}, Q | svc},
    {"qdsub: the doubling of -2^30 fits, the difference clamps", 0xE1620051, svc, {{1, 0}, {2, 0xC0000000}}, usr,
     {{0, 0x7FFFFFFF}}, Q | svc},

    // Signed halfword multiplies.
    {"smlabb of product 0x40000000 and Rn 0x40000000 wraps and sets Q", 0xE1003281, svc,
     {{1, 0x8000}, {2, 0x8000}, {3, 0x40000000}}, usr, {{0, 0x80000000}}, Q | svc},
    {"smulwb of 0xFFFF0000 and 3 is the signed product shifted by 16", 0xE12002A1, svc,
     {{1, 0xFFFF0000}, {2, 3}}, usr, {{0, 0xFFFFFFFD}}},
    {"smlawt overflowing the addition sets Q", 0xE12032C1, svc,
     {{1, 0x7FFFFFFF}, {2, 0x7FFF0000}, {3, 0x7FFFFFFF}}, usr, {{0, 0xBFFF7FFE}}, Q | svc},
    {"smlaltb takes Rm's top and Rs's bottom half, sign-extended to 64 bits", 0xE14103A2, svc,
     {{0, 1}, {1, 0}, {2, 0xFFFF0000}, {3, 2}}, usr, {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}},
    {"smultt of -0x8000 by -0x8000", 0xE16002E1, svc, {{1, 0x80000000}, {2, 0x80000000}}, usr,
     {{0, 0x40000000}}},

    // Parallel additions and subtractions.
    {"uadd8 of 0xFF and 0x01 bytes gives 0 and sets every GE bit", 0xE6510F92, svc,
     {{1, 0xFFFFFFFF}, {2, 0x01010101}}, usr, {{0, 0}}, ge(0xF) | svc},
    {"uqadd8 of the same clamps and keeps GE", 0xE6610F92, ge(0x5) | svc, {{1, 0xFFFFFFFF}, {2, 0x01010101}}, usr,
     {{0, 0xFFFFFFFF}}},
    {"shsub16 of 0x8000 and 0x7FFF halves the exact -0xFFFF", 0xE6310F72, svc, {{1, 0x00008000}, {2, 0x00007FFF}},
     usr, {{0, 0x00008000}}},
    {"sadd16 wraps each lane and sets GE by the exact sign", 0xE6110F12, svc, {{1, 0x7FFF8000}, {2, 0x00018000}},
     usr, {{0, 0x80000000}}, ge(0xC) | svc},
    {"uasx: the high lane adds Rm.lo and carries, the low lane borrows", 0xE6510F32, ge(0x3) | svc,
     {{1, 0xFFFF0001}, {2, 0x00020001}}, usr, {{0, 0x0000FFFF}}, ge(0xC) | svc},
    {"ssax: the high lane subtracts Rm.lo, the low lane adds Rm.hi", 0xE6110F52, svc,
     {{1, 0x00050003}, {2, 0x00010006}}, usr, {{0, 0xFFFF0004}}, ge(0x3) | svc},
    {"usub8 sets GE for the lanes that do not borrow", 0xE6510FF2, svc, {{1, 0x00FF1080}, {2, 0x01FE1081}}, usr,
     {{0, 0xFF0100FF}}, ge(0x6) | svc},
    {"qsub16 clamps both ways and keeps GE", 0xE6210F72, ge(0xA) | svc, {{1, 0x80007FFF}, {2, 0x0001FFFF}}, usr,
     {{0, 0x80007FFF}}},
    {"uqsub16 clamps at 0", 0xE6610F72, svc, {{1, 0x00050001}, {2, 0x00010002}}, usr, {{0, 0x00040000}}},
    {"uhadd8 halves the exact sums", 0xE6710F92, svc, {{1, 0xFFFF0300}, {2, 0x01FF0100}}, usr, {{0, 0x80FF0200}}},
    {"uhsub8 halves negative differences as signed, rounding down", 0xE6710FF2, svc,
     {{1, 0x00000000}, {2, 0x000000FF}}, usr, {{0, 0x00000080}}},
    {"shadd8 of -128 and -128", 0xE6310F92, svc, {{1, 0x00000080}, {2, 0x00000080}}, usr, {{0, 0x00000080}}},
    {"qasx clamps the high sum and the low difference", 0xE6210F32, svc, {{1, 0x7FFF8000}, {2, 0x00010001}}, usr,
     {{0, 0x7FFF8000}}},
    {"prefix kind 0 is undefined", 0xE6010F12, svc, {}, usr, {}, {}, false, undefined_at_a(0xE6010F12)},
    {"op2 5 of the parallel space is undefined", 0xE6110FB2, svc, {}, usr, {}, {}, false,
     undefined_at_a(0xE6110FB2)},

    // Packing, selection, saturation, reversal and extension.
    {"sel with GE = 0101 takes bytes 0 and 2 from Rn", 0xE6810FB2, ge(0x5) | svc, {{1, 0x11223344}, {2, 0xAABBCCDD}},
     usr, {{0, 0xAA22CC44}}},
    {"pkhtb with a shift of 0 copies Rm's sign into the low half", 0xE6810052, svc,
     {{1, 0x12345678}, {2, 0x80000000}}, usr, {{0, 0x1234FFFF}}},
    {"pkhbt with lsl #8", 0xE6810412, svc, {{1, 0x12345678}, {2, 0x00ABCDEF}}, usr, {{0, 0xABCD5678}}},
    {"usat16 #8 clamps each halfword to 0 .. 255", 0xE6E80F31, svc, {{1, 0x7FFF8000}}, usr, {{0, 0x00FF0000}},
     Q | svc},
    {"usat16 #8 inside the range leaves Q", 0xE6E80F31, svc, {{1, 0x00FF0010}}, usr, {{0, 0x00FF0010}}},
    {"ssat16 #4 clamps to -8 .. 7", 0xE6A30F31, svc, {{1, 0x0007FFF7}}, usr, {{0, 0x0007FFF8}}, Q | svc},
    {"ssat #8 of 8 lsl #4 clamps to 127", 0xE6A70211, svc, {{1, 8}}, usr, {{0, 127}}, Q | svc},
    {"usat #8 with asr #32 of a negative value gives 0", 0xE6E80051, svc, {{1, 0x80000000}}, usr, {{0, 0}},
     Q | svc},
    {"rev", 0xE6BF0F31, svc, {{1, 0x11223344}}, usr, {{0, 0x44332211}}},
    {"rev16", 0xE6BF0FB1, svc, {{1, 0x11223344}}, usr, {{0, 0x22114433}}},
    {"revsh sign-extends the swapped low half", 0xE6FF0FB1, svc, {{1, 0x123480FF}}, usr, {{0, 0xFFFFFF80}}},
    {"rbit", 0xE6FF0F31, svc, {{1, 0x00000001}}, usr, {{0, 0x80000000}}},
    {"uxtab16 with rotation 8 adds bytes 1 and 3 of Rm to the halves of Rn", 0xE6C10472, svc,
     {{1, 0x0001FFFF}, {2, 0x44332211}}, usr, {{0, 0x00450021}}},
    {"sxtab with rotation 16", 0xE6A10872, svc, {{1, 0x100}, {2, 0x00800000}}, usr, {{0, 0x80}}},
    {"sxth: Rn = r15 adds nothing", 0xE6BF0072, svc, {{2, 0x12348001}}, usr, {{0, 0xFFFF8001}}},
    {"uxtb with rotation 24", 0xE6EF0C72, svc, {{2, 0x12345678}}, usr, {{0, 0x12}}},
    {"uxtah wraps", 0xE6F10072, svc, {{1, 0xFFFFFFFF}, {2, 0xAAAA0002}}, usr, {{0, 1}}},
    {"sxtb16", 0xE68F0072, svc, {{2, 0x00800080}}, usr, {{0, 0xFF80FF80}}},
    {"01000 with op2 001 is undefined", 0xE6800030, svc, {}, usr, {}, {}, false, undefined_at_a(0xE6800030)},

    // Dual and most-significant-word multiplies, sums of differences.
    {"smuad of 0x80008000 twice gives 0x80000000 and sets Q", 0xE700F211, svc,
     {{1, 0x80008000}, {2, 0x80008000}}, usr, {{0, 0x80000000}}, Q | svc},
    {"smusd", 0xE700F251, svc, {{1, 0x00020003}, {2, 0x00040005}}, usr, {{0, 7}}},
    {"smlsd adds Ra", 0xE7003251, svc, {{1, 0x00020003}, {2, 0x00040005}, {3, 10}}, usr, {{0, 17}}},
    {"smladx swaps Rm's halves", 0xE7003231, svc, {{1, 0x00020003}, {2, 0x00040005}, {3, 10}}, usr, {{0, 32}}},
    {"smlald adds the sum to the 64-bit pair without flags", 0xE7410312, svc,
     {{0, 0xFFFFFFFF}, {1, 0}, {2, 0x7FFF7FFF}, {3, 0x7FFF7FFF}}, usr, {{0, 0x7FFE0001}, {1, 1}}},
    {"smlsld", 0xE7410352, svc, {{0, 0}, {1, 0}, {2, 0x00010001}, {3, 0x00020001}}, usr,
     {{0, 0xFFFFFFFF}, {1, 0xFFFFFFFF}}},
    {"smmul of 0x40000000 by 3 gives 0", 0xE750F211, svc, {{1, 0x40000000}, {2, 3}}, usr, {{0, 0}}},
    {"smmulr of the same rounds to 1", 0xE750F231, svc, {{1, 0x40000000}, {2, 3}}, usr, {{0, 1}}},
    {"smmla", 0xE7503211, svc, {{1, 0xFFFFFFFF}, {2, 0xFFFFFFFF}, {3, 7}}, usr, {{0, 7}}},
    {"smmls of 1 × 1 from 1 << 32", 0xE75032D1, svc, {{1, 1}, {2, 1}, {3, 1}}, usr, {{0, 0}}},
    {"smmlar with Ra = -1", 0xE7503231, svc, {{1, 0x40000000}, {2, 2}, {3, 0xFFFFFFFF}}, usr, {{0, 0}}},
    {"usad8", 0xE780F211, svc, {{1, 0x00FF1005}, {2, 0xFF001007}}, usr, {{0, 512}}},
    {"usada8 adds Ra", 0xE7803211, svc, {{1, 0x00FF1005}, {2, 0xFF001007}, {3, 10}}, usr, {{0, 522}}},
    {"a bit-field extract is undefined", 0xE7E70051, svc, {}, usr, {}, {}, false, undefined_at_a(0xE7E70051)},
    {"op1 10001 of the signed multiplies is undefined", 0xE7100011, svc, {}, usr, {}, {}, false,
     undefined_at_a(0xE7100011)},
    {"bxj (miscellaneous op 2) is undefined", 0xE12FFF21, svc, {}, usr, {}, {}, false, undefined_at_a(0xE12FFF21)},
};

// Flags need rows with a status set beforehand, since starting from clear cannot show whether a
// flag is kept or rewritten. Q is sticky: the qadd of 5 and 1 starts with Q set and must leave it
// so. GE is replaced by the plain parallel forms and kept by the saturating ones. The uasx row
// starts with ge(0x3) and ends with ge(0xC), because 0xFFFF + 1 carries in the high lane while 1 -
// 2 borrows in the low one; uqadd8 starts with ge(0x5) and expects it unchanged.
TEST(Media, Table) {
    // Rows are independent, so a pair proves a difference only through its own expected values.
    // The smmul and smmulr rows share their operands: 0x40000000 times 3 is 0xC0000000, whose
    // upper word is 0, and adding 0x80000000 before taking the upper word gives 1. The smusd and
    // smlsd rows differ in the accumulator alone: 3 × 5 - 2 × 4 is 7, and 10 more makes 17.
    // Changing the operands of one row of such a pair means working out the other again, or the
    // comparison between them is lost.
    for (const auto& row : table) check(row);
}

}  // namespace

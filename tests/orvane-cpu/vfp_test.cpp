// VFP data processing, conversions, compares, transfers, loads and stores,
// and the NaN reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testkit/testkit.h"
#include "vfp_case.h"

namespace {

using namespace orvane_cpu_test::vfp_cases;
using orvane_cpu_test::TestBus;

// The data window has room for 1024 words from here, enough for the 255-word load below.
constexpr std::uint32_t M = data_base;
// A NaN that is already an input, for rows and tests where the operation passes on or converts a
// NaN instead of creating one.
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// About 1e-40, below the smallest normal single of about 1.18e-38. The rows with and without FZ
// use the same factors, so only the flag decides between a zero and this value.
constexpr float tiny_product = 1e-20f * 1e-20f;  // a denormal
// The exact square is 1 + 2^-11 + 2^-24. The last term is half a unit in the last place, and the
// tie goes to the even neighbour, 1 + 2^-11.
constexpr std::uint32_t one_plus = 0x3F800800;   // 1 + 2^-12
// Adding this to the rounded square gives exactly 0. A fused multiply-add would keep the 2^-24 and
// leave a nonzero result, so the fmacs row tells the two apart.
constexpr std::uint32_t minus_square = 0xBF801000;  // -(1 + 2^-11)

// Tests that fill state.vfp directly need raw words, since the register file stores bits and not
// floats.
std::uint32_t bits_of(float value) { return std::bit_cast<std::uint32_t>(value); }

// Short vectors step inside banks of eight: with LEN 1, s15 is followed by s8 and s23 by s16. A
// destination in s0-s7 makes the operation scalar. Compares put 8 (less), 6 (equal), 2 (greater)
// or 3 (unordered) in the top four bits of FPSCR. The fldmiax row with imm8 5 loads two doubles,
// 16 bytes, yet advances the base by 5 × 4 = 20. For fmrx to pc, the top digit of 0x41000000 is 4,
// so Z alone is set.
const VfpCase table[] = {
    // Short vectors.
    {.text = "fadds s0, s1, s2 is scalar whatever LEN says", .word = 0xEE300A81,
     .vfp = {f32(1, 1.0f), f32(2, 2.0f)}, .fpscr = len(3), .vfp_after = {f32(0, 3.0f)}},
    {.text = "fadds s8, s1, s2 with LEN 1: Fn advances, Fm in the first bank stays", .word = 0xEE304A81,
     .vfp = {f32(1, 1.0f), f32(2, 2.0f)}, .fpscr = len(1), .vfp_after = {f32(8, 3.0f), f32(9, 4.0f)}},
    {.text = "fadds s8, s16, s24 with LEN 1 and stride 2", .word = 0xEE384A0C,
     .vfp = {f32(16, 1.0f), f32(24, 2.0f), f32(18, 3.0f), f32(26, 4.0f)}, .fpscr = len(1) | stride2,
     .vfp_after = {f32(8, 3.0f), f32(10, 7.0f)}},
    {.text = "fcpys s15, s23 with LEN 1 wraps both inside their banks", .word = 0xEEF07A6B,
     .vfp = {f32(23, 1.0f), f32(16, 2.0f)}, .fpscr = len(1), .vfp_after = {f32(15, 1.0f), f32(8, 2.0f)}},
    {.text = "faddd d4, d8, d0 with LEN 1: d0 stays", .word = 0xEE384B00,
     .vfp = {d_low(8, 1.0), d_high(8, 1.0), d_low(9, 2.0), d_high(9, 2.0), d_low(0, 10.0), d_high(0, 10.0)},
     .fpscr = len(1), .vfp_after = {d_low(4, 11.0), d_high(4, 11.0), d_low(5, 12.0), d_high(5, 12.0)}},

    // Flush-to-zero and separate rounding.
    {.text = "fmuls 1e-20 by 1e-20 with FZ gives +0.0", .word = 0xEE200A81,
     .vfp = {f32(1, 1e-20f), f32(2, 1e-20f)}, .fpscr = fz, .vfp_after = {f32(0, 0.0f)}},
    {.text = "fmuls of -1e-20 by 1e-20 with FZ gives -0.0", .word = 0xEE200A81,
     .vfp = {f32(1, -1e-20f), f32(2, 1e-20f)}, .fpscr = fz, .vfp_after = {{0, 0x80000000}}},
    {.text = "fmuls 1e-20 by 1e-20 without FZ keeps the denormal", .word = 0xEE200A81,
     .vfp = {f32(1, 1e-20f), f32(2, 1e-20f)}, .vfp_after = {f32(0, tiny_product)}},
    {.text = "fcpys of a denormal with FZ keeps it", .word = 0xEEB00A60, .vfp = {{1, 0x00000001}}, .fpscr = fz,
     .vfp_after = {{0, 0x00000001}}},
    {.text = "fmacs rounds the product before the addition", .word = 0xEE000A81,
     .vfp = {{0, minus_square}, {1, one_plus}, {2, one_plus}}, .vfp_after = {{0, 0}}},

    // The arithmetic table: s0 = 1, s1 = 2, s2 = 3.
    {.text = "fmacs: Fn × Fm + Fd", .word = 0xEE000A81, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)},
     .vfp_after = {f32(0, 7)}},
    {.text = "Fd − Fn × Fm", .word = 0xEE000AC1, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)}, .vfp_after = {f32(0, -5)}},
    {.text = "Fn × Fm − Fd", .word = 0xEE100A81, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)}, .vfp_after = {f32(0, 5)}},
    {.text = "−Fd − Fn × Fm", .word = 0xEE100AC1, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)}, .vfp_after = {f32(0, -7)}},
    {.text = "fnmuls", .word = 0xEE200AC1, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)}, .vfp_after = {f32(0, -6)}},
    {.text = "fsubs", .word = 0xEE300AC1, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)}, .vfp_after = {f32(0, -1)}},
    {.text = "fdivs", .word = 0xEE800A81, .vfp = {f32(0, 1), f32(1, 2), f32(2, 3)},
     .vfp_after = {f32(0, 2.0f / 3.0f)}},
    {.text = "fmuld", .word = 0xEE210B02, .vfp = {d_low(1, 1.5), d_high(1, 1.5), d_low(2, -4.0), d_high(2, -4.0)},
     .vfp_after = {d_low(0, -6.0), d_high(0, -6.0)}},
    {.text = "fmacd", .word = 0xEE010B02,
     .vfp = {d_low(0, 1.0), d_high(0, 1.0), d_low(1, 2.0), d_high(1, 2.0), d_low(2, 3.0), d_high(2, 3.0)},
     .vfp_after = {d_low(0, 7.0), d_high(0, 7.0)}},

    // Conversions to integer.
    {.text = "ftosis of 2.5 in RMode 0 gives 2", .word = 0xEEBD0A60, .vfp = {f32(1, 2.5f)}, .vfp_after = {{0, 2}}},
    {.text = "ftosis of 3.5 gives 4", .word = 0xEEBD0A60, .vfp = {f32(1, 3.5f)}, .vfp_after = {{0, 4}}},
    {.text = "ftosis of -2.5 gives -2", .word = 0xEEBD0A60, .vfp = {f32(1, -2.5f)},
     .vfp_after = {{0, 0xFFFFFFFE}}},
    {.text = "ftosis of 2.1 in RMode 1 gives 3", .word = 0xEEBD0A60, .vfp = {f32(1, 2.1f)}, .fpscr = rmode(1),
     .vfp_after = {{0, 3}}},
    {.text = "ftosis of -2.1 in RMode 2 gives -3", .word = 0xEEBD0A60, .vfp = {f32(1, -2.1f)}, .fpscr = rmode(2),
     .vfp_after = {{0, 0xFFFFFFFD}}},
    {.text = "ftosis of 2.9 in RMode 3 gives 2", .word = 0xEEBD0A60, .vfp = {f32(1, 2.9f)}, .fpscr = rmode(3),
     .vfp_after = {{0, 2}}},
    {.text = "ftosis of NaN gives 0", .word = 0xEEBD0A60, .vfp = {f32(1, nan_f)}, .vfp_after = {{0, 0}}},
    {.text = "ftosis of 3e9 clamps", .word = 0xEEBD0A60, .vfp = {f32(1, 3e9f)}, .vfp_after = {{0, 0x7FFFFFFF}}},
    {.text = "ftosis of -inf clamps", .word = 0xEEBD0A60, .vfp = {{1, 0xFF800000}}, .vfp_after = {{0, 0x80000000}}},
    {.text = "ftosizs of -2.7 gives -2 whatever RMode says", .word = 0xEEBD0AE0, .vfp = {f32(1, -2.7f)},
     .fpscr = rmode(2), .vfp_after = {{0, 0xFFFFFFFE}}},
    {.text = "ftouis of -1.0 gives 0", .word = 0xEEBC0A60, .vfp = {f32(1, -1.0f)}, .vfp_after = {{0, 0}}},
    {.text = "ftouis of 2^32 clamps", .word = 0xEEBC0A60, .vfp = {f32(1, 4294967296.0f)},
     .vfp_after = {{0, 0xFFFFFFFF}}},
    {.text = "ftouis of 3e9 fits", .word = 0xEEBC0A60, .vfp = {f32(1, 3e9f)}, .vfp_after = {{0, 3000000000u}}},
    {.text = "ftosid of 3e9 gives 0x7FFFFFFF", .word = 0xEEBD0B41, .vfp = {d_low(1, 3e9), d_high(1, 3e9)},
     .vfp_after = {{0, 0x7FFFFFFF}}},
    {.text = "ftosid of -2^31 - 0.4 rounds to -2^31", .word = 0xEEBD0B41,
     .vfp = {d_low(1, -2147483648.4), d_high(1, -2147483648.4)}, .vfp_after = {{0, 0x80000000}}},
    {.text = "ftouid of 2^32 - 1.5 ties to even", .word = 0xEEBC0B41,
     .vfp = {d_low(1, 4294967294.5), d_high(1, 4294967294.5)}, .vfp_after = {{0, 0xFFFFFFFE}}},

    // Conversions from integer and between precisions.
    {.text = "fsitos of -1", .word = 0xEEB80AE0, .vfp = {{1, 0xFFFFFFFF}}, .vfp_after = {f32(0, -1.0f)}},
    {.text = "fuitos of 0xFFFFFFFF rounds once to 2^32", .word = 0xEEB80A60, .vfp = {{1, 0xFFFFFFFF}},
     .vfp_after = {f32(0, 4294967296.0f)}},
    {.text = "fuitos of 2^24 + 1 ties to even", .word = 0xEEB80A60, .vfp = {{1, 16777217}},
     .vfp_after = {f32(0, 16777216.0f)}},
    {.text = "fsitod of 0x80000000", .word = 0xEEB80BC1, .vfp = {{2, 0x80000000}},
     .vfp_after = {d_low(0, -2147483648.0), d_high(0, -2147483648.0)}},
    {.text = "fuitod d0, s31", .word = 0xEEB80B6F, .vfp = {{31, 0xFFFFFFFF}},
     .vfp_after = {d_low(0, 4294967295.0), d_high(0, 4294967295.0)}},
    {.text = "fcvtds d0, s2", .word = 0xEEB70AC1, .vfp = {f32(2, 1.5f)},
     .vfp_after = {d_low(0, 1.5), d_high(0, 1.5)}},
    {.text = "fcvtsd of 1e-40 gives a denormal single", .word = 0xEEB70BC1, .vfp = {d_low(1, 1e-40), d_high(1, 1e-40)},
     .vfp_after = {f32(0, static_cast<float>(1e-40))}},
    {.text = "fcvtsd of 1e-40 with FZ gives +0.0", .word = 0xEEB70BC1, .vfp = {d_low(1, 1e-40), d_high(1, 1e-40)},
     .fpscr = fz, .vfp_after = {{0, 0}}},
    {.text = "fcvtsd of 1e39 overflows to inf", .word = 0xEEB70BC1, .vfp = {d_low(1, 1e39), d_high(1, 1e39)},
     .vfp_after = {{0, 0x7F800000}}},

    // Bit operations and square roots.
    {.text = "fabss of a negative NaN keeps the payload", .word = 0xEEB00AE0, .vfp = {{1, 0xFFC00001}},
     .vfp_after = {{0, 0x7FC00001}}},
    {.text = "fnegs of a signalling NaN keeps it signalling", .word = 0xEEB10A60, .vfp = {{1, 0x7F800001}},
     .vfp_after = {{0, 0xFF800001}}},
    {.text = "fnegd flips the high word and copies the low", .word = 0xEEB10B41,
     .vfp = {{2, 0x12345678}, {3, 0x7FF00001}}, .vfp_after = {{0, 0x12345678}, {1, 0xFFF00001}}},
    {.text = "fsqrts of 4", .word = 0xEEB10AE0, .vfp = {f32(1, 4.0f)}, .vfp_after = {f32(0, 2.0f)}},
    {.text = "fsqrtd of 2.25", .word = 0xEEB10BC1, .vfp = {d_low(1, 2.25), d_high(1, 2.25)},
     .vfp_after = {d_low(0, 1.5), d_high(0, 1.5)}},

    // Compares: FPSCR bits 31-28 only.
    {.text = "fcmps of NaN with 1.0 is unordered", .word = 0xEEB40A60, .vfp = {f32(0, nan_f), f32(1, 1.0f)},
     .fpscr = rmode(3), .fpscr_after = 0x30000000 | rmode(3)},
    {.text = "fcmps equal replaces the old flags", .word = 0xEEB40A60, .vfp = {f32(0, 1.0f), f32(1, 1.0f)},
     .fpscr = 0xF0000000, .fpscr_after = 0x60000000},
    {.text = "fcmps less", .word = 0xEEB40A60, .vfp = {f32(0, 1.0f), f32(1, 2.0f)}, .fpscr_after = 0x80000000},
    {.text = "fcmps greater", .word = 0xEEB40A60, .vfp = {f32(0, 2.0f), f32(1, 1.0f)}, .fpscr_after = 0x20000000},
    {.text = "fcmpzs of -0.0 is equal", .word = 0xEEB50A40, .vfp = {{0, 0x80000000}}, .fpscr_after = 0x60000000},
    {.text = "fcmpes of NaN is unordered as fcmps", .word = 0xEEB40AE0, .vfp = {f32(0, 1.0f), f32(1, nan_f)},
     .fpscr_after = 0x30000000},
    {.text = "fcmpd of -inf with 1.0", .word = 0xEEB40B41, .vfp = {{0, 0}, {1, 0xFFF00000}, d_low(1, 1.0), d_high(1, 1.0)},
     .fpscr_after = 0x80000000},
    {.text = "fcmpezd of a denormal double is greater", .word = 0xEEB50BC0, .vfp = {{0, 1}, {1, 0}},
     .fpscr_after = 0x20000000},

    // Register and system-register transfers.
    {.text = "fmstat copies FPSCR's flags to N Z C V, keeping Q and GE", .word = 0xEEF1FA10, .fpscr = 0x30000000,
     .cpsr_after = C | V | Q | (5u << 16) | svc, .cpsr = N | Z | Q | (5u << 16) | svc},
    {.text = "fmrx r0, fpsid", .word = 0xEEF00A10, .changed = {{0, 0x41000000}}},
    {.text = "fmrx pc, fpsid moves its flags", .word = 0xEEF0FA10, .cpsr_after = Z | svc},
    {.text = "fmxr fpsid, r0 changes nothing", .word = 0xEEE00A10, .given = {{0, 0xFFFFFFFF}}},
    {.text = "fmxr fpscr, r0 stores the whole word", .word = 0xEEE10A10, .given = {{0, 0xFFFFFFFF}},
     .fpscr_after = 0xFFFFFFFF},
    {.text = "fmrx r0, fpscr", .word = 0xEEF10A10, .fpscr = 0x03C70000, .changed = {{0, 0x03C70000}}},
    {.text = "fmrx r0, fpexc", .word = 0xEEF80A10, .changed = {{0, 0x40000000}}},
    {.text = "fmrx of system register 2 reads 0", .word = 0xEEF20A10, .changed = {{0, 0}}},
    {.text = "fmsr s1, r0", .word = 0xEE000A90, .given = {{0, 0x1234}}, .vfp_after = {{1, 0x1234}}},
    {.text = "fmrs r0, s1", .word = 0xEE100A90, .vfp = {{1, 0xCAFE}}, .changed = {{0, 0xCAFE}}},
    {.text = "fmrs pc, s1 writes r15 without interworking", .word = 0xEE10FA90, .vfp = {{1, 0x00200003}},
     .changed = {{15, 0x00200000}}, .pc_written = true},
    {.text = "fmdhr d0, r1 sets the high word: d0 = 1.0", .word = 0xEE201B10, .vfp = {{0, 0}},
     .given = {{1, 0x3FF00000}}, .vfp_after = {d_high(0, 1.0)}},
    {.text = "fmrdh r1, d0 reads s1", .word = 0xEE301B10, .vfp = {{1, 0x3FF00000}}, .changed = {{1, 0x3FF00000}}},
    {.text = "fmdlr d1, r2 sets s2", .word = 0xEE012B10, .given = {{2, 7}}, .vfp_after = {{2, 7}}},
    {.text = "opc1 1 on coprocessor 10 does nothing", .word = 0xEE201A10, .given = {{1, 0x3FF00000}}},
    {.text = "fmrrd r0, r1, d1", .word = 0xEC510B11, .vfp = {{2, 0xA}, {3, 0xB}}, .changed = {{0, 0xA}, {1, 0xB}}},
    {.text = "fmdrr d1, r0, r1", .word = 0xEC410B11, .given = {{0, 0xA}, {1, 0xB}}, .vfp_after = {{2, 0xA}, {3, 0xB}}},
    {.text = "fmrrs r0, r1, s30, s31", .word = 0xEC510A1F, .vfp = {{30, 1}, {31, 2}}, .changed = {{0, 1}, {1, 2}}},
    {.text = "fmsrr s31, s0 wraps to s0", .word = 0xEC410A3F, .given = {{0, 1}, {1, 2}},
     .vfp_after = {{31, 1}, {0, 2}}},

    // Loads and stores.
    {.text = "flds s0, [r0, #4]", .word = 0xED900A01, .given = {{0, M}}, .vfp_after = {{0, 0x11223344}},
     .memory = {{M + 4, 0x11223344}}},
    {.text = "flds s0, [pc, #4] reads A + 12", .word = 0xED9F0A01, .vfp_after = {{0, 0x55667788}},
     .memory = {{A + 12, 0x55667788}}},
    {.text = "fstd d1, [r0, #-8]: low word first", .word = 0xED001B02, .vfp = {{2, 0xA}, {3, 0xB}},
     .given = {{0, M + 16}}, .stored = {{M + 8, 0xA}, {M + 12, 0xB}}},
    {.text = "fldmiax r0!, {d0-d1} with imm8 5 advances r0 by 20", .word = 0xECB00B05, .given = {{0, M}},
     .vfp_after = {{0, 1}, {1, 2}, {2, 3}, {3, 4}}, .changed = {{0, M + 20}},
     .memory = {{M, 1}, {M + 4, 2}, {M + 8, 3}, {M + 12, 4}}},
    {.text = "fldmdbs r0!, {s0-s1}", .word = 0xED300A02, .given = {{0, M + 8}}, .vfp_after = {{0, 1}, {1, 2}},
     .changed = {{0, M}}, .memory = {{M, 1}, {M + 4, 2}}},
    {.text = "fstmias r0, {s30-s31}", .word = 0xEC80FA02, .vfp = {{30, 5}, {31, 6}}, .given = {{0, M}},
     .stored = {{M, 5}, {M + 4, 6}}},
    {.text = "fstmias r0, {s31, s0} wraps at s31", .word = 0xECC0FA02, .vfp = {{31, 5}, {0, 6}},
     .given = {{0, M}}, .stored = {{M, 5}, {M + 4, 6}}},
    {.text = "an ldc to coprocessor 14 is skipped", .word = 0xED900E01, .given = {{0, M}}},

    // Undefined encodings.
    {.text = "a cdp to coprocessor 7", .word = 0xEE000700, .exit = undefined_at_a(0xEE000700)},
    {.text = "extension operation 2", .word = 0xEEB20A40, .exit = undefined_at_a(0xEEB20A40)},
    {.text = "p q r = 101", .word = 0xEEA00A00, .exit = undefined_at_a(0xEEA00A00)},
    {.text = "divide with s set", .word = 0xEE800AC1, .exit = undefined_at_a(0xEE800AC1)},
    {.text = "extension 7 without bit 7", .word = 0xEEB70A40, .exit = undefined_at_a(0xEEB70A40)},
    {.text = "p q r = 111 with s clear", .word = 0xEEB00A00, .exit = undefined_at_a(0xEEB00A00)},
};

TEST(Vfp, Table) {
    // Each row gets its own state and bus from check, so rows can be added or moved freely. The
    // row's text is put in the trace of a failure.
    for (const auto& row : table) check(row);
}

// The load runs past s31 and starts again at s0 several times, so later words replace earlier
// ones. The expected values are computed from memory here, as a row would have to list all 32
// registers.
TEST(Vfp, LoadMultipleOf255SinglesWrapsInsideTheRegisterFile) {
    // fldmias r0, {...} with imm8 = 255: s(k mod 32) takes the word at M + 4k.
    VfpCase row{.text = "fldmias r0, imm8 255", .word = 0xEC900AFF, .given = {{0, M}}};
    // Only the start state is taken from the row; check would demand that s0-s31 stay as they
    // were, because the row names no results.
    orvane_cpu::CpuState state = start_of(row);
    TestBus bus = patterned_bus(A);
    // The default exit is what table rows expect too when they name none.
    EXPECT_EQ(orvane_cpu::execute_arm(state, bus, row.word), StepExit{});
    for (unsigned k = 0; k < 32; ++k) {
        // The words are numbered 0 to 254, and 255 = 7 × 32 + 31. The eighth pass therefore starts
        // at word 224 and ends at 254 in s30. s31 gets no eighth word and keeps number 223 from
        // the pass before.
        const unsigned last = k <= 30 ? 224 + k : 223;
        // The byte pattern in the window supplies the values. The highest word read is at M + 4 ×
        // 254 = 0x13F8, well inside the window.
        EXPECT_EQ(state.vfp[k], bus.read32(M + 4 * last)) << "s" << k;
    }
    // This encoding has no writeback, so the base must stay as it was.
    EXPECT_EQ(state.regs[0], M);
    // A miss would read as 0 on both sides of the compare above and could hide there, so the count
    // is checked as well.
    EXPECT_EQ(bus.unmapped_reads, 0u);
}

// The reports go to trace, built only when trace is on.
orvane_cpu::CpuState report_state() {
    // Registers not set here are left at zero, which is why the expected messages show lr
    // 0x00000000 and, unless a test sets it, fpscr 0x00000000.
    orvane_cpu::CpuState state;
    // r15 stands 8 ahead in ARM state, so the reports give the address A itself.
    state.regs[15] = A + 8;
    return state;
}

// Four cases run in turn: a single divide that creates a NaN, a multiply-add that passes one on, a
// single square root that creates one, and a double square root. Each also checks that the result
// is a NaN, so an empty log can't simply mean that nothing happened.
TEST(Vfp, NanReportsNameTheOperationOnlyForNewNans) {
    testkit::LogCapture capture("trace");
    // No window is mapped, since these instructions work on registers only.
    TestBus bus;
    {
        auto state = report_state();
        // The old s0 plays no part in a divide, but the report lists it as the third operand, so a
        // distinct value shows the order: Fn, Fm, old Fd.
        state.vfp[0] = bits_of(1.5f);  // s1 = s2 = 0.0
        orvane_cpu::execute_arm(state, bus, 0xEE800A81);  // fdivs s0, s1, s2
        // 0.0 / 0.0 has no defined value, so the divide makes a NaN out of two ordinary numbers.
        EXPECT_TRUE(std::isnan(std::bit_cast<float>(state.vfp[0])));
    }
    // The whole text is compared, so a change to the wording or number format of the report has to
    // be made here too.
    EXPECT_EQ(capture.messages("orvane_cpu::vfp::nan"),
              std::vector<std::string>{"NaN from Divide at 0x00100000 (0xEE800A81): operands [0.0, 0.0, 1.5], "
                                       "fpscr 0x00000000, lr 0x00000000"});
    // Without this the divide's report would still be in the capture, and the check for no
    // messages below would fail.
    capture.clear();
    {
        auto state = report_state();
        // The sum is NaN + 2.0 × 0.0. Its NaN comes from the old s0 and not from the arithmetic,
        // so no report is due.
        state.vfp[0] = bits_of(nan_f);
        state.vfp[1] = bits_of(2.0f);
        orvane_cpu::execute_arm(state, bus, 0xEE000A81);  // fmacs with a NaN old Fd
        EXPECT_TRUE(std::isnan(std::bit_cast<float>(state.vfp[0])));
    }
    EXPECT_TRUE(capture.messages("orvane_cpu::vfp").empty());
    {
        auto state = report_state();
        // A negative operand other than -0.0 makes the square root a NaN.
        state.vfp[1] = bits_of(-1.0f);
        orvane_cpu::execute_arm(state, bus, 0xEEB10AE0);  // fsqrts s0, s1
        EXPECT_TRUE(std::isnan(std::bit_cast<float>(state.vfp[0])));
    }
    // The square root report has a form of its own: it gives the operand's value and leaves out
    // the instruction word and fpscr.
    EXPECT_EQ(capture.messages("orvane_cpu::vfp::nan"),
              std::vector<std::string>{"NaN from VSQRT of -1 at 0x00100000, lr 0x00000000"});
    capture.clear();
    {
        auto state = report_state();
        state.vfp[2] = 0;
        // The high word goes in s3 and the low word in s2, since d1 covers that pair.
        state.vfp[3] = 0xBFF00000;  // d1 = -1.0
        orvane_cpu::execute_arm(state, bus, 0xEEB10BC1);  // fsqrtd d0, d1
        // d0 is put together with s1 as the upper half and s0 as the lower.
        EXPECT_TRUE(std::isnan(std::bit_cast<double>(std::uint64_t{state.vfp[1]} << 32 | state.vfp[0])));
    }
    // The double square root of -1.0 gives a NaN as well, but adds no message.
    EXPECT_TRUE(capture.messages("orvane_cpu::vfp").empty());
}

// Runs a divide and a square root that both report at trace level, with the capture one level less
// detailed.
TEST(Vfp, NoNanReportWithTraceOff) {
    testkit::LogCapture capture("debug");
    TestBus bus;
    auto state = report_state();
    // s1 and s2 are still zero from report_state, so this is 0.0 / 0.0 again.
    orvane_cpu::execute_arm(state, bus, 0xEE800A81);
    // Set only after the divide, which reads s1 too: -1.0 / 0.0 would give an infinity and not a
    // NaN, and the divide would no longer test anything.
    state.vfp[1] = bits_of(-1.0f);
    orvane_cpu::execute_arm(state, bus, 0xEEB10AE0);
    EXPECT_TRUE(capture.messages("orvane_cpu::vfp").empty());
}

// A vector operation reports for each element that becomes a NaN, not once for the instruction.
TEST(Vfp, OneReportPerElementOfAVector) {
    testkit::LogCapture capture("trace");
    TestBus bus;
    auto state = report_state();
    // LEN 1 means two elements. The destination s8 lies outside the first bank, so the divide
    // really runs as a vector.
    state.fpscr = len(1);
    // fdivs s8, s16, s24 with every operand 0.0: two elements, two reports
    for (unsigned k = 8; k < 32; ++k) state.vfp[k] = 0;
    // The elements are s8 = s16 / s24 and s9 = s17 / s25, each 0.0 / 0.0.
    orvane_cpu::execute_arm(state, bus, 0xEE884A0C);
    // One report would mean that only the first element was checked, or that the instruction was
    // reported as a whole.
    EXPECT_EQ(capture.messages("orvane_cpu::vfp::nan").size(), 2u);
}

// The table has rows for these two encodings that expect no change to the state; here the debug
// messages are what shows that they were noticed.
TEST(Vfp, UnimplementedTransfersAndOtherCoprocessorsAreLogged) {
    testkit::LogCapture capture("debug");
    TestBus bus;
    // One state serves both calls. Neither instruction moves r15, so both messages give the same
    // address.
    auto state = report_state();
    orvane_cpu::execute_arm(state, bus, 0xEE201A10);  // opc1 1 on coprocessor 10
    // The transfer is skipped, so the bus needs no window even though the encoding names a memory
    // address.
    orvane_cpu::execute_arm(state, bus, 0xED900E01);  // ldc p14
    // Comparing the full list fixes the number and order of the messages as well as their text.
    EXPECT_EQ(capture.messages("orvane_cpu::vfp"),
              (std::vector<std::string>{"unimplemented VFP register transfer 0xEE201A10 at 0x00100000",
                                        "LDC/STC for p14 at 0x00100000"}));
}

}  // namespace

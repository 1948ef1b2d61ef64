// What the interpreter does where it departs from the reference CPU, one or
// more rows per entry of deviations.md; the entries and the rows must match.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "arm_case.h"
#include "build_paths.h"
#include "reference_cpu.h"
#include "step_case.h"
#include "vfp_case.h"

namespace {

using namespace orvane_cpu_test::arm_cases;
namespace steps = orvane_cpu_test::step_cases;
using steps::StepCase;
using steps::T;

// Pins the interpreter's deviations with three tables, one for each row type: plain ARM words, VFP
// words, and rows that touch memory or run Thumb code. One test hands every row to the check
// function of its type. The other gathers the keys of all three tables into one set and compares
// it with the keys read from the list, so neither side can gain or lose an entry alone. A new
// deviation therefore needs both a list entry and at least one row.
constexpr std::uint32_t M = steps::data_base;
// The start status of the Thumb rows that run in Supervisor. Rows that leave Thumb state expect
// plain svc afterwards, the same word without T.
constexpr std::uint32_t th = T | svc;

// Ties one row to a list entry. Several rows may carry the same key when an entry has more than
// one effect to show.
struct Deviation {
    const char* key;
    ArmCase row;
};

// The rows fill ArmCase by position: the usr after the given registers is the saved status, not
// the mode the row runs in. A write to r15 expects pc_written only where the row says true, so mul
// pc, with 3 × 5 = 15 in r15, is not a branch. In the shift by pc, the low byte of A + 12 is 12,
// which gives 1 << 12. For smlals with r0 as both halves, 0x8000000080000000 + 6 leaves 0x80000000
// in the high word and 0x80000006 in the low one; the high word is what r0 keeps.
const Deviation deviations[] = {
    {"register-shift-pc", {"mov r0, pc, lsl r1: Rm = r15 reads A + 12", 0xE1A0011F, svc, {{1, 0}}, usr, {{0, A + 12}}}},
    {"register-shift-pc", {"add r0, pc, r1, lsl r2: Rn = r15 reads A + 12", 0xE08F0211, svc, {{1, 4}, {2, 0}}, usr,
                           {{0, A + 16}}}},
    {"register-shift-pc", {"mov r0, r1, lsl pc: Rs = r15 shifts by the low byte of A + 12", 0xE1A00F11, svc,
                           {{1, 1}}, usr, {{0, 1u << ((A + 12) & 0xFF)}}}},
    {"pc-destination-unpredictable", {"mul pc, r1, r2", 0xE00F0291, svc, {{1, 3}, {2, 5}}, usr, {{15, 15}}}},
    {"pc-destination-unpredictable", {"mla pc, r1, r2, r3", 0xE02F3291, svc, {{1, 3}, {2, 5}, {3, 1}}, usr,
                                      {{15, 16}}}},
    {"pc-destination-unpredictable", {"clz pc, r1", 0xE16FFF11, svc, {{1, 1}}, usr, {{15, 31}}}},
    {"pc-destination-unpredictable", {"mrs pc, cpsr", 0xE10FF000, C | svc, {}, usr, {{15, C | svc}}}},
    {"data-processing-pc-write", {"mov pc, r1 does not interwork", 0xE1A0F001, svc, {{1, 0x00200003}}, usr,
                                  {{15, 0x00200000}}, {}, true}},
    {"data-processing-pc-write", {"movs pc, lr in User copies the SPSR whatever it holds", 0xE1B0F00E, usr,
                                  {{14, 0x00200007}}, N | 0x20 | usr, {{15, 0x00200006}}, N | 0x20 | usr, true}},
    {"user-msr-s-x", {"msr cpsr_s, r0 in User leaves GE", 0xE124F000, usr, {{0, 0x000F0000}}}},
    {"user-msr-s-x", {"msr cpsr_x, r0 in User leaves E and A", 0xE122F000, usr, {{0, 0x00000300}}}},
    {"privileged-state", {"setend be changes nothing", 0xF1010200, usr}},
    {"privileged-state", {"setend be changes nothing in Supervisor either", 0xF1010200, svc}},
    {"privileged-state", {"cps #0x13 in User changes nothing", 0xF1020013, usr}},
    {"privileged-state", {"mrs r0, spsr in User reads what the last mode left", 0xE14F0000, usr, {}, 0x600000D3,
                          {{0, 0x600000D3}}}},
    {"privileged-state", {"msr cpsr_c, #0x1f in Supervisor enters System", 0xE321F01F, svc, {}, usr,
                          {{13, user_sp}, {14, user_lr}}, sys}},
    {"exits", {"svc 0", 0xEF000000, usr, {}, usr, {{15, A + 4}}, {}, true, {StepKind::SupervisorCall, 0, 0}}},
    {"exits", {"bkpt #0xffff", 0xE12FFF7F, usr, {}, usr, {}, {}, false, {StepKind::Breakpoint, A, 0xFFFF}}},
    {"exits", {"udf (a permanently undefined encoding)", 0xE7F000F0, usr, {}, usr, {}, {}, false,
               undefined_at_a(0xE7F000F0)}},
    {"barriers-hints", {"dsb", 0xF57FF04F, usr}},
    {"barriers-hints", {"dmb", 0xF57FF05F, usr}},
    {"barriers-hints", {"isb", 0xF57FF06F, usr}},
    {"barriers-hints", {"pld [r0]", 0xF5D0F000, usr}},
    {"barriers-hints", {"nop", 0xE320F000, usr}},
    {"barriers-hints", {"yield", 0xE320F001, usr}},
    {"barriers-hints", {"wfe", 0xE320F002, usr}},
    {"barriers-hints", {"wfi", 0xE320F003, usr}},
    {"barriers-hints", {"sev", 0xE320F004, usr}},
    {"media-pc", {"qadd pc, r1, r2 writes r15 without a PC write", 0xE102F051, svc, {{1, 3}, {2, 5}}, usr,
                  {{15, 8}}}},
    {"rdhi-equals-rdlo", {"smlals r0, r0, r2, r3 keeps the high word", 0xE0F00392, svc,
                          {{0, 0x80000000}, {2, 2}, {3, 3}}, usr, {{0, 0x80000000}}, N | svc}},
    {"saturate-undefined-encodings", {"op1 01001 runs as ssat to 17 bits", 0xE6900011, svc, {{1, 0x7FFFFFFF}}, usr,
                                      {{0, 0x0000FFFF}}, Q | svc}},
    {"rbit", {"rbit r0, r1", 0xE6FF0F31, svc, {{1, 0x00000003}}, usr, {{0, 0xC0000000}}}},
    {"coprocessors", {"mrc p14 leaves r0 and continues", 0xEE100E10, svc}},
    {"coprocessors", {"mrc p15, 0, r0, c0, c0, 0 gives the table's main ID", 0xEE100F10, svc, {}, usr,
                      {{0, 0x410FB024}}}},
};

// The rows of the VFP entries.
struct VfpDeviation {
    // Shares one set of names with the other two tables, so it has to be spelled exactly as in the
    // list.
    const char* key;
    orvane_cpu_test::vfp_cases::VfpCase row;
};

namespace vfp = orvane_cpu_test::vfp_cases;

// The row for the default NaN exists only in x86-64 builds, but the fnegs row has the same key, so
// the set of keys is the same in every build. The flush row tells the two behaviours apart: 2^-127
// + 2^-126 is 0x00C00000, while a flushed input would leave 0x00800000. LEN n runs n + 1 elements.
// With LEN 7 and stride 2 the eight elements go through s8, s10, s12 and s14 twice, and the second
// round writes the same sums because the sources have not changed.
const VfpDeviation vfp_deviations[] = {
    {"vfp-rounding-mode", {.text = "fadds of 1 and 2^-30 towards plus infinity still rounds to nearest",
                           .word = 0xEE300A81, .vfp = {vfp::f32(1, 1.0f), {2, 0x30800000}}, .fpscr = vfp::rmode(1),
                           .vfp_after = {vfp::f32(0, 1.0f)}}},
    {"vfp-flush-inputs", {.text = "fadds with FZ adds a denormal input", .word = 0xEE300A81,
                          .vfp = {{1, 0x00400000}, {2, 0x00800000}}, .fpscr = vfp::fz, .vfp_after = {{0, 0x00C00000}}}},
#if defined(__x86_64__)
    {"vfp-nan-results", {.text = "fsqrts of -1 gives the x86-64 default NaN", .word = 0xEEB10AE0,
                         .vfp = {vfp::f32(1, -1.0f)}, .vfp_after = {{0, 0xFFC00000}}}},
#endif
    {"vfp-nan-results", {.text = "fnegs keeps a NaN's payload", .word = 0xEEB10A60, .vfp = {{1, 0x7FC00123}},
                         .vfp_after = {{0, 0xFFC00123}}}},
    {"vfp-exception-flags", {.text = "fdivs of 1 by 0 sets no flag", .word = 0xEE800A81,
                             .vfp = {vfp::f32(1, 1.0f), vfp::f32(2, 0.0f)}, .vfp_after = {{0, 0x7F800000}}}},
    {"vfp-system-registers", {.text = "fmrx r0, fpsid", .word = 0xEEF00A10, .changed = {{0, 0x41000000}}}},
    {"vfp-system-registers", {.text = "fmrx r0, fpexc reads back what was stored", .word = 0xEEF80A10,
                              .changed = {{0, 0x40000000}}}},
    {"vfp-fpscr-bits", {.text = "fmxr fpscr, r0 keeps every bit", .word = 0xEEE10A10, .given = {{0, 0xFFFFFFFF}},
                        .fpscr_after = 0xFFFFFFFF}},
    {"vfp-vector-shapes", {.text = "fadds s8, s16, s24 with LEN 7 and stride 2 wraps its bank twice", .word = 0xEE384A0C,
                           .vfp = {vfp::f32(16, 1), vfp::f32(18, 2), vfp::f32(20, 3), vfp::f32(22, 4),
                                   vfp::f32(24, 10), vfp::f32(26, 20), vfp::f32(28, 30), vfp::f32(30, 40)},
                           .fpscr = vfp::len(7) | vfp::stride2,
                           .vfp_after = {vfp::f32(8, 11), vfp::f32(10, 22), vfp::f32(12, 33), vfp::f32(14, 44)}}},
    {"vfp-vector-shapes", {.text = "fldmiad r0, {d15, d0} wraps at d15", .word = 0xEC90FB04,
                           .given = {{0, vfp::data_base}},
                           .vfp_after = {{30, 1}, {31, 2}, {0, 3}, {1, 4}},
                           .memory = {{vfp::data_base, 1}, {vfp::data_base + 4, 2}, {vfp::data_base + 8, 3},
                                      {vfp::data_base + 12, 4}}}},
    {"reference-vector-steps", {.text = "fcpyd d7, d8 with LEN 2 writes d7, d4 and d5", .word = 0xEEB07B48,
                                .vfp = {{16, 1}, {17, 2}, {18, 3}, {19, 4}, {20, 5}, {21, 6}}, .fpscr = vfp::len(2),
                                .vfp_after = {{14, 1}, {15, 2}, {8, 3}, {9, 4}, {10, 5}, {11, 6}}}},
    {"reference-vector-steps", {.text = "fadds s8, s16, s1 with LEN 1 and stride 2 steps by two", .word = 0xEE384A20,
                                .vfp = {vfp::f32(16, 1), vfp::f32(18, 2), vfp::f32(1, 10)},
                                .fpscr = vfp::len(1) | vfp::stride2, .vfp_after = {vfp::f32(8, 11), vfp::f32(10, 12)}}},
};

// The rows that touch memory or run Thumb code.
struct StepDeviation {
    // An entry may have rows in more than one table: exits and barriers-hints have ARM rows in the
    // first table and Thumb rows here.
    const char* key;
    StepCase row;
};

// Registers a row does not give hold their labelled values, so r0 is 0 and r1 is 0x1010; cmp r0,
// r1 thus gives a negative result and N. An empty ARM list transfers r15 alone but moves the base
// by 64, the size of sixteen registers, whereas the Thumb form moves the base and loads nothing.
// When the base is itself in a store list with write-back, the ARM row stores the new base, M + 8,
// and the Thumb row the old one, M. For strex, r2 receives 0 on success and 1 on failure.
const StepDeviation step_deviations[] = {
    {"exits", {.text = "swi 0 in Thumb", .instruction = 0xDF00, .cpsr = th, .changed = {{15, A + 2}},
               .pc_written = true, .exit = {StepKind::SupervisorCall, 0, 0}}},
    {"exits", {.text = "bkpt 0 in Thumb", .instruction = 0xBE00, .cpsr = th, .exit = {StepKind::Breakpoint, A, 0}}},
    {"exits", {.text = "0xDE00 in Thumb", .instruction = 0xDE00, .cpsr = th,
               .exit = {StepKind::UndefinedInstruction, A, 0xDE00}}},
    {"barriers-hints", {.text = "wfe in Thumb", .instruction = 0xBF20, .cpsr = th}},
    {"barriers-hints", {.text = "an it-like halfword of the hint space", .instruction = 0xBF18, .cpsr = th}},
    {"thumb-cps-setend", {.text = "cpsid i in Supervisor", .instruction = 0xB672, .cpsr = th, .cpsr_after = 0x80 | th}},
    {"thumb-cps-setend", {.text = "cpsid i in User", .instruction = 0xB672, .cpsr = T | usr}},
    {"thumb-cps-setend", {.text = "setend be", .instruction = 0xB658, .cpsr = th}},
    {"store-pc", {.text = "str pc, [r0]", .instruction = 0xE580F000, .given = {{0, M}}, .stored = {{M, A + 12}}}},
    {"store-pc", {.text = "stm r0, {pc}", .instruction = 0xE8808000, .given = {{0, M}}, .stored = {{M, A + 12}}}},
    {"empty-register-list", {.text = "ldm r0!, {}", .instruction = 0xE8B00000, .given = {{0, M}},
                             .memory = {{M, 0x00300000}}, .changed = {{0, M + 64}, {15, 0x00300000}},
                             .pc_written = true}},
    {"empty-register-list", {.text = "stmdb r0!, {}", .instruction = 0xE9200000, .given = {{0, M + 64}},
                             .changed = {{0, M}}, .stored = {{M, A + 12}}}},
    {"empty-register-list", {.text = "thumb ldmia r0!, {}", .instruction = 0xC800, .cpsr = th, .given = {{0, M}},
                             .changed = {{0, M + 64}}}},
    {"transfer-write-back", {.text = "ldr r0, [r0], #4", .instruction = 0xE4900004, .given = {{0, M}},
                             .memory = {{M, 7}}, .changed = {{0, 7}}}},
    {"transfer-write-back", {.text = "stmia r1!, {r0, r1}", .instruction = 0xE8A10003, .given = {{1, M}},
                             .changed = {{1, M + 8}}, .stored = {{M, 0}, {M + 4, M + 8}}}},
    {"transfer-write-back", {.text = "thumb stmia r2!, {r1, r2}", .instruction = 0xC206, .cpsr = th,
                             .given = {{2, M}}, .changed = {{2, M + 8}}, .stored = {{M, 0x1010}, {M + 4, M}}}},
    {"transfer-write-back", {.text = "ldmia r0!, {r0, r1}", .instruction = 0xE8B00003, .given = {{0, M}},
                             .memory = {{M, 1}, {M + 4, 2}}, .changed = {{0, 1}, {1, 2}}}},
    {"transfer-write-back", {.text = "ldr r0, [pc], #4", .instruction = 0xE49F0004, .memory = {{A + 8, 3}},
                             .changed = {{0, 3}, {15, A + 12}}, .pc_written = true}},
    {"transfer-write-back", {.text = "ldrd r1, [r0]", .instruction = 0xE1C010D0, .given = {{0, M}},
                             .memory = {{M, 1}, {M + 4, 2}}, .changed = {{1, 1}, {2, 2}}}},
    {"unaligned-multiword", {.text = "ldrd at M + 2", .instruction = 0xE1C000D0, .given = {{0, M + 2}},
                             .memory = {{M + 2, 1}, {M + 6, 2}}, .changed = {{0, 1}, {1, 2}}}},
    {"unaligned-multiword", {.text = "thumb push {r0} at sp = M + 0x102", .instruction = 0xB401, .cpsr = th,
                             .given = {{0, 0xA5A5A5A5}, {13, M + 0x102}}, .changed = {{13, M + 0xFE}},
                             .stored = {{M + 0xFE, 0xA5A5A5A5}}}},
    {"unaligned-multiword", {.text = "swp at M + 1", .instruction = 0xE1020091, .given = {{2, M + 1}},
                             .memory = {{M + 1, 9}}, .changed = {{0, 9}}, .stored = {{M + 1, 0x1010}}}},
    {"exclusive-monitor", {.text = "strex elsewhere fails and keeps the reservation", .instruction = 0xE1802F91,
                           .given = {{0, M + 4}}, .changed = {{2, 1}}, .reserved = M}},
    {"exclusive-monitor", {.text = "strex at the reserved address succeeds whatever memory holds", .instruction = 0xE1802F91,
                           .given = {{0, M}}, .changed = {{2, 0}}, .stored = {{M, 0x1010}}, .reserved = M,
                           .drops_reservation = true}},
    {"pc-loads-and-exchanges", {.text = "ldr pc of 0x00200001", .instruction = 0xE590F000, .given = {{0, M}},
                                .memory = {{M, 0x00200001}}, .changed = {{15, 0x00200000}},
                                .cpsr_after = T | svc, .pc_written = true}},
    {"pc-loads-and-exchanges", {.text = "thumb pop {pc} of 0x00200000", .instruction = 0xBD00, .cpsr = th,
                                .given = {{13, M}}, .memory = {{M, 0x00200000}},
                                .changed = {{13, M + 4}, {15, 0x00200000}}, .cpsr_after = svc,
                                .pc_written = true}},
    {"pc-loads-and-exchanges", {.text = "thumb bx r0 into ARM", .instruction = 0x4700, .cpsr = th,
                                .given = {{0, 0x00200000}}, .changed = {{15, 0x00200000}}, .cpsr_after = svc,
                                .pc_written = true}},
    {"user-bank-transfers", {.text = "stmia r0, {sp, lr}^ in Supervisor", .instruction = 0xE8C06000,
                             .given = {{0, M}}, .stored = {{M, user_sp}, {M + 4, user_lr}}}},
    {"user-bank-transfers", {.text = "ldm sp!, {pc}^ returns to User in Thumb", .instruction = 0xE8FD8000,
                             .given = {{13, M}}, .memory = {{M, 0x00300001}},
                             .changed = {{13, user_sp}, {14, user_lr}, {15, 0x00300000}},
                             .cpsr_after = T | usr, .pc_written = true}},
    {"thumb-high-low", {.text = "mov r0, r1 in the high form", .instruction = 0x4608, .cpsr = th,
                        .changed = {{0, 0x1010}}}},
    {"thumb-high-low", {.text = "add r0, r1 in the high form sets no flags", .instruction = 0x4408, .cpsr = th,
                        .changed = {{0, 0x1010}}}},
    {"thumb-high-low", {.text = "cmp r0, r1 in the high form", .instruction = 0x4508, .cpsr = th,
                        .cpsr_after = N | th}},
};

TEST(Deviations, EachIsPinned) {
    for (const auto& d : deviations) {
        // The key is the outer trace, so a failure names the list entry to look up; the check of
        // an ArmCase adds the row's own text beneath it.
        SCOPED_TRACE(d.key);
        // Unqualified, this is the check for ArmCase, brought in by the using directive. The other
        // two row types have their own, called by namespace. The ArmCase check uses non-fatal
        // expectations, so a failing row does not keep the later ones from running.
        check(d.row);
    }
    for (const auto& d : step_deviations) {
        SCOPED_TRACE(d.key);
        steps::check(d.row);
    }
    for (const auto& d : vfp_deviations) {
        SCOPED_TRACE(d.key);
        vfp::check(d.row);
    }
}

// The keys are the list items' bold words: "- **key**: ...".
TEST(Deviations, TheListAndTheTableNameTheSameEntries) {
    // Filled by deviation_keys when the list can't be used; it stays empty otherwise.
    std::string error;
    const std::set<std::string> listed = orvane_cpu_test::deviation_keys(ORVANE_CPU_DEVIATIONS, error);
    // Stops here, because comparing after a failed read would report a difference in keys and hide
    // the real cause.
    ASSERT_TRUE(error.empty()) << error;
    std::set<std::string> pinned;
    // Inserting builds a std::string from the pointer, so equal keys collapse by their characters.
    // That is what lets many rows share an entry.
    for (const auto& d : deviations) pinned.insert(d.key);
    for (const auto& d : step_deviations) pinned.insert(d.key);
    for (const auto& d : vfp_deviations) pinned.insert(d.key);
    // Equality works in both directions: a listed entry without a row fails, and so does a row
    // whose key is not in the list.
    EXPECT_EQ(listed, pinned);
}

}  // namespace

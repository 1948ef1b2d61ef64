// One Thumb instruction at a time: start state, halfword, and what must hold
// after; and the two halves of BL and BLX run in a row.
#include <gtest/gtest.h>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "step_case.h"
#include "test_bus.h"

namespace {

using namespace orvane_cpu;
using namespace orvane_cpu_test::step_cases;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::TestBus;

// Drives execute_thumb with single halfwords and with short sequences, and compares registers,
// flags, memory and the returned exit with expected values. Single steps go through check: the
// table rows are written by hand, while the undefined halfwords are built in loops and expect only
// an exit. A BL or BLX call needs two steps in a row, so its test uses run_thumb, which looks
// after r15 and pc_written between steps. Every start state has T set, and a row whose flags after
// the step lack T expects the instruction to have switched to ARM.
constexpr std::uint32_t th = T | svc;  // Thumb state in Supervisor mode
// Base address for the load and store rows, placed in r0, r1, r2 or sp so that expected addresses
// read as this base plus an offset. For push {r0, r1, lr}, sp starts at M + 0x100 and three words
// take 12 bytes, so sp ends at M + 0xF4, with r0 lowest and lr highest at M + 0xFC.
constexpr std::uint32_t M = data_base;

// Builds the exit expected for a refused halfword: first the address of the instruction itself,
// not r15, which reads 4 higher during the step, then the halfword. The other exits in the table
// fill the same two slots differently. A supervisor call gives its number and 0, so 0xDF32 gives
// 0x32, and a breakpoint gives its address and its operand, so 0xBE05 gives 5.
StepExit undefined_at(std::uint32_t address, std::uint32_t half) {
    return {StepKind::UndefinedInstruction, address, half};
}

// A row names only what matters to it. Registers not in .given keep their start labels, such as r1
// = 0x1010 and r8 = 0x8080, so add r8, r1 gives 0x9090. The third number in .memory and .stored is
// a size of 1 or 2 bytes, left out for a word. r15 is listed only together with .pc_written, so
// the ordinary advance is never spelled out. PC-relative rows use the read-ahead value: adr at
// 0x1002 reads 0x1006, aligns it to 0x1004 and adds 4, giving 0x1008.
const StepCase table[] = {
    // Shifts by an immediate.
    {.text = "lsrs r0, r1, #0 means 32: 0 with C = bit 31", .instruction = 0x0808, .cpsr = th,
     .given = {{1, 0x80000000}}, .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "lsrs r0, r1, #32 of a positive value clears C", .instruction = 0x0808, .cpsr = C | th,
     .given = {{1, 0x7FFFFFFF}}, .changed = {{0, 0}}, .cpsr_after = Z | th},
    {.text = "lsls r0, r1, #0 copies r1 and keeps C", .instruction = 0x0008, .cpsr = C | th,
     .given = {{1, 0x80000000}}, .changed = {{0, 0x80000000}}, .cpsr_after = N | C | th},
    {.text = "asrs r0, r1, #32 fills with the sign", .instruction = 0x1008, .cpsr = th, .given = {{1, 0x80000000}},
     .changed = {{0, 0xFFFFFFFF}}, .cpsr_after = N | C | th},
    {.text = "asrs r0, r1, #1 shifts bit 0 into C", .instruction = 0x1048, .cpsr = th, .given = {{1, 3}},
     .changed = {{0, 1}}, .cpsr_after = C | th},
    {.text = "lsls r0, r1, #31 keeps V", .instruction = 0x07C8, .cpsr = V | th, .given = {{1, 3}},
     .changed = {{0, 0x80000000}}, .cpsr_after = N | C | V | th},

    // Three-register and three-bit immediate additions.
    {.text = "adds r0, r1, r2: signed overflow", .instruction = 0x1888, .cpsr = th, .given = {{1, 0x7FFFFFFF}, {2, 1}},
     .changed = {{0, 0x80000000}}, .cpsr_after = N | V | th},
    {.text = "subs r0, r1, r2: equal operands", .instruction = 0x1A88, .cpsr = th, .given = {{1, 5}, {2, 5}},
     .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "adds r0, r1, #7: carry out", .instruction = 0x1DC8, .cpsr = th, .given = {{1, 0xFFFFFFF9}},
     .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "subs r0, r1, #1: borrow", .instruction = 0x1E48, .cpsr = C | th, .given = {{1, 0}},
     .changed = {{0, 0xFFFFFFFF}}, .cpsr_after = N | th},

    // 8-bit immediates.
    {.text = "movs r0, #0 sets Z, clears N, leaves C and V", .instruction = 0x2000, .cpsr = N | C | V | th,
     .changed = {{0, 0}}, .cpsr_after = Z | C | V | th},
    {.text = "movs r0, #255 clears Z", .instruction = 0x20FF, .cpsr = Z | th, .changed = {{0, 0xFF}},
     .cpsr_after = th},
    {.text = "cmp r0, #1 with r0 = 0 writes nothing", .instruction = 0x2801, .cpsr = th, .cpsr_after = N | th},
    {.text = "adds r0, #1 of all ones", .instruction = 0x3001, .cpsr = th, .given = {{0, 0xFFFFFFFF}},
     .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "subs r0, #1 of 0x80000000 overflows", .instruction = 0x3801, .cpsr = th, .given = {{0, 0x80000000}},
     .changed = {{0, 0x7FFFFFFF}}, .cpsr_after = C | V | th},

    // ALU operations.
    {.text = "ands keeps C and V", .instruction = 0x4008, .cpsr = C | V | th, .given = {{0, 0xF0}, {1, 0x3C}},
     .changed = {{0, 0x30}}, .cpsr_after = C | V | th},
    {.text = "eors of equal values", .instruction = 0x4048, .cpsr = th, .given = {{0, 7}, {1, 7}}, .changed = {{0, 0}},
     .cpsr_after = Z | th},
    {.text = "lsls by register 32 of 1 gives 0 with C = 1", .instruction = 0x4088, .cpsr = th,
     .given = {{0, 1}, {1, 32}}, .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "lsls by register 33 of 1 gives 0 with C = 0", .instruction = 0x4088, .cpsr = C | th,
     .given = {{0, 1}, {1, 33}}, .changed = {{0, 0}}, .cpsr_after = Z | th},
    {.text = "lsls by register 0x120 uses the low byte: 32", .instruction = 0x4088, .cpsr = th,
     .given = {{0, 1}, {1, 0x120}}, .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "lsls by register 0 keeps the value and C", .instruction = 0x4088, .cpsr = C | th,
     .given = {{0, 0x80000000}, {1, 0x100}}, .cpsr_after = N | C | th},
    {.text = "lsrs by register 32 gives 0 with C = bit 31", .instruction = 0x40C8, .cpsr = th,
     .given = {{0, 0x80000000}, {1, 32}}, .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "asrs by register 40 fills with the sign", .instruction = 0x4108, .cpsr = th,
     .given = {{0, 0x80000000}, {1, 40}}, .changed = {{0, 0xFFFFFFFF}}, .cpsr_after = N | C | th},
    {.text = "rors by register 32 keeps the value with C = bit 31", .instruction = 0x41C8, .cpsr = th,
     .given = {{0, 0x80000000}, {1, 32}}, .cpsr_after = N | C | th},
    {.text = "rors by register 4", .instruction = 0x41C8, .cpsr = C | th, .given = {{0, 0xF1}, {1, 4}},
     .changed = {{0, 0x1000000F}}, .cpsr_after = th},
    {.text = "adcs with C carries out of the 33-bit sum", .instruction = 0x4148, .cpsr = C | th,
     .given = {{0, 0xFFFFFFFF}, {1, 0}}, .changed = {{0, 0}}, .cpsr_after = Z | C | th},
    {.text = "sbcs with C clear subtracts one more", .instruction = 0x4188, .cpsr = th, .given = {{0, 5}, {1, 5}},
     .changed = {{0, 0xFFFFFFFF}}, .cpsr_after = N | th},
    {.text = "tst writes nothing", .instruction = 0x4208, .cpsr = th, .given = {{0, 1}, {1, 2}}, .cpsr_after = Z | th},
    {.text = "negs of 0 sets Z and C", .instruction = 0x4248, .cpsr = th, .given = {{1, 0}}, .changed = {{0, 0}},
     .cpsr_after = Z | C | th},
    {.text = "negs of 0x80000000 sets V", .instruction = 0x4248, .cpsr = th, .given = {{1, 0x80000000}},
     .changed = {{0, 0x80000000}}, .cpsr_after = N | V | th},
    {.text = "negs of 1", .instruction = 0x4248, .cpsr = C | th, .given = {{1, 1}}, .changed = {{0, 0xFFFFFFFF}},
     .cpsr_after = N | th},
    {.text = "cmp r0, r1 writes nothing", .instruction = 0x4288, .cpsr = th, .given = {{0, 0x80000000}, {1, 1}},
     .cpsr_after = C | V | th},
    {.text = "cmn r0, r1", .instruction = 0x42C8, .cpsr = th, .given = {{0, 0xFFFFFFFF}, {1, 1}},
     .cpsr_after = Z | C | th},
    {.text = "orrs", .instruction = 0x4308, .cpsr = th, .given = {{0, 0x80000000}, {1, 1}},
     .changed = {{0, 0x80000001}}, .cpsr_after = N | th},
    {.text = "muls wraps and keeps C and V", .instruction = 0x4348, .cpsr = C | V | th,
     .given = {{0, 0x10000}, {1, 0x10000}}, .changed = {{0, 0}}, .cpsr_after = Z | C | V | th},
    {.text = "bics", .instruction = 0x4388, .cpsr = th, .given = {{0, 0xFF}, {1, 0x0F}}, .changed = {{0, 0xF0}},
     .cpsr_after = th},
    {.text = "mvns", .instruction = 0x43C8, .cpsr = th, .given = {{1, 0}}, .changed = {{0, 0xFFFFFFFF}},
     .cpsr_after = N | th},

    // High registers and exchanges.
    {.text = "add r8, r1 sets no flags", .instruction = 0x4488, .cpsr = th, .changed = {{8, 0x9090}}},
    {.text = "add pc, r1 stays in Thumb and drops bit 0", .instruction = 0x448F, .cpsr = th, .given = {{1, 0x11}},
     .changed = {{15, A + 0x14}}, .pc_written = true},
    {.text = "cmp r8, r9", .instruction = 0x45C8, .cpsr = C | th, .cpsr_after = N | th},
    {.text = "mov r8, pc reads A + 4", .instruction = 0x46F8, .cpsr = th, .changed = {{8, A + 4}}},
    {.text = "mov r0, r8", .instruction = 0x4640, .cpsr = th, .changed = {{0, 0x8080}}},
    {.text = "mov pc, r0 with 0x1003 continues at 0x1002 in Thumb", .instruction = 0x4687, .cpsr = th,
     .given = {{0, 0x1003}}, .changed = {{15, 0x1002}}, .pc_written = true},
    {.text = "bx r0 with 0x1003 continues at 0x1002 in Thumb", .instruction = 0x4700, .cpsr = th,
     .given = {{0, 0x1003}}, .changed = {{15, 0x1002}}, .pc_written = true},
    {.text = "bx r0 with 0x1002 continues at 0x1000 in ARM", .instruction = 0x4700, .cpsr = th,
     .given = {{0, 0x1002}}, .changed = {{15, 0x1000}}, .cpsr_after = svc, .pc_written = true},
    {.text = "blx lr calls the old lr and links A + 3", .instruction = 0x47F0, .cpsr = th, .given = {{14, 0x00300001}},
     .changed = {{14, A + 3}, {15, 0x00300000}}, .pc_written = true},
    {.text = "blx r0 into ARM", .instruction = 0x4780, .cpsr = th, .given = {{0, 0x00300000}},
     .changed = {{14, A + 3}, {15, 0x00300000}}, .cpsr_after = svc, .pc_written = true},

    // PC- and SP-relative values.
    {.text = "adr r0, #4 at 0x1002 gives 0x1008", .instruction = 0xA001, .cpsr = th, .changed = {{0, 0x1008}},
     .address = 0x1002},
    {.text = "add r0, sp, #8", .instruction = 0xA802, .cpsr = th, .changed = {{0, 0xD0D8}}},
    {.text = "add sp, #8", .instruction = 0xB002, .cpsr = th, .changed = {{13, 0xD0D8}}},
    {.text = "sub sp, #8", .instruction = 0xB082, .cpsr = th, .changed = {{13, 0xD0C8}}},
    {.text = "ldr r0, [pc, #4] at A + 2 reads (A + 6 AND NOT 3) + 4", .instruction = 0x4801, .cpsr = th,
     .memory = {{A + 8, 0x1DEA1DEA}}, .changed = {{0, 0x1DEA1DEA}}, .address = A + 2},

    // Transfers.
    {.text = "str r0, [r1, r2]", .instruction = 0x5088, .cpsr = th, .given = {{0, 0xA0B0C0D0}, {1, M}, {2, 4}},
     .stored = {{M + 4, 0xA0B0C0D0}}},
    {.text = "strh r0, [r1, r2] at an odd address", .instruction = 0x5288, .cpsr = th,
     .given = {{0, 0xA0B0C0D0}, {1, M}, {2, 3}}, .stored = {{M + 3, 0xC0D0, 2}}},
    {.text = "strb r0, [r1, r2]", .instruction = 0x5488, .cpsr = th, .given = {{0, 0xA0B0C0D0}, {1, M}, {2, 1}},
     .stored = {{M + 1, 0xD0, 1}}},
    {.text = "ldrsb r0, [r1, r2]", .instruction = 0x5688, .cpsr = th, .given = {{1, M}, {2, 1}},
     .memory = {{M + 1, 0x80, 1}}, .changed = {{0, 0xFFFFFF80}}},
    {.text = "ldr r0, [r1, r2] unaligned", .instruction = 0x5888, .cpsr = th, .given = {{1, M}, {2, 2}},
     .memory = {{M + 2, 0x12345678}}, .changed = {{0, 0x12345678}}},
    {.text = "ldrh r0, [r1, r2]", .instruction = 0x5A88, .cpsr = th, .given = {{1, M}, {2, 2}},
     .memory = {{M + 2, 0x8001, 2}}, .changed = {{0, 0x8001}}},
    {.text = "ldrb r0, [r1, r2]", .instruction = 0x5C88, .cpsr = th, .given = {{1, M}, {2, 2}},
     .memory = {{M + 2, 0xFE, 1}}, .changed = {{0, 0xFE}}},
    {.text = "ldrsh r0, [r1, r2]", .instruction = 0x5E88, .cpsr = th, .given = {{1, M}, {2, 2}},
     .memory = {{M + 2, 0x8001, 2}}, .changed = {{0, 0xFFFF8001}}},
    {.text = "ldr r0, [r1, #4]", .instruction = 0x6848, .cpsr = th, .given = {{1, M}}, .memory = {{M + 4, 0x44}},
     .changed = {{0, 0x44}}},
    {.text = "str r0, [r1, #124]", .instruction = 0x67C8, .cpsr = th, .given = {{0, 0x7C}, {1, M}},
     .stored = {{M + 124, 0x7C}}},
    {.text = "ldrb r0, [r1, #31]", .instruction = 0x7FC8, .cpsr = th, .given = {{1, M}}, .memory = {{M + 31, 0x9F, 1}},
     .changed = {{0, 0x9F}}},
    {.text = "strb r0, [r1, #1]", .instruction = 0x7048, .cpsr = th, .given = {{0, 0x1234}, {1, M}},
     .stored = {{M + 1, 0x34, 1}}},
    {.text = "ldrh r0, [r1, #2]", .instruction = 0x8848, .cpsr = th, .given = {{1, M}}, .memory = {{M + 2, 0xBEEF, 2}},
     .changed = {{0, 0xBEEF}}},
    {.text = "strh r0, [r1, #62]", .instruction = 0x87C8, .cpsr = th, .given = {{0, 0x12345678}, {1, M}},
     .stored = {{M + 62, 0x5678, 2}}},
    {.text = "ldr r0, [sp, #8]", .instruction = 0x9802, .cpsr = th, .given = {{13, M}}, .memory = {{M + 8, 0x88}},
     .changed = {{0, 0x88}}},
    {.text = "str r0, [sp, #1020]", .instruction = 0x90FF, .cpsr = th, .given = {{0, 0x3FC}, {13, M}},
     .stored = {{M + 1020, 0x3FC}}},

    // PUSH, POP, LDMIA, STMIA.
    {.text = "push {r0, r1, lr}", .instruction = 0xB503, .cpsr = th, .given = {{13, M + 0x100}},
     .changed = {{13, M + 0xF4}}, .stored = {{M + 0xF4, 0}, {M + 0xF8, 0x1010}, {M + 0xFC, 0xE0E0}}},
    {.text = "pop {r0, r1}", .instruction = 0xBC03, .cpsr = th, .given = {{13, M}}, .memory = {{M, 10}, {M + 4, 11}},
     .changed = {{0, 10}, {1, 11}, {13, M + 8}}},
    {.text = "pop {r0, pc} of 0x00200000 continues in ARM", .instruction = 0xBD01, .cpsr = th, .given = {{13, M}},
     .memory = {{M, 10}, {M + 4, 0x00200000}}, .changed = {{0, 10}, {13, M + 8}, {15, 0x00200000}},
     .cpsr_after = svc, .pc_written = true},
    {.text = "pop {pc} of 0x00200001 stays in Thumb", .instruction = 0xBD00, .cpsr = th, .given = {{13, M}},
     .memory = {{M, 0x00200001}}, .changed = {{13, M + 4}, {15, 0x00200000}}, .pc_written = true},
    {.text = "ldmia r0!, {} adds 64 and moves nothing", .instruction = 0xC800, .cpsr = th, .given = {{0, M}},
     .changed = {{0, M + 64}}},
    {.text = "stmia r0!, {} adds 64 and stores nothing", .instruction = 0xC000, .cpsr = th, .given = {{0, M}},
     .changed = {{0, M + 64}}},
    {.text = "ldmia r0!, {r0, r1} leaves r0 = the loaded word", .instruction = 0xC803, .cpsr = th, .given = {{0, M}},
     .memory = {{M, 0xA}, {M + 4, 0xB}}, .changed = {{0, 0xA}, {1, 0xB}}},
    {.text = "ldmia r0!, {r1, r2} writes back", .instruction = 0xC806, .cpsr = th, .given = {{0, M}},
     .memory = {{M, 0xA}, {M + 4, 0xB}}, .changed = {{0, M + 8}, {1, 0xA}, {2, 0xB}}},
    {.text = "stmia r1!, {r0, r1} stores the old r1", .instruction = 0xC103, .cpsr = th, .given = {{1, M}},
     .changed = {{1, M + 8}}, .stored = {{M, 0}, {M + 4, M}}},
    {.text = "stmia r2!, {r1, r2}: a listed base not lowest stores its old value too", .instruction = 0xC206,
     .cpsr = th, .given = {{2, M}}, .changed = {{2, M + 8}}, .stored = {{M, 0x1010}, {M + 4, M}}},

    // Extension and reversal.
    {.text = "sxth", .instruction = 0xB208, .cpsr = th, .given = {{1, 0x00018000}}, .changed = {{0, 0xFFFF8000}}},
    {.text = "sxtb", .instruction = 0xB248, .cpsr = th, .given = {{1, 0x00000180}}, .changed = {{0, 0xFFFFFF80}}},
    {.text = "uxth", .instruction = 0xB288, .cpsr = th, .given = {{1, 0xFFFF8000}}, .changed = {{0, 0x8000}}},
    {.text = "uxtb", .instruction = 0xB2C8, .cpsr = th, .given = {{1, 0xFFFF8080}}, .changed = {{0, 0x80}}},
    {.text = "rev", .instruction = 0xBA08, .cpsr = th, .given = {{1, 0x11223344}}, .changed = {{0, 0x44332211}}},
    {.text = "rev16", .instruction = 0xBA48, .cpsr = th, .given = {{1, 0x11223344}}, .changed = {{0, 0x22114433}}},
    {.text = "revsh", .instruction = 0xBAC8, .cpsr = th, .given = {{1, 0x000080FF}}, .changed = {{0, 0xFFFFFF80}}},
    {.text = "0xBA88 (reversal op 2) is undefined", .instruction = 0xBA88, .cpsr = th,
     .exit = undefined_at(A, 0xBA88)},

    // Branches.
    {.text = "beq taken", .instruction = 0xD002, .cpsr = Z | th, .changed = {{15, A + 8}}, .pc_written = true},
    {.text = "beq not taken", .instruction = 0xD002, .cpsr = th},
    {.text = "ble backward with N != V", .instruction = 0xDDFE, .cpsr = N | th, .changed = {{15, A}},
     .pc_written = true},
    {.text = "b backward", .instruction = 0xE7FC, .cpsr = th, .changed = {{15, A - 4}}, .pc_written = true},
    {.text = "b with the largest forward offset", .instruction = 0xE3FF, .cpsr = th, .changed = {{15, A + 4 + 2046}},
     .pc_written = true},
    {.text = "bl prefix leaves r15 + (offset << 12) in lr", .instruction = 0xF001, .cpsr = th,
     .changed = {{14, A + 4 + 0x1000}}},
    {.text = "bl prefix with a negative offset", .instruction = 0xF7FF, .cpsr = th, .changed = {{14, A + 4 - 0x1000}}},
    {.text = "bl suffix adds to lr and links the next address + 1", .instruction = 0xF802, .cpsr = th,
     .given = {{14, 0x2000}}, .changed = {{14, A + 3}, {15, 0x2004}}, .pc_written = true},
    {.text = "blx suffix enters ARM at a word", .instruction = 0xE801, .cpsr = th, .given = {{14, 0x2000}},
     .changed = {{14, A + 3}, {15, 0x2000}}, .cpsr_after = svc, .pc_written = true},

    // Exits and the rest.
    {.text = "0xDE00 is undefined", .instruction = 0xDE00, .cpsr = th, .exit = undefined_at(A, 0xDE00)},
    {.text = "0xDF32 is a supervisor call past itself", .instruction = 0xDF32, .cpsr = th, .changed = {{15, A + 2}},
     .pc_written = true, .exit = {StepKind::SupervisorCall, 0x32, 0}},
    {.text = "swi at A + 2 continues at A + 4", .instruction = 0xDFFF, .cpsr = th, .changed = {{15, A + 4}},
     .pc_written = true, .exit = {StepKind::SupervisorCall, 0xFF, 0}, .address = A + 2},
    {.text = "bkpt at 0x00100000 reports it with r15 = 0x00100004", .instruction = 0xBE05, .cpsr = th,
     .exit = {StepKind::Breakpoint, 0x00100000, 5}},
    {.text = "0xBF30 (wfi) does nothing", .instruction = 0xBF30, .cpsr = th},
    {.text = "0xBF00 (nop) does nothing", .instruction = 0xBF00, .cpsr = th},
    {.text = "cpsid i sets i in Supervisor", .instruction = 0xB672, .cpsr = th, .cpsr_after = 0x80 | th},
    {.text = "cpsid i does nothing in User", .instruction = 0xB672, .cpsr = T | usr},
    {.text = "cpsie i clears i", .instruction = 0xB662, .cpsr = 0x80 | th, .cpsr_after = th},
    {.text = "cpsid aif", .instruction = 0xB677, .cpsr = th, .cpsr_after = 0x1C0 | th},
    {.text = "cpsie af leaves i", .instruction = 0xB665, .cpsr = 0x1C0 | th, .cpsr_after = 0x80 | th},
    {.text = "setend be does nothing", .instruction = 0xB658, .cpsr = th},
};

// Runs each row as a step of its own. Many rows start with a flag set that the instruction must
// clear or keep, because starting from clear flags would hide the difference: lsls by 33 begins
// with C set and must end with it clear, while lsls by 0 begins with C set and must leave it.
TEST(ExecuteThumb, Table) {
    for (const auto& c : table) check(c);
}

// The rows of the miscellaneous space that this processor lacks, among them
// the compare-and-branch of a later architecture.
TEST(ExecuteThumb, MiscellaneousRowsOfLaterArchitecturesAreUndefined) {
    // Bits 8 to 11 of a 0xBxxx halfword pick the row. These six have no instruction here; 0x1,
    // 0x3, 0x9 and 0xB are where the later compare-and-branch lives. The remaining rows hold sp
    // adjustment, extension, push, pop, cps and setend, reversal, bkpt and hints. The single gap
    // inside the reversal row, 0xBA88, is covered by the table instead.
    for (std::uint32_t row : {0x1u, 0x3u, 0x7u, 0x8u, 0x9u, 0xBu}) {
        // The low byte is tried with all bits clear, mixed and all set, because the refusal must
        // not depend on the operand bits. Six rows with three low bytes give 18 halfwords.
        for (std::uint32_t low : {0x00u, 0x5Au, 0xFFu}) {
            // Row 0x3 with low byte 0x5A gives 0xB000 | 0x300 | 0x5A = 0xB35A.
            const std::uint32_t half = 0xB000 | (row << 8) | low;
            // No register or flag change is listed, so the exit is the only effect expected. It
            // must carry the complete halfword, which is why half is passed to undefined_at as
            // well as being the instruction.
            check({.text = "an undefined miscellaneous halfword", .instruction = half, .cpsr = th,
                   .exit = undefined_at(A, half)});
        }
    }
}

// Runs halfwords from `address` as the callers do, until r15 leaves them.
void run_thumb(CpuState& state, TestBus& bus, std::uint32_t address, const std::vector<std::uint16_t>& code) {
    // Between steps r15 holds the plain address of the next instruction; the read-ahead value is
    // in place only while a step runs.
    state.regs[15] = address;
    // Allows at most one step per halfword, so a branch back into the code cannot loop for ever.
    // The backward call below relies on this: its target is its own first half, still inside the
    // code, and only the count ends the run after two steps.
    for (std::size_t k = 0; k < code.size(); ++k) {
        const std::uint32_t at = state.regs[15];
        // Stops before fetching once the code has left Thumb or r15 is outside the half-open range
        // of the code, leaving r15 at the branch target for the caller to compare. With two
        // halfwords the range is address up to but not including address + 4, so a call to address
        // + 8 ends the run. The test of T matters by itself, since an ARM target inside the range
        // would otherwise be executed as Thumb.
        if (!state.cpsr.t || at < address || at >= address + 2 * code.size()) return;
        // A Thumb instruction reads r15 as its own address plus 4, and the BL prefix builds lr
        // from that value, so this must be set before the step. A prefix with offset 0 at address
        // leaves address + 4 in lr.
        state.regs[15] = at + 4;
        // The byte distance from the start is halved to index the halfwords, so an instruction at
        // address + 2 is code[1]. Any exit other than step_continue is a fatal failure, but that
        // only returns from this helper; the calling test still goes on to its own comparisons.
        ASSERT_EQ(execute_thumb(state, bus, code[(at - address) / 2]), step_continue);
        if (state.pc_written) {
            // The instruction has already put its target in r15, so only the mark is removed. If
            // it stayed set, the next step that does not branch would be taken for a branch, and
            // r15 would be left at the read-ahead value, skipping a halfword.
            state.pc_written = false;
        } else {
            // Replaces the read-ahead value with the address of the next halfword. After a BL
            // prefix this leads to the suffix, which takes its return address from where it stands
            // itself.
            state.regs[15] = at + 2;
        }
    }
}

// Runs prefix and suffix as separate steps with lr as the only link between them. The prefix
// leaves r15 plus the high part of the offset in lr; the suffix adds the low part to form the
// target, then overwrites lr with the return address with bit 0 set. For a pair at address the
// return value is therefore address + 4 + 1 = address + 5, for BL and BLX alike.
TEST(ExecuteThumb, BlAndBlxRunAsTwoHalvesLinkedThroughLr) {
    // The pc, lr and thumb fields describe the state after both halves have run; the value lr
    // holds between the halves is covered by the prefix rows of the table.
    struct Case {
        const char* text;
        std::uint32_t address;
        std::vector<std::uint16_t> code;
        std::uint32_t pc;
        std::uint32_t lr;
        bool thumb;
    };
    // Starting at a halfword that is not word-aligned makes the alignment of BLX visible. The
    // prefix leaves 0x00100006 in lr, the suffix 0xE802 adds 4 to give 0x0010000A, and clearing
    // the low two bits gives 0x00100008. The return value is 0x00100007.
    constexpr std::uint32_t B = 0x00100002;  // B + 8 is not a word
    // The prefix offset is a signed 11-bit field counted in 4 KiB units, and the suffix offset is
    // unsigned and counted in halfwords. In the backward call, 0xF7FF contributes -0x1000 and
    // 0xFFFE contributes 0x7FE * 2 = 0xFFC, together -4 from address + 4, so the target is the
    // call itself. 0xF400 holds the lowest field value, -1024, which gives -0x400000.
    const Case cases[] = {
        {"0xF000 0xF802 calls A + 8 with lr = A + 5", A, {0xF000, 0xF802}, A + 8, A + 5, true},
        {"0xF000 0xE802 enters ARM at (A + 8) AND NOT 3", B, {0xF000, 0xE802}, (B + 8) & ~3u, B + 5, false},
        {"a backward call", A + 0x2000, {0xF7FF, 0xFFFE}, A + 0x2000 + 4 - 0x1000 + 0xFFC, A + 0x2000 + 5, true},
        {"the largest backward offset", A, {0xF400, 0xF800}, A + 4 - 0x400000, A + 5, true},
    };
    for (const auto& c : cases) {
        // Names the case in failures raised inside run_thumb too, as the trace lasts until the end
        // of the loop body.
        SCOPED_TRACE(c.text);
        // Each case needs a new state: a call leaves lr changed, and the BLX case leaves T clear,
        // which would make the next run_thumb return before its first step.
        CpuState state = labelled_state(T | svc, c.address);
        TestBus bus;
        run_thumb(state, bus, c.address, c.code);
        EXPECT_EQ(state.regs[15], c.pc);
        EXPECT_EQ(state.regs[14], c.lr);
        // T needs its own comparison, because neither address shows the instruction set: r15 has
        // bit 0 clear after both kinds of call, and lr has it set after both.
        EXPECT_EQ(state.cpsr.t, c.thumb);
    }
}

}  // namespace

// ARM loads, stores, block transfers, swaps and exclusives, one instruction
// at a time, and the short sequences that the monitor needs.
#include <gtest/gtest.h>

#include "cpu_fixtures.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "step_case.h"
#include "test_bus.h"

namespace {

using namespace orvane_cpu;
using namespace orvane_cpu_test::step_cases;
using orvane_cpu_test::labelled_state;
using orvane_cpu_test::psr_from_word;
using orvane_cpu_test::TestBus;

// Feeds encoded ARM words to execute_arm and compares the registers, status, memory and exclusive
// reservation it leaves behind. The table holds one step per row and hands it to check; the tests
// after it look at the exact list of bus accesses, at banked registers around a mode change, and
// at what one instruction leaves for the next. Each of those starts from labelled_state, overrides
// the registers it needs, executes, and then reads the same state and bus back. CpuState carries
// the registers and the reservation, the bus carries memory, and both are local, so nothing passes
// between tests.
constexpr std::uint32_t M = data_base;  // a data address; labelled r1 = 0x1010 lies in the window too

// Registers that a row does not give keep their labelled values, which is why strd r2 expects
// 0x2020 and 0x3030 in memory. When the base is also loaded, the loaded word wins over write-back:
// the first row ends with r0 = 0xCAFEF00D, not M + 4. In the rrx row r2 = 2 with C set gives the
// offset 0x80000001, and M - 0x80000001 plus that is M again. Designated initializers have to
// follow the declaration order of StepCase, so a new field value goes in its place, not at the
// end.
const StepCase table[] = {
    // Single transfers: indexing and write-back.
    {.text = "ldr r0, [r0], #4 leaves the loaded word", .instruction = 0xE4900004, .given = {{0, M}},
     .memory = {{M, 0xCAFEF00D}}, .changed = {{0, 0xCAFEF00D}}},
    {.text = "ldr r0, [r1, #4]! loads from r1 + 4 and writes it back", .instruction = 0xE5B10004, .given = {{1, M}},
     .memory = {{M + 4, 0x11223344}}, .changed = {{0, 0x11223344}, {1, M + 4}}},
    {.text = "ldr r0, [r1, #4] does not write back", .instruction = 0xE5910004, .given = {{1, M}},
     .memory = {{M + 4, 0x11223344}}, .changed = {{0, 0x11223344}}},
    {.text = "ldr r0, [r1, #-4] subtracts", .instruction = 0xE5110004, .given = {{1, M + 8}},
     .memory = {{M + 4, 0x55667788}}, .changed = {{0, 0x55667788}}},
    {.text = "ldrt r0, [r1], #4 acts as the post-indexed form", .instruction = 0xE4B10004, .given = {{1, M}},
     .memory = {{M, 0x01020304}}, .changed = {{0, 0x01020304}, {1, M + 4}}},
    {.text = "str r1, [r1], #4 stores the old r1", .instruction = 0xE4811004, .given = {{1, M}},
     .changed = {{1, M + 4}}, .stored = {{M, M}}},
    {.text = "str r1, [r1, #4]! stores the old r1 at the new address", .instruction = 0xE5A11004, .given = {{1, M}},
     .changed = {{1, M + 4}}, .stored = {{M + 4, M}}},
    {.text = "strbt r0, [r1], #-1 stores the low byte and steps down", .instruction = 0xE4610001,
     .given = {{0, 0xAABBCCDD}, {1, M + 3}}, .changed = {{1, M + 2}}, .stored = {{M + 3, 0xDD, 1}}},
    {.text = "str pc, [r0] stores A + 12", .instruction = 0xE580F000, .given = {{0, M}}, .stored = {{M, A + 12}}},
    {.text = "ldr pc, [r0] of 0x00200001 continues in Thumb at 0x00200000", .instruction = 0xE590F000,
     .given = {{0, M}}, .memory = {{M, 0x00200001}}, .changed = {{15, 0x00200000}}, .cpsr_after = T | svc,
     .pc_written = true},
    {.text = "ldr pc, [r0] of 0x00200006 stays in ARM and drops the low bits", .instruction = 0xE590F000,
     .given = {{0, M}}, .memory = {{M, 0x00200006}}, .changed = {{15, 0x00200004}}, .pc_written = true},
    {.text = "ldr r0, [pc, #4] reads A + 12", .instruction = 0xE59F0004, .memory = {{A + 12, 0x600DC0DE}},
     .changed = {{0, 0x600DC0DE}}},
    {.text = "ldr r0, [pc, #-8] reads A", .instruction = 0xE51F0008, .memory = {{A, 0xE51F0008}},
     .changed = {{0, 0xE51F0008}}},
    {.text = "ldr r0, [pc], #4 writes the base back through the PC-write rule", .instruction = 0xE49F0004,
     .memory = {{A + 8, 0x12345678}}, .changed = {{0, 0x12345678}, {15, A + 12}}, .pc_written = true},
    {.text = "str r0, [pc, #4]! stores at A + 12 and continues there", .instruction = 0xE5AF0004,
     .given = {{0, 0x0BADF00D}}, .changed = {{15, A + 12}}, .pc_written = true, .stored = {{A + 12, 0x0BADF00D}}},
    {.text = "a word load at 0x1001 reads bytes 0x1001-0x1004 unrotated", .instruction = 0xE5910000,
     .given = {{1, M + 1}}, .memory = {{M, 0x44332211}, {M + 4, 0x88776655}}, .changed = {{0, 0x55443322}}},
    {.text = "a word store at 0x1003 writes bytes 0x1003-0x1006", .instruction = 0xE5810000,
     .given = {{0, 0xA1B2C3D4}, {1, M + 3}}, .stored = {{M + 3, 0xA1B2C3D4}}},
    {.text = "ldrb zero-extends", .instruction = 0xE5D10000, .given = {{1, M + 2}}, .memory = {{M + 2, 0x80, 1}},
     .changed = {{0, 0x80}}},
    {.text = "strb stores the low byte only", .instruction = 0xE5C10000, .given = {{0, 0x123456FE}, {1, M + 5}},
     .stored = {{M + 5, 0xFE, 1}}},

    // Register offsets.
    {.text = "ldr r0, [r1, r2, lsl #2]", .instruction = 0xE7910102, .given = {{1, M}, {2, 3}},
     .memory = {{M + 12, 0x0C0C0C0C}}, .changed = {{0, 0x0C0C0C0C}}},
    {.text = "lsr #32 (encoded 0) gives an offset of 0", .instruction = 0xE7910022, .given = {{1, M}, {2, 0xFFFFFFFF}},
     .memory = {{M, 0x00000ACE}}, .changed = {{0, 0x00000ACE}}},
    {.text = "asr #32 of a negative offset is all ones, subtracted: + 1", .instruction = 0xE7110042,
     .given = {{1, M}, {2, 0x80000000}}, .memory = {{M + 1, 0xF00DFACE}}, .changed = {{0, 0xF00DFACE}}},
    {.text = "rrx shifts C in: the address wraps modulo 2^32", .instruction = 0xE7910062, .cpsr = C | svc,
     .given = {{1, M - 0x80000001u}, {2, 2}}, .memory = {{M, 0x0000BEEF}}, .changed = {{0, 0x0000BEEF}}},
    {.text = "rrx with C clear", .instruction = 0xE7910062, .given = {{1, M}, {2, 8}}, .memory = {{M + 4, 0x44}},
     .changed = {{0, 0x44}}},

    // Halfword, signed and doubleword transfers.
    {.text = "ldrsh of 0x8001 gives 0xFFFF8001", .instruction = 0xE1D100F0, .given = {{1, M}},
     .memory = {{M, 0x8001, 2}}, .changed = {{0, 0xFFFF8001}}},
    {.text = "ldrsb of 0x80 gives 0xFFFFFF80", .instruction = 0xE1D100D0, .given = {{1, M}}, .memory = {{M, 0x80, 1}},
     .changed = {{0, 0xFFFFFF80}}},
    {.text = "ldrsb r0, [r1, #-1]", .instruction = 0xE15100D1, .given = {{1, M + 1}}, .memory = {{M, 0x7F, 1}},
     .changed = {{0, 0x7F}}},
    {.text = "ldrh zero-extends and may be unaligned", .instruction = 0xE1D100B0, .given = {{1, M + 1}},
     .memory = {{M + 1, 0x8001, 2}}, .changed = {{0, 0x8001}}},
    {.text = "ldrh r0, [r1, r2]! writes back", .instruction = 0xE1B100B2, .given = {{1, M}, {2, 6}},
     .memory = {{M + 6, 0x1234, 2}}, .changed = {{0, 0x1234}, {1, M + 6}}},
    {.text = "ldrh r0, [r1], -r2 post-indexed", .instruction = 0xE01100B2, .given = {{1, M + 6}, {2, 6}},
     .memory = {{M + 6, 0x4321, 2}}, .changed = {{0, 0x4321}, {1, M}}},
    {.text = "ldrh r0, [r0, #2]! keeps the loaded value", .instruction = 0xE1F000B2, .given = {{0, M}},
     .memory = {{M + 2, 0x0BAD, 2}}, .changed = {{0, 0x0BAD}}},
    {.text = "ldrh pc does not interwork", .instruction = 0xE1D0F0B0, .given = {{0, M}}, .memory = {{M, 0x1237, 2}},
     .changed = {{15, 0x1234}}, .pc_written = true},
    {.text = "strh pc, [r0] stores the low half of A + 8", .instruction = 0xE1C0F0B0, .given = {{0, M}},
     .stored = {{M, (A + 8) & 0xFFFF, 2}}},
    {.text = "ldrd r1, [r0] (odd Rd) fills r1 and r2", .instruction = 0xE1C010D0, .given = {{0, M}},
     .memory = {{M, 0x11111111}, {M + 4, 0x22222222}}, .changed = {{1, 0x11111111}, {2, 0x22222222}}},
    {.text = "ldrd r0, [r0], #8 keeps the loaded base", .instruction = 0xE0C000D8, .given = {{0, M}},
     .memory = {{M, 0xAAAA0000}, {M + 4, 0xBBBB0000}}, .changed = {{0, 0xAAAA0000}, {1, 0xBBBB0000}}},
    {.text = "ldrd r14, [r0] puts the second word into r15", .instruction = 0xE1C0E0D0, .given = {{0, M}},
     .memory = {{M, 0xEEEE0000}, {M + 4, 0x00300003}}, .changed = {{14, 0xEEEE0000}, {15, 0x00300000}},
     .pc_written = true},
    {.text = "ldrd at an unaligned address", .instruction = 0xE1C000D0, .given = {{0, M + 2}},
     .memory = {{M + 2, 0x01234567}, {M + 6, 0x89ABCDEF}}, .changed = {{0, 0x01234567}, {1, 0x89ABCDEF}}},
    {.text = "strd r2, [r0, #-8]! writes back after the stores", .instruction = 0xE16020F8, .given = {{0, M + 8}},
     .changed = {{0, M}}, .stored = {{M, 0x2020}, {M + 4, 0x3030}}},
    {.text = "strd r1, [r0] (odd Rd) stores r1 and r2", .instruction = 0xE1C010F0, .given = {{0, M}},
     .stored = {{M, 0x1010}, {M + 4, 0x2020}}},
    {.text = "ldrd with Rd = r15 is undefined", .instruction = 0xE1C0F0D0, .given = {{0, M}},
     .exit = undefined_at_a(0xE1C0F0D0)},
    {.text = "strd with Rd = r15 is undefined", .instruction = 0xE1C0F0F0, .given = {{0, M}},
     .exit = undefined_at_a(0xE1C0F0F0)},

    // Block transfers.
    {.text = "ldm r0, {} loads r15 from r0", .instruction = 0xE8900000, .given = {{0, M}},
     .memory = {{M, 0x00300000}}, .changed = {{15, 0x00300000}}, .pc_written = true},
    {.text = "ldm r0!, {} adds 64", .instruction = 0xE8B00000, .given = {{0, M}}, .memory = {{M, 0x00300001}},
     .changed = {{0, M + 64}, {15, 0x00300000}}, .cpsr_after = T | svc, .pc_written = true},
    {.text = "ldmdb r0!, {} loads r15 from r0 - 64", .instruction = 0xE9300000, .given = {{0, M + 64}},
     .memory = {{M, 0x00300008}}, .changed = {{0, M}, {15, 0x00300008}}, .pc_written = true},
    {.text = "stm r0!, {} stores A + 12 and adds 64", .instruction = 0xE8A00000, .given = {{0, M}},
     .changed = {{0, M + 64}}, .stored = {{M, A + 12}}},
    {.text = "stmdb sp!, {r0, sp} stores the new base for sp", .instruction = 0xE92D2001, .given = {{13, M + 0x100}},
     .changed = {{13, M + 0xF8}}, .stored = {{M + 0xF8, 0}, {M + 0xFC, M + 0xF8}}},
    {.text = "stmdb sp!, {sp, lr} stores sp as it was", .instruction = 0xE92D6000, .given = {{13, M + 0x100}},
     .changed = {{13, M + 0xF8}}, .stored = {{M + 0xF8, M + 0x100}, {M + 0xFC, 0xE0E0}}},
    {.text = "stmia r0!, {r0, r1}: r0 lowest stores its old value", .instruction = 0xE8A00003, .given = {{0, M}},
     .changed = {{0, M + 8}}, .stored = {{M, M}, {M + 4, 0x1010}}},
    {.text = "stmia r1!, {r0, r1}: r1 not lowest stores the new base", .instruction = 0xE8A10003, .given = {{1, M}},
     .changed = {{1, M + 8}}, .stored = {{M, 0}, {M + 4, M + 8}}},
    {.text = "stm r0, {pc} stores A + 12", .instruction = 0xE8808000, .given = {{0, M}}, .stored = {{M, A + 12}}},
    {.text = "ldmia r0!, {r0, r1} leaves r0 = the loaded word", .instruction = 0xE8B00003, .given = {{0, M}},
     .memory = {{M, 0xAAAAAAAA}, {M + 4, 0xBBBBBBBB}}, .changed = {{0, 0xAAAAAAAA}, {1, 0xBBBBBBBB}}},
    {.text = "ldmib r0!, {r1, r2}", .instruction = 0xE9B00006, .given = {{0, M}},
     .memory = {{M + 4, 0x14}, {M + 8, 0x18}}, .changed = {{0, M + 8}, {1, 0x14}, {2, 0x18}}},
    {.text = "ldmda r0!, {r1, r2}", .instruction = 0xE8300006, .given = {{0, M + 8}},
     .memory = {{M + 4, 0x14}, {M + 8, 0x18}}, .changed = {{0, M}, {1, 0x14}, {2, 0x18}}},
    {.text = "ldmdb r0!, {r1, r2}", .instruction = 0xE9300006, .given = {{0, M + 8}},
     .memory = {{M, 0x10}, {M + 4, 0x14}}, .changed = {{0, M}, {1, 0x10}, {2, 0x14}}},
    {.text = "ldm r0, {r1, pc} interworks on the last word", .instruction = 0xE8908002, .given = {{0, M}},
     .memory = {{M, 0x11}, {M + 4, 0x00300001}}, .changed = {{1, 0x11}, {15, 0x00300000}}, .cpsr_after = T | svc,
     .pc_written = true},
    {.text = "ldm at an unaligned address", .instruction = 0xE8B0001E, .given = {{0, M + 1}},
     .memory = {{M + 1, 1}, {M + 5, 2}, {M + 9, 3}, {M + 13, 4}},
     .changed = {{0, M + 17}, {1, 1}, {2, 2}, {3, 3}, {4, 4}}},
    {.text = "stmia r0, {sp, lr}^ in Supervisor stores the user bank", .instruction = 0xE8C06000, .given = {{0, M}},
     .stored = {{M, user_sp}, {M + 4, user_lr}}},
    {.text = "stmia r0, {sp, lr}^ in System stores the current ones", .instruction = 0xE8C06000, .cpsr = sys,
     .given = {{0, M}}, .stored = {{M, 0xD0D0}, {M + 4, 0xE0E0}}},
    {.text = "stmia r0, {r8}^ outside Fiq stores r8", .instruction = 0xE8C00100, .given = {{0, M}},
     .stored = {{M, 0x8080}}},
    {.text = "ldm r0, {sp}^ in System loads sp", .instruction = 0xE8D02000, .cpsr = sys, .given = {{0, M}},
     .memory = {{M, 0x5EED}}, .changed = {{13, 0x5EED}}},
    {.text = "ldreq under a failed condition does nothing", .instruction = 0x05910000, .given = {{1, M}}},

    // Swaps.
    {.text = "swp r0, r1, [r2]", .instruction = 0xE1020091, .given = {{1, 0x12345678}, {2, M}},
     .memory = {{M, 0x0DDBA11}}, .changed = {{0, 0x0DDBA11}}, .stored = {{M, 0x12345678}}},
    {.text = "swpb r0, r1, [r2] moves one byte, zero-extended", .instruction = 0xE1420091,
     .given = {{1, 0x123456AB}, {2, M + 1}}, .memory = {{M + 1, 0xF0, 1}}, .changed = {{0, 0xF0}},
     .stored = {{M + 1, 0xAB, 1}}},
    {.text = "swp r0, r0, [r2] swaps r0 with memory", .instruction = 0xE1020090, .given = {{0, 7}, {2, M}},
     .memory = {{M, 9}}, .changed = {{0, 9}}, .stored = {{M, 7}}},
    {.text = "swp pc, r1, [r2] does not interwork", .instruction = 0xE102F091, .given = {{2, M}},
     .memory = {{M, 0x00300001}}, .changed = {{15, 0x00300000}}, .pc_written = true, .stored = {{M, 0x1010}}},
    {.text = "swp to the reserved address keeps the reservation", .instruction = 0xE1020091, .given = {{2, M}},
     .memory = {{M, 5}}, .changed = {{0, 5}}, .stored = {{M, 0x1010}}, .reserved = M},

    // Exclusives.
    {.text = "ldrex reserves the address", .instruction = 0xE1910F9F, .given = {{1, M}}, .memory = {{M, 0x7777}},
     .changed = {{0, 0x7777}}, .reserved = {}, .reserves = M},
    {.text = "a new ldrex replaces the reservation", .instruction = 0xE1910F9F, .given = {{1, M + 8}},
     .memory = {{M + 8, 1}}, .changed = {{0, 1}}, .reserved = M, .reserves = M + 8},
    {.text = "ldrexb zero-extends", .instruction = 0xE1D10F9F, .given = {{1, M + 3}}, .memory = {{M + 3, 0x99, 1}},
     .changed = {{0, 0x99}}, .reserves = M + 3},
    {.text = "ldrexh zero-extends", .instruction = 0xE1F10F9F, .given = {{1, M + 2}}, .memory = {{M + 2, 0x9988, 2}},
     .changed = {{0, 0x9988}}, .reserves = M + 2},
    {.text = "ldrexd r2, r3, [r1]", .instruction = 0xE1B12F9F, .given = {{1, M}}, .memory = {{M, 0x22}, {M + 4, 0x33}},
     .changed = {{2, 0x22}, {3, 0x33}}, .reserves = M},
    {.text = "ldrexd r14, r15 puts the second word into r15", .instruction = 0xE1B1EF9F, .given = {{1, M}},
     .memory = {{M, 0xEE}, {M + 4, 0x00300002}}, .changed = {{14, 0xEE}, {15, 0x00300000}}, .pc_written = true,
     .reserves = M},
    {.text = "ldrexd with Rd = r15 is undefined and keeps the monitor", .instruction = 0xE1B1FF9F, .given = {{1, M}},
     .exit = undefined_at_a(0xE1B1FF9F)},
    {.text = "strex to the reserved address gives 0 and drops it", .instruction = 0xE1802F91, .given = {{0, M}},
     .changed = {{2, 0}}, .stored = {{M, 0x1010}}, .reserved = M, .drops_reservation = true},
    {.text = "strex without a reservation gives 1 and writes nothing", .instruction = 0xE1802F91, .given = {{0, M}},
     .changed = {{2, 1}}, .reserved = {}},
    {.text = "strex to another address gives 1 and keeps the reservation", .instruction = 0xE1802F91,
     .given = {{0, M + 4}}, .changed = {{2, 1}}, .reserved = M},
    {.text = "strex to another address inside the same word still fails", .instruction = 0xE1802F91,
     .given = {{0, M + 1}}, .changed = {{2, 1}}, .reserved = M},
    {.text = "strexb stores one byte", .instruction = 0xE1C02F91, .given = {{0, M + 1}, {1, 0xABCD}},
     .changed = {{2, 0}}, .stored = {{M + 1, 0xCD, 1}}, .reserved = M + 1, .drops_reservation = true},
    {.text = "strexh stores one halfword", .instruction = 0xE1E02F91, .given = {{0, M + 2}, {1, 0xABCDEF}},
     .changed = {{2, 0}}, .stored = {{M + 2, 0xCDEF, 2}}, .reserved = M + 2, .drops_reservation = true},
    {.text = "strexd r2, r4, r5, [r0] stores two words", .instruction = 0xE1A02F94, .given = {{0, M}},
     .changed = {{2, 0}}, .stored = {{M, 0x4040}, {M + 4, 0x5050}}, .reserved = M, .drops_reservation = true},
    {.text = "strexd with Rt = r15 is undefined", .instruction = 0xE1A02F9F, .given = {{0, M}},
     .exit = undefined_at_a(0xE1A02F9F), .reserved = M},
    {.text = "strex with Rd = r15 passes the status through the PC-write rule", .instruction = 0xE180FF91,
     .given = {{0, M + 4}}, .changed = {{15, 0}}, .pc_written = true, .reserved = M},
    {.text = "an ordinary store to the reserved address keeps the reservation", .instruction = 0xE5810000,
     .given = {{1, M}}, .stored = {{M, 0}}, .reserved = M},
};

// Each row goes to check on its own, so it must state its whole starting point, including a
// reservation that it needs. Effects that build up over several instructions belong in
// MonitorSequences instead.
TEST(LoadStore, Table) {
    for (const auto& c : table) check(c);
}

// A bus that writes down every access it is asked for.
struct Access {
    // True for the three write calls and false for the reads, so a swap shows as false, then true,
    // at one address.
    bool write;
    // The address exactly as the executor passed it, unaligned or wrapped, before the inner bus
    // does anything with it.
    std::uint32_t address;
    // Width in bytes: 1, 2 or 4. The value moved is not kept, so a test that cares about data has
    // to look at the registers or the inner bus.
    unsigned size;
    // Lets two logs be compared as vectors, which makes the order and the number of accesses count
    // as well as their contents.
    bool operator==(const Access&) const = default;
};
// Has no base class and offers the same six access functions that execute_arm uses on a TestBus,
// so it can be passed in its place. Each function logs first and then forwards, and a word that
// the inner bus may take apart still leaves a single entry, because the inner bus calls its own
// functions and not these.
struct RecordingBus {
    // Reached directly by the tests to map memory, place words and read counters, so that setting
    // up adds nothing to the log.
    TestBus inner;
    // Grows in the order of the requests and is not emptied anywhere, so each case needs a new
    // bus.
    std::vector<Access> log;
    // The comma operator runs push_back first and then yields the inner read as the return value;
    // swapping the two operands would return nothing usable.
    std::uint8_t read8(std::uint32_t a) { return log.push_back({false, a, 1}), inner.read8(a); }
    std::uint16_t read16(std::uint32_t a) { return log.push_back({false, a, 2}), inner.read16(a); }
    std::uint32_t read32(std::uint32_t a) { return log.push_back({false, a, 4}), inner.read32(a); }
    // The writes use the same comma form as a plain statement, so an access is on record before
    // the inner bus sees it, even where nothing is mapped.
    void write8(std::uint32_t a, std::uint8_t v) { log.push_back({true, a, 1}), inner.write8(a, v); }
    void write16(std::uint32_t a, std::uint16_t v) { log.push_back({true, a, 2}), inner.write16(a, v); }
    void write32(std::uint32_t a, std::uint32_t v) { log.push_back({true, a, 4}), inner.write32(a, v); }
};

// Addresses wrap modulo 2^32, and each register is one word access however
// the addresses fall: the bus, not the executor, splits what crosses a page.
TEST(LoadStore, BlockTransferWrapsAroundTheAddressSpaceOneAccessPerRegister) {
    RecordingBus bus;
    // The window is the last eight bytes of the address space and ends exactly at 2^32. Addresses
    // 0 and 4 stay unmapped, which lets the wrapped half of the transfer be told from the first
    // half.
    bus.inner.map(0xFFFFFFF8, 8);
    bus.inner.place_words(0xFFFFFFF8, {0x11111111, 0x22222222});
    CpuState state = labelled_state(svc);
    state.regs[0] = 0xFFFFFFF8;
    EXPECT_EQ(execute_arm(state, bus, 0xE890001E), step_continue);  // ldmia r0, {r1-r4}
    // The four addresses are the base plus 0, 4, 8 and 12: 0xFFFFFFF8 + 8 is 2^32, which wraps to
    // 0, and the last one is 4. Comparing the whole log also rules out extra accesses and
    // byte-sized pieces.
    EXPECT_EQ(bus.log, (std::vector<Access>{{false, 0xFFFFFFF8, 4}, {false, 0xFFFFFFFC, 4}, {false, 0x0, 4},
                                            {false, 0x4, 4}}));
    EXPECT_EQ(state.regs[1], 0x11111111u);
    EXPECT_EQ(state.regs[2], 0x22222222u);
    // The labelled r3 is 0x3030, so a zero here shows that the register was loaded from the
    // unmapped word rather than skipped.
    EXPECT_EQ(state.regs[3], 0u);
    EXPECT_EQ(state.regs[4], 0u);
    // Counts the two word reads at 0 and 4, not the eight bytes they cover.
    EXPECT_EQ(bus.inner.unmapped_reads, 2u);
    // The W bit is clear in this encoding, so the base must survive even though the addresses
    // wrapped.
    EXPECT_EQ(state.regs[0], 0xFFFFFFF8u);
}

TEST(LoadStore, DoublewordAndUnalignedWordsAreSingleAccessesAtTheirAddresses) {
    struct Case {
        const char* text;
        std::uint32_t word;
        // Goes into both r1 and r13, so one field serves the rows that address through r1 and the
        // push, which uses sp.
        std::uint32_t base;
        std::vector<Access> log;
    };
    // The bases are chosen so that an access crosses a boundary. The ldr at 0x1FFE covers 0x1FFE
    // to 0x2001 and must still be one word access. The push starts from sp = 2 and needs eight
    // bytes: 2 - 8 wraps to 0xFFFFFFFA, and the second word goes to 0xFFFFFFFE, whose last two
    // bytes lie past the top of the address space.
    const Case cases[] = {
        {"ldr r0, [r1] at 0x1FFE", 0xE5910000, 0x1FFE, {{false, 0x1FFE, 4}}},
        {"ldrd r2, [r1] at 0xFFFFFFFC wraps to 0", 0xE1C120D0, 0xFFFFFFFC, {{false, 0xFFFFFFFC, 4}, {false, 0, 4}}},
        {"strd r2, [r1] at 0x1FFA", 0xE1C120F0, 0x1FFA, {{true, 0x1FFA, 4}, {true, 0x1FFE, 4}}},
        {"strh r0, [r1] at 0x1FFF", 0xE1C100B0, 0x1FFF, {{true, 0x1FFF, 2}}},
        {"swp r0, r2, [r1] at 0x1003", 0xE1010092, 0x1003, {{false, 0x1003, 4}, {true, 0x1003, 4}}},
        {"push {r0, r1} at sp = 2", 0xE92D0003, 2, {{true, 0xFFFFFFFA, 4}, {true, 0xFFFFFFFE, 4}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Nothing is mapped, since only the requests are judged here, and a new bus per row keeps
        // the earlier rows out of the log.
        RecordingBus bus;
        CpuState state = labelled_state(svc);
        state.regs[1] = c.base;
        // Set for every row, although only the push reads it.
        state.regs[13] = c.base;
        // The step result and the final registers are ignored on purpose of this test: the log
        // alone decides, so a row says nothing about the loaded values.
        execute_arm(state, bus, c.word);
        EXPECT_EQ(bus.log, c.log);
    }
}

// LDMFD sp!, {pc}^: the base is written back in Supervisor mode, then the
// saved status comes back and bit 0 of the loaded word picks the state.
TEST(LoadStore, ExceptionReturnThroughLdmWritesTheBaseBackBeforeTheModeChanges) {
    TestBus bus;
    bus.map(M, 0x100);
    // Bit 0 is set while the saved status below has T clear, so the two sources disagree and the
    // test can tell which one decides the state.
    bus.place_words(M, {0x00300001});
    CpuState state = labelled_state(svc);
    state.regs[13] = M;
    // Mode and C differ from the Supervisor status the test starts with, so finding them in cpsr
    // afterwards shows that the saved status was copied back.
    state.spsr = psr_from_word(C | usr);  // User, ARM
    EXPECT_EQ(execute_arm(state, bus, 0xE8FD8000), step_continue);
    EXPECT_EQ(state.cpsr.mode, Mode::User);
    // T comes from bit 0 of the loaded word, 0x00300001, and overrides the clear T of the saved
    // status.
    EXPECT_TRUE(state.cpsr.t);
    EXPECT_TRUE(state.cpsr.c);
    // Bit 0 only selects the state and is removed from the address.
    EXPECT_EQ(state.regs[15], 0x00300000u);
    EXPECT_TRUE(state.pc_written);
    // Had the base been written back after the mode change, M + 4 would have landed here, in the
    // User sp. Seeing user_sp shows that the bank was switched in and left untouched.
    EXPECT_EQ(state.regs[13], user_sp);
    EXPECT_EQ(state.regs[14], user_lr);
    EXPECT_EQ(state.banked_sp_lr[2].sp, M + 4);  // the supervisor's sp, written back
    // The labelled lr of Supervisor mode, put away in its bank when the mode changed.
    EXPECT_EQ(state.banked_sp_lr[2].lr, 0xE0E0u);
}

// The user-bank forms in Fiq mode reach the other modes' r8-r12 and the
// shared r13 and r14, leaving FIQ's own registers alone.
TEST(LoadStore, UserBankTransfersInFiqUseTheOtherModesRegisters) {
    TestBus bus;
    bus.map(M, 0x100);
    // In this mode regs holds FIQ's own r8 to r14, so the registers that the instruction must
    // reach lie in user_r8_r12 and in a banked pair.
    CpuState state = labelled_state(fiq);
    state.regs[0] = M;
    // Gives each register its own value, 0x0B000008 for r8 up to 0x0B00000C for r12, so that a
    // wrong order shows up as well as a wrong bank.
    for (std::uint32_t k = 0; k < 5; ++k) state.user_r8_r12[k] = 0x0B000008 + k;

    execute_arm(state, bus, 0xE8C07F00);  // stmia r0, {r8-r14}^
    // The lowest register goes to the lowest address, so r8 is at M and r12 at M + 16, followed by
    // sp at M + 20 and lr at M + 24.
    for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(bus.read32(M + 4 * k), 0x0B000008 + k);
    EXPECT_EQ(bus.read32(M + 20), user_sp);
    EXPECT_EQ(bus.read32(M + 24), user_lr);

    // Replaces the words just stored with new ones, so the load below cannot pass by bringing back
    // the values that the bank already held.
    bus.place_words(M, {1, 2, 3, 4, 5, 6, 7});
    // Taken after the store and just before the load, so the comparisons below show the effect of
    // the load alone.
    const CpuState before = state;
    execute_arm(state, bus, 0xE8D07F00);  // ldmia r0, {r8-r14}^
    // Covers the whole array, so it would also catch a change to the base in r0 or to r15; the
    // executor does not advance r15 for an instruction that does not write it.
    EXPECT_EQ(state.regs, before.regs);
    EXPECT_EQ(state.user_r8_r12, (std::array<std::uint32_t, 5>{1, 2, 3, 4, 5}));
    // Entry 5 is the sp and lr pair that User and System share. The sixth and seventh words, at M
    // + 20 and M + 24, end up there.
    EXPECT_EQ(state.banked_sp_lr[5], (SpLr{6, 7}));
    // The transfer must not leave the processor in another mode or touch the flags, even though it
    // reads and writes another mode's registers.
    EXPECT_EQ(state.cpsr, before.cpsr);
}

// Short runs of instructions through the monitor.
TEST(LoadStore, MonitorSequences) {
    struct Case {
        const char* text;
        // Executed in order on one state and one bus, so each word sees the reservation and the
        // memory left by the one before. In the row with two strex, the str between them puts M +
        // 4 into memory; a second strex that wrongly succeeded would replace it with 0x1010.
        std::vector<std::uint32_t> words;
        // A sequence without a store-exclusive leaves r2 at its label, 0x2020, which is neither of
        // the two status values.
        std::uint32_t status;  // r2 at the end
        std::uint32_t memory;  // the word at M at the end
        // Empty means that no reservation may remain, whether a successful strex or a clrex
        // removed it.
        std::optional<std::uint32_t> reservation;
    };
    // r0 = M, r1 = 0x1010, r3 = M + 4.
    const Case cases[] = {
        {"ldrex, strex succeed", {0xE1904F9F, 0xE1802F91}, 0, 0x1010, {}},
        {"ldrex, swp, strex: the swap does not break the reservation",
         {0xE1904F9F, 0xE1005093, 0xE1802F91}, 0, 0x1010, {}},  // swp r5, r3, [r0]
        {"ldrex, str, strex: an ordinary store does not break it either",
         {0xE1904F9F, 0xE5803000, 0xE1802F91}, 0, 0x1010, {}},  // str r3, [r0]
        {"ldrex, strex, strex: the second fails and writes nothing",
         {0xE1904F9F, 0xE1802F91, 0xE5803000, 0xE1802F91}, 1, M + 4, {}},
        {"ldrex, strex elsewhere, strex: the failed one keeps the reservation",
         {0xE1904F9F, 0xE1832F91, 0xE1802F91}, 0, 0x1010, {}},
        {"ldrex, clrex, strex fails", {0xE1904F9F, 0xF57FF01F, 0xE1802F91}, 1, 0x0BADCAFE, {}},
        {"ldrexb then strex of a word at the same address succeeds: no size is kept",
         {0xE1D04F9F, 0xE1802F91}, 0, 0x1010, {}},
        {"ldrex, a mode switch and back, strex succeeds",
         {0xE1904F9F, 0xE321F01F, 0xE321F013, 0xE1802F91}, 0, 0x1010, {}},  // msr cpsr_c, #0x1f; #0x13
        {"ldrex with no store-exclusive keeps the reservation", {0xE1904F9F}, 0x2020, 0x0BADCAFE, M},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TestBus bus;
        bus.map(M, 0x100);
        // Differs from 0x1010 in r1 and from M + 4 in r3, so the final word tells which store, if
        // any, came last.
        bus.place_words(M, {0x0BADCAFE});
        CpuState state = labelled_state(svc);
        state.regs[0] = M;
        // Serves as a second address for the strex elsewhere and as the data for str and swp.
        state.regs[3] = M + 4;
        for (std::uint32_t word : c.words) {
            // Every word runs as if it stood at address A, where an ARM instruction reads r15 as A
            // + 8. The executor leaves advancing r15 to its caller, so the loop sets it afresh.
            state.regs[15] = A + 8;
            // An assertion and not an expectation, because the later words depend on this one. It
            // leaves the whole test at once, so the remaining cases are not run after a failure.
            ASSERT_EQ(execute_arm(state, bus, word), step_continue) << std::hex << word;
        }
        EXPECT_EQ(state.regs[2], c.status);
        EXPECT_EQ(bus.read32(M), c.memory);
        // Compares the optional itself, so a leftover reservation fails just as a missing one or
        // one at the wrong address does.
        EXPECT_EQ(state.exclusive, c.reservation);
    }
}

}  // namespace

// What the interpreter does where it departs from the reference CPU, one or
// more rows per entry of deviations.md; the entries and the rows must match.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "arm_case.h"
#include "platform/file.h"

namespace {

using namespace orvane_cpu_test::arm_cases;

// One row of the table. A key may repeat, since the second test gathers the keys into a set before
// comparing them.
struct Deviation {
    const char* key;
    ArmCase row;
};

// A is the address the instruction runs at, and expected values follow from the start registers:
// the add row gives (A + 12) + (4 << 0) = A + 16, mla gives 3 * 5 + 1 = 16. The mov to pc clears
// both low bits of 0x00200003 and stays in ARM state, while movs takes T (0x20) from the SPSR and
// so clears only bit 0, turning 0x00200007 into 0x00200006.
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
};

TEST(Deviations, EachIsPinned) {
    for (const auto& d : deviations) {
        // Many rows share one check, so the trace is what ties a failure to its entry.
        SCOPED_TRACE(d.key);
        check(d.row);
    }
}

// The keys are the list items' bold words: "- **key**: ...".
TEST(Deviations, TheListAndTheTableNameTheSameEntries) {
    auto text = platform::read_text_file(ORVANE_CPU_DEVIATIONS);
    // Fatal, because the loop below dereferences the text.
    ASSERT_TRUE(text.has_value()) << text.error().message;
    std::set<std::string> listed;
    std::size_t at = 0;
    // The leading newline ties a match to the start of a line, so bold words inside a sentence are
    // not taken for keys.
    while ((at = text->find("\n- **", at)) != std::string::npos) {
        // Five is the length of the searched mark; this puts `at` on the first letter of the key
        // and lets the next search move on.
        at += 5;
        std::size_t end = text->find("**", at);
        // Without a closing mark the substr below would swallow the rest of the file as one key.
        ASSERT_NE(end, std::string::npos);
        listed.insert(text->substr(at, end - at));
    }
    std::set<std::string> pinned;
    for (const auto& d : deviations) pinned.insert(d.key);
    // Equality fails in both directions: for a listed entry without a row and for a row whose key
    // is not listed.
    EXPECT_EQ(listed, pinned);
}

}  // namespace

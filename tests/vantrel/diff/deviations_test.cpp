// Every entry of deviations.md pinned by the translator's text for a word
// that shows it, and the list and the table naming the same entries.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "build_paths.h"
#include "diff_harness.h"
#include "vantrel/codegen/arm.h"
#include "vantrel/codegen/thumb.h"

namespace vantrel_diff {
namespace {

struct Pin {
    const char* key;
    const char* text;         // what the word is
    std::uint32_t word;       // at 0x00100000
    const char* expected;     // a part of the translation ("" for none at all)
    const char* absent = "";  // a part it must not hold
};

const Pin pins[] = {
    {"mrs-system-mode", "mrs r0, cpsr", 0xE10F0000, "((uint32_t)(ctx->ge & 0xF) << 16) | 0x1Fu;"},
    {"msr-mode-fields", "msr cpsr_c, r0", 0xE121F000, "INTERPRET(0x00100000u, 0xE121F000u);"},
    {"msr-mode-fields", "msr spsr_f, r0", 0xE168F000, "INTERPRET(0x00100000u, 0xE168F000u);"},
    {"cp15-state", "mrc p15, 0, r3, c13, c0, 3", 0xEE1D3F70, "ctx->r[3] = ctx->tls;"},
    {"cp15-state", "mcr p15, 0, r0, c7, c10, 5", 0xEE070FBA, ""},
    {"vfp-fpscr-flags-only", "vcmp.f32 s0, s1", 0xEEB40A60, "vfp_compare(ctx,", "fpscr"},
    {"vfp-rounding-mode", "vcvtr.s32.f32 s0, s1", 0xEEBD0A60, "INTERPRET(0x00100000u, 0xEEBD0A60u);"},
    {"vfp-flush-results-only", "vmov.f32 s0, s1", 0xEEB00A60, "ctx->vfp[0] =", "flush"},
    {"vfp-nan-bits", "vneg.f32 s0, s1", 0xEEB10A60, "^ 0x80000000u"},
};

// The Thumb entries, by a halfword at 0x00100000.
struct ThumbPin {
    const char* key;
    const char* text;
    std::uint16_t half;
    const char* expected;  // "" for none at all
};

const ThumbPin thumb_pins[] = {
    {"thumb-cps-setend", "setend be", 0xB658, ""},
    {"thumb-cps-setend", "cpsid i", 0xB672, ""},
    {"thumb-cps-setend", "wfi", 0xBF30, ""},
};

TEST(DiffDeviations, EachThumbEntryIsPinned) {
    for (const auto& pin : thumb_pins) {
        SCOPED_TRACE(std::string(pin.key) + ": " + pin.text);
        TranslationContext context;
        std::string out;
        EXPECT_TRUE(vantrel::codegen::translate_thumb(out, context, code_base, pin.half, 0));
        if (*pin.expected == '\0') EXPECT_EQ(out, "");
        else EXPECT_NE(out.find(pin.expected), std::string::npos) << out;
    }
}

TEST(DiffDeviations, EachIsPinned) {
    for (const auto& pin : pins) {
        SCOPED_TRACE(std::string(pin.key) + ": " + pin.text);
        TranslationContext context;
        std::string out;
        vantrel::codegen::translate_arm_instruction(out, context, code_base, pin.word);
        if (*pin.expected == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(pin.expected), std::string::npos) << out;
        }
        if (*pin.absent != '\0') {
            EXPECT_EQ(out.find(pin.absent), std::string::npos) << out;
        }
    }
}

TEST(DiffDeviations, CasesThatWriteModeFieldsAreKeptOut) {
    GuestCase c;
    c.code = {0xE3A00001, 0xE121F000};
    EXPECT_TRUE(writes_mode(c));
    c.code = {0xE328F20F};  // msr cpsr_f, #0xF0000000
    EXPECT_FALSE(writes_mode(c));
    c.code = {0xE12FFF1E};  // bx lr
    EXPECT_FALSE(writes_mode(c));
}

// The keys are the list items' bold words: "- **key**: ...".
TEST(DiffDeviations, TheListAndTheTableNameTheSameEntries) {
    std::string error;
    const std::set<std::string> listed = orvane_cpu_test::deviation_keys(VANTREL_DIFF_DEVIATIONS, error);
    ASSERT_TRUE(error.empty()) << error;
    std::set<std::string> pinned;
    for (const auto& pin : pins) pinned.insert(pin.key);
    for (const auto& pin : thumb_pins) pinned.insert(pin.key);
    EXPECT_EQ(listed, pinned);
}

}  // namespace
}  // namespace vantrel_diff

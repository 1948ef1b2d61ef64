// Translated Thumb code against the interpreter through the differential
// harness: the shared Thumb generator's sequences, the forms of every table
// with any registers, calls, returns and jumps between Thumb and ARM code,
// the shared branch cases with their Thumb side translated, and the
// hand-picked Thumb snippets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_paths.h"
#include "diff_harness.h"
#include "generator.h"
#include "thumb_cases.h"

namespace vantrel_diff {
namespace {

using namespace orvane_cpu_test;

RunOptions thumb_options(std::uint64_t seed, std::string label) {
    return {.seed = seed, .label = std::move(label)};
}

void expect_agreement(const std::vector<GuestCase>& cases, std::uint64_t seed, const char* label) {
    auto reports = run_cases(cases, thumb_options(seed, label));
    EXPECT_TRUE(reports.empty()) << summary(reports);
}

TEST(ThumbDifferential, SharedThumbSequencesAgree) {
    // Every group the interpreter executes, transfers in the window (some
    // through null pages), forward branches and BL pairs.
    expect_agreement(generate_thumb_cases(21, 300), 21, "Thumb sequences");
}

TEST(ThumbDifferential, FormsOfEveryTableAgree) {
    // Any registers, hi-register forms of low registers, reads of pc, SVC,
    // empty lists, CPS and the hints, branches and BL pairs between them.
    expect_agreement(generate_thumb_form_cases(22, 400), 22, "Thumb forms");
}

TEST(ThumbDifferential, CallsReturnsAndJumpsAgree) {
    // BL and BLX pairs and BLX r3 into Thumb and ARM code, returns by BX lr,
    // MOV pc, lr and POP {pc}; jumps by ADD pc, MOV pc and BX.
    expect_agreement(generate_thumb_call_cases(23, 250), 23, "Thumb calls");
}

TEST(ThumbDifferential, BranchesThatChangeStateAgree) {
    // The shared branch cases with their Thumb code translated instead of
    // interpreted: BX, BLX and POP {pc} landing in either state.
    expect_agreement(generate_branch_cases(24, 300), 24, "branches, Thumb translated");
}

TEST(ThumbDifferential, AWrongThumbBodyIsReported) {
    // ADDS r0, r1, #0: a carry written with "<=" differs for any r1.
    GuestCase c;
    c.thumb = true;
    c.code = pack_thumb({0x1C08});
    c.regs[1] = 0x12345678;
    c.window.resize(transfer_window_size);
    EXPECT_TRUE(run_cases({c}, thumb_options(0x7EED, "right carry")).empty());
    RunOptions options = thumb_options(0x7EED, "wrong carry");
    options.edit = [](std::size_t, std::string& text) {
        const std::string right = "flag_c_ = r < a;";
        ASSERT_NE(text.find(right), std::string::npos) << text;
        text.replace(text.find(right), right.size(), "flag_c_ = r <= a;");
    };
    auto reports = run_cases({c}, options);
    ASSERT_EQ(reports.size(), 1u);
    for (const char* part : {"seed 0x7EED", "Thumb code", "interpreter: n0 z0 c0", "native:      n0 z0 c1",
                             "flag_c_ = r <= a;"})
        EXPECT_NE(reports[0].find(part), std::string::npos) << part << " in\n" << reports[0];
}

std::vector<Snippet> thumb_snippets() {
    std::string_view missing = VANTREL_DIFF_MISSING_TOOL;
    if (!missing.empty()) {
        ADD_FAILURE() << missing << " was not found when the tests were built, install it with scripts/setup.sh";
        return {};
    }
    std::string error;
    auto loaded = load_snippets(VANTREL_DIFF_THUMB_SNIPPETS, error);
    EXPECT_TRUE(error.empty()) << error;
    return loaded;
}

TEST(ThumbDifferential, SnippetsAgreeAndGiveWhatTheyMean) {
    const auto loaded = thumb_snippets();
    ASSERT_GE(loaded.size(), 7u);
    std::vector<std::string> names;
    const auto cases = snippet_cases(loaded, 6, 0x7D1F, names);
    auto reports = run_cases(cases, thumb_options(0x7D1F, "Thumb snippets"));
    EXPECT_TRUE(reports.empty()) << summary(reports);

    // Spans and locals each left out.
    for (const auto emit : {vantrel::codegen::EmitOptions{.hoisting = false}, vantrel::codegen::EmitOptions{.caching = false}}) {
        RunOptions options = thumb_options(0x7D1F, emit.hoisting ? "Thumb snippets, caching off" : "Thumb snippets, hoisting off");
        options.emit = emit;
        reports = run_cases(cases, options);
        EXPECT_TRUE(reports.empty()) << summary(reports);
    }

    // The interpreter's results pin what each snippet is about.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const auto result = run_on_interpreter(cases[k], (cases[k].status & 0xF80F0000u) | 0x1F);
        ASSERT_TRUE(result.reached_end);
        const auto& r = result.result.regs;
        const auto& start = cases[k].regs;
        if (names[k] == "thumb_calls_arm") {
            EXPECT_EQ(r[1], 11u);
        }
        if (names[k] == "pop_pc_returns_to_arm") {
            EXPECT_EQ(r[6], 11u);
            EXPECT_EQ(r[5], start[5]);
        }
        if (names[k] == "mov_pc_lr") {
            EXPECT_EQ(r[2], 3u);
        }
        if (names[k] == "add_pc_table") {
            EXPECT_EQ(r[2], 10 * (r[0] + 1) + r[0]);
        }
        if (names[k] == "blx_register") {
            EXPECT_EQ(r[5], 17u);
        }
        if (names[k] == "bx_to_arm_and_back") {
            EXPECT_EQ(r[0], 7u);
        }
        if (names[k] == "nested_calls") {
            EXPECT_EQ(r[6], 7u);
        }
    }
}

}  // namespace
}  // namespace vantrel_diff

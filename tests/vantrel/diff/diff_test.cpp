// Translated code against the interpreter through the differential harness:
// the shared generators' register code, branches and VFP code, the
// hand-picked snippets (which also run on the interpreter against the
// reference CPU), supervisor calls, and a deliberately wrong body, which
// must be reported with everything needed to reproduce it.
//
// VANTREL_DIFF_SEED=<n> runs that seed; VANTREL_DIFF_CASES=<n> sets the cases
// per run, so a seed that failed can be repeated or lengthened.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_paths.h"
#include "diff_harness.h"
#include "generator.h"
#include "platform/env.h"
#include "platform/text.h"

namespace vantrel_diff {
namespace {

using namespace orvane_cpu_test;

std::uint64_t run_seed(std::uint64_t fallback) {
    if (auto text = platform::env_var_nonempty("VANTREL_DIFF_SEED"))
        if (auto seed = platform::parse_u64(*text)) return *seed;
    return fallback;
}

std::size_t run_count(std::size_t fallback) {
    if (auto text = platform::env_var_nonempty("VANTREL_DIFF_CASES"))
        if (auto count = platform::parse_u32(*text); count && *count > 0) return *count;
    return fallback;
}

using Generate = std::vector<GuestCase> (*)(std::uint64_t, std::size_t);

void expect_agreement(Generate generate, const char* label, std::uint64_t default_seed, std::size_t default_count) {
    const std::uint64_t seed = run_seed(default_seed);
    const std::size_t count = run_count(default_count);
    auto reports = run_cases(generate(seed, count), {.seed = seed, .label = label});
    EXPECT_TRUE(reports.empty()) << summary(reports) << "\nVANTREL_DIFF_SEED=" << seed
                                 << " VANTREL_DIFF_CASES=" << count << " runs these cases again";
}

TEST(Differential, RegisterCodeAgrees) {
    // Data processing in every shifter form, S and condition, MUL, MLA, CLZ,
    // MRS, MSR of the flags, forward B and BL.
    expect_agreement(generate_cases, "register code", 1, 1000);
}

TEST(Differential, BranchesThatChangeStateAgree) {
    // BX, BLX and loads into r15, landing in ARM or Thumb code.
    expect_agreement(generate_branch_cases, "branches", 2, 400);
}

TEST(Differential, VfpCodeAgrees) {
    expect_agreement(generate_vfp_cases, "VFP", 3, 400);
}

TEST(Differential, MediaCodeAgrees) {
    // The multiplies, the saturating and halfword multiplies and the media
    // instructions between register instructions.
    expect_agreement(generate_media_cases, "media", 4, 600);
}

TEST(Differential, TransfersAgree) {
    // Single, halfword, doubleword and block transfers, swaps, exclusive
    // pairs and CLREX over the window.
    expect_agreement(generate_transfer_cases, "transfers", 5, 600);
}

std::vector<Snippet> snippets() {
    std::string_view missing = VANTREL_DIFF_MISSING_TOOL;
    if (!missing.empty()) {
        ADD_FAILURE() << missing << " was not found when the tests were built, install it with scripts/setup.sh";
        return {};
    }
    std::string error;
    auto loaded = load_snippets(VANTREL_DIFF_SNIPPETS, error);
    EXPECT_TRUE(error.empty()) << error;
    return loaded;
}

// Each snippet from several random starts: the code sets what it needs.
std::vector<GuestCase> snippet_cases(const std::vector<Snippet>& from, std::vector<std::string>& names) {
    return orvane_cpu_test::snippet_cases(from, 6, 0xD1FF, names);
}

TEST(Differential, SnippetsAgree) {
    auto loaded = snippets();
    ASSERT_GE(loaded.size(), 6u);
    std::vector<std::string> names;
    auto cases = snippet_cases(loaded, names);
    auto reports = run_cases(cases, {.seed = 0xD1FF, .label = "snippets"});
    EXPECT_TRUE(reports.empty()) << summary(reports);
}

TEST(Differential, SnippetsAgreeWithAStageOfThePipelineLeftOut) {
    // Spans and locals each change every memory access and register use.
    auto loaded = snippets();
    ASSERT_GE(loaded.size(), 6u);
    std::vector<std::string> names;
    const auto cases = snippet_cases(loaded, names);
    const struct {
        const char* label;
        vantrel::codegen::EmitOptions emit;
    } stages[] = {
        {"snippets, hoisting off", {.hoisting = false}},
        {"snippets, caching off", {.caching = false}},
    };
    for (const auto& stage : stages) {
        auto reports = run_cases(cases, {.seed = 0xD1FF, .label = stage.label, .emit = stage.emit});
        EXPECT_TRUE(reports.empty()) << summary(reports);
    }
}

TEST(Differential, SnippetsAgreeOnTheReferenceCpu) {
    auto loaded = snippets();
    ASSERT_GE(loaded.size(), 6u);
    std::vector<std::string> names;
    auto cases = snippet_cases(loaded, names);
    for (const auto& report : compare_with_reference(cases, "snippets", names)) ADD_FAILURE() << report;
}

TEST(Differential, SnippetResultsAreTheOnesMeant) {
    // The interpreter's results pin what the snippets test.
    auto loaded = snippets();
    std::vector<std::string> names;
    auto cases = snippet_cases(loaded, names);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(names[k]);
        const auto result = run_on_interpreter(cases[k], (cases[k].status & 0xF80F0000u) | 0x1F);
        ASSERT_TRUE(result.reached_end);
        const auto& r = result.result.regs;
        if (names[k] == "jump_table") {
            EXPECT_EQ(r[1], 10 * (r[0] + 1));
        }
        if (names[k] == "qdadd_sets_q") {
            EXPECT_EQ(r[0], 0x7FFFFFFFu);
            EXPECT_NE(r[4] & (1u << 27), 0u);
        }
        if (names[k] == "clz_of_zero") {
            EXPECT_EQ(r[0], 32u);
            EXPECT_EQ(r[2], 31u);
        }
        if (names[k] == "conditional_return") {
            EXPECT_EQ(r[1], r[0] == 0 ? cases[k].regs[1] : 5u);
        }
        if (names[k] == "interworking") {
            EXPECT_EQ(r[4], 9u + 16u);
        }
    }
}

TEST(Differential, SupervisorCallsAreRecordedAlike) {
    // mov r0, #1; svc 0x32; add r0, r0, #1; svc 0x28; mov r1, r0; svc 0x14
    GuestCase c;
    c.code = {0xE3A00001, 0xEF000032, 0xE2800001, 0xEF000028, 0xE1A01000, 0xEF000014};
    c.window.resize(transfer_window_size);
    auto reports = run_cases({c}, {.seed = 0, .label = "supervisor calls"});
    EXPECT_TRUE(reports.empty()) << summary(reports);

    // A call the C leaves out shows.
    RunOptions options{.seed = 0, .label = "a call left out"};
    options.edit = [](std::size_t, std::string& text) {
        const std::string call = "SVC(0x00100008u, 0x32u);";
        ASSERT_NE(text.find(call), std::string::npos) << text;
        text.replace(text.find(call), call.size(), "");
    };
    reports = run_cases({c}, options);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("svc 0x32"), std::string::npos) << reports[0];
}

TEST(Differential, AContextLeftStaleAtACallbackIsNamed) {
    // mov r2, #5; msr cpsr_x, r0, which the code hands back; mov r2, #7. r2
    // is written again after the callback, so only the Context the callback
    // sees shows a write-back left out before it.
    GuestCase c;
    c.code = {0xE3A02005, 0xE122F000, 0xE3A02007};
    c.window.resize(transfer_window_size);
    EXPECT_TRUE(run_cases({c}, {.seed = 0, .label = "whole at the callback"}).empty());
    RunOptions options{.seed = 0, .label = "stale at the callback"};
    options.edit = [](std::size_t, std::string& text) {
        const std::string write_back = "ctx->r[2] = reg2_; ";
        const auto call = text.find("INTERPRET(0x00100004u");
        ASSERT_NE(call, std::string::npos) << text;
        const auto at = text.rfind(write_back, call);
        ASSERT_NE(at, std::string::npos) << text;
        text.erase(at, write_back.size());
    };
    auto reports = run_cases({c}, options);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("at the interpret at 0x00100004: r2 0x"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("where the interpreter has 0x00000005"), std::string::npos) << reports[0];
}

TEST(Differential, AWrongBodyIsReportedWithEverythingToReproduceIt) {
    // ADDS r0, r1, #0: a carry written with "<=" differs exactly when the
    // operand is 0, for any r1.
    GuestCase c;
    c.code = {0xE2910000};
    c.regs[1] = 0x12345678;
    c.window.resize(transfer_window_size);
    EXPECT_TRUE(run_cases({c}, {.seed = 0x5EED}).empty());
    RunOptions options{.seed = 0x5EED, .label = "wrong carry"};
    options.edit = [](std::size_t, std::string& text) {
        const std::string right = "flag_c_ = r < a;";
        ASSERT_NE(text.find(right), std::string::npos) << text;
        text.replace(text.find(right), right.size(), "flag_c_ = r <= a;");
    };
    auto reports = run_cases({c}, options);
    ASSERT_EQ(reports.size(), 1u);
    for (const char* part : {"seed 0x5EED", "case 0", "e2910000", "adds", "r1 =0x12345678", "interpreter: n0 z0 c0",
                             "native:      n0 z0 c1", "flag_c_ = r <= a;"})
        EXPECT_NE(reports[0].find(part), std::string::npos) << part << " in\n" << reports[0];
}

}  // namespace
}  // namespace vantrel_diff

// execute_arm and execute_thumb against the reference CPU: seeded random code
// (register instructions, ARM transfers, Thumb sequences, media instructions,
// VFP code) and hand-picked
// snippets, each run from the same start on both and compared on r0-r14, the
// status word, s0-s31, FPSCR without its exception flags, and the window.
//
// ORVANE_CPU_REFERENCE_SEED=<n> runs that seed alone; ORVANE_CPU_REFERENCE_CASES=<n>
// sets the cases per seed. A mismatch prints its seed and case index.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "build_paths.h"
#include "generator.h"
#include "platform/env.h"
#include "platform/text.h"
#include "reference_cpu.h"

namespace {

using namespace orvane_cpu_test;

constexpr std::size_t default_cases_per_seed = 3000;

std::size_t cases_per_seed() {
    auto text = platform::env_var_nonempty("ORVANE_CPU_REFERENCE_CASES");
    auto count = text ? platform::parse_u32(*text) : std::nullopt;
    return count && *count > 0 ? *count : default_cases_per_seed;
}

std::vector<std::uint64_t> reference_seeds() {
    if (auto text = platform::env_var_nonempty("ORVANE_CPU_REFERENCE_SEED")) {
        if (auto seed = platform::parse_u64(*text)) return {*seed};
    }
    return {1, 2, 3, 4, 5, 6, 7, 8};
}

class ReferenceSeed : public testing::TestWithParam<std::uint64_t> {};

using Generate = std::vector<GuestCase> (*)(std::uint64_t, std::size_t);

void compare_seed(Generate generate, const char* kind, std::uint64_t seed) {
    const std::size_t count = cases_per_seed();
    auto reports = compare_with_reference(generate(seed, count), fmt::format("{} seed {} ({} cases)", kind, seed, count));
    for (const auto& report : reports) {
        ADD_FAILURE() << report << "ORVANE_CPU_REFERENCE_SEED=" << seed << " ORVANE_CPU_REFERENCE_CASES=" << count
                      << " runs this seed again";
    }
}

TEST_P(ReferenceSeed, RandomCodeAgrees) { compare_seed(generate_cases, "register code", GetParam()); }

TEST_P(ReferenceSeed, RandomTransfersAgree) { compare_seed(generate_transfer_cases, "transfers", GetParam()); }

TEST_P(ReferenceSeed, RandomThumbAgrees) { compare_seed(generate_thumb_cases, "Thumb", GetParam()); }

TEST_P(ReferenceSeed, RandomMediaAgrees) { compare_seed(generate_media_cases, "media", GetParam()); }

TEST_P(ReferenceSeed, RandomVfpAgrees) { compare_seed(generate_vfp_cases, "VFP", GetParam()); }

TEST_P(ReferenceSeed, RandomBranchesAgree) { compare_seed(generate_branch_cases, "branches", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Seeds, ReferenceSeed, testing::ValuesIn(reference_seeds()));

TEST(ReferenceSnippets, HandPickedCodeAgrees) {
    if (auto missing = reference_tools_missing()) FAIL() << *missing;
    std::string error;
    auto snippets = load_snippets(ORVANE_CPU_SNIPPETS, error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_GE(snippets.size(), 30u);
    // Each snippet from several random starts: the code sets what it needs
    // and the rest shows up if it is disturbed.
    std::vector<std::string> names;
    auto cases = snippet_cases(snippets, 8, 0x5A1F, names);
    for (const auto& report : compare_with_reference(cases, "snippets", names)) ADD_FAILURE() << report;
}

}  // namespace

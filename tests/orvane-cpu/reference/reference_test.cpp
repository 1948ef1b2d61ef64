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

#include "generator.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/text.h"
#include "reference_cpu.h"

namespace {

using namespace orvane_cpu_test;

constexpr std::size_t default_cases_per_seed = 3000;
constexpr std::size_t reported_mismatches = 5;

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

// Runs the cases on both sides; returns the mismatch reports, the first few in full.
std::vector<std::string> compare(const std::vector<GuestCase>& cases, const std::string& label,
                                 const std::vector<std::string>& names = {}) {
    auto reference = run_on_reference(cases);
    if (!reference) return {reference.error().message};
    std::vector<std::string> reports;
    std::size_t mismatches = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        InterpreterOutcome ours = run_on_interpreter(cases[k], (*reference)[k].start_status);
        if (ours.reached_end && results_agree(cases[k], (*reference)[k].result, ours.result)) continue;
        ++mismatches;
        if (reports.size() >= reported_mismatches) continue;
        std::string name = k < names.size() ? " (" + names[k] + ")" : "";
        reports.push_back(fmt::format("{} case {}{} differs:\n{}", label, k, name,
                                      describe_mismatch(cases[k], (*reference)[k], ours)));
    }
    if (mismatches > reports.size()) {
        reports.push_back(fmt::format("{}: {} mismatches in all\n", label, mismatches));
    }
    return reports;
}

class ReferenceSeed : public testing::TestWithParam<std::uint64_t> {};

using Generate = std::vector<GuestCase> (*)(std::uint64_t, std::size_t);

void compare_seed(Generate generate, const char* kind, std::uint64_t seed) {
    const std::size_t count = cases_per_seed();
    auto reports = compare(generate(seed, count), fmt::format("{} seed {} ({} cases)", kind, seed, count));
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

struct Snippet {
    std::string name;
    std::vector<std::uint32_t> code;
    bool thumb = false;
};

// The assembled snippets file: for each snippet its code length in bytes, its
// state (0 ARM, 1 Thumb), its name (NUL-terminated, padded to a word) and its
// code.
std::vector<Snippet> load_snippets(std::string& error) {
    auto bytes = platform::read_file(ORVANE_CPU_SNIPPETS);
    if (!bytes) {
        error = bytes.error().message;
        return {};
    }
    auto word_at = [&](std::size_t offset) {
        return std::uint32_t{(*bytes)[offset]} | (std::uint32_t{(*bytes)[offset + 1]} << 8) |
               (std::uint32_t{(*bytes)[offset + 2]} << 16) | (std::uint32_t{(*bytes)[offset + 3]} << 24);
    };
    std::vector<Snippet> snippets;
    std::size_t offset = 0;
    while (offset + 4 <= bytes->size()) {
        if (offset + 8 > bytes->size()) {
            error = fmt::format("the snippets file is cut at snippet {}", snippets.size());
            return {};
        }
        std::uint32_t length = word_at(offset);
        Snippet snippet;
        snippet.thumb = word_at(offset + 4) == 1;
        offset += 8;
        while (offset < bytes->size() && (*bytes)[offset] != 0) snippet.name.push_back(static_cast<char>((*bytes)[offset++]));
        offset = (offset + 4) & ~std::size_t{3};  // past the NUL, to the next word
        if (length % 4 != 0 || offset + length > bytes->size()) {
            error = fmt::format("the snippets file is cut at snippet {}", snippets.size());
            return {};
        }
        for (std::uint32_t k = 0; k < length; k += 4) snippet.code.push_back(word_at(offset + k));
        offset += length;
        snippets.push_back(std::move(snippet));
    }
    return snippets;
}

TEST(ReferenceSnippets, HandPickedCodeAgrees) {
    if (auto missing = reference_tools_missing()) FAIL() << *missing;
    std::string error;
    auto snippets = load_snippets(error);
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_GE(snippets.size(), 30u);
    // Each snippet from several random starts: the code sets what it needs
    // and the rest shows up if it is disturbed.
    constexpr unsigned starts = 8;
    Random random(0x5A1F);
    std::vector<GuestCase> cases;
    std::vector<std::string> names;
    for (const auto& snippet : snippets) {
        for (unsigned k = 0; k < starts; ++k) {
            GuestCase c = random_start(random);
            c.window.resize(transfer_window_size);
            for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
            c.code = snippet.code;
            c.thumb = snippet.thumb;
            cases.push_back(std::move(c));
            names.push_back(snippet.name);
        }
    }
    for (const auto& report : compare(cases, "snippets", names)) ADD_FAILURE() << report;
}

}  // namespace

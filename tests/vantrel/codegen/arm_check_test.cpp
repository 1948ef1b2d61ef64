// The ARM translator against the interpreter: seeded random words give C
// that compiles, the translator never translates a word the interpreter
// calls undefined, and translated data processing, CLZ, the saturating
// family and the status transfers leave the same registers and flags as the
// interpreter does on the same start state.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <fmt/format.h>

#include "../diff/diff_harness.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "probe_unit.h"
#include "testkit/c_compile.h"
#include "testkit/c_frame.h"
#include "vantrel/codegen/arm.h"

namespace vantrel_tests {
namespace {

using vantrel::codegen::TranslationContext;

constexpr std::uint32_t code_base = 0x00100000;
constexpr std::uint32_t seed = 0x0A11CE;


std::string translate(std::uint32_t word, TranslationContext& context, bool* falls = nullptr) {
    std::string out;
    bool through = vantrel::codegen::translate_arm_instruction(out, context, code_base, word);
    if (falls) *falls = through;
    return out;
}

TEST(ArmTranslatorSweep, RandomWordsGiveWholeLinesThatCompile) {
    std::mt19937 random(seed);
    std::vector<testkit::CFunction> functions;
    TranslationContext context;
    for (int f = 0; f < 40; ++f) {
        std::string body;
        for (int i = 0; i < 500; ++i) {
            const std::uint32_t word = random();
            std::string text = translate(word, context);
            for (std::size_t at = 0; at < text.size();) {
                auto end = text.find('\n', at);
                ASSERT_NE(end, std::string::npos) << std::hex << word;
                ASSERT_EQ(text.compare(at, 4, "    "), 0) << std::hex << word << ": " << text;
                at = end + 1;
            }
            body += text;
        }
        functions.push_back({fmt::format("f{}", f), body});
    }
    testkit::TempDir dir;
    testkit::CBuild build;
    build.files = {recomp_header_file(), {"random.c", testkit::c_test_unit(functions)}};
    auto result = testkit::check_c_syntax(dir, build);
    EXPECT_TRUE(result.has_value()) << result.error().substr(0, 4000);
}

TEST(ArmTranslatorSweep, TranslatesNoWordTheInterpreterCallsUndefined) {
    std::mt19937 random(seed + 1);
    NoBus bus;
    std::vector<std::string> disagreements;
    for (int i = 0; i < 200000; ++i) {
        const std::uint32_t word = random();
        TranslationContext context;
        translate(word, context);
        if (!context.interpreted.empty()) continue;  // the interpreter's anyway
        orvane_cpu::CpuState state;
        state.cpsr.mode = orvane_cpu::Mode::System;
        state.regs[15] = code_base + 8;
        const auto exit = orvane_cpu::execute_arm(state, bus, word);
        if (exit.kind == orvane_cpu::StepKind::UndefinedInstruction && disagreements.size() < 20)
            disagreements.push_back(fmt::format("0x{:08X}", word));
    }
    EXPECT_TRUE(disagreements.empty()) << "translated, but undefined for the interpreter: "
                                       << fmt::format("{}", fmt::join(disagreements, " "));
}

// ---- the differential run, through the differential harness ----

struct Start {
    std::array<std::uint32_t, 16> r{};
    bool n, z, c, v, q;
    std::uint8_t ge;
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
};

// The harness's case for a start and the words at code_base. NaN results
// are the host's on both sides and may differ in sign and payload (see
// diff/deviations.md), so VFP registers compare as singles.
orvane_cpu_test::GuestCase guest_case(const Start& start, std::vector<std::uint32_t> words) {
    orvane_cpu_test::GuestCase c;
    c.code = std::move(words);
    for (int i = 0; i < 15; ++i) c.regs[i] = start.r[i];
    c.status = std::uint32_t{start.n} << 31 | std::uint32_t{start.z} << 30 | std::uint32_t{start.c} << 29 |
               std::uint32_t{start.v} << 28 | std::uint32_t{start.q} << 27 | std::uint32_t{start.ge} << 16;
    c.vfp = start.vfp;
    c.fpscr = start.fpscr;
    c.float_compare = orvane_cpu_test::FloatCompare::Singles;
    return c;
}

struct Case {
    std::uint32_t word;
    Start start;
};

// Values that find the edges of flags and shifts.
constexpr std::uint32_t awkward[] = {0,          1,          2,          31,         32,         33,
                                     255,        256,        0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF,
                                     0xFFFFFFFE, 0x40000000, 0xC0000000, 0x00008000, 0xFFFF8000, 0x0000FFFF};

class Generator {
public:
    explicit Generator(std::uint32_t s) : random_(s) {}

    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }
    std::uint32_t value() { return pick(3) == 0 ? static_cast<std::uint32_t>(random_()) : awkward[pick(std::size(awkward))]; }

    Start start() {
        Start s{};
        for (auto& r : s.r) r = value();
        s.n = pick(2);
        s.z = pick(2);
        s.c = pick(2);
        s.v = pick(2);
        s.q = pick(2);
        s.ge = static_cast<std::uint8_t>(pick(16));
        return s;
    }

    // A data-processing word with Rd below 15 (writes of pc leave the case).
    std::uint32_t data_processing() {
        const std::uint32_t cond = pick(4) == 0 ? pick(15) : 14;
        const std::uint32_t opcode = pick(16), s = pick(2), rn = pick(16), rd = pick(15);
        std::uint32_t word = cond << 28 | opcode << 21 | s << 20 | rn << 16 | rd << 12;
        if ((opcode >> 2) == 0b10 && s == 0) word |= 1u << 20;  // compares always set flags
        // A quarter of the register operands are Rn itself, so that equal
        // operands (where carries and borrows turn) come up often.
        const std::uint32_t rm = pick(4) == 0 ? rn : pick(16);
        switch (pick(3)) {
        case 0: word |= 1u << 25 | pick(16) << 8 | pick(256); break;
        case 1: {
            constexpr std::uint32_t amounts[] = {0, 1, 31, 2, 16, 30};
            word |= amounts[pick(std::size(amounts))] << 7 | pick(4) << 5 | rm;
            break;
        }
        default: word |= pick(15) << 8 | pick(4) << 5 | 1u << 4 | rm; break;
        }
        return word;
    }

    std::uint32_t misc() {
        const std::uint32_t rd = pick(15), rm = pick(16), rn = pick(16);
        switch (pick(5)) {
        case 0: return 0xE16F0F10 | rd << 12 | rm;                       // CLZ
        case 1: return 0xE1000050 | pick(4) << 21 | rn << 16 | rd << 12 | rm;  // QADD family
        case 2: return 0xE10F0000 | rd << 12;                            // MRS
        case 3: return 0xE120F000 | (pick(2) << 19) | (pick(2) << 18) | rm;  // MSR register, flags and GE
        default: return 0xE320F000 | (pick(2) << 19) | (pick(2) << 18) | pick(16) << 8 | pick(256);  // MSR immediate
        }
    }

    // VFP registers from the edge values, FPSCR with FZ either way, round to
    // nearest, and sometimes a short-vector length.
    void vfp_state(Start& s) {
        constexpr std::uint32_t singles[] = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000, 0xFF800000,
                                             0x7FC00000, 0x00000001, 0x807FFFFF, 0x00800000, 0x4F32D05E, 0xC0200000,
                                             0x1E3CE508, 0x7F7FFFFF, 0x3EAAAAAB, 0x40490FDB};
        for (auto& w : s.vfp) w = pick(4) == 0 ? static_cast<std::uint32_t>(random_()) : singles[pick(std::size(singles))];
        s.fpscr = (pick(2) ? 1u << 24 : 0u) | (pick(4) == 0 ? pick(8) << 16 : 0u) | (pick(4) == 0 ? 3u << 20 : 0u);
    }

    std::uint32_t vfp_word() {
        const bool wide = pick(2);
        const std::uint32_t cp = wide ? 0xB00 : 0xA00;
        const std::uint32_t d = pick(16), n = pick(16), m = pick(16);
        const std::uint32_t dbit = wide ? 0 : pick(2), nbit = wide ? 0 : pick(2), mbit = wide ? 0 : pick(2);
        const std::uint32_t regs = dbit << 22 | n << 16 | d << 12 | nbit << 7 | mbit << 5 | m;
        switch (pick(4)) {
        case 0: {
            // VMLA to VDIV: p q r s of ops 0 to 8
            constexpr std::uint32_t forms[] = {0b0000, 0b0001, 0b0010, 0b0011, 0b0100, 0b0101, 0b0110, 0b0111, 0b1000};
            const std::uint32_t f = forms[pick(std::size(forms))];
            return 0xEE000000 | (f >> 3) << 23 | (f >> 2 & 1) << 21 | (f >> 1 & 1) << 20 | (f & 1) << 6 | cp | regs;
        }
        case 1: {
            // the extension forms the translator covers
            constexpr std::uint32_t forms[][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {4, 0}, {4, 1}, {5, 0},
                                                  {7, 1}, {8, 0}, {8, 1}, {12, 1}, {13, 1}};
            const auto* f = forms[pick(std::size(forms))];
            return 0xEEB00040 | (regs & ~(0xFu << 16) & ~(1u << 7)) | cp | f[0] << 16 | f[1] << 7;
        }
        case 2: {
            // VMRS APSR_nzcv after a compare runs as its own case: here a transfer
            const std::uint32_t rt = pick(15);
            switch (pick(4)) {
            case 0: return 0xEEF1FA10;                                  // VMRS APSR_nzcv
            case 1: return 0xEEF10A10 | rt << 12;                       // VMRS rt, FPSCR
            case 2: return 0xEE100A10 | n << 16 | rt << 12 | nbit << 7;  // VMOV rt, sN
            default: return 0xEE000A10 | n << 16 | rt << 12 | nbit << 7;  // VMOV sN, rt
            }
        }
        default: {
            const std::uint32_t rt = pick(15), rt2 = pick(15);
            return 0xEC400A10 | pick(2) << 20 | rt2 << 16 | rt << 12 | (wide ? 0x100u : 0u) | mbit << 5 | m;
        }
        }
    }

private:
    std::mt19937 random_;
};

// Runs every case; the report of each one that disagrees. `edit` may change
// a case's C before it is compiled.
std::vector<std::string> compare_cases(std::uint32_t run_seed, const std::vector<Case>& cases,
                                       std::function<void(std::size_t, std::string&)> edit = {}) {
    std::vector<orvane_cpu_test::GuestCase> guests;
    for (const auto& c : cases) guests.push_back(guest_case(c.start, {c.word}));
    vantrel_diff::RunOptions options{.seed = run_seed, .edit = std::move(edit), .reported = cases.size()};
    return vantrel_diff::run_cases(guests, options);
}

enum class Family { Core, Vfp };

std::vector<Case> generate(std::uint32_t run_seed, std::size_t count, Family family) {
    Generator generator(run_seed);
    std::vector<Case> cases;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t word;
        if (family == Family::Vfp) word = generator.vfp_word();
        else word = generator.pick(5) == 0 ? generator.misc() : generator.data_processing();
        Start start = generator.start();
        if (family == Family::Vfp) generator.vfp_state(start);
        cases.push_back({word, start});
    }
    return cases;
}

TEST(ArmDifferential, DataProcessingAgreesWithTheInterpreter) {
    auto reports = compare_cases(seed, generate(seed, 3000, Family::Core));
    EXPECT_TRUE(reports.empty()) << reports.size() << " disagreements; the first:\n" << reports.front();
}

TEST(ArmDifferential, VfpAgreesWithTheInterpreter) {
    // VFP arithmetic, copies, compares, conversions and transfers over edge
    // values, FZ both ways, sometimes with a short-vector length.
    auto reports = compare_cases(seed + 7, generate(seed + 7, 1000, Family::Vfp));
    EXPECT_TRUE(reports.empty()) << reports.size() << " disagreements:\n" << fmt::format("{}", fmt::join(reports, "\n"));
}

TEST(ArmDifferential, AWrongBodyIsReportedWithEverythingToReproduceIt) {
    // ADDS r0, r1, #0: a carry written with "<=" differs exactly when the operand is 0.
    Start start{};
    start.r[1] = 0x12345678;
    const std::string right = "flag_c_ = r < a;";
    EXPECT_TRUE(compare_cases(0x5EED, {{0xE2910000, start}}).empty());
    auto reports = compare_cases(0x5EED, {{0xE2910000, start}}, [&](std::size_t, std::string& c) {
        ASSERT_NE(c.find(right), std::string::npos) << c;
        c.replace(c.find(right), right.size(), "flag_c_ = r <= a;");
    });
    ASSERT_EQ(reports.size(), 1u);
    for (const char* part : {"seed 0x5EED", "e2910000", "12345678", "interpreter", "native", "r <= a"})
        EXPECT_NE(reports[0].find(part), std::string::npos) << part << " in\n" << reports[0];
}

// ---- hand-picked sequences ----
//
// A sequence of ARM words at code_base that ends with a branch to `end`,
// outside it (the harness's end, after the padding that fills the code up
// to it). What the code leaves to the interpreter runs on the interpreter
// through the host's callback.

constexpr std::uint32_t end = code_base + 0x100;

std::uint32_t branch_to(std::uint32_t from, std::uint32_t to) { return 0xEA000000u | (((to - from - 8) >> 2) & 0xFFFFFFu); }

struct Snippet {
    const char* name;
    std::vector<std::uint32_t> words;
    std::vector<std::pair<int, std::uint32_t>> registers;  // start values
    std::vector<std::pair<int, std::uint32_t>> expected;   // what the interpreter must give too
    int q = -1;                                            // the Q flag after it, -1: either
    std::size_t interpreted = 0;                           // instructions the code hands back
};

TEST(ArmDifferential, HandPickedSequencesAgreeWithTheInterpreter) {
    const std::uint32_t a = code_base;
    const Snippet snippets[] = {
        {"jump table through add pc, pc, r0, lsl #2",
         {0xE08FF100, 0xE1A00000, branch_to(a + 8, a + 0x14), branch_to(a + 0xC, a + 0x1C), branch_to(a + 0x10, a + 0x24),
          0xE3A0100A, branch_to(a + 0x18, end), 0xE3A01014, branch_to(a + 0x20, end), 0xE3A0101E, branch_to(a + 0x28, end)},
         {{0, 1}},
         {{1, 20}}},
        {"jump table, first entry",
         {0xE08FF100, 0xE1A00000, branch_to(a + 8, a + 0x14), branch_to(a + 0xC, a + 0x1C), branch_to(a + 0x10, a + 0x24),
          0xE3A0100A, branch_to(a + 0x18, end), 0xE3A01014, branch_to(a + 0x20, end), 0xE3A0101E, branch_to(a + 0x28, end)},
         {{0, 0}},
         {{1, 10}}},
        {"conditional return taken", {0xE3500000, 0x01A0F00E, 0xE3A01005, branch_to(a + 0xC, end)}, {{0, 0}, {14, end}},
         {{1, 0}}},
        {"conditional return not taken", {0xE3500000, 0x01A0F00E, 0xE3A01005, branch_to(a + 0xC, end)},
         {{0, 3}, {14, end}}, {{1, 5}}},
        {"qdadd doubling Rn 0x40000000 sets q", {0xE1420051, branch_to(a + 4, end)}, {{1, 1}, {2, 0x40000000}},
         {{0, 0x7FFFFFFF}}, 1},
        {"clz of 0 gives 32", {0xE16F0F11, branch_to(a + 4, end)}, {{1, 0}}, {{0, 32}}},
        {"msr of the extension field runs on the interpreter mid-sequence",
         {0xE3A01001, 0xE122F000, 0xE3A02002, branch_to(a + 0xC, end)}, {{0, 0}}, {{1, 1}, {2, 2}}, -1, 1},
    };
    std::vector<orvane_cpu_test::GuestCase> cases;
    for (const auto& snippet : snippets) {
        SCOPED_TRACE(snippet.name);
        Start start{};
        for (auto [reg, value] : snippet.registers) start.r[reg] = value;
        std::vector<std::uint32_t> words = snippet.words;
        words.resize((end - code_base) / 4, 0xE1A00000u);  // mov r0, r0 up to the end
        cases.push_back(guest_case(start, words));
        const auto expected = orvane_cpu_test::run_on_interpreter(cases.back(), cases.back().status | 0x1F);
        ASSERT_TRUE(expected.reached_end);
        for (auto [reg, value] : snippet.expected) EXPECT_EQ(expected.result.regs[reg], value) << "r" << reg;
        if (snippet.q >= 0) {
            EXPECT_EQ((expected.result.status >> 27) & 1, static_cast<std::uint32_t>(snippet.q));
        }
        TranslationContext context;
        for (std::size_t i = 0; i < snippet.words.size(); ++i) {
            std::string out;
            vantrel::codegen::translate_arm_instruction(out, context, code_base + 4 * static_cast<std::uint32_t>(i),
                                                        snippet.words[i]);
        }
        EXPECT_EQ(context.interpreted.size(), snippet.interpreted);
    }
    auto reports = vantrel_diff::run_cases(cases, {.seed = 0, .label = "hand-picked sequences"});
    EXPECT_TRUE(reports.empty()) << vantrel_diff::summary(reports);
}

}  // namespace
}  // namespace vantrel_tests

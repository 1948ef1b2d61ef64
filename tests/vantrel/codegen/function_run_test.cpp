// Whole recompiled functions against the interpreter: small ARM functions
// (assembled at build time) are discovered, emitted through the pipeline with
// hoisting off, with caching off and in full, compiled as one unit and run on
// the C test host, which enters them through dispatch and runs what they hand
// back on the interpreter. Every run must end in the interpreter's state,
// with the same Context at every supervisor call, and so must runs cut by
// every budget and resumed through dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "build_paths.h"
#include "function_runner.h"

namespace vantrel_tests {
namespace {

using vantrel::CodeImage;
using vantrel::codegen::EmitOptions;
using namespace function_runner;

constexpr std::uint32_t code_base = 0x00100000;

CodeImage test_image() {
    std::ifstream in(VANTREL_TEST_FUNCTIONS, std::ios::binary);
    CodeImage image;
    image.name = "executable";
    image.base = code_base;
    image.code.assign(std::istreambuf_iterator<char>(in), {});
    for (std::uint32_t at = 0; at < 0x900; at += 0x100) image.starts.push_back({code_base + at, vantrel::StartKind::EntryPoint});
    image.starts.push_back({code_base + 0x901, vantrel::StartKind::EntryPoint});
    image.starts.push_back({code_base + 0xA00, vantrel::StartKind::EntryPoint});
    return image;
}

struct Case {
    const char* name;
    Start start;
};

const Case cases[] = {
    {"loop", {code_base + 0x000, {10}}},
    {"loop_once", {code_base + 0x000, {1}}},
    {"nested_calls", {code_base + 0x100, {5}}},
    {"returned_elsewhere", {code_base + 0x200, {}}},
    {"conditional_calls_taken", {code_base + 0x300, {7}}},
    {"conditional_calls_not_taken", {code_base + 0x300, {2}}},
    {"branch_table", {code_base + 0x400, {2}}},
    {"branch_table_last", {code_base + 0x400, {7}}},
    {"address_table", {code_base + 0x500, {1}}},
    {"svc", {code_base + 0x600, {4}}},
    {"svc_answered", {code_base + 0x600, {4}, false, true, {code_base + 0x60C, code_base + 0x628, code_base + 0x634}}},
    {"vfp", {code_base + 0x700, {3}}},
    {"vfp_negative", {code_base + 0x700, {static_cast<std::uint32_t>(-2)}}},
    {"interpreted_mid_function", {code_base + 0x800, {6, 7}}},
    {"interpreted_carry", {code_base + 0x800, {0x40000000, 2}}},
    {"thumb_loop", {code_base + 0x900, {5}, true}},
    {"thumb_loop_small", {code_base + 0x900, {2}, true}},
    {"arm_calls_thumb", {code_base + 0xA00, {7}}},
};

class FunctionRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        image_ = new CodeImage(test_image());
        // The code lies in guest memory too: literals and address tables are read from there.
        layout_.base = code_base;
        layout_.memory = image_->code;
        layout_.memory.resize(0x4000);
        layout_.stack_top = code_base + 0x3F00;
        full_ = new Library(*image_, {});
        no_hoisting_ = new Library(*image_, {.hoisting = false});
        no_caching_ = new Library(*image_, {.caching = false});
    }
    static void TearDownTestSuite() {
        delete full_;
        delete no_hoisting_;
        delete no_caching_;
        delete image_;
    }
    void SetUp() override {
        ASSERT_GT(image_->code.size(), 0x800u) << "no test functions at " << VANTREL_TEST_FUNCTIONS;
        for (const Library* library : {full_, no_hoisting_, no_caching_})
            ASSERT_EQ(library->error(), "") << library->unit();
    }

    static Native expect_agrees(const Library& library, const Case& c, std::int32_t budget = 0) {
        const Reference want = run_interpreter(layout_, *image_, c.start, true);
        EXPECT_EQ(want.end.r[15], layout_.host_return) << c.name << ": the interpreter did not return";
        const Native got = library.run(layout_, c.start, budget);
        EXPECT_EQ(got.error, "") << c.name;
        EXPECT_TRUE(want.end == got.end) << c.name << " with budget " << budget << ": " << difference(layout_, want.end, got.end);
        // Calls the code answers never reach the host.
        if (!c.start.answer) {
            EXPECT_EQ(want.at_svc, got.at_svc) << c.name << ": the Context at a supervisor call";
        }
        EXPECT_EQ(library.check_seen(want, got), "") << c.name << " with budget " << budget;
        return got;
    }

    inline static Layout layout_{};
    static CodeImage* image_;
    static Library* full_;
    static Library* no_hoisting_;
    static Library* no_caching_;
};

CodeImage* FunctionRun::image_ = nullptr;
Library* FunctionRun::full_ = nullptr;
Library* FunctionRun::no_hoisting_ = nullptr;
Library* FunctionRun::no_caching_ = nullptr;

TEST_F(FunctionRun, EveryPipelineEndsInTheInterpretersState) {
    for (const Case& c : cases) {
        // Only a return past the call's return point has no code to go on in.
        const std::size_t host_steps = std::string_view(c.name) == "returned_elsewhere" ? 2 : 0;
        EXPECT_EQ(expect_agrees(*full_, c).answered, c.start.answer ? 3u : 0u) << c.name;
        if (std::string_view(c.name).starts_with("interpreted")) {
            EXPECT_EQ(expect_agrees(*full_, c).interpreted, 1u) << c.name;
        }
        EXPECT_EQ(expect_agrees(*full_, c).host_steps, host_steps) << c.name;
        EXPECT_EQ(expect_agrees(*no_hoisting_, c).host_steps, host_steps) << c.name;
        EXPECT_EQ(expect_agrees(*no_caching_, c).host_steps, host_steps) << c.name;
    }
}

TEST_F(FunctionRun, EveryBudgetResumedThroughDispatchEndsTheSame) {
    for (const Case& c : cases) {
        const std::size_t steps = run_interpreter(layout_, *image_, c.start).steps;
        for (std::size_t budget = 1; budget <= steps + 1; ++budget)
            expect_agrees(*full_, c, static_cast<std::int32_t>(budget));
    }
}

TEST_F(FunctionRun, AStaleFunctionUnwindsAtEveryEntry) {
    // The first function's start slot and stale flag as a host that found
    // its code changed writes them: every entry stops before running
    // anything, r15 where it was entered.
    Library library(*image_, {});
    ASSERT_EQ(library.error(), "");
    Fn* fn = library.function(code_base);
    ASSERT_NE(fn, nullptr);
    testkit::CTestHost host(layout_.base, layout_.size());
    auto& ctx = host.context;
    ctx.r[0] = 3;
    ctx.r[15] = code_base;
    library.starts()[0] = vantrel::abi::NO_START;
    library.stale()[0] = 1;
    for (std::uint32_t entry : {code_base, code_base + 4}) {
        ctx.r[15] = entry;
        ctx.exit = 0;
        EXPECT_EQ(fn(&ctx), vantrel::abi::RECOMP_STOPPED);
        EXPECT_EQ(ctx.exit, vantrel::abi::EXIT_UNWIND);
        EXPECT_EQ(ctx.r[15], entry);
        EXPECT_EQ(ctx.r[0], 3u);
    }
    // Current again: the entry at the start runs without reading the flag.
    library.starts()[0] = code_base;
    ctx.r[15] = code_base;
    ctx.r[14] = 0x00F00000;
    ctx.exit = 0;
    EXPECT_EQ(fn(&ctx), 0x00F00000u);
    EXPECT_EQ(ctx.r[1], 6u);
}

TEST_F(FunctionRun, AWrongTranslationIsCaught) {
    // One carry flipped in the unit's text: the run disagrees, and the
    // report names the first register that differs with both values.
    const Case& c = *std::ranges::find_if(cases, [](const Case& k) { return std::string_view(k.name) == "interpreted_carry"; });
    const Library wrong(*image_, {}, [&](std::string& unit) {
        const auto function = unit.find(fmt::format("uint32_t f_{:08X}(Context *ctx) {{", c.start.entry));
        const std::string carry = "flag_c_ = r < a;";
        const auto at = unit.find(carry, function);
        ASSERT_NE(at, std::string::npos);
        unit.replace(at, carry.size(), "flag_c_ = !(r < a);");
    });
    ASSERT_EQ(wrong.error(), "");
    const Reference want = run_interpreter(layout_, *image_, c.start, true);
    const Native got = wrong.run(layout_, c.start);
    EXPECT_FALSE(want.end == got.end);
    EXPECT_EQ(difference(layout_, want.end, got.end), "r1: 00000002 vs 00000009");
}

TEST_F(FunctionRun, AWrongContextAtACallbackIsNamed) {
    // The multiply before the instruction handed back off by one: the
    // Context the host sees there names the register with both values.
    const Case& c = *std::ranges::find_if(cases, [](const Case& k) { return std::string_view(k.name) == "interpreted_mid_function"; });
    const Library wrong(*image_, {}, [&](std::string& unit) {
        const auto function = unit.find(fmt::format("uint32_t f_{:08X}(Context *ctx) {{", c.start.entry));
        const std::string product = "uint32_t r = reg0_ * reg1_;";
        const auto at = unit.find(product, function);
        ASSERT_NE(at, std::string::npos);
        unit.replace(at, product.size(), "uint32_t r = reg0_ * reg1_ + 1u;");
    });
    ASSERT_EQ(wrong.error(), "");
    const Reference want = run_interpreter(layout_, *image_, c.start, true);
    const Native got = wrong.run(layout_, c.start);
    EXPECT_EQ(wrong.check_seen(want, got), fmt::format("at the interpret at {:08X}: r2: 0000002A vs 0000002B", c.start.entry + 8));
}

}  // namespace
}  // namespace vantrel_tests

// The Thumb translator over every first halfword: each gives whole lines
// that compile as C, and none that the interpreter calls undefined is
// translated instead of handed back to it.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "orvane_cpu/arm/execute_thumb.h"
#include "probe_unit.h"
#include "testkit/c_frame.h"
#include "vantrel/codegen/thumb.h"

namespace vantrel_tests {
namespace {

using vantrel::codegen::TranslationContext;

constexpr std::uint32_t code_base = 0x00100000;


TEST(ThumbTranslatorSweep, EveryHalfwordGivesWholeLinesThatCompile) {
    // Each first halfword with a random second one, so that BL and BLX
    // pairs, lone prefixes and lone suffixes all come up; in executable and
    // in module code. 1024 instructions to a function, one unit per kind.
    std::mt19937 random(0x7B0B);
    testkit::TempDir dir;
    testkit::CBuild build;
    build.files = {recomp_header_file()};
    for (bool module : {false, true}) {
        std::vector<testkit::CFunction> functions;
        TranslationContext context;
        context.module = module;
        std::string body;
        for (std::uint32_t first = 0; first < 0x10000; ++first) {
            const std::uint32_t address = code_base + 2 * (first % 1024);
            const auto second = static_cast<std::uint16_t>(random());
            std::string text;
            vantrel::codegen::translate_thumb(text, context, address, static_cast<std::uint16_t>(first), second);
            for (std::size_t at = 0; at < text.size();) {
                const auto end = text.find('\n', at);
                ASSERT_NE(end, std::string::npos) << std::hex << first;
                ASSERT_EQ(text.compare(at, 4, "    "), 0) << std::hex << first << ": " << text;
                at = end + 1;
            }
            body += text;
            if (first % 1024 == 1023) {
                functions.push_back({fmt::format("f{:04X}", first >> 10), std::move(body)});
                body.clear();
            }
        }
        // A module's code adds its load address, which the unit declares.
        std::string unit = testkit::c_test_unit(functions);
        if (module) unit.insert(unit.find('\n') + 1, "static const uint32_t module_base = 0x00800000u;\n");
        build.files.push_back({module ? "module.c" : "executable.c", std::move(unit)});
    }
    auto result = testkit::check_c_syntax(dir, build);
    EXPECT_TRUE(result.has_value()) << result.error().substr(0, 4000);
}

TEST(ThumbTranslatorSweep, TranslatesNoHalfwordTheInterpreterCallsUndefined) {
    NoBus bus;
    std::vector<std::string> disagreements;
    for (std::uint32_t first = 0; first < 0x10000; ++first) {
        const auto half = static_cast<std::uint16_t>(first);
        TranslationContext context;
        std::string text;
        vantrel::codegen::translate_thumb(text, context, code_base, half, 0xF800);
        if (!context.interpreted.empty()) continue;  // the interpreter's anyway
        orvane_cpu::CpuState state;
        state.cpsr.mode = orvane_cpu::Mode::User;
        state.cpsr.t = true;
        state.regs[15] = code_base + 4;
        const auto exit = orvane_cpu::execute_thumb(state, bus, half);
        if (exit.kind == orvane_cpu::StepKind::UndefinedInstruction && disagreements.size() < 20)
            disagreements.push_back(fmt::format("0x{:04X}", half));
    }
    EXPECT_TRUE(disagreements.empty()) << "translated, but undefined for the interpreter: "
                                       << fmt::format("{}", fmt::join(disagreements, " "));
}

}  // namespace
}  // namespace vantrel_tests

// The problem report: its keys in order, the region letters, the CPU and GPU
// lines and the fenced end of the log.
#include <gtest/gtest.h>

#include <string>

#include "build_paths.h"
#include "orvane/game.h"
#include "orvane/report.h"
#include "orvane_core/machine.h"
#include "platform/file.h"
#include "shell_fixture.h"

namespace {

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
    // A line feed ends a line rather than starting another, so "a\n\nb\n" gives "a", "" and "b"
    // with no empty string at the end, and an empty text gives no lines.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        // Without a further line feed, end is npos and the count is far too large, which substr
        // cuts to what is left. The break below must then come before the step past end, since
        // npos + 1 wraps to 0 and the loop would start over.
        lines.push_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

TEST(Report, TheTestPatternMachineMatchesTheGoldenText) {
    shell_test::Shell shell;
    shell.pattern_game();
    testkit::FakeClock clock;
    // The log is given a clock set by hand, and the clock is moved between the two messages so
    // that they are logged at different readings.
    testkit::LogCapture log("info", &clock);
    platform::log::info("orvane_gpu::backend::vulkan", "Vulkan on llvmpipe (LLVM 15.0.6, 256 bits), the renderer's device too");
    clock.monotonic = 1'500'000'000;
    platform::log::warn("orvane", "the sound ran dry 3 times, the emulation is falling behind");

    std::string golden = platform::read_text_file(REPORT_NO_TITLE_FILE).value();
    const std::string cpu = orvane::cpu_brand();
    // The processor's name differs between machines, so the golden text holds a five-character
    // marker in its place. An empty brand is reported as "unknown".
    golden.replace(golden.find("@CPU@"), 5, cpu.empty() ? "unknown" : cpu);
    EXPECT_EQ(shell.app.calls.report_text(shell.app), golden);
}

TEST(Report, RegionFromTheProductCodesLastCharacter) {
    struct Case {
        std::string code;
        std::string region;
    };
    // NULs at the end don't count, so the padded 16-byte code is still read by its J. Those codes
    // are built with an explicit length, because a plain literal would stop at the first NUL.
    // Lower case is not accepted, and a stray byte after the E gives "unknown" instead of falling
    // back to the E.
    const Case cases[] = {
        {"CTR-P-AFCE", "USA"},
        {"CTR-P-AFCJ", "JPN"},
        {"CTR-P-AFCP", "EUR"},
        {"CTR-P-AFCT", "TWN"},
        {"CTR-P-AFCA", "World"},
        {"CTR-P-AFCC", "CHN"},
        {"CTR-P-AFCK", "KOR"},
        {"CTR-P-AFCZ", "unknown"},
        {"CTR-P-AFCB", "unknown"},
        {"CTR-P-AFCe", "unknown"},
        {std::string("E\0\0", 3), "USA"},
        {std::string("CTR-P-AFCJ\0\0\0\0\0\0", 16), "JPN"},
        {std::string("\0\0", 2), "unknown"},
        {"", "unknown"},
        // A last character of more than one byte is taken whole.
        {"CTR-P-AFC\xC3\x89", "unknown"},
        {"CTR-P-AFC\xE2\x82\xAC", "unknown"},
        {"CTR-P-AFCE\x80", "unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::region_name(c.code), c.region) << c.code;
}

TEST(Report, TheLogsLastFortyLinesBetweenTheFences) {
    struct Case {
        std::size_t ring;
        std::size_t first;  // the first line number shown
    };
    // Past forty lines the first one shown is ring - 39, so 41 gives 2 and 400 gives 361. For an
    // empty ring, first lies beyond the end and no line is expected.
    const Case cases[] = {{0, 1}, {12, 1}, {40, 1}, {41, 2}, {400, 361}};
    for (const Case& c : cases) {
        std::vector<std::string> ring;
        for (std::size_t i = 1; i <= c.ring; ++i) ring.push_back("line " + std::to_string(i));
        const auto lines = lines_of(orvane::report_text("game", nullptr, ring, std::nullopt));
        const auto open = std::ranges::find(lines, "```");
        ASSERT_NE(open, lines.end());
        ASSERT_NE(open, lines.begin());
        EXPECT_EQ(*(open - 1), "");
        // Everything after the opening fence is taken, so the closing fence must be the very last
        // line and text after it would fail the test.
        std::vector<std::string> shown(open + 1, lines.end());
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), "```");
        shown.pop_back();
        std::vector<std::string> expected;
        for (std::size_t i = c.first; i <= c.ring; ++i) expected.push_back("line " + std::to_string(i));
        EXPECT_EQ(shown, expected) << c.ring;
    }
    // Checked on the raw text, because lines_of would hide a missing line feed at the end.
    EXPECT_TRUE(orvane::report_text("game", nullptr, {}, std::nullopt).ends_with("```\n```\n"));
}

TEST(Report, TheKeysInOrderForAGameWithATitle) {
    shell_test::Shell shell;
    ASSERT_TRUE(orvane::open_game(shell.app, shell_test::small_title(shell.dir)));
    const orvane_core::Machine& machine = *shell.app.game->machine;
    const auto lines = lines_of(orvane::report_text("Fennix Clash", &machine, {}, std::nullopt));
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[0], "Name: Fennix Clash");
    EXPECT_EQ(lines[1], "Serial: 0004000000F1A200");
    // Only the use of the product code is checked here; the letters have their own test.
    EXPECT_EQ(lines[2], "Region: " + orvane::region_name(machine.title->product_code()));
    EXPECT_EQ(lines[3], "OS: Linux");
    EXPECT_TRUE(lines[4].starts_with("CPU: "));
    EXPECT_EQ(lines[5], "GPU: unknown");
    EXPECT_EQ(lines[6], "Fennix Clash Recomp version: v1.0.2");
    EXPECT_EQ(lines[7], "Recompiled: no");
    EXPECT_EQ(lines[8], "Status: ");
    EXPECT_EQ(lines[9], "What happens: ");
}

TEST(Report, TheGpuTheLoggerKept) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> logged;  // target, message
        std::string gpu;
    };
    // Only the renderer's targets count, and the later message wins. The name keeps the comma
    // inside its brackets but loses ", the renderer's device too", and the API moves to the end
    // without its version.
    const Case cases[] = {
        {{}, "GPU: unknown"},
        {{{"orvane", "Vulkan on Elsewhere"}}, "GPU: unknown"},
        {{{"orvane_gpu::backend::vulkan", "Vulkan on llvmpipe (LLVM 15.0.6, 256 bits), the renderer's device too"}},
         "GPU: llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan)"},
        {{{"orvane_gpu::backend::vulkan", "Vulkan on First"}, {"orvane_gpu::backend::gl", "OpenGL 3.3 on Second"}},
         "GPU: Second (OpenGL)"},
    };
    for (const Case& c : cases) {
        testkit::LogCapture log("info");
        for (const auto& [target, message] : c.logged) platform::log::info(target, "{}", message);
        const auto lines = lines_of(orvane::report_text("game", nullptr));
        ASSERT_GE(lines.size(), 6u);
        EXPECT_EQ(lines[5], c.gpu);
    }
}

TEST(Report, TheProcessorNamesItself) {
#if defined(__x86_64__)
    const std::string brand = orvane::cpu_brand();
    EXPECT_FALSE(brand.empty());
    // The processor gives its brand as a fixed-size field that may be padded with NULs or spaces,
    // and neither may reach the report.
    EXPECT_EQ(brand.find('\0'), std::string::npos);
    EXPECT_NE(brand.front(), ' ');
    EXPECT_NE(brand.back(), ' ');
#else
    GTEST_SKIP() << "the brand string is read on x86-64 only";
#endif
}

}  // namespace

// "recomp.h" as text: what it starts with, the order of its groups, and that
// it compiles as C with both compilers, alone and against the runtime's
// assertions on every record's size and offset.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/process.h"

#include "build_paths.h"
#include "probe_unit.h"

namespace vantrel_tests {
namespace {

using vantrel::codegen::recomp_header;

TEST(RecompHeaderText, IsTheFileTheUnitsInclude) {
    // The embedded bytes are the file's, byte for byte.
    std::ifstream in(std::filesystem::path(VANTREL_RECOMP_HEADER),
                     std::ios::binary);
    // Reading in binary keeps line ends as they are, which a byte-for-byte comparison needs.
    std::ostringstream file;
    file << in.rdbuf();
    // A file that can't be opened reads as an empty string, so this tells a wrong path from a
    // header that differs.
    ASSERT_FALSE(file.str().empty());
    EXPECT_EQ(recomp_header(), file.str());
}

TEST(RecompHeaderText, OpensWithItsCommentLineAndGuard) {
    // The guard has to follow the comment line directly and its #endif has to be the last line, so
    // nothing can be declared outside it.
    auto text = recomp_header();
    EXPECT_TRUE(text.starts_with("/* the interface between recompiled code and the emulator running it. */\n"
                                 "#ifndef RECOMP_H\n#define RECOMP_H\n"));
    EXPECT_TRUE(text.ends_with("#endif\n"));
}

TEST(RecompHeaderText, KeepsItsGroupsInOrder) {
    // Generated units, overrides and "natives.c" rely on names being defined
    // before their users; the order is the interface's own.
    const std::vector<std::string> in_order = {
        "#include <math.h>",          "#include <stdint.h>",        "#include <string.h>",
        "#define RECOMP_ABI 8",       "typedef struct Context Context;",
        "typedef uint32_t (*Code)(Context *);",                     "#define RECOMP_TRAIL 64",
        "#define RECOMP_STOPPED 0xFFFFFFFFu",                       "} Host;",
        "EXIT_NONE,",                 "EXIT_SVC,",                  "EXIT_BUDGET,",
        "EXIT_UNWIND",                "struct Context {",           "} Entry;",
        "} Module;",                  "} Piece;",                   "} Run;",
        "} Origin;",                  "} Origins;",                 "#define NO_ORIGIN 0xFFFFFFFFu",
        "#define NO_START 0xFFFFFFFFu",                             "#define RECOMP_EXPORT",
        "#define LIKELY(x) __builtin_expect(!!(x), 1)",             "#define ALWAYS_INLINE inline __attribute__((always_inline))",
        "#define READ_PAGES(c) ((c)->read_pages)",                  "#define WRITE_PAGES(c) ((c)->write_pages)",
        "mem_read8_in(",              "mem_span_in(",               "#define mem_read8(",
        "load32(",                    "#define SPAN_READ8(",         "#define SPAN_WRITE32(",
        "#define C_EQ (ctx->z)",      "#define C_LE",               "ror32(",
        "shift_ror(",                 "#define FPSCR_FZ (1u << 24)", "#define FPSCR_LEN (7u << 16)",
        "#define FPSCR(c) (*(c)->fpscr)",                           "vfp_vector(Context *ctx",
        "recomp_stack(void)",         "#define SYNC_OUT() do { } while (0)",
        "#define STACK_CHECK()",      "#define JUMP_TO(",           "#define BUDGET_LEFT ctx->budget",
        "#define OUT_OF_BUDGET()",    "#define SVC(next, number)",  "#define INTERPRET(",
        "#define STALE_CHECK(",       "extern uint8_t recomp_natives;",
        "native_uldivmod_cost_of(",   "#define RECOMP_NATIVE(",     "#define RECOMP_OVERRIDE(address)",
        "#define RECOMP_ORIGINAL_IN("};
    auto text = recomp_header();
    std::size_t at = 0;
    // Each search starts where the previous match ended. A name that occurs only earlier in the
    // header therefore counts as missing, while repeats before or after its place do no harm.
    for (const auto& name : in_order) {
        auto found = text.find(name, at);
        // Stops at the first failure, since there is no position to search on from once a name
        // isn't found.
        ASSERT_NE(found, std::string_view::npos) << "\"" << name << "\" missing or out of order";
        at = found + name.size();
    }
}

// unit is the C source itself, not a file name; the test writes it out as unit.c beside the
// header.
struct CompileCase {
    const char* name;
    const char* compiler;
    const char* unit;
};

class RecompHeaderCompiles : public ::testing::TestWithParam<CompileCase> {};

TEST_P(RecompHeaderCompiles, AsCWithoutAWarning) {
    const auto& c = GetParam();
    testkit::TempDir dir;
    testkit::CBuild build;
    build.compiler = c.compiler;
    build.files = {recomp_header_file(), {"unit.c", c.unit}};
    // With -Werror a warning becomes a failed build, which is how the test notices it. -fPIC is
    // there because the unit is built as a shared library.
    build.flags = {"-std=c11", "-O2", "-ffp-contract=off", "-fno-math-errno", "-fPIC",
                   "-Wall", "-Wextra", "-pedantic", "-Werror"};
    // Only the units with the layout header need this folder; recomp.h itself is written into the
    // build's own files.
    build.include_dirs = {VANTREL_ABI_INCLUDE_DIR};
    auto result = testkit::compile_c_library(dir, build);
    EXPECT_TRUE(result.has_value()) << result.error();
}

// The layout header holds the runtime's assertions: Context 464 bytes with
// read_pages at 0x60, host 0x80, tick_end 0x98, held_floor 0xC8, trail 0xD0;
// Host 72, Entry 16 (code at 8), Module 32, Piece 16, Run 8, Origin 12,
// Origins 56 (starts at 48).
constexpr const char* alone = "#include \"recomp.h\"\n";
// The header comes first because the assertions name the records it declares.
constexpr const char* with_layout = "#include \"recomp.h\"\n#include \"vantrel/abi/recomp_abi_layout.h\"\n";

INSTANTIATE_TEST_SUITE_P(Units, RecompHeaderCompiles,
                         ::testing::Values(CompileCase{"GccAlone", "gcc", alone},
                                           CompileCase{"ClangAlone", "clang", alone},
                                           CompileCase{"GccWithLayout", "gcc", with_layout},
                                           CompileCase{"ClangWithLayout", "clang", with_layout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RecompHeaderLayout, DisagreeingRecordFailsTheAssertions) {
    // A Context one field short must not get past the layout header.
    testkit::TempDir dir;
    // A copy of the embedded header, since the test cuts a line from it.
    std::string header(recomp_header());
    auto field = header.find("    uint32_t depth;");
    // If the field were renamed, find would return npos and the erase below would throw, so the
    // test stops here with a clear failure.
    ASSERT_NE(field, std::string::npos);
    // Removes the text up to the newline but keeps the newline, leaving a blank line where the
    // field was.
    header.erase(field, header.find('\n', field) - field);
    testkit::CBuild build;
    build.files = {{"recomp.h", header}, {"unit.c", with_layout}};
    build.include_dirs = {VANTREL_ABI_INCLUDE_DIR};
    auto result = testkit::check_c_syntax(dir, build);
    ASSERT_FALSE(result.has_value());
    // Failing alone proves little, as a mistyped include path would fail too. The message has to
    // name Context, the record that was changed.
    EXPECT_NE(result.error().find("Context"), std::string::npos) << result.error();
}

class RecompHeaderAwkwardValues : public ::testing::TestWithParam<std::string> {};

TEST_P(RecompHeaderAwkwardValues, GiveNoUndefinedBehaviour) {
    // NaNs, infinities, denormals, both zeros, shifts of 0, 31, 32, 33 and
    // 255, INT_MIN / -1 and division by 0 through every helper, in a program
    // built with the undefined-behaviour sanitizer that stops at a report.
    testkit::TempDir dir;
    testkit::CBuild build;
    build.compiler = GetParam();
    build.files = {recomp_header_file(), {"awkward.c", read_test_c("header_awkward.c")}};
    // Starts from the flags used for generated units, so the helpers are checked as those units
    // compile them, and then adds the sanitizer.
    build.flags = testkit::c_unit_flags();
    // Without -fno-sanitize-recover the program would print a report, carry on and could still
    // exit with success. The float-cast check is named on its own because GCC does not include it
    // in the undefined group.
    build.flags.insert(build.flags.end(),
                       {"-fsanitize=undefined", "-fno-sanitize-recover=all", "-fsanitize=float-cast-overflow"});
    auto program = testkit::compile_c_program(dir, build);
    ASSERT_TRUE(program.has_value()) << program.error();
    platform::ProcessOptions options;
    options.argv = {program->string()};
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    // A helper that never returns becomes a failed run instead of a test program that hangs.
    options.timeout = std::chrono::minutes(1);
    auto run = platform::run_process(options);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_TRUE(run->success()) << run->err;
    // The streams are captured apart so that a report on stderr fails the test even with a
    // successful exit. The output must not be empty either, which shows that the program got as
    // far as printing its results.
    EXPECT_EQ(run->err, "");
    EXPECT_FALSE(run->out.empty());
}

INSTANTIATE_TEST_SUITE_P(Compilers, RecompHeaderAwkwardValues,
                         ::testing::Values(std::string("gcc"), std::string("clang")),
                         [](const auto& info) { return info.param; });

TEST(CCompileHelper, KeepsTheCompilersOutputOnFailure) {
    testkit::TempDir dir;
    testkit::CBuild build;
    // An undeclared name is an error in C and not just a warning, so the build fails without
    // special flags.
    build.files = {{"broken.c", "int f(void) { return undeclared_name; }\n"}};
    auto result = testkit::compile_c_library(dir, build);
    ASSERT_FALSE(result.has_value());
    // Other tests print this error text as their only explanation, so it has to keep both the
    // compiler's message and the name of the file.
    EXPECT_NE(result.error().find("undeclared_name"), std::string::npos) << result.error();
    EXPECT_NE(result.error().find("broken.c"), std::string::npos) << result.error();
}

}  // namespace
}  // namespace vantrel_tests

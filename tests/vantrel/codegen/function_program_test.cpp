// Real compiled programs recompiled whole: the sort-and-checksum program,
// built by the ARM cross compiler as ARM code, as Thumb code, with VFP
// arithmetic and with the library's divisions, and the two float programs
// (matrix products in single and double precision, a polynomial and
// conversions between floating point and integers), each discovered from
// its entry, emitted function by function with hoisting and caching on, and
// run on the C test host and, from the same start, on the interpreter. Both
// end in the same registers, flags, VFP state and memory, with the result
// qemu-arm prints, also when the budget cuts the run every 1,000
// instructions.
#include <gtest/gtest.h>

#include "build_paths.h"
#include "function_runner.h"
#include "program/compiled_program.h"
#include "testkit/testkit.h"

namespace vantrel_tests {
namespace {

using namespace function_runner;
namespace program = orvane_cpu_program;

// The program's image, entered at its base, and its memory: the image, its
// zeroed data and the stack below the top.
vantrel::CodeImage image_of(const program::Built& built) {
    vantrel::CodeImage image;
    image.name = "executable";
    image.base = program::base;
    image.code = built.image;
    image.starts.push_back({program::base | (built.thumb ? 1u : 0u), vantrel::StartKind::EntryPoint});
    return image;
}

const program::Variant float_matrices{
    "float matrices", {"-marm", "-mfloat-abi=hard", "-mfpu=vfp"}, false, VANTREL_MATRIX_PROGRAM};

// Every program the runs compare: the interpreter's variants and the float
// programs, built with the same start-up code and layout.
std::vector<program::Variant> programs() {
    std::vector<program::Variant> list = program::variants();
    list.push_back({"float", {"-marm", "-mfloat-abi=hard", "-mfpu=vfp"}, false, VANTREL_FLOAT_PROGRAM});
    list.push_back(float_matrices);
    return list;
}

// Empty when both ends agree, else the program and the first difference.
std::string compare_ends(const program::Variant& variant, const Layout& layout, const Outcome& want,
                         const Outcome& got) {
    if (want == got) return {};
    return fmt::format("{}: {}", variant.name, difference(layout, want, got));
}

Layout layout_of(const program::Built& built) {
    Layout layout;
    layout.base = program::base;
    layout.memory = built.image;
    layout.memory.resize(program::memory_size);
    layout.stack_top = program::base + program::memory_size;
    layout.host_return = program::return_address;
    layout.step_limit = 20'000'000;
    return layout;
}

TEST(CompiledProgram, RecompiledRunsEndInTheInterpretersState) {
    for (const auto& variant : programs()) {
        SCOPED_TRACE(variant.name);
        testkit::TempDir folder;
        auto built = program::build(VANTREL_PROGRAM_SOURCES, folder.path(), variant);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        const vantrel::CodeImage image = image_of(*built);
        const Layout layout = layout_of(*built);

        const Library library(image, {});
        ASSERT_EQ(library.error(), "");
        const Start start{program::base, {1}, built->thumb};
        const Reference want = run_interpreter(layout, image, start);
        ASSERT_EQ(want.end.r[15], program::return_address);
        auto theirs = program::run_on_qemu(built->qemu_executable, 1);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
        EXPECT_EQ(want.end.r[0], *theirs);

        for (std::int32_t budget : {0, 1000}) {
            const Native got = library.run(layout, start, budget);
            EXPECT_EQ(got.error, "");
            EXPECT_EQ(compare_ends(variant, layout, want.end, got.end), "") << "with budget " << budget;
            EXPECT_EQ(got.end.r[0], *theirs);
            EXPECT_EQ(got.host_steps, 0u) << "addresses without code";
            if (budget > 0) {
                EXPECT_GT(got.budget_stops, want.steps / 2000);
            }
        }
    }
}

TEST(CompiledProgram, AFlippedCarryIsCaughtAndNamed) {
    const program::Variant thumb = program::variants()[1];
    ASSERT_TRUE(thumb.thumb);
    for (const auto& variant : {program::arm_variant, thumb, float_matrices}) {
        SCOPED_TRACE(variant.name);
        testkit::TempDir folder;
        auto built = program::build(VANTREL_PROGRAM_SOURCES, folder.path(), variant);
        ASSERT_TRUE(built.has_value()) << built.error().message;
        const vantrel::CodeImage image = image_of(*built);
        Layout layout = layout_of(*built);
        layout.step_limit = 2'000'000;  // the wrong program need not end
        // The compare's carry written the wrong way round wherever it occurs.
        const Library wrong(image, {}, [](std::string& unit) {
            const std::string carry = "flag_c_ = a >= b;";
            std::size_t flipped = 0;
            for (auto at = unit.find(carry); at != std::string::npos; at = unit.find(carry, at), ++flipped)
                unit.replace(at, carry.size(), "flag_c_ = a < b;");
            ASSERT_GT(flipped, 0u);
        });
        ASSERT_EQ(wrong.error(), "");
        const Start start{program::base, {1}, built->thumb};
        const Reference want = run_interpreter(layout, image, start);
        const Native got = wrong.run(layout, start, 1000);
        const std::string report = compare_ends(variant, layout, want.end, got.end);
        // The program, then the first register, flag or byte that differs, with both values.
        const std::string head = std::string(variant.name) + ": ";
        ASSERT_TRUE(report.starts_with(head)) << report;
        const std::string_view what = std::string_view(report).substr(head.size());
        EXPECT_TRUE(what.starts_with("r") || what.starts_with("byte ") || what.starts_with("n:") ||
                    what.starts_with("z:") || what.starts_with("c:") || what.starts_with("v:"))
            << report;
        EXPECT_NE(report.find(" vs "), std::string::npos) << report;
    }
}

}  // namespace
}  // namespace vantrel_tests

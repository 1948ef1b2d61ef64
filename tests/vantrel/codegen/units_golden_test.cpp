// The tables of a small title, equal byte for byte to checked-in files: an
// executable of three functions, a module of two, and an override of one
// generated function in each.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "build_paths.h"
#include "units_fixture.h"
#include "vantrel/codegen/units.h"

namespace {

using vantrel::CodeImage;
using vantrel::Discovery;
using vantrel::FunctionInfo;

using vantrel_tests::units::image_of;

FunctionInfo function_of(std::initializer_list<std::uint32_t> instructions, std::initializer_list<std::uint32_t> labels,
                         bool thumb = false) {
    FunctionInfo function;
    function.instructions = instructions;
    function.labels = labels;
    function.thumb = thumb;
    return function;
}

std::string golden(const std::string& name) {
    std::ifstream in(std::string(VANTREL_TEST_C_DIR) + "/units/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UnitsGolden, TablesOfASmallTitle) {
    // add r0, r0, #1; bx lr / cmp r0, #0; addne r0, r0, #2; bx lr / Thumb
    // adds r0, #1; bx lr.
    const CodeImage executable =
        image_of(0x00100000, {0xE2800001, 0xE12FFF1E, 0xE3500000, 0x12800002, 0xE12FFF1E, 0x47703001});
    const Discovery discovery{{{0x00100000, function_of({0x00100000, 0x00100004}, {0x00100000})},
                               {0x00100008, function_of({0x00100008, 0x0010000C, 0x00100010}, {0x00100008, 0x00100010})},
                               {0x00100014, function_of({0x00100014, 0x00100016}, {0x00100014}, true)}}};
    const CodeImage module = image_of(0, {0xE2800001, 0xE12FFF1E, 0xE2400001, 0xE12FFF1E});
    const Discovery module_discovery{{{0x0, function_of({0x0, 0x4}, {0x0})}, {0x8, function_of({0x8, 0xC}, {0x8})}}};
    const std::vector<vantrel::Override> overrides{
        {"override_0x00100015", "original_0x00100015", std::nullopt, 0x00100015},
        {"override_cro_a_0x8", "original_cro_a_0x8", "cro_a", 0x8},
    };
    const std::vector<vantrel::codegen::UnitImage> images{{&executable, std::nullopt, &discovery},
                                                          {&module, "cro_a", &module_discovery}};
    const auto files = vantrel::codegen::write_units(images, overrides);
    ASSERT_TRUE(files) << files.error().message;
    for (const char* name : {"functions.h", "m001_functions.h", "entries.c", "overrides.h"}) {
        SCOPED_TRACE(name);
        const auto found = std::ranges::find(*files, std::string(name), &vantrel::codegen::OutputFile::name);
        ASSERT_NE(found, files->end());
        EXPECT_EQ(found->text, golden(name));
    }
}

}  // namespace

// The shadow-cube note, logged once per process: this test runs in a CTest
// process of its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "gpu_fixture.h"
#include "orvane_gpu/raster/texture_unit.h"
#include "texture/unit_registers.h"

namespace {

// Three draws, each on a fresh fixture, set unit 0 to type 4 (the field at bit 28) and build the
// units, which must come out as Cube. One log capture outlives all three, so finding the note once
// rather than three times shows that the guard against repeats outlives a fixture.
TEST(TextureShadowCube, TheNoteIsLoggedOncePerProcess) {
    testkit::LogCapture capture("debug");
    for (int draw = 0; draw < 3; ++draw) {
        gpu_test::GpuFixture f;
        texture_test::set_unit(f.gpu.pica_regs.data(), 0, {8, 8, 0x20300000, 0, 4u << 28});
        auto units = orvane_gpu::setup_texture_units(f.gpu.pica_regs, f.memory, f.memory.linear_base(),
                                                     f.gpu.texture_cache, {});
        EXPECT_EQ(units[0].kind, orvane_gpu::UnitKind::Cube);
    }
    std::vector<std::string> messages = capture.messages("orvane_gpu::raster");
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "texture0 uses PICA ShadowCube with atlas-backed six-face depth comparison"),
              1);
}

}  // namespace

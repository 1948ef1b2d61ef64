// A draw with in-between uniforms is drawn twice: first as it is, then with
// the in-between uniforms, and the vertex unit gets its own uniforms back.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

#include "attribute_registers.h"
#include "gpu_fixture.h"
#include "orvane_gpu/interpolation.h"
#include "orvane_gpu/raster/draw.h"
#include "orvane_gpu/raster/shade_ahead.h"
#include "testkit/held_jobs.h"
#include "testkit/recording_rasterizer.h"

namespace {

using orvane_gpu::Gpu;

// Guest memory that notes, at every look at guest bytes, the rasterizer's
// in-between state and the vertex unit's c0.x, so a test sees which pass
// loaded what.
class PassMemory final : public gpu_test::WatchedMemory {
public:
    struct Read {
        std::uint8_t in_between;
        float c0;
        bool operator==(const Read&) const = default;
    };
    PassMemory(orvane_gpu::GpuMemory& inner, const Gpu& gpu) : WatchedMemory(inner), gpu_(gpu) {}

    std::vector<Read> reads;  // consecutive equal reads once

private:
    void on_read() override {
        Read read{gpu_.rasterizer->in_between, gpu_.vertex_unit.float_uniforms[0][0]};
        if (reads.empty() || !(reads.back() == read)) reads.push_back(read);
    }

    const Gpu& gpu_;
};

// A three-vertex array draw whose position is v0 + c0, on a rasterizer in
// in-between mode, with an interpolator.
struct InBetweenFixture : gpu_test::GpuFixture {
    PassMemory watching{memory, gpu};
    orvane_gpu::DrawContext context{watching, 0, machine.kernel.linear_base};
    testkit::RecordingRasterizer* rasterizer = nullptr;

    InBetweenFixture() {
        using namespace shader_test;
        map_linear(0, 0x100000);
        auto owned = std::make_unique<testkit::RecordingRasterizer>();
        rasterizer = owned.get();
        rasterizer->in_between_mode = true;
        gpu.rasterizer = std::move(owned);
        gpu.interpolator = orvane_gpu::create_frame_interpolator();
        Assembler a;
        a.add(encode(Arith{Opcode::Add, o(0), c(0), v(0), 0, 0}));
        a.add(encode(Flow{Opcode::End}));
        a.load(gpu.vertex_unit);
        auto& regs = gpu.pica_regs;
        gpu_test::set_format(regs, 0, 3, 4);
        gpu_test::set_buffer(regs, 0, 0, {0}, 16);
        gpu_test::identity_inputs(regs, 1);
        regs[0x200] = gpu_test::GpuFixture::fcram(0) / 8;
        regs[0x228] = 3;
        regs[0x2BD] = 1;
        gpu.vertex_unit.float_uniforms[7] = {1.0f, -0.0f, std::bit_cast<float>(0x7FC00123u), 3.0f};
    }
    std::uint64_t draw() { return orvane_gpu::run_draw(gpu, context, hooks, false); }
    void next_frame(float c0) {
        orvane_gpu::begin_interpolation_frame(*gpu.interpolator);
        gpu.vertex_unit.float_uniforms[0][0] = c0;
        watching.reads.clear();
    }
};

TEST(InBetweenDraw, DrawnTwiceThenTheUnitHoldsItsOwnUniforms) {
    InBetweenFixture f;
    EXPECT_EQ(f.draw(), 3u);  // the first frame only records
    EXPECT_EQ(f.watching.reads, (std::vector<PassMemory::Read>{{0, 0.0f}}));

    f.next_frame(0.25f);
    const auto before = f.gpu.vertex_unit.float_uniforms;
    EXPECT_EQ(f.draw(), 3u);
    EXPECT_EQ(f.watching.reads, (std::vector<PassMemory::Read>{{1, 0.25f}, {2, 0.125f}}));
    EXPECT_EQ(f.rasterizer->in_between, 0);
    EXPECT_EQ(std::memcmp(&before, &f.gpu.vertex_unit.float_uniforms, sizeof before), 0);
    // One draw of three vertices counted, and the buffer came back.
    EXPECT_EQ(f.gpu.stats.draws, 2u);
    EXPECT_EQ(f.gpu.stats.vertices, 6u);
    EXPECT_EQ(f.hooks.draws, 2u);
    EXPECT_TRUE(f.gpu.interpolator->spare);
    EXPECT_EQ(f.gpu.interpolator->counters, (orvane_gpu::InterpolationCounters{1, 1, 1, 0, 0}));
}

TEST(InBetweenDraw, WithoutInBetweenUniformsADrawIsDrawnOnce) {
    struct Case {
        const char* name;
        bool mode;
        float c0;
    };
    for (const Case& c : {Case{"in-between mode off", false, 0.25f}, Case{"nothing moved", true, 0.0f},
                          Case{"a jump", true, 50.0f}}) {
        InBetweenFixture f;
        f.draw();
        f.rasterizer->in_between_mode = c.mode;
        f.next_frame(c.c0);
        EXPECT_EQ(f.draw(), 3u) << c.name;
        EXPECT_EQ(f.watching.reads, (std::vector<PassMemory::Read>{{0, c.c0}})) << c.name;
        EXPECT_EQ(f.gpu.stats.vertices, 6u) << c.name;
    }
}

// A result shaded ahead belongs to the draw as the list gave it: the first
// pass takes it, the second (with the in-between uniforms) shades its own.
TEST(InBetweenDraw, AResultShadedAheadServesTheFirstPassOnly) {
    InBetweenFixture f;
    f.gpu.pica_regs[0x228] = orvane_gpu::min_ahead_vertices + 2;  // large enough to be shaded ahead
    f.draw();
    f.next_frame(0.25f);

    // The draw queued on the shadow's path, and its job run before the draw.
    testkit::HeldJobs jobs;
    orvane_gpu::DrawContext ahead{f.watching, 0, f.machine.kernel.linear_base, nullptr, &jobs};
    f.gpu.is_shadow = true;
    orvane_gpu::shade_draw_ahead(f.gpu, ahead, false);
    f.gpu.is_shadow = false;
    ASSERT_EQ(f.gpu.shade_ahead_queue.size(), 1u);
    ASSERT_TRUE(f.gpu.shade_ahead_queue.front().job);
    ASSERT_EQ(jobs.held.size(), 1u);
    jobs.run(0);

    int job_shadings = 0;  // shadings of the job's input during the draw
    orvane_gpu::ShadeAheadSeams seams;
    seams.shading = [&] { job_shadings += 1; };
    orvane_gpu::set_shade_ahead_seams(&seams);
    f.watching.reads.clear();
    EXPECT_EQ(f.draw(), orvane_gpu::min_ahead_vertices + 2);
    orvane_gpu::set_shade_ahead_seams(nullptr);

    EXPECT_TRUE(f.gpu.shade_ahead_queue.empty());
    EXPECT_EQ(job_shadings, 0) << "the first pass took the finished job's result";
    EXPECT_EQ(f.watching.reads, (std::vector<PassMemory::Read>{{2, 0.125f}}))
        << "only the in-between pass loaded vertices, with the in-between uniforms";
    EXPECT_EQ(f.rasterizer->in_between, 0);
}

TEST(InBetweenDraw, NoRasterizerMeansNoSecondDraw) {
    InBetweenFixture f;
    f.gpu.rasterizer.reset();
    f.watching.reads.clear();
    // The watcher reads the rasterizer, so only the interpolator's view is checked.
    orvane_gpu::DrawContext plain{f.memory, 0, f.machine.kernel.linear_base};
    orvane_gpu::run_draw(f.gpu, plain, f.hooks, false);
    orvane_gpu::begin_interpolation_frame(*f.gpu.interpolator);
    f.gpu.vertex_unit.float_uniforms[0][0] = 0.25f;
    orvane_gpu::run_draw(f.gpu, plain, f.hooks, false);
    EXPECT_EQ(f.gpu.interpolator->counters, (orvane_gpu::InterpolationCounters{1, 0, 0, 0, 0}));
    EXPECT_FALSE(f.gpu.interpolator->spare);
}

}  // namespace

// The GPU snapshot's saved record: the framebuffer registers in their
// order, floats bit for bit, bad bytes refused by kind, and the demo's GPU
// after its draws through a fresh machine.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/gpu_record.h"
#include "state_fixture.h"
#include "testkit/testkit.h"

namespace {

namespace st = orvane_core::state;
namespace gpu = orvane_gpu;
using state_test::Bytes;

Bytes written(const gpu::GpuSnapshot& snapshot) {
    return state_test::encoded([&](st::Encoder& e) { st::write_gpu_snapshot(e, snapshot); });
}

TEST(GpuRecord, TheFramebufferRegistersGoInTheOrderOfTheirOffsets) {
    gpu::Gpu g = gpu::create_gpu();
    struct Register {
        std::uint32_t offset;
        std::uint32_t value;
    };
    // The bottom screen's registers, each written by the guest.
    for (const Register& r : std::vector<Register>{{0x568, 1}, {0x56C, 2}, {0x594, 3}, {0x598, 4},
                                                   {0x590, 5}, {0x570, 6}, {0x578, 7}}) {
        gpu::write_gpu_register(g, 0x400000 + r.offset, r.value);
    }
    state_test::expect_golden({
        {"bottom", state_test::encoded([&](st::Encoder& e) { st::write_framebuffer_config(e, g.framebuffers[1]); }),
         {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x01}},
        {"top", state_test::encoded([&](st::Encoder& e) { st::write_framebuffer_config(e, g.framebuffers[0]); }),
         Bytes(7, 0x00)},
    });
    state_test::expect_record_round_trip(g.framebuffers[1], st::write_framebuffer_config, st::read_framebuffer_config);
}

TEST(GpuRecord, FloatsComeBackBitForBit) {
    gpu::Gpu g = gpu::create_gpu();
    const float odd_nan = std::bit_cast<float>(0x7FC01234u);
    g.vertex_unit.float_uniforms[3] = {-0.0f, odd_nan, std::numeric_limits<float>::denorm_min(), -INFINITY};
    g.fog_lut.entries[127] = {odd_nan, -0.0f};
    g.immediate_vertices.push_back({});
    g.immediate_vertices.back().attributes[15] = {1.5f, odd_nan, 0, 0};
    const Bytes bytes = written(gpu::snapshot_gpu(g));
    auto back = state_test::decoded(bytes, st::read_gpu_snapshot);
    ASSERT_TRUE(back) << st::encoding_error_message(back.error());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->vertex_unit.float_uniforms[3][1]), 0x7FC01234u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->vertex_unit.float_uniforms[3][0]), 0x80000000u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->fog_lut[127].value), 0x7FC01234u);
    EXPECT_EQ(state_test::hex(written(*back)), state_test::hex(bytes));
}

// A shader unit's record up to its bool uniforms, then `tail`.
Bytes unit_with_tail(const Bytes& tail) {
    const gpu::ShaderUnitSnapshot unit = gpu::snapshot_shader_unit(gpu::shader::create_shader_unit());
    Bytes bytes = state_test::encoded([&](st::Encoder& e) { st::write_shader_unit_snapshot(e, unit); });
    // bool uniforms, entry point, four cursors, the 32-bit flag, four words:
    // a byte each for a new unit.
    bytes.resize(bytes.size() - 11);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(GpuRecord, BadBytesAreRefusedByKind) {
    const Bytes good_tail(11, 0x00);
    Bytes f32_two = good_tail;
    f32_two[6] = 0x02;
    Bytes bools_past_16_bits = {0x80, 0x80, 0x04};
    bools_past_16_bits.insert(bools_past_16_bits.end(), 10, 0x00);
    struct Case {
        std::string label;
        Bytes bytes;
        st::EncodingError error;
    };
    const std::vector<Case> cases = {
        {"a 32-bit flag of 2", unit_with_tail(f32_two), st::EncodingError::InvalidBool},
        {"bool uniforms 0x10000", unit_with_tail(bools_past_16_bits), st::EncodingError::VarintTooLong},
        {"cut in the last word", unit_with_tail(Bytes(10, 0x00)), st::EncodingError::InputEnded},
    };
    ASSERT_TRUE(state_test::decoded(unit_with_tail(good_tail), st::read_shader_unit_snapshot));
    for (const Case& c : cases) {
        auto read = state_test::decoded(c.bytes, st::read_shader_unit_snapshot);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error(), c.error) << c.label;
    }

    // The pending jump's tag, found after the queued vertices' empty list.
    gpu::GpuSnapshot snapshot = gpu::snapshot_gpu(gpu::create_gpu());
    snapshot.pending_jump = std::pair<std::uint32_t, std::uint32_t>{0x7B, 0x7C};
    Bytes bytes = written(snapshot);
    const std::size_t tag = state_test::offset_of(bytes, Bytes{0x00, 0x01, 0x7B, 0x7C}) + 1;
    bytes[tag] = 0x02;
    auto read = state_test::decoded(bytes, st::read_gpu_snapshot);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), st::EncodingError::InvalidOptionTag);
}

#ifdef ORVANE_DEMO_3DS
TEST(GpuRecord, TheDemosGpuAfterItsDrawsComesBackThroughAFreshMachine) {
    testkit::TempDir data;
    boot_test::FakeShell shell;
    shell.config.data_folder = data.path();
    auto booted = orvane_core::loader::boot_title(shell, ORVANE_DEMO_3DS);
    ASSERT_TRUE(booted.has_value()) << booted.error().message;
    orvane_core::Machine& demo = shell.machine();
    for (int frame = 0; frame < 30 && demo.gpu.stats.draws == 0; ++frame) {
        ASSERT_EQ(orvane_core::run_frame(demo), orvane_core::FrameOutcome::Completed);
    }
    ASSERT_GT(demo.gpu.stats.draws, 0u);
    const Bytes first = written(gpu::snapshot_gpu(demo.gpu));

    orvane_core::Machine fresh = orvane_core::new_machine(demo.config, testkit::FakeClock{});
    auto read = state_test::decoded(first, st::read_gpu_snapshot);
    ASSERT_TRUE(read) << st::encoding_error_message(read.error());
    ASSERT_TRUE(gpu::restore_gpu(fresh.gpu, *read));
    EXPECT_EQ(state_test::hex(written(gpu::snapshot_gpu(fresh.gpu))), state_test::hex(first));
}
#endif

}  // namespace

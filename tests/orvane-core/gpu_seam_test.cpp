// What the machine asks of the GPU before the command processor exists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/gpu.h"
#include "orvane_core/machine.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;

// Owned by the test and shared with the rasterizer by reference, so the calls can be read, and the
// failure changed, while the machine owns the rasterizer.
struct RasterizerLog {
    std::vector<std::string> calls;
    std::string failure;  // non-empty: write-backs fail with it
};

class FakeRasterizer final : public HardwareRasterizer {
public:
    explicit FakeRasterizer(RasterizerLog& log) : log_(log) {}
    std::uint32_t resolution_scale() const override { return 2; }
    bool shows_screens() const override { return true; }
    void set_drawing_mode(bool flag) override { log_.calls.push_back(fmt::format("drawing {}", flag)); }
    ScreenSurface screen_surface(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::span<const std::uint8_t>) override {
        return {};
    }
    std::expected<void, std::string> write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t linear_base,
                                                        std::uint32_t start, std::uint32_t length) override {
        // The tag tells the two kinds of write-back apart in the log, since both go through the
        // same helper.
        return record("cpu", linear_base, start, length);
    }
    std::expected<void, std::string> write_back_range(orvane_gpu::GpuMemory&, std::uint32_t linear_base, std::uint32_t start,
                                                      std::uint32_t length) override {
        return record("range", linear_base, start, length);
    }

private:
    std::expected<void, std::string> record(const char* what, std::uint32_t base, std::uint32_t start,
                                            std::uint32_t length) {
        // Recorded before the failure is looked at, so a failing write-back still leaves its call
        // in the log.
        log_.calls.push_back(fmt::format("{} {:08X} {:08X} {:X}", what, base, start, length));
        if (!log_.failure.empty()) return std::unexpected(log_.failure);
        return {};
    }
    // The log must outlive the rasterizer; the test declares it before the machine, which is
    // therefore destroyed first.
    RasterizerLog& log_;
};

TEST(GpuWriteBack, WithoutARasterizerDoesNothing) {
    testkit::LogCapture capture;
    Machine m = new_machine(default_machine_config(), testkit::FakeClock{});
    // With no rasterizer set, the call must neither dereference the null pointer nor log an error.
    gpu_write_back(m, 0x14000000, 0x1000);
    EXPECT_TRUE(capture.messages("orvane_gpu").empty());
}

TEST(GpuWriteBack, AsksTheRasterizerWithTheLinearBaseAndLogsFailures) {
    testkit::LogCapture capture;
    RasterizerLog log;
    Machine m = new_machine(default_machine_config(), testkit::FakeClock{});
    m.kernel.linear_base = 0x30000000;
    m.gpu.rasterizer = std::make_unique<FakeRasterizer>(log);

    gpu_write_back(m, 0x30001000, 0x800);
    // The request goes to write_back_range and not to write_back_for_cpu. The start stays a full
    // guest address, 0x30001000, and is not turned into an offset from the linear base.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"range 30000000 30001000 800"}));
    EXPECT_TRUE(capture.messages("orvane_gpu").empty());

    // Set only now, so the one message expected below can come only from the second write-back.
    // The rasterizer's text follows the comma unchanged.
    log.failure = "device lost";
    gpu_write_back(m, 0x30002000, 0x10);
    EXPECT_EQ(capture.messages("orvane_gpu"),
              (std::vector<std::string>{"the GPU could not write back a buffer, device lost"}));
}

}  // namespace

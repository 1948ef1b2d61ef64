// The host sources behind the cam:u service: a still picture decoded from a
// PNG, and the computer's camera on a machine that has none.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <filesystem>

#include "../orvane-core/services_fixture.h"
#include "camera_fake_capture.h"
#include "orvane/camera/webcam.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/cam.h"

namespace {

using namespace services_test;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;
namespace k = orvane_core::kernel;

constexpr std::uint32_t picture_at = 0x10000000;
constexpr std::uint32_t picture_bytes = 640 * 480 * 2;

struct CaptureMachine : ServiceMachine {
    // The mapping is 0x100000 bytes, 1,048,576, which leaves room for the 614,400 of a picture and
    // for the few bytes after it that a test reads.
    CaptureMachine() { mem::map_range(memory(), picture_at, 0x20100000, 0x100000, 3, mem::MemoryState::Private); }

    void command(std::uint32_t id, std::initializer_list<std::uint32_t> args) {
        // The header word has the command number in its upper half, so 0x07 becomes 0x00070000.
        // The arguments follow from word 1.
        set_words({id << 16});
        std::uint32_t i = 1;
        for (std::uint32_t arg : args) svc::write_command_word(buffer(), memory(), i++, arg);
        request("cam:u");
    }
    // Camera 0 on port 0, one 640 x 480 picture asked for and capturing.
    void start_capture() {
        command(0x13, {1});
        command(0x07, {picture_at, 1, picture_bytes});
        command(0x01, {1});
    }
    // Device ticks until the port's picture arrived, for at most a second of
    // console time.
    bool picture_arrived() {
        const auto& port = machine.cam.ports[0];
        // receive stays set while the picture is outstanding. The tick limit turns a picture that
        // does not come into a failed test instead of an endless loop.
        for (int tick = 0; tick < 205 && port.receive; ++tick) {
            machine.ticks += core::device_ticks;
            svc::update_cameras(machine);
        }
        // The loop can also end on its limit, so receive is looked at again, and the guest's event
        // must have been signalled too.
        return !port.receive && k::object_as<k::Event>(machine.kernel, port.events->received)->signalled;
    }
};

// Decodes a PNG the way the shell's picture loading does.
orvane_core::CameraFrame decode_png(const std::filesystem::path& path) {
    int width = 0, height = 0, channels = 0;
    // The last argument asks for three bytes a pixel whatever the file holds; channels receives
    // the file's own count and is not used.
    stbi_uc* pixels = stbi_load(path.c_str(), &width, &height, &channels, 3);
    EXPECT_NE(pixels, nullptr);
    orvane_core::CameraFrame frame;
    // EXPECT_NE records the failure but does not leave the function, so a null result has to
    // return before the copy.
    if (pixels == nullptr) return frame;
    // The cast comes first so that the product is computed in size_t and not in int.
    frame.pixels.assign(pixels, pixels + static_cast<std::size_t>(width) * height * 3);
    frame.width = static_cast<std::uint32_t>(width);
    frame.height = static_cast<std::uint32_t>(height);
    stbi_image_free(pixels);
    return frame;
}

TEST(CameraSources, AStillPictureFillsThePorts) {
    testkit::TempDir dir;
    const auto png = dir / "red.png";
    Bytes red;
    // 64 x 48 has the same shape as 640 x 480, so the picture is enlarged ten times and covers the
    // port without borders.
    for (int i = 0; i < 64 * 48; ++i) red.insert(red.end(), {255, 0, 0});
    ASSERT_NE(stbi_write_png(png.c_str(), 64, 48, 3, red.data(), 64 * 3), 0);

    struct Case {
        std::uint32_t format;  // of context A: YUV 4:2:2 or RGB565, two bytes a pixel
        Bytes unit;            // repeated over the picture
    };
    // Pure red is Y 76, U 85, V 255, stored as Y U Y V for a pair of pixels. In RGB565 it is
    // 0xF800, stored low byte first as 00 F8.
    const Case cases[] = {{0, {76, 85, 76, 255}}, {1, {0x00, 0xF8}}};
    for (const Case& c : cases) {
        CaptureMachine m;
        m.machine.camera = std::make_unique<orvane::camera::StillPicture>(decode_png(png));
        // Sent ahead of start_capture so that the format is in place when the picture is taken.
        m.command(0x25, {1, c.format, 1});
        m.start_capture();
        ASSERT_TRUE(m.picture_arrived()) << c.format;
        // Reads four bytes past the picture, which must still be zero, to catch a write that runs
        // over the end.
        const Bytes picture = m.bytes(picture_at, picture_bytes + 4);
        for (std::size_t i = 0; i < picture_bytes; ++i) ASSERT_EQ(picture[i], c.unit[i % c.unit.size()]) << c.format << " " << i;
        EXPECT_EQ(Bytes(picture.end() - 4, picture.end()), Bytes(4, 0)) << "614,400 bytes, no more";
    }
}

TEST(CameraSources, WithoutACameraTheWebcamLogsAndTheCamerasSeeBlack) {
    // The test relies on opening the device failing, which a machine with a real camera would not
    // do.
    if (std::filesystem::exists("/dev/video0")) GTEST_SKIP() << "this machine has a camera";
    testkit::LogCapture log;
    CaptureMachine m;
    m.machine.camera = std::make_unique<orvane::camera::Webcam>();
    m.start_capture();
    // The open is tried on the webcam's own thread, so the warning may come after start_capture
    // has returned.
    ASSERT_TRUE(camera_test::eventually([&] { return log.contains("no camera to see with"); }));
    const auto warnings = messages_at(log, platform::log::Level::Warn, "orvane::camera");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("/dev/video0"), std::string::npos) << warnings[0];

    ASSERT_TRUE(m.picture_arrived());
    const Bytes picture = m.bytes(picture_at, picture_bytes);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        // Four bytes are two pixels: luma 0 and both chroma values at 128, the neutral middle,
        // make black.
        ASSERT_EQ(Bytes(picture.begin() + i, picture.begin() + i + 4), (Bytes{0, 128, 0, 128})) << i;
    }
    // After this command the webcam's thread has to be gone. It ends in its own time, hence the
    // polling.
    m.command(0x02, {1});
    EXPECT_TRUE(camera_test::eventually([] { return camera_test::camera_threads() == 0; }));
}

}  // namespace

// The cam:u service: the command table, the port timing and delivery, and
// guest-sized requests that must stay bounded.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/cam.h"
#include "services_fixture.h"
#include "testkit/counting_allocator.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using platform::log::Level;

constexpr char cam_target[] = "orvane_core::services::cam";
// A megabyte for delivered pictures.
constexpr std::uint32_t picture_start = 0x10000000;
// This is enough for a 640 x 480 picture at two bytes a pixel, 614,400 bytes, and the few bytes
// tests read past it.
constexpr std::uint32_t picture_size = 0x100000;
// This lies outside the range CamMachine maps for pictures.
constexpr std::uint32_t unmapped = 0x30000000;

// What the fake source saw and what it hands out.
struct SourceLog {
    // Each call is recorded, repeats included, so tests can check the order as well as the last
    // state.
    std::vector<bool> active;
    int frames = 0;
    // Left null, it stands for a source that has no frame to give.
    std::shared_ptr<const core::CameraFrame> picture;
};

class FakeCamera : public core::CameraSource {
public:
    explicit FakeCamera(std::shared_ptr<SourceLog> log) : log_(std::move(log)) {}
    void set_active(bool active) override { log_->active.push_back(active); }
    std::shared_ptr<const core::CameraFrame> frame() override {
        log_->frames += 1;
        return log_->picture;
    }

private:
    // The machine owns the camera, while the log is shared so that a test can still read and
    // change it.
    std::shared_ptr<SourceLog> log_;
};

std::shared_ptr<const core::CameraFrame> solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                                                     std::uint8_t g, std::uint8_t b) {
    auto frame = std::make_shared<core::CameraFrame>();
    frame->width = width;
    frame->height = height;
    frame->fill = true;
    for (std::uint64_t i = 0; i < std::uint64_t{width} * height; ++i) {
        frame->pixels.insert(frame->pixels.end(), {r, g, b});
    }
    return frame;
}

struct CamMachine : ServiceMachine {
    // Members are initialised before the constructor body runs, so the camera made there gets this
    // same log.
    std::shared_ptr<SourceLog> source = std::make_shared<SourceLog>();

    CamMachine() {
        mem::map_range(memory(), picture_start, 0x20100000, picture_size, 3, mem::MemoryState::Private);
        machine.camera = std::make_unique<FakeCamera>(source);
    }

    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count) {
        fill(20, untouched);
        set_words(request);
        request_cam();
        return words(count);
    }
    void request_cam() { ServiceMachine::request("cam:u"); }
    // Request words after the header, the header given its command only.
    Words command(std::uint32_t id, std::initializer_list<std::uint32_t> args, std::uint32_t count = 2) {
        // The marker words make it visible which reply words the service wrote and which it left
        // alone.
        fill(20, untouched);
        set_words({id << 16});
        std::uint32_t i = 1;
        // Word 0 is the header, so the arguments start at word 1.
        for (std::uint32_t arg : args) svc::write_command_word(buffer(), memory(), i++, arg);
        request_cam();
        return words(count);
    }
    svc::CameraPort& port(std::size_t n) { return machine.cam.ports[n]; }
    // This takes an object id, as the port's events hold, and not a guest handle.
    bool signalled(std::uint32_t id) { return k::object_as<k::Event>(machine.kernel, id)->signalled; }
    // Device ticks until the tick counter reaches `until`.
    void tick_until(std::uint64_t until) {
        while (machine.ticks < until) {
            // Time moves to the next multiple of device_ticks before the cameras are updated. The
            // loop can therefore end past `until`, but by less than one device tick, and does
            // nothing if that time has already come.
            machine.ticks = (machine.ticks / core::device_ticks + 1) * core::device_ticks;
            machine.devices.update_cameras(machine);
        }
    }
    // One device tick.
    void tick() { tick_until((machine.ticks / core::device_ticks + 1) * core::device_ticks); }
};

TEST(Cam, ActivatePutsCamerasOnPorts) {
    struct Case {
        std::uint32_t mask;
        std::optional<std::uint64_t> port0;
        std::optional<std::uint64_t> port1;
        std::uint32_t reported;
    };
    // Port 0 takes camera 0 or 1 and port 1 takes camera 2. With both 0 and 1 in the mask, camera
    // 0 gets the port, and the mask reported afterwards comes back without camera 1. Bits above
    // the three cameras are ignored.
    const Case cases[] = {
        {0b100, 2, 2, 0b100}, {0b101, 0, 2, 0b101}, {0b010, 1, std::nullopt, 0b010},
        {0b011, 0, std::nullopt, 0b001}, {0, std::nullopt, std::nullopt, 0}, {0b1000, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        // A fresh machine for each case keeps one activation from affecting the next.
        CamMachine cm;
        EXPECT_EQ(cm.command(0x13, {c.mask}), (Words{0x00130040, 0}));
        EXPECT_EQ(cm.port(0).camera, c.port0) << c.mask;
        EXPECT_EQ(cm.port(1).camera, c.port1) << c.mask;
        // A port has a vsync scheduled exactly when it has a camera.
        EXPECT_EQ(cm.port(0).vsync_due.has_value(), c.port0.has_value());
        EXPECT_EQ(cm.command(0x3B, {}, 3), (Words{0x003B0080, 0, c.reported})) << c.mask;
    }
}

TEST(Cam, ActivateKeepsOrStopsPorts) {
    CamMachine cm;
    // The starting time differs from the later one, so a timer that was restarted would show up as
    // a changed due time.
    cm.machine.ticks = 1000;
    cm.command(0x13, {0b101});
    cm.command(0x07, {picture_start, 3, 100});
    cm.command(0x01, {3});
    const svc::CameraPort kept0 = cm.port(0);
    const svc::CameraPort kept1 = cm.port(1);
    ASSERT_TRUE(kept0.capturing && kept0.transfer_due);

    cm.machine.ticks = 5000;
    cm.command(0x13, {0b101});
    EXPECT_EQ(cm.port(0), kept0) << "the same camera again changes nothing";
    EXPECT_EQ(cm.port(1), kept1);

    cm.command(0x13, {0b110});  // port 0 to camera 1, port 1 keeps camera 2
    EXPECT_EQ(cm.port(0).camera, 1u);
    EXPECT_FALSE(cm.port(0).capturing);
    EXPECT_FALSE(cm.port(0).transfer_due);
    // A change of camera stops the capture and its transfer, and starts the vsync period anew from
    // the current time.
    EXPECT_EQ(cm.port(0).vsync_due, 5000 + 17'874'123u);
    EXPECT_EQ(cm.port(1), kept1);

    cm.command(0x13, {0});
    for (std::size_t p : {0u, 1u}) {
        EXPECT_FALSE(cm.port(p).camera);
        EXPECT_FALSE(cm.port(p).capturing);
        EXPECT_FALSE(cm.port(p).transfer_due);
        EXPECT_FALSE(cm.port(p).vsync_due);
    }
    // With no port capturing, the source is told to stop.
    EXPECT_EQ(cm.source->active.back(), false);
}

TEST(Cam, SizesAndTransferUnits) {
    CamMachine cm;
    // Four lines of 640 pixels are 2560 pixels, as are the eight lines of 320 below. Sizes that
    // fail get a one-word reply holding only the error code, so just two words are read.
    EXPECT_EQ(cm.command(0x0A, {640, 480}, 3), (Words{0x000A0080, 0, 4}));
    EXPECT_EQ(cm.command(0x0A, {400, 240}, 2), (Words{0x000A0040, 0xE0E01BFD}));
    EXPECT_EQ(cm.command(0x0A, {0, 480}, 2), (Words{0x000A0040, 0xE0E01BFD}));
    EXPECT_EQ(cm.command(0x0D, {640, 480}, 3), (Words{0x000D0080, 0, 2560}));
    // A width refused for lines can still have a transfer size in bytes: 400 x 240 x 2 = 192,000
    // is 75 times 2560.
    EXPECT_EQ(cm.command(0x0D, {400, 240}, 3), (Words{0x000D0080, 0, 2560}));
    // Small pictures go in one piece: 16 x 8 x 2 = 256, and 64 x 6 x 2 = 768 on the next line. The
    // 30 bytes of 3 x 5 are refused.
    EXPECT_EQ(cm.command(0x0D, {16, 8}, 3), (Words{0x000D0080, 0, 256}));
    EXPECT_EQ(cm.command(0x0D, {64, 6}, 3), (Words{0x000D0080, 0, 768}));
    EXPECT_EQ(cm.command(0x0D, {3, 5}, 2), (Words{0x000D0040, 0xE0E01BFD}));
    EXPECT_EQ(svc::max_transfer_lines(320, 240), 8u);
    EXPECT_EQ(svc::max_transfer_lines(400, 240), std::nullopt);

    cm.command(0x09, {0b10, 4, 640});
    // The lines are stored as bytes: 4 lines x 2 bytes x 640 pixels = 5120.
    EXPECT_EQ(cm.command(0x0C, {0b10}, 3), (Words{0x000C0080, 0, 4 * 2 * 640}));
    EXPECT_EQ(cm.command(0x0C, {0b11}, 3)[2], 0u) << "bit 0 picks port 0";
    cm.command(0x0B, {0b01, 0x12345678});
    // A mask of 0 also reads port 0, and only the low 16 bits of the size were kept.
    EXPECT_EQ(cm.command(0x0C, {0}, 3)[2], 0x5678u);
}

TEST(Cam, Trimming) {
    CamMachine cm;
    cm.command(0x0E, {0b11, 0x100});
    EXPECT_EQ(cm.command(0x0F, {1}, 3)[2], 0u) << "only the low byte counts";
    cm.command(0x0E, {0b10, 1});
    EXPECT_EQ(cm.command(0x0F, {2}, 3)[2], 1u);

    // The arguments are the port mask, the trimmed size and the full size. The rectangle is
    // centred: (640 - 320) / 2 = 160 and (480 - 240) / 2 = 120, with the ends one trimmed size
    // further on.
    cm.command(0x12, {1, 320, 240, 640, 480});
    EXPECT_EQ(cm.command(0x11, {1}, 6), (Words{0x00110140, 0, 160, 120, 480, 360}));
    // A trim larger than the picture gives negative starts. (320 - 641) / 2 is -160.5, cut towards
    // zero to -160, and -160 + 641 = 481 is the end.
    cm.command(0x12, {2, 641, 480, 320, 240});
    EXPECT_EQ(cm.port(1).trim_x0, -160);
    EXPECT_EQ(cm.port(1).trim_y0, -120);
    EXPECT_EQ(cm.port(1).trim_x1, 481);
    EXPECT_EQ(cm.command(0x11, {2}, 3)[2], 0xFF60u) << "16 bits, upper half zero";
    // Each edge keeps its low 16 bits, so 0x10001 becomes 1, and 0xFFFF reads back unchanged
    // although the fields are signed.
    cm.command(0x10, {1, 0x10001, 2, 3, 0xFFFF});
    EXPECT_EQ(cm.command(0x11, {1}, 6), (Words{0x00110140, 0, 1, 2, 3, 0xFFFF}));
}

TEST(Cam, CameraSettings) {
    CamMachine cm;
    auto& cameras = cm.machine.cam.cameras;
    // The words are a camera mask, a size code and a context mask, in which bit 0 is context A and
    // bit 1 is B.
    cm.command(0x1F, {0b001, 9, 0b01});
    EXPECT_EQ(cameras[0].contexts[0].width, 320);
    EXPECT_EQ(cameras[0].contexts[0].height, 240);
    EXPECT_EQ(cameras[0].contexts[1].width, 640) << "context B not selected";
    cm.command(0x1F, {0b110, 7, 0b11});
    for (std::size_t c : {1u, 2u}) {
        for (std::size_t x : {0u, 1u}) EXPECT_EQ(cameras[c].contexts[x].width, 400);
    }
    // The context mask is the last of the eight words. Width and height keep their low 16 bits.
    cm.command(0x1E, {0b1, 0x10123, 0x20045, 9, 9, 9, 9, 0b10});
    EXPECT_EQ(cameras[0].contexts[1].width, 0x123);
    EXPECT_EQ(cameras[0].contexts[1].height, 0x45);
    // The flip, effect and format commands share the layout of camera mask, value and context
    // mask, and of 0x103 only the low byte 3 is stored.
    cm.command(0x1D, {0b1, 0x103, 0b1});
    cm.command(0x22, {0b1, 4, 0b1});
    cm.command(0x25, {0b1, 1, 0b1});
    EXPECT_EQ(cameras[0].contexts[0], (svc::CameraContext{320, 240, 1, 3, 4}));
    cm.command(0x14, {0b100, 0b10});
    EXPECT_EQ(cameras[2].context, 1u);
    // If both contexts are named, A becomes the active one.
    cm.command(0x14, {0b100, 0b11});
    EXPECT_EQ(cameras[2].context, 0u);
    cm.command(0x20, {0b10, 0x104});
    EXPECT_EQ(cameras[1].frame_rate, 4);
    // This command packs its values: the rate is in bits 16 to 23 of the second word, where 0xC8
    // is 200. It is stored as it comes, without a check that the code is known.
    cm.command(0x33, {0x102, 0x00C80000});
    EXPECT_EQ(cameras[1].frame_rate, 200);
    EXPECT_EQ(cameras[0].frame_rate, 0) << "bit 8 is past the camera mask";

    // From the lowest byte up, the first word holds the camera mask, context mask, flip and
    // effect. The format is not part of it and stays 0.
    cm.command(0x34, {0x05020201, 2});  // camera 0, context B, flip 2, effect 5, 160 x 120
    EXPECT_EQ(cameras[0].contexts[1], (svc::CameraContext{160, 120, 0, 2, 5}));
    // The second word has the width in its low half and the height in its high half.
    cm.command(0x35, {0x01030104, (99u << 16) | 33});  // camera 2, context A
    EXPECT_EQ(cameras[2].contexts[0], (svc::CameraContext{33, 99, 0, 3, 1}));
}

TEST(Cam, FramePeriods) {
    // Periods are in system ticks, rounded down: 17,874,123 is 15 frames a second and 8,937,061 is
    // 30. The unknown code 200 gets the 30 a second period.
    const std::pair<std::uint8_t, std::uint64_t> cases[] = {
        {0, 17'874'123}, {2, 17'874'123}, {3, 26'811'185}, {4, 31'542'571}, {5, 53'622'371}, {6, 13'405'592},
        {8, 8'937'061},  {10, 17'874'123}, {11, 13'405'592}, {12, 8'937'061}, {200, 8'937'061},
    };
    for (auto [code, period] : cases) EXPECT_EQ(svc::camera_frame_period(code), period) << int{code};
    // A port with no camera falls back to the period of code 0.
    EXPECT_EQ(svc::frame_period(svc::CamState{}, svc::CameraPort{}), 17'874'123u);
}

TEST(Cam, FixedAnswers) {
    CamMachine cm;
    // An empty port mask answers 1 here, while ports that are named but not capturing answer 0 in
    // the tests below.
    EXPECT_EQ(cm.command(0x03, {0}, 3), (Words{0x00030080, 0, 1}));
    // This one answers 1 while no receive is waiting.
    EXPECT_EQ(cm.command(0x08, {3}, 3), (Words{0x00080080, 0, 1}));
    EXPECT_EQ(cm.command(0x1A, {}, 3), (Words{0x001A0080, 0, 1}));
    // The header announces seven words, so the ninth word of the buffer must keep its marker.
    EXPECT_EQ(cm.command(0x32, {}, 9), (Words{0x003201C0, 0, 0, 0, 0, 0, 0, 0, untouched}));
    const Words calibration = cm.command(0x2B, {}, 18);
    // Floats travel in the reply as their raw bits.
    auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    EXPECT_EQ(calibration, (Words{0x002B0440, 0, 0, f(1.0f), 0, f(-35.0f), 0, 0, 0, f(64.0f), f(64.0f), f(250.0f),
                                  f(35.0f), 640 | (480u << 16), 0, 0, 0, 0}));
    for (std::uint32_t id : {0x04u, 0x15u, 0x21u, 0x2Eu, 0x3Eu}) {
        // These commands write a result and nothing after it. The third word tells them from the
        // ids below, where the dispatcher zeroes it.
        EXPECT_EQ(cm.command(id, {}, 3), (Words{(id << 16) | 0x40, 0, untouched})) << std::hex << id;
    }
    // Left to the dispatcher, which answers with zeros.
    for (std::uint32_t id : {0x00u, 0x3Fu}) {
        EXPECT_EQ(cm.command(id, {}, 3), (Words{(id << 16) | 0x40, 0, 0})) << std::hex << id;
    }
}

TEST(Cam, EventsAreMadeOnceAndNamed) {
    CamMachine cm;
    // The reply is a header, the result, a descriptor word and then the new handle in word 3.
    const Words vsync = cm.command(0x05, {2}, 4);
    EXPECT_EQ(Words(vsync.begin(), vsync.begin() + 3), (Words{0x00050042, 0, 0}));
    ASSERT_TRUE(cm.port(1).events);
    EXPECT_FALSE(cm.port(0).events);
    // Asking for one event makes all three for that port. This copy is compared after the second
    // request, which must hand out the existing events.
    const svc::CameraPortEvents events = *cm.port(1).events;
    const auto& handles = cm.machine.kernel.handles;
    EXPECT_EQ(handles.map.at(vsync[3]), events.vsync);
    EXPECT_EQ(handles.names.at(vsync[3]), "cam event");
    EXPECT_EQ(handles.map.at(cm.command(0x06, {2}, 4)[3]), events.buffer_error);
    EXPECT_EQ(cm.port(1).events, events);
    EXPECT_EQ(k::object_as<k::Event>(cm.machine.kernel, events.received)->name, "CAM:Received");
    EXPECT_EQ(k::object_as<k::Event>(cm.machine.kernel, events.vsync)->name, "CAM:Vsync");
    EXPECT_EQ(k::object_as<k::Event>(cm.machine.kernel, events.buffer_error)->name, "CAM:BufferError");
    EXPECT_EQ(cm.machine.kernel.objects.slots[events.vsync]->refs, 2u) << "the service's and the handle's";
}

TEST(Cam, ResetsKeepTheEvents) {
    CamMachine cm;
    cm.command(0x13, {0b101});
    cm.command(0x05, {1}, 4);
    cm.command(0x1F, {0b111, 2, 0b11});
    cm.command(0x20, {0b111, 8});
    cm.command(0x0E, {3, 1});
    cm.command(0x07, {picture_start, 1, 10}, 4);
    cm.command(0x01, {3});
    cm.tick_until(40'000'000);
    // Guests may hold handles to these events, so a reset has to keep the same objects and not
    // make new ones.
    const auto events0 = cm.port(0).events;
    const auto events1 = cm.port(1).events;  // made by its vsyncs
    ASSERT_TRUE(events0 && events1);
    cm.source->active.clear();
    // 0x39 puts the cameras and ports back to their defaults. Comparing whole ports catches any
    // field other than the events that was left over.
    cm.command(0x39, {});
    EXPECT_EQ(cm.machine.cam.cameras, (std::array<svc::CameraConfig, 3>{}));
    EXPECT_EQ(cm.port(0), (svc::CameraPort{.events = events0}));
    EXPECT_EQ(cm.port(1), (svc::CameraPort{.events = events1}));
    // The source is told once, although two ports were stopped.
    EXPECT_EQ(cm.source->active, (std::vector<bool>{false}));

    cm.command(0x13, {0b101});
    cm.command(0x0E, {3, 1});
    cm.command(0x07, {picture_start, 1, 10}, 4);
    cm.command(0x01, {3});
    // 0x3A takes the cameras off and drops pending work, but does not touch settings such as
    // trimming.
    cm.command(0x3A, {});
    for (std::size_t p : {0u, 1u}) {
        EXPECT_FALSE(cm.port(p).camera || cm.port(p).capturing || cm.port(p).receive || cm.port(p).vsync_due);
    }
    EXPECT_TRUE(cm.port(0).trimming) << "0x3A leaves the settings";
}

TEST(Cam, PictureArrivesOnePeriodAfterTheStart) {
    CamMachine cm;
    cm.source->picture = solid_frame(64, 48, 255, 255, 255);
    cm.command(0x13, {1});
    cm.command(0x20, {1, 8});
    cm.command(0x1F, {1, 2, 1});  // 160 x 120
    cm.machine.ticks = 3'000'000;
    const Words receive = cm.command(0x07, {picture_start, 1, 0xFFFFFFFF}, 4);
    EXPECT_EQ(Words(receive.begin(), receive.begin() + 3), (Words{0x00070042, 0, 0}));
    const std::uint32_t received = cm.port(0).events->received;
    EXPECT_EQ(cm.machine.kernel.handles.map.at(receive[3]), received);
    // A receive alone schedules nothing. The transfer gets its due time once the port has both a
    // waiting receive and a running capture, whichever comes first.
    EXPECT_FALSE(cm.port(0).transfer_due) << "not capturing yet";
    cm.tick_until(20'000'000);
    EXPECT_EQ(cm.source->frames, 0);

    // The odd offset puts the start between device ticks, so the due time does not fall on one by
    // construction.
    const std::uint64_t start = cm.machine.ticks + 1234;
    cm.machine.ticks = start;
    cm.command(0x01, {1});
    EXPECT_EQ(cm.source->active, (std::vector<bool>{false, true})) << "told by the activation, then the start";
    EXPECT_EQ(cm.port(0).transfer_due, start + 8'937'061);
    while (cm.source->frames == 0) cm.tick();
    EXPECT_GE(cm.machine.ticks, start + 8'937'061);
    // Delivery happens on the first device tick at or after the due time, so it is late by less
    // than one tick.
    EXPECT_LT(cm.machine.ticks, start + 8'937'061 + core::device_ticks);
    EXPECT_TRUE(cm.signalled(received));
    EXPECT_FALSE(cm.port(0).receive);
    const Bytes picture = cm.bytes(picture_start, 160 * 120 * 2);
    // The even bytes are the Y values, 255 for white.
    for (std::size_t i = 0; i < picture.size(); i += 2) ASSERT_EQ(picture[i], 255) << i;
    // The guest asked for 0xFFFFFFFF bytes, but only the 38,400 of a 160 x 120 picture are
    // written.
    EXPECT_EQ(cm.bytes(picture_start + 160 * 120 * 2, 4), (Bytes{0, 0, 0, 0})) << "the picture's size, no more";

    // One receive is good for one picture. The port goes on capturing without asking the source
    // for more frames.
    cm.tick_until(cm.machine.ticks + 100'000'000);
    EXPECT_EQ(cm.source->frames, 1) << "no second picture without another receive";
    EXPECT_TRUE(cm.port(0).capturing);

    // The next receive clears the event and is due one period on.
    const std::uint64_t again = cm.machine.ticks;
    cm.command(0x07, {picture_start, 1, 16}, 4);
    EXPECT_FALSE(cm.signalled(received));
    EXPECT_EQ(cm.port(0).transfer_due, again + 8'937'061);
    // The answer is 0 while the new receive is waiting.
    EXPECT_EQ(cm.command(0x08, {1}, 3)[2], 0u);

    cm.command(0x02, {1});
    EXPECT_EQ(cm.source->active.back(), false);
    EXPECT_FALSE(cm.port(0).transfer_due);
}

TEST(Cam, SourceFollowsTheCapturingPorts) {
    CamMachine cm;
    cm.command(0x13, {0b101});
    cm.command(0x01, {1});
    cm.command(0x01, {3});
    cm.command(0x02, {1});
    cm.command(0x02, {2});
    // The source is told after every command, not only when the state changes. Stopping port 0
    // still sends true because port 1 is capturing, and only the last stop sends false.
    EXPECT_EQ(cm.source->active, (std::vector<bool>{false /*activate*/, true, true, true, false}));
    EXPECT_EQ(cm.command(0x03, {3}, 3)[2], 0u);
}

TEST(Cam, CaptureWithoutACameraOnlyWarns) {
    CamMachine cm;
    testkit::LogCapture log("warn");
    // The receive is made first, so that a start that wrongly went ahead would schedule a transfer
    // and change the port.
    cm.command(0x07, {picture_start, 1, 16}, 4);
    const svc::CameraPort before = cm.port(0);
    cm.command(0x01, {1});
    EXPECT_EQ(cm.port(0), before);
    EXPECT_EQ(messages_at(log, Level::Warn, cam_target),
              (std::vector<std::string>{"cam: port 0 captures with no camera on it"}));
    EXPECT_EQ(cm.command(0x03, {1}, 3)[2], 0u);
}

TEST(Cam, VsyncTimingNewestFirst) {
    CamMachine cm;
    cm.command(0x13, {1});
    cm.set_static_buffer(0, data_start, 0x100);
    auto timing = [&](std::uint32_t count) {
        // The filler shows afterwards how many bytes the command really wrote.
        mem::write_bytes(cm.memory(), data_start, Bytes(64, 0xEE));
        return cm.command(0x2A, {1, count}, 4);
    };
    const std::uint32_t vsync = svc::ensure_port_events(cm.machine.kernel, cm.port(0)).vsync;
    // At a period of 17,874,123 the vsyncs are due at that time and at 35,748,246. The third would
    // come after 53 million.
    cm.tick_until(40'000'000);  // two vsyncs at 15 frames a second
    EXPECT_TRUE(cm.signalled(vsync));
    ASSERT_EQ(cm.port(0).vsync_times.size(), 2u);
    // Seven entries are asked for but at most five are given: 5 x 8 = 40 bytes, which is the size
    // in the static buffer descriptor.
    EXPECT_EQ(timing(7), (Words{0x002A0042, 0, (40u << 14) | 2, data_start}));
    std::uint64_t entries[5];
    const Bytes written = cm.bytes(data_start, 48);
    std::memcpy(entries, written.data(), sizeof entries);
    EXPECT_EQ(entries[0], cm.port(0).vsync_times[0]);
    EXPECT_EQ(entries[1], cm.port(0).vsync_times[1]);
    EXPECT_GT(entries[0], entries[1]);
    // Entries with no vsync to report are written as zero, and byte 40 onwards is left alone.
    EXPECT_EQ(entries[2], 0u);
    EXPECT_EQ(entries[4], 0u);
    EXPECT_EQ(written[40], 0xEE);

    cm.tick_until(200'000'000);
    // About eleven vsyncs have passed by now, and only the last five are kept.
    EXPECT_EQ(cm.port(0).vsync_times.size(), 5u);
    EXPECT_EQ(timing(1)[2], (8u << 14) | 2);
    cm.set_static_buffer(0, data_start, 12);
    // The 40 bytes are cut to the buffer's 12, even though that splits the second entry.
    EXPECT_EQ(timing(5)[2], (12u << 14) | 2) << "at most the buffer's size";
    EXPECT_EQ(cm.bytes(data_start + 12, 1)[0], 0xEE);
}

// The bytes a 640 x 480 port delivers from a frame.
Bytes delivered(CamMachine& cm, std::uint32_t image_size) {
    cm.command(0x13, {1});
    cm.command(0x07, {picture_start, 1, image_size}, 4);
    cm.command(0x01, {1});
    // The wait is longer than one 15 frames a second period, so the picture has arrived when this
    // returns.
    cm.tick_until(cm.machine.ticks + 20'000'000);
    // Four bytes past the picture are read as well, to show that nothing is written there.
    return cm.bytes(picture_start, 640 * 480 * 2 + 4);
}

TEST(Cam, PicturesFromTheSource) {
    {
        CamMachine cm;  // no frame at all: black
        // Black in YUV is 0, 128 and not all zeros, so these bytes were really sent.
        const Bytes out = delivered(cm, 0xFFFFFFFF);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0, 128, 0, 128}));
        EXPECT_EQ(Bytes(out.end() - 8, out.end()), (Bytes{0, 128, 0, 128, 0, 0, 0, 0})) << "614,400 bytes";
    }
    {
        CamMachine cm;  // too few bytes: white
        // The shared frame is const, so a copy is made to take a byte from.
        auto frame = std::make_shared<core::CameraFrame>(*solid_frame(64, 48, 0, 0, 0));
        frame->pixels.pop_back();
        cm.source->picture = frame;
        // The size in the request limits the write to 8 bytes, so the zeros after them are memory
        // never written.
        const Bytes out = delivered(cm, 8);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 10), (Bytes{255, 128, 255, 128, 255, 128, 255, 128, 0, 0}));
    }
    {
        CamMachine cm;  // no source at all
        cm.machine.camera.reset();
        EXPECT_EQ(delivered(cm, 4)[0], 0);
        // A guest waiting for the picture has to be woken even when there is no source.
        EXPECT_TRUE(cm.signalled(cm.port(0).events->received));
    }
}

TEST(Cam, UnmappedDestinationStillSignals) {
    CamMachine cm;
    cm.source->picture = solid_frame(8, 8, 1, 2, 3);
    cm.command(0x13, {1});
    cm.command(0x07, {unmapped, 1, 0xFFFFFFFF}, 4);
    cm.command(0x01, {1});
    cm.tick_until(20'000'000);
    // The write cannot succeed, yet the receive is finished and its event signalled, or the guest
    // would wait for good.
    EXPECT_TRUE(cm.signalled(cm.port(0).events->received));
    EXPECT_FALSE(cm.port(0).receive);
}

TEST(Cam, HugeContextsSendZerosBounded) {
    CamMachine cm;
    testkit::LogCapture log("warn");
    cm.source->picture = solid_frame(64, 48, 255, 255, 255);
    cm.command(0x13, {1});
    // At two bytes a pixel this size would be about 8.6 billion bytes, so the service must not
    // allocate by what the guest sets.
    cm.command(0x1E, {1, 65535, 65535, 0, 0, 0, 0, 3});
    // The destination is filled first, so the zeros checked below must have been written.
    mem::write_bytes(cm.memory(), picture_start, Bytes(0x2000, 0xEE));
    testkit::mark_allocations();
    // The second round shows that the warning is given once and not for every picture.
    for (int round = 0; round < 2; ++round) {
        cm.command(0x07, {picture_start, 1, 0x1000}, 4);
        cm.command(0x01, {1});
        cm.tick_until(cm.machine.ticks + 20'000'000);
        EXPECT_TRUE(cm.signalled(cm.port(0).events->received));
    }
    // No single allocation may exceed 8 MiB across both rounds.
    EXPECT_LE(testkit::allocations_since_mark().largest, std::size_t{8} << 20);
    EXPECT_EQ(cm.bytes(picture_start, 0x1000), Bytes(0x1000, 0));
    EXPECT_EQ(cm.bytes(picture_start + 0x1000, 1)[0], 0xEE);
    // The source is not asked for a frame, since the picture could not be made from it.
    EXPECT_EQ(cm.source->frames, 0);
    EXPECT_EQ(messages_at(log, Level::Warn, cam_target),
              (std::vector<std::string>{"cam: a 65535x65535 picture is more than the cameras make, sending black"}));
}

TEST(Cam, OddWidthTrimsWholeRows) {
    CamMachine cm;
    cm.source->picture = solid_frame(64, 48, 0, 0, 0);
    cm.command(0x13, {1});
    // An odd width pads each row to 642 pixels, 1284 bytes. Trimming has to step by that, not by
    // 641 x 2.
    cm.command(0x1E, {1, 641, 4, 0, 0, 0, 0, 1});
    cm.command(0x0E, {1, 1});
    cm.command(0x10, {1, 639, 0, 641, 4});
    cm.command(0x07, {picture_start, 1, 0xFFFFFFFF}, 4);
    cm.command(0x01, {1});
    cm.tick_until(20'000'000);
    // Two columns of four rows, each Y U Y V of black.
    EXPECT_EQ(cm.bytes(picture_start, 17),
              (Bytes{0, 128, 0, 128, 0, 128, 0, 128, 0, 128, 0, 128, 0, 128, 0, 128, 0}));
}

TEST(Cam, PictureUsesTheActiveContext) {
    CamMachine cm;
    cm.source->picture = solid_frame(4, 4, 255, 0, 0);
    cm.command(0x13, {1});
    cm.command(0x1F, {1, 2, 2});   // B: 160 x 120
    cm.command(0x25, {1, 1, 2});   // B: RGB565
    cm.command(0x1D, {1, 3, 2});   // B: both flips
    // Context B becomes the active one here. Context A keeps its defaults, so a picture made from
    // it would be YUV.
    cm.command(0x14, {1, 2});
    cm.command(0x0E, {1, 1});
    cm.command(0x10, {1, 0, 0, 2, 1});
    cm.command(0x07, {picture_start, 1, 0xFFFFFFFF}, 4);
    cm.command(0x01, {1});
    cm.tick_until(20'000'000);
    // Red is 0xF800, sent low byte first. The trim leaves two pixels of one row, so the bytes
    // after the fourth stay zero.
    EXPECT_EQ(cm.bytes(picture_start, 6), (Bytes{0x00, 0xF8, 0x00, 0xF8, 0, 0}));
}

}  // namespace

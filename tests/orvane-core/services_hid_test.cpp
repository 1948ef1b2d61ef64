// The hid service: its requests, and the frame update of the pad, touch and
// motion rings in the block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/hid.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;
using Input = core::ConsoleInput;

// Drives the hid service through the dispatcher and checks the shared block by physical address,
// so no virtual mapping is needed. A test calls open() first, since block(), signalled() and the
// readers built on them rely on the objects it creates, then frame() once per simulated frame.
struct HidMachine : ServiceMachine {
    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count) {
        fill(16, untouched);
        set_words(request);
        // The parameter hides the inherited request() member, so the call needs this->.
        this->request("hid:USER");
        return words(count);
    }
    // Asks for the block and, unless told otherwise, maps it as the game
    // would (the map call fills the two addresses).
    Words open(bool mapped = true) {
        // Nine words: header, result, a descriptor, the block's handle and five event handles.
        Words reply = ask({0x000A0000}, 9);
        // Without a block, as when no page was free, the addresses stay unset and update_hid
        // treats the block as not mapped.
        if (mapped && machine.hid.shared_memory) {
            const auto* block = k::object_as<k::SharedMemory>(machine.kernel, object(*machine.hid.shared_memory));
            machine.hid.mapped_address = 0x10000000;
            machine.hid.physical_address = block->physical;
        }
        return reply;
    }
    // at() throws for a handle that is not in the table, so a bad handle fails the test at this
    // point.
    std::uint32_t object(std::uint32_t handle) { return machine.kernel.handles.map.at(handle); }
    std::uint32_t block_physical() {
        return k::object_as<k::SharedMemory>(machine.kernel, object(*machine.hid.shared_memory))->physical;
    }
    // Copies the whole 0x2B0-byte block on each call. The result is a snapshot, and later frames
    // do not show in it.
    std::vector<std::uint8_t> block() {
        std::vector<std::uint8_t> out(0x2B0);
        mem::read_physical(memory().physical, block_physical(), out);
        return out;
    }
    std::uint32_t u32(std::uint32_t at) {
        auto b = block();
        std::uint32_t v = 0;
        std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    // Ticks are stored low word first. The shift binds tighter than the |, so only the high word
    // is moved up.
    std::uint64_t u64(std::uint32_t at) { return u32(at) | std::uint64_t{u32(at + 4)} << 32; }
    std::int16_t i16(std::uint32_t at) {
        auto b = block();
        std::int16_t v = 0;
        std::memcpy(&v, b.data() + at, 2);
        return v;
    }
    std::array<std::int16_t, 3> triple(std::uint32_t at) { return {i16(at), i16(at + 2), i16(at + 4)}; }
    // The update runs before the clock advances, so a frame is stamped with the ticks read just
    // before calling this. With ticks at 1000, the first frame sees 1000.
    void frame(const Input& input) {
        svc::update_hid(machine, input);
        machine.ticks += core::frame_ticks;
    }
    // The index follows the order of the handles: 0 and 1 for pad and touch, 2 accelerometer, 3
    // gyroscope, 4 debug pad. The list is empty until the block has been created.
    bool signalled(std::size_t event) {
        return k::object_as<k::Event>(machine.kernel, machine.hid.events.at(event))->signalled;
    }
    // No thread waits on these events here, so a signal stays set until it is cleared by hand.
    void clear_events() {
        for (std::uint32_t id : machine.hid.events) k::object_as<k::Event>(machine.kernel, id)->signalled = false;
    }
};

TEST(HidRequests, TheBlockAndItsEvents) {
    HidMachine hm;
    // A starting count, so that the test measures only what the request itself allocates: one
    // whole page for a block of 0x2B0 bytes.
    const std::uint32_t used = mem::fcram_region_used(hm.memory().physical, mem::region_base);
    Words first = hm.open(false);
    EXPECT_EQ(Words(first.begin(), first.begin() + 3), (Words{0x000A0047, 0, 0x14000000}));
    EXPECT_EQ(mem::fcram_region_used(hm.memory().physical, mem::region_base), used + mem::page_size);
    const auto* block = k::object_as<k::SharedMemory>(hm.machine.kernel, hm.object(first[3]));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->name, "HID");
    EXPECT_EQ(block->size, 0x2B0u);
    EXPECT_EQ(hm.machine.kernel.handles.names.at(first[3]), "HID shared memory");
    const char* names[] = {"HID:PadOrTouch1", "HID:PadOrTouch2", "HID:Accelerometer", "HID:Gyroscope", "HID:DebugPad"};
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto* event = k::object_as<k::Event>(hm.machine.kernel, hm.object(first[4 + i]));
        ASSERT_NE(event, nullptr) << i;
        EXPECT_EQ(event->name, names[i]);
        EXPECT_EQ(event->reset, k::ResetType::OneShot);
        // The second reference is hid's own, which keeps the event alive if the game closes its
        // handle.
        EXPECT_EQ(hm.machine.kernel.objects.slots[hm.object(first[4 + i])]->refs, 2u) << "the handle's and hid's own";
    }
    // A repeated request must not create new objects or take another page.
    EXPECT_EQ(hm.ask({0x000A0000}, 9), first) << "the same six handles";
    EXPECT_EQ(mem::fcram_region_used(hm.memory().physical, mem::region_base), used + mem::page_size);
}

TEST(HidRequests, ConstantAnswersAndUserCounts) {
    HidMachine hm;
    EXPECT_EQ(hm.ask({0x00150000}, 3), (Words{0x00150080, 0, 0x41660000}));
    EXPECT_EQ(hm.ask({0x00160000}, 7), (Words{0x00160180, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hm.ask({0x00170000}, 3), (Words{0x00170080, 0, 63}));
    EXPECT_EQ(hm.ask({0x00120000}, 2), (Words{0x00120040, 0}));
    // An unmatched disable at 0 must not wrap the unsigned count to 0xFFFFFFFF.
    EXPECT_EQ(hm.machine.hid.accelerometer_users, 0u) << "not below 0";
    hm.ask({0x00110000}, 2);
    // The same request id with extra parameters counts as one more enable: two enables and one
    // disable leave 1.
    hm.ask({0x00110042, 1, 2, 3}, 2);
    hm.ask({0x00120000}, 2);
    EXPECT_EQ(hm.machine.hid.accelerometer_users, 1u);
    hm.ask({0x00130000}, 2);
    hm.ask({0x00140000}, 2);
    hm.ask({0x00140000}, 2);
    EXPECT_EQ(hm.machine.hid.gyroscope_users, 0u);
    EXPECT_EQ(hm.ask({0x000B0000}, 3), (Words{0x000B0040, 0, 0})) << "the dispatcher's stub";
}

TEST(HidRequests, NoFreePageGivesZeroHandlesUntilOneIsFreed) {
    HidMachine hm;
    std::vector<mem::FcramAllocation> taken;
    // Takes single pages until the allocator gives none, so the region is full whatever was in use
    // before.
    while (auto page = mem::fcram_alloc_bottom(hm.memory().physical, mem::region_base, mem::page_size)) {
        taken.push_back(*page);
    }
    testkit::LogCapture log("info");
    EXPECT_EQ(hm.ask({0x000A0000}, 9), (Words{0x000A0047, 0, 0x14000000, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(messages_at(log, platform::log::Level::Error, "orvane_core::services::hid"),
              (std::vector<std::string>{"hid: no free FCRAM page for the shared memory block"}));
    // Neither the block nor the events are created on failure, so a later request starts from the
    // beginning.
    EXPECT_TRUE(hm.machine.hid.events.empty());
    // The only free page is now this one, which fixes where the new block must be.
    mem::fcram_free(hm.memory().physical, taken.back().address, mem::page_size);
    Words reply = hm.ask({0x000A0000}, 9);
    EXPECT_NE(reply[3], 0u);
    EXPECT_EQ(hm.block_physical(), taken.back().address);
}

// The block exists but has no mapped address. The update must skip its internal state as well as
// the memory: a tilt recorded now would count as history for the gyroscope later.
TEST(HidUpdate, NothingBeforeTheBlockIsMapped) {
    HidMachine hm;
    hm.open(false);
    Input input;
    input.buttons = 1;
    input.tilt_x = 0.3f;
    hm.frame(input);
    EXPECT_EQ(hm.block(), std::vector<std::uint8_t>(0x2B0, 0));
    for (std::size_t e = 0; e < 5; ++e) EXPECT_FALSE(hm.signalled(e));
    EXPECT_FALSE(hm.machine.hid.last_tilt);
    EXPECT_EQ(hm.machine.hid.pad_index, 0u);
}

TEST(HidUpdate, PadWords) {
    struct Case {
        const char* what;
        Input input;
        std::uint32_t state;
        std::int16_t x, y;
    };
    // Circle pad positions run from -1 to 1 and are stored scaled by 150, so 0.5 gives 75. A
    // direction bit needs more than 0.5: 0x90000000 is right and down, 0x60000000 left and up.
    auto circle = [](float x, float y) {
        Input input;
        input.circle_x = x;
        input.circle_y = y;
        return input;
    };
    Input shoulders;
    // 0xC000 holds the ZL and ZR bits, which must be masked out, leaving 0x200.
    shoulders.buttons = 0xC000 | 0x200;
    const Case cases[] = {
        {"at 0.5 no direction", circle(0.5f, -0.5f), 0, 75, -75},
        {"past 0.5 right and down", circle(0.51f, -0.51f), 0x90000000, 76, -76},
        {"left and up at the rim", circle(-1.0f, 1.0f), 0x60000000, -150, 150},
        {"beyond the rim is clamped", circle(2.0f, -2.0f), 0x90000000, 150, -150},
        {"ZL and ZR are not in the pad", shoulders, 0x200, 0, 0},
    };
    for (const Case& c : cases) {
        HidMachine hm;
        hm.open();
        hm.frame(c.input);
        // The index advances before the write, so the first frame fills entry 1 at 0x28 + 16. An
        // entry is the state, the pressed and released bits, then x and y at 12 and 14.
        EXPECT_EQ(hm.u32(0x10), 1u) << c.what;
        EXPECT_EQ(hm.u32(0x1C), c.state) << c.what;
        EXPECT_EQ(hm.u32(0x28 + 16), c.state) << c.what;
        EXPECT_EQ(hm.i16(0x28 + 16 + 12), c.x) << c.what;
        EXPECT_EQ(hm.i16(0x28 + 16 + 14), c.y) << c.what;
        EXPECT_EQ(hm.machine.hid.last_pad, c.state) << c.what;
    }
}

TEST(HidUpdate, PressedAndReleasedAcrossFrames) {
    HidMachine hm;
    hm.open();
    const std::uint32_t a = 1, b = 2;
    const std::uint32_t frames[] = {a, a | b, b};
    // Each row is held, pressed, released. Pressed is new & ~old and released is old & ~new: going
    // from 1 to 3 presses 2, and going from 3 to 2 releases 1.
    const Words expected[] = {{a, a, 0}, {a | b, b, 0}, {b, 0, a}};
    for (std::uint32_t f = 0; f < 3; ++f) {
        Input input;
        input.buttons = frames[f];
        hm.frame(input);
        // Three frames stay below the eight-entry wrap, so frame f lands in entry f + 1.
        const std::uint32_t entry = 0x28 + 16 * (f + 1);
        EXPECT_EQ((Words{hm.u32(entry), hm.u32(entry + 4), hm.u32(entry + 8)}), expected[f]) << "frame " << f;
    }
}

TEST(HidUpdate, TickPairsMoveOnlyWhenTheIndexWraps) {
    HidMachine hm;
    hm.open();
    // The gyroscope ring is written only while its sensor is on, and the later checks at 0x158
    // need it to advance from the first frame.
    hm.ask({0x00130000}, 2);
    hm.machine.ticks = 1000;
    for (int f = 1; f <= 7; ++f) {
        hm.frame({});
        EXPECT_EQ(hm.u64(0x00), 0u) << f;
        EXPECT_EQ(hm.u64(0xA8), 0u) << f;
    }
    // Read before frame(), which advances the clock after the update.
    const std::uint64_t eighth = hm.machine.ticks;
    hm.frame({});
    EXPECT_EQ(hm.u32(0x10), 0u);
    EXPECT_EQ(hm.u64(0x00), eighth);
    // The wrap moves the earlier stamp here, and at the first wrap that stamp is still 0.
    EXPECT_EQ(hm.u64(0x08), 0u);
    EXPECT_EQ(hm.u64(0xA8), eighth);
    // Frames 9 to 16 bring the second wrap, so the previous stamp moves to 0x08.
    for (int f = 0; f < 8; ++f) hm.frame({});
    EXPECT_EQ(hm.u64(0x00), eighth + 8 * core::frame_ticks);
    EXPECT_EQ(hm.u64(0x08), eighth);
    // The gyroscope's index wraps every 32nd frame.
    EXPECT_EQ(hm.u64(0x158), 0u);
    // Frames 17 to 31, one short of the gyroscope's wrap.
    for (int f = 16; f < 31; ++f) hm.frame({});
    EXPECT_EQ(hm.u64(0x158), 0u);
    const std::uint64_t thirty_second = hm.machine.ticks;
    hm.frame({});
    EXPECT_EQ(hm.u32(0x158 + 0x10), 0u);
    EXPECT_EQ(hm.u64(0x158), thirty_second);
}

TEST(HidUpdate, TouchEntriesAndPadEvents) {
    HidMachine hm;
    hm.open();
    Input touched;
    touched.touch = std::pair<std::uint16_t, std::uint16_t>{100, 200};
    hm.frame(touched);
    EXPECT_EQ(hm.u32(0xB8), 1u);
    // Touch entries are 8 bytes from 0xC8: x in the low half, y in the high half, then a word that
    // is 1 while touched.
    EXPECT_EQ((Words{hm.u32(0xC8 + 8) & 0xFFFF, hm.u32(0xC8 + 8) >> 16, hm.u32(0xC8 + 12)}), (Words{100, 200, 1}));
    EXPECT_TRUE(hm.signalled(0));
    EXPECT_TRUE(hm.signalled(1));
    EXPECT_FALSE(hm.signalled(2)) << "no sensor is on";
    EXPECT_FALSE(hm.signalled(3));
    hm.clear_events();
    // Puts a non-zero value into the next entry first, so the zeros read afterwards show that a
    // frame without touch clears it.
    mem::write_physical_u32(hm.memory(), hm.block_physical() + 0xC8 + 16, 0xFFFFFFFF);
    hm.frame({});
    EXPECT_EQ((Words{hm.u32(0xC8 + 16), hm.u32(0xC8 + 20)}), (Words{0, 0}));
    EXPECT_TRUE(hm.signalled(0));
    EXPECT_TRUE(hm.signalled(1));
    EXPECT_FALSE(hm.signalled(4)) << "DebugPad never";
}

// The accelerometer follows the current tilt in radians at 512 per unit: for 0.3, -512 * sin(0.3)
// is about -151 and -512 * cos(0.3) about -489. The gyroscope follows the change since the last
// frame, so a steady tilt gives 0, as does a first frame with nothing before it.
TEST(HidUpdate, TiltGivesAccelerometerAndGyroscope) {
    struct Case {
        const char* what;
        std::vector<std::pair<float, float>> tilts;  // frames of (tilt_x, tilt_y)
        std::array<std::int16_t, 3> accelerometer;
        std::array<std::int16_t, 3> gyroscope;  // of the last frame
    };
    const Case cases[] = {
        {"at rest", {{0, 0}}, {0, -512, 0}, {0, 0, 0}},
        {"tilt x 0.3", {{0.3f, 0}}, {-151, -489, 0}, {0, 0, 0}},
        {"tilt y 0.3", {{0, 0.3f}}, {0, -489, -151}, {0, 0, 0}},
        {"steady tilt", {{0.3f, 0}, {0.3f, 0}}, {-151, -489, 0}, {0, 0, 0}},
        {"tilt x 0 to 0.01", {{0, 0}, {0.01f, 0}}, {-5, -512, 0}, {0, 0, 494}},
        {"tilt y 0 to 0.01", {{0, 0}, {0, 0.01f}}, {0, -512, -5}, {-494, 0, 0}},
    };
    for (const Case& c : cases) {
        HidMachine hm;
        hm.open();
        hm.ask({0x00110000}, 2);
        hm.ask({0x00130000}, 2);
        for (auto [x, y] : c.tilts) {
            Input input;
            input.tilt_x = x;
            input.tilt_y = y;
            // Cleared before each frame, so the signals checked below come from the last one.
            hm.clear_events();
            hm.frame(input);
        }
        const auto n = static_cast<std::uint32_t>(c.tilts.size());
        // After n frames the newest 6-byte entry is number n, 0x20 + 6 * n into the ring.
        EXPECT_EQ(hm.triple(0x108 + 0x20 + 6 * n), c.accelerometer) << c.what;
        EXPECT_EQ(hm.triple(0x108 + 0x18), c.accelerometer) << c.what << ": the latest values";
        EXPECT_EQ(hm.triple(0x158 + 0x20 + 6 * n), c.gyroscope) << c.what;
        EXPECT_EQ(hm.u32(0x158 + 0x10), n) << c.what;
        EXPECT_TRUE(hm.signalled(2)) << c.what;
        EXPECT_TRUE(hm.signalled(3)) << c.what;
    }
}

// Orientation is tracked on each mapped update, even with both sensors off. The first gyroscope
// sample is therefore a real difference, not 0.
TEST(HidUpdate, TheOrientationIsKeptWhileTheSensorsAreOff) {
    HidMachine hm;
    hm.open();
    Input input;
    hm.frame(input);
    ASSERT_TRUE(hm.machine.hid.last_tilt);
    EXPECT_EQ(hm.u32(0x108 + 0x10), 0u) << "the accelerometer is off: its ring is not written";
    hm.ask({0x00130000}, 2);
    input.tilt_x = 0.01f;
    hm.frame(input);
    // Entry 1, not 2: the frame with the sensor off did not advance the ring.
    EXPECT_EQ(hm.triple(0x158 + 0x20 + 6), (std::array<std::int16_t, 3>{0, 0, 494}))
        << "the history started while the gyroscope was off";
}

// Calls the update through the machine's device hook instead of svc::update_hid, to check that the
// hook is connected to the same function.
TEST(HidUpdate, InstalledAsTheMachinesFrameCall) {
    HidMachine hm;
    hm.open();
    ASSERT_TRUE(hm.machine.devices.update_hid);
    hm.machine.devices.update_hid(hm.machine, Input{});
    EXPECT_EQ(hm.u32(0x10), 1u);
}

}  // namespace

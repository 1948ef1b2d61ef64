// The saved camera and microphone records: fresh bytes, captures and
// samplings made by the services' commands and device ticks and loaded into
// a fresh console, the host sources told what the loaded state needs, and
// crafted values that must stay harmless.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvane_core/camera_source.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/microphone_source.h"
#include "orvane_core/services/cam.h"
#include "orvane_core/services/mic.h"
#include "orvane_core/state/cam_record.h"
#include "orvane_core/state/capture_sources.h"
#include "orvane_core/state/mic_record.h"
#include "orvane_core/state/refusals.h"
#include "service_console_fixture.h"

namespace {

using namespace orvane_core;
namespace svc = orvane_core::services;
namespace k = orvane_core::kernel;
using state::Decoder;
using state::Encoder;
using state::EncodingError;
using state_test::Bytes;
using state_test::Words;

// Both halves are listed together so that reloads, refusals and byte comparisons all run over the
// same pair. An entry ties a Machine member to its writer, its reader and the check of the object
// ids it names.
std::vector<state_test::SavedPart> parts() {
    return {
        state_test::saved_part("cam", &Machine::cam, state::write_cam_state, state::read_cam_state,
                               state::check_cam_ids),
        state_test::saved_part("mic", &Machine::mic, state::write_mic_state, state::read_mic_state,
                               state::check_mic_ids),
    };
}

// A 16 x 8 picture in YUV 4:2:2 takes 256 bytes; a guard follows it.
constexpr std::uint32_t destination = state_test::loop_data + 0x400;
constexpr std::uint32_t picture_bytes = 16 * 8 * 2;
// Areas are filled with this value before a transfer, so a byte that differs afterwards was
// written by it, and the bytes behind the picture must still hold it.
constexpr std::uint8_t guard = 0x5A;

// Shared between the console and its camera: the camera itself moves into the machine, and the
// test goes on reading the calls here.
struct CameraLog {
    std::vector<bool> active;
};

class RecordingCamera : public CameraSource {
public:
    explicit RecordingCamera(std::shared_ptr<CameraLog> log) : log_(std::move(log)) {}
    void set_active(bool active) override { log_->active.push_back(active); }
    // There is no host picture. A transfer still writes something in its place, since the pending
    // receive below expects bytes other than the guard.
    std::shared_ptr<const CameraFrame> frame() override { return nullptr; }

private:
    std::shared_ptr<CameraLog> log_;
};

// Hears a constant and notes whether it was asked to listen and how much
// it was read.
struct RecordingMic {
    // The on and off requests in the order they came. reload() clears them, so what a test finds
    // after a load came from the load's own notice or later.
    std::vector<bool> listening;
    // A running total that reload() leaves alone, so tests take the value before an update and
    // compare the difference.
    std::uint64_t samples = 0;
    static const MicrophoneOps ops;
};

// The entries are, in order, switching the listening, reading samples and destroying the source.
// The object arrives as a void pointer and is cast back in each one.
const MicrophoneOps RecordingMic::ops{
    [](void* self, bool on) { static_cast<RecordingMic*>(self)->listening.push_back(on); },
    [](void* self, double, std::span<float> out) {
        static_cast<RecordingMic*>(self)->samples += out.size();
        // A constant signal makes two consoles hear the same thing whenever they read, so
        // differences between their areas come from the sampling state alone.
        for (float& x : out) x = 0.5f;
    },
    [](void* self) { delete static_cast<RecordingMic*>(self); },
};

struct Console : state_test::Console {
    std::shared_ptr<CameraLog> camera_log = std::make_shared<CameraLog>();
    // A view into the object the machine's microphone owns. It is valid as long as the machine
    // keeps that microphone.
    RecordingMic* mic = nullptr;
    // Stays 0 until sampling() runs on this console. A console that got its block through a load
    // needs the source's handle copied here before mic_area() can find it.
    std::uint32_t mic_block = 0;  // handle

    Console() {
        machine().camera = std::make_unique<RecordingCamera>(camera_log);
        auto owned = std::make_unique<RecordingMic>();
        mic = owned.get();
        // The raw pointer gives up ownership here, and the destroy entry of the ops table deletes
        // it. Keeping the unique_ptr as owner would delete it twice.
        machine().microphone.emplace(&RecordingMic::ops, owned.release());
    }

    Words cam(std::uint32_t command, const Words& args, std::uint32_t count = 2) {
        // The command number sits in the upper half of the header and the lower half stays 0:
        // command 0x1E becomes 0x001E0000.
        Words words{command << 16};
        words.insert(words.end(), args.begin(), args.end());
        return send("cam:u", words, count);
    }
    // Camera 1 on port 0 at 16 x 8, capturing.
    void capturing() {
        // The arguments do not count as the state does: camera argument 2 ends up as camera 1 and
        // port argument 1 as port 0, which the load test reads back from ports[0].
        cam(0x1E, {2, 16, 8, 0, 0, 0, 0, 3});
        cam(0x13, {2});
        cam(0x01, {1});
    }
    void receive(std::uint32_t size = picture_bytes) {
        // The fill must come before the command, and it reaches 64 bytes past the picture so that
        // a write running over the end shows up.
        put_bytes(destination, Bytes(picture_bytes + 64, guard));
        cam(0x07, {destination, 1, size, 0});
    }
    // Runs just the camera and microphone updates, not the whole machine, and stops at the first
    // multiple of device_ticks at or after `until`. If the machine is already there, nothing runs.
    void tick_until(std::uint64_t until) {
        while (machine().ticks < until) {
            // Goes to the next multiple strictly after the present tick. With a device tick of D,
            // 1.5 D goes to 2 D, and 2 D goes to 3 D, so the loop cannot stand still.
            machine().ticks = (machine().ticks / device_ticks + 1) * device_ticks;
            svc::update_cameras(machine());
            svc::update_microphone(machine());
        }
    }
    // Asking for one tick more than now makes the loop run exactly once, because the next multiple
    // is at least that far away.
    void tick() { tick_until(machine().ticks + 1); }

    Words mic_command(std::uint32_t command, const Words& args) {
        Words words{command << 16};
        words.insert(words.end(), args.begin(), args.end());
        return send("mic:u", words);
    }
    // The block given to mic:u and a sampling of `size` bytes at offset 0.
    void sampling(std::uint32_t size, bool looping, std::uint32_t encoding = 3) {
        // The block has to be handed over before the sampling command, which names an offset and a
        // size inside it. The handle is kept for mic_area() to read the samples later.
        mic_block = shared_block(0x2000);
        send("mic:u", {0x00010042, 0x2000, 0, mic_block});
        mic_command(0x3, {encoding, 0, 0, size, looping ? 1u : 0u});
    }
    // Reads the start of the block through physical memory, by way of the shared object behind the
    // handle, so it sees what the service wrote without needing a guest mapping.
    Bytes mic_area(std::uint32_t count) {
        Bytes out(count);
        EXPECT_TRUE(memory::read_physical(machine().memory.physical, shared_object(mic_block).physical, out));
        return out;
    }
};

// Saves `source`, loads into `target` and tells its sources, as a load does.
void reload(Console& source, Console& target) {
    state_test::reload(source, target, parts());
    // The target's own setup may have switched its sources already, as a test with a running
    // sampling does. Dropping those calls leaves just what the loaded state asks for.
    target.camera_log->active.clear();
    target.mic->listening.clear();
    // Comes after the load because the sources are told what the new state needs: camera on for a
    // capturing port, listening on for a sampling that is still running.
    state::notify_capture_sources(target.machine());
}

TEST(CaptureRecords, AFreshMachineWritesItsDefaults) {
    Console fresh;
    const Machine& m = fresh.machine();
    // As varints 80 05 is 640 and E0 03 is 480. Both appear twice in a camera, whose other eight
    // bytes are 0. Three such cameras come first, then two ports of 13 zero bytes.
    const Bytes camera{0x80, 0x05, 0xE0, 0x03, 0x00, 0x00, 0x00, 0x80, 0x05, 0xE0, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00};
    state_test::expect_golden({
        {"cam", state_test::encoded([&](Encoder& e) { state::write_cam_state(e, m.cam); }),
         state_test::cat({camera, camera, camera, Bytes(13, 0x00), Bytes(13, 0x00)})},
        // Both ids absent, size 0, no sampling, gain 0, three flags, version 0.
        {"mic", state_test::encoded([&](Encoder& e) { state::write_mic_state(e, m.mic); }), Bytes(9, 0x00)},
    });
}

TEST(CaptureRecords, FieldsComeBackAsWritten) {
    svc::CameraPort port;
    port.camera = 1;
    port.trimming = true;
    port.trim_x0 = -8;
    port.trim_y0 = -8;
    port.trim_x1 = 328;
    port.trim_y1 = 248;
    // Seven different values, so a reader that reversed or shortened the list would fail the
    // comparison.
    port.vsync_times = {9, 8, 7, 6, 5, 4, 3};
    port.events = svc::CameraPortEvents{4, 5, 6};
    state_test::expect_record_round_trip(port, state::write_camera_port, state::read_camera_port, "port");
    // -8 zigzags to 15, 328 to 656 (90 05), 248 to 496 (F0 03).
    const Bytes bytes = state_test::encoded([&](Encoder& e) { state::write_camera_port(e, port); });
    // offset_of gives the size of the bytes when the pattern is not found, so being unequal means
    // the four trim values stand together in the order x0, y0, x1, y1.
    EXPECT_NE(state_test::offset_of(bytes, Bytes{0x0F, 0x0F, 0x90, 0x05, 0xF0, 0x03}), bytes.size());

    svc::MicState mic;
    mic.shared_memory = 3;
    mic.shared_memory_size = 0x2000;
    // The encoding 0xFF goes through the record like any other byte. How the sampler treats it is
    // tested further down.
    mic.sampling = svc::MicSampling{0xFF, 0xFE, 0x10, 0x400, true, 0x20, 123456789};
    mic.gain = 40;
    mic.power = true;
    mic.allow_shell_closed = true;
    mic.client_version = 7;
    mic.buffer_full_event = 4;
    state_test::expect_record_round_trip(mic, state::write_mic_state, state::read_mic_state, "mic");
}

TEST(CaptureRecords, BadBytesFailWithTheirKind) {
    auto fails_with = [](auto read) {
        return [read](Decoder& d) -> EncodingError {
            auto got = read(d);
            // A read that succeeds must fail its row. Unsupported serves for that because no row
            // expects it.
            return got ? EncodingError::Unsupported : got.error();
        };
    };
    struct Row {
        std::string label;
        Bytes bytes;
        std::function<EncodingError(Decoder&)> read;
        EncodingError error;
    };
    // FF FF 04 is 127 + 127 * 128 + 4 * 16384 = 81919, over 65535, and 80 80 04 is 65536. In the
    // cut state zeros shorten the numbers: three cameras take 36 bytes and a port 13, so 50 bytes
    // end one byte into the second port. The zeros before a bad byte are the fields that precede
    // it, with absent options taking one byte.
    const std::vector<Row> rows = {
        {"a width past 16 bits", {0xFF, 0xFF, 0x04}, fails_with(state::read_camera_context), EncodingError::VarintTooLong},
        {"a capturing byte 2", {0x00, 0x02}, fails_with(state::read_camera_port), EncodingError::InvalidBool},
        {"a receive tag 2", {0x00, 0x00, 0x02}, fails_with(state::read_camera_port), EncodingError::InvalidOptionTag},
        {"a trim value past 16 bits", {0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x04},
         fails_with(state::read_camera_port), EncodingError::VarintTooLong},
        {"a cam state cut inside its ports", Bytes(50, 0x00), fails_with(state::read_cam_state),
         EncodingError::InputEnded},
        {"a looping byte 2", {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02}, fails_with(state::read_mic_state),
         EncodingError::InvalidBool},
        {"a mic event tag 2", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, fails_with(state::read_mic_state),
         EncodingError::InvalidOptionTag},
    };
    for (const Row& row : rows) {
        Decoder decoder(row.bytes);
        EXPECT_EQ(row.read(decoder), row.error) << row.label;
    }
}

// One case in two halves: `before` prepares the source ahead of the save, and `after` judges the
// target. The source is passed along as well, because due times and positions are read from it or
// it is run on beside the target.
struct AfterLoad {
    std::string label;
    std::function<void(Console&)> before;
    std::function<void(Console& source, Console& target)> after;
};

TEST(CaptureRecords, TheLoadedStateTellsTheSourcesAndGoesOn) {
    const std::vector<AfterLoad> cases = {
        {"a capturing port turns the camera on and vsyncs go on",
         [](Console& c) { c.capturing(); },
         [](Console& source, Console& target) {
             EXPECT_EQ(target.camera_log->active, (std::vector<bool>{true}));
             EXPECT_EQ(target.machine().cam.ports[0].camera, 1u);
             // Taken from the source, so the test also proves that the due time travelled: a
             // target that started its own count would signal at another tick.
             const std::uint64_t due = *source.machine().cam.ports[0].vsync_due;
             target.tick_until(due);
             // The save came before the first vsync, so the single entry is from after the load.
             // The assertion also protects the indexing below.
             ASSERT_EQ(target.machine().cam.ports[0].vsync_times.size(), 1u);
             // Updates happen at device ticks, so a vsync may be noted later than it was due, but
             // by less than one device tick.
             EXPECT_GE(target.machine().cam.ports[0].vsync_times[0], due);
             EXPECT_LT(target.machine().cam.ports[0].vsync_times[0], due + device_ticks);
         }},
        {"no capture turns the camera off",
         [](Console& c) { c.cam(0x13, {2}); },
         [](Console&, Console& target) { EXPECT_EQ(target.camera_log->active, (std::vector<bool>{false})); }},
        {"a pending receive is filled when its tick comes",
         [](Console& c) {
             c.capturing();
             c.receive();
         },
         [](Console& source, Console& target) {
             // The loaded parts hold the pending receive but not the guest's memory, so the target
             // needs its own guard around the destination.
             target.put_bytes(destination, Bytes(picture_bytes + 64, guard));
             const std::uint64_t due = *source.machine().cam.ports[0].transfer_due;
             // The clock is set by hand because tick_until() stops at multiples of device_ticks.
             // One tick early the receive must still wait, and at the due tick it must be done.
             target.machine().ticks = due - 1;
             svc::update_cameras(target.machine());
             EXPECT_TRUE(target.machine().cam.ports[0].receive.has_value());
             target.machine().ticks = due;
             svc::update_cameras(target.machine());
             EXPECT_FALSE(target.machine().cam.ports[0].receive.has_value());
             EXPECT_NE(target.bytes(destination, picture_bytes), Bytes(picture_bytes, guard));
             EXPECT_EQ(target.bytes(destination + picture_bytes, 64), Bytes(64, guard));
         }},
        {"seven vsync ticks shorten to five at the next vsync",
         [](Console& c) {
             c.capturing();
             // Written straight into the state to get a list longer than the service keeps. The
             // record must carry it whole, and the next vsync puts its time in front and keeps
             // five: the new one, 7, 6, 5, 4.
             c.machine().cam.ports[0].vsync_times = {7, 6, 5, 4, 3, 2, 1};
         },
         [](Console&, Console& target) {
             EXPECT_EQ(target.machine().cam.ports[0].vsync_times.size(), 7u);
             target.tick_until(*target.machine().cam.ports[0].vsync_due);
             EXPECT_EQ(target.machine().cam.ports[0].vsync_times.size(), 5u);
             EXPECT_EQ(target.machine().cam.ports[0].vsync_times[1], 7u);
         }},
        {"round-and-round sampling listens and goes on from the saved position",
         [](Console& c) {
             c.sampling(0x1000, true);
             // One device tick moves the position away from its start, so that a target beginning
             // again at 0 would be noticed.
             c.tick();
         },
         [](Console& source, Console& target) {
             EXPECT_EQ(target.mic->listening, (std::vector<bool>{true}));
             // A copy, since the source is ticked on the next line and a reference would follow
             // it.
             const svc::MicSampling saved = *source.machine().mic.sampling;
             source.tick();
             target.tick();
             EXPECT_EQ(target.machine().mic.sampling, source.machine().mic.sampling);
             // Equality with the source would also hold if neither had moved, so the position must
             // have changed too.
             EXPECT_NE(target.machine().mic.sampling->position, saved.position);
         }},
        {"a once-through sampling that filled its area does not listen",
         [](Console& c) {
             // 0x40 bytes are 32 samples of two bytes, few enough for one device tick to fill the
             // area and end the sampling.
             c.sampling(0x40, false);
             c.tick();
             EXPECT_FALSE(c.machine().mic.sampling.has_value());
         },
         [](Console&, Console& target) { EXPECT_EQ(target.mic->listening, (std::vector<bool>{false})); }},
    };
    for (const AfterLoad& c : cases) {
        SCOPED_TRACE(c.label);
        Console source;
        Console target;
        c.before(source);
        reload(source, target);
        c.after(source, target);
    }
}

TEST(CaptureRecords, LoadingAStateWithoutSamplingStopsTheMicrophone) {
    Console source;
    Console target;
    target.sampling(0x100, true);
    // Shows that the command had switched listening on, so the off call after the load is a real
    // change and not the starting state.
    ASSERT_EQ(target.mic->listening, (std::vector<bool>{true}));
    reload(source, target);
    EXPECT_EQ(target.mic->listening, (std::vector<bool>{false}));
    EXPECT_FALSE(target.machine().mic.sampling.has_value());
}

// A port whose camera or context the service never sets must not steer a
// write past the receive.
TEST(CaptureRecords, ContextsAndCamerasOutOfRangeRunHarmlessly) {
    // Camera 1 exists and just its context is out of range. Camera 3 is one past the last of the
    // three cameras, numbered 0 to 2.
    for (std::uint64_t camera : {std::uint64_t{1}, std::uint64_t{3}}) {
        SCOPED_TRACE(camera);
        Console source;
        source.capturing();
        source.receive();
        source.machine().cam.cameras[1].context = 2;
        source.machine().cam.ports[0].camera = camera;
        Console target;
        reload(source, target);
        target.put_bytes(destination, Bytes(picture_bytes + 64, guard));
        for (int frame = 0; frame < 60; ++frame) {
            target.tick_until(target.machine().ticks + frame_ticks);
            if (!target.machine().cam.ports[0].receive) target.receive();
        }
        EXPECT_EQ(target.bytes(destination + picture_bytes, 64), Bytes(64, guard));
    }
}

TEST(CaptureRecords, AMicrophoneFarBehindWritesOneDeviceTickOfSamples) {
    Console source;
    // At one byte a sample the position equals the number of samples written, and the area of 8188
    // bytes is far too large for 161 of them to wrap round.
    source.sampling(0x2000 - 4, true, 0);  // one byte a sample
    source.machine().ticks = 50 * ticks_per_second;
    // Puts the next sample 50 seconds in the past. Working through that backlog in one update
    // would read far more than the samples of one device tick.
    source.machine().mic.sampling->next_sample_tick = 0;
    Console target;
    reload(source, target);
    const std::uint64_t heard = target.mic->samples;
    svc::update_microphone(target.machine());
    EXPECT_LE(target.mic->samples - heard, 161u);
    EXPECT_LE(target.machine().mic.sampling->position, 161u);
    // The backlog is dropped, not spread over later updates: after one call the next sample
    // already lies ahead of the clock.
    const std::uint64_t next = target.machine().mic.sampling->next_sample_tick;
    EXPECT_GT(next, target.machine().ticks);
    EXPECT_LE(next, target.machine().ticks + 8192);
    // Shows that skipping the backlog did not stall the sampling: another device tick carries the
    // position beyond what the first update could write.
    target.tick();
    EXPECT_GT(target.machine().mic.sampling->position, 161u) << "the machine goes on sampling";
}

TEST(CaptureRecords, AStateSavedMidSamplingWritesWhatTheMachineWouldHave) {
    Console source;
    source.sampling(0x1000, true);
    source.tick();
    // Saves between two device ticks. Both consoles then round up to the same multiple, so at 1.5
    // D each makes its next update at 2 D and must cover the same samples.
    source.machine().ticks += device_ticks / 2;
    Console target;
    reload(source, target);
    target.mic_block = source.mic_block;
    const std::uint32_t from = source.machine().mic.sampling->position;
    // The source had already heard samples before the save, while the target's counter starts at
    // 0, so the source's part is subtracted below.
    const std::uint64_t heard = source.mic->samples;
    source.tick();
    target.tick();
    EXPECT_EQ(target.machine().mic.sampling, source.machine().mic.sampling);
    EXPECT_EQ(target.mic->samples, source.mic->samples - heard) << "the same samples were read";
    // Guest memory is not part of this fixture's state: compare what the
    // update after the load wrote.
    const std::uint32_t to = source.machine().mic.sampling->position;
    // The area is compared from `from` to `to`. Had the position wrapped, `from` would lie past
    // the end of the copied bytes and the iterators would be invalid.
    ASSERT_GT(to, from);
    const Bytes source_area = source.mic_area(to);
    const Bytes target_area = target.mic_area(to);
    EXPECT_EQ(Bytes(target_area.begin() + from, target_area.end()), Bytes(source_area.begin() + from, source_area.end()));
}

TEST(CaptureRecords, AnEncodingByteOfFFSamplesAsSixteenBitSigned) {
    Console three;
    three.sampling(0x100, true, 3);
    Console crafted;
    crafted.sampling(0x100, true, 3);
    // Set after the command, directly in the state, so that both consoles start from the same
    // sampling and differ in this byte alone.
    crafted.machine().mic.sampling->encoding = 0xFF;
    three.tick();
    crafted.tick();
    EXPECT_EQ(crafted.machine().mic.sampling->position, three.machine().mic.sampling->position);
    EXPECT_EQ(crafted.mic_area(0x100), three.mic_area(0x100));
}

TEST(CaptureRecords, IdsThatNameNothingAreRefused) {
    struct Case {
        std::string label;
        // Receives the id of an object that does exist but is a Mutex. That separates the check of
        // an object's kind from the check that the id is in the table at all.
        std::function<void(Console&, std::uint32_t mutex)> spoil;
    };
    const std::vector<Case> cases = {
        {"a port's vsync event naming a Mutex",
         [](Console& c, std::uint32_t mutex) { c.machine().cam.ports[0].events->vsync = mutex; }},
        {"the mic block naming a Mutex", [](Console& c, std::uint32_t mutex) { c.machine().mic.shared_memory = mutex; }},
        {"the mic event past the table", [](Console& c, std::uint32_t) { c.machine().mic.buffer_full_event = 9999; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Console source;
        source.capturing();
        source.cam(0x05, {1});
        // The first case writes through the optional events, so they must exist before the
        // spoiling.
        ASSERT_TRUE(source.machine().cam.ports[0].events.has_value());
        source.sampling(0x100, true);
        c.spoil(source, source.object_of(source.made(0x13, {0, 0})));
        Console target;
        state_test::expect_refused(source, target, parts(), state::service_ids_refused);
        // A refusal must come before anything is replaced: the target's microphone still has its
        // fresh state, although the source was sampling.
        EXPECT_EQ(target.machine().mic, svc::MicState{});
    }
}

TEST(CaptureRecords, ACaptureAndSamplingSessionSavesLoadsAndSavesTheSameBytes) {
    Console source;
    source.capturing();
    source.cam(0x20, {7, 9});
    source.cam(0x0E, {1, 1});
    // 0xFFF8 is -8 as a signed 16-bit value, so the trim runs from (-8, -8) to (328, 248) and the
    // record has to carry negative numbers.
    source.cam(0x10, {1, 0xFFF8, 0xFFF8, 328, 248});
    source.cam(0x0B, {1, 0x400});
    source.cam(0x14, {2, 2});
    source.receive();
    source.cam(0x05, {2});
    source.sampling(0x800, true, 1);
    source.mic_command(0x8, {40});
    source.mic_command(0xA, {1});
    source.mic_command(0xD, {1});
    source.mic_command(0xF, {1});
    source.mic_command(0x10, {3});
    // Lets the devices run before the save, so due times and positions are those of a session
    // under way.
    for (int i = 0; i < 20; ++i) source.tick();
    Console target;
    state_test::expect_round_trip(source.machine(), target.machine(), parts());
    svc::CamState expected = source.machine().cam;
    // This member is not carried by the record and is empty after a load, so it is emptied in the
    // expected state before the whole comparison.
    expected.oversize_logged.clear();
    EXPECT_EQ(target.machine().cam, expected);
    EXPECT_EQ(target.machine().mic, source.machine().mic);
}

}  // namespace

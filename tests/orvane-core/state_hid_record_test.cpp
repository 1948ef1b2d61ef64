// The saved hid record with the frame's console input: fresh bytes, the
// touch's forms, a state made by hid's commands and frames and loaded into
// a fresh console, crafted indexes that must stay inside the HID page, and
// ids that name nothing.
#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/hid.h"
#include "orvane_core/state/hid_record.h"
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

state_test::SavedPart hid_part() {
    state_test::SavedPart part;
    part.name = "hid";
    part.write = [](Encoder& encoder, const Machine& machine) {
        state::write_hid_state(encoder, machine.hid, machine.input);
    };
    part.read = [](Decoder& decoder, const k::Kernel& kernel) -> Result<std::function<void(Machine&)>> {
        auto saved = state::read_hid_state(decoder);
        if (!saved) return std::unexpected(state::read_failure(saved.error()));
        if (auto checked = state::check_hid_ids(*saved, kernel); !checked) return std::unexpected(checked.error());
        return [saved = *saved](Machine& machine) {
            machine.hid = saved.hid;
            machine.input = saved.input;
        };
    };
    return part;
}

struct Console : state_test::Console {
    // The block and the events, and the block mapped where the kernel picks.
    Words handles() { return send("hid:USER", {0x000A0000}, 9); }
    void mapped() {
        const Words reply = handles();
        call(0x1F, {reply[3], 0, 1, 0});
        ASSERT_EQ(r(0), 0u);
    }
    void frame(const ConsoleInput& input = {}) {
        machine().ticks += frame_ticks;
        machine().input = input;
        svc::update_hid(machine(), input);
    }
};

void reload(Console& source, Console& target) { state_test::reload(source, target, {hid_part()}); }

Bytes written(const svc::HidState& hid, const ConsoleInput& input) {
    return state_test::encoded([&](Encoder& e) { state::write_hid_state(e, hid, input); });
}

TEST(HidRecord, AFreshMachineWritesItsDefaults) {
    Console fresh;
    // Seven zero fields and the two empty lists, eight zero ticks, no
    // orientation, then the input: buttons, four floats, no touch, two floats.
    EXPECT_EQ(state_test::hex(written(fresh.machine().hid, fresh.machine().input)),
              state_test::hex(state_test::cat({Bytes(12, 0x00), Bytes(8, 0x00), {0x00}, {0x00}, Bytes(16, 0x00),
                                               {0x00}, Bytes(8, 0x00)})));
}

TEST(HidRecord, TheTouchAndTheOrientationKeepTheirForms) {
    ConsoleInput touched;
    touched.touch = std::pair<std::uint16_t, std::uint16_t>{0, 0};
    const Bytes untouched_bytes = state_test::encoded([&](Encoder& e) { state::write_console_input(e, {}); });
    const Bytes touched_bytes = state_test::encoded([&](Encoder& e) { state::write_console_input(e, touched); });
    EXPECT_EQ(Bytes(untouched_bytes.begin() + 17, untouched_bytes.begin() + 18), (Bytes{0x00}));
    EXPECT_EQ(Bytes(touched_bytes.begin() + 17, touched_bytes.begin() + 20), (Bytes{0x01, 0x00, 0x00}));

    state::SavedHid saved;
    saved.hid.last_tilt = svc::Quaternion{std::bit_cast<float>(0x3F3504F3u), -0.0f, std::bit_cast<float>(0x7FC00001u),
                                          std::bit_cast<float>(0x00000001u)};
    saved.input.circle_x = std::bit_cast<float>(0x80000001u);
    saved.input.touch = std::pair<std::uint16_t, std::uint16_t>{319, 239};
    const Bytes bytes = written(saved.hid, saved.input);
    auto back = state_test::decoded(bytes, state::read_hid_state);
    ASSERT_TRUE(back.has_value());
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>((*back->hid.last_tilt)[i]),
                  std::bit_cast<std::uint32_t>((*saved.hid.last_tilt)[i]))
            << i;
    }
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back->input.circle_x), 0x80000001u);
    EXPECT_EQ(back->input.touch, saved.input.touch);
    EXPECT_EQ(written(back->hid, back->input), bytes);
}

TEST(HidRecord, BadBytesFailWithTheirKind) {
    struct Row {
        std::string label;
        Bytes bytes;
        EncodingError error;
    };
    const std::vector<Row> rows = {
        {"a block tag 2", {0x02}, EncodingError::InvalidOptionTag},
        {"an orientation tag 2", state_test::cat({Bytes(12, 0x00), Bytes(8, 0x00), {0x02}}),
         EncodingError::InvalidOptionTag},
        {"a touch x past 16 bits", state_test::cat({Bytes(12, 0x00), Bytes(8, 0x00), {0x00}, {0x00}, Bytes(16, 0x00),
                                                    {0x01, 0x80, 0x80, 0x04}}),
         EncodingError::VarintTooLong},
        {"an input cut inside its floats", state_test::cat({Bytes(12, 0x00), Bytes(8, 0x00), {0x00}, {0x00}, Bytes(6, 0)}),
         EncodingError::InputEnded},
    };
    for (const Row& row : rows) {
        auto read = state_test::decoded(row.bytes, state::read_hid_state);
        ASSERT_FALSE(read.has_value()) << row.label;
        EXPECT_EQ(read.error(), row.error) << row.label;
    }
}

TEST(HidRecord, AStateBeforeHidWasUsedMakesTheBlockAsAFreshStartDoes) {
    Console source;
    Console target;
    reload(source, target);
    EXPECT_EQ(target.machine().hid, svc::HidState{});
    Console fresh;
    EXPECT_EQ(target.handles(), fresh.handles());
    EXPECT_EQ(target.machine().hid, fresh.machine().hid);
}

TEST(HidRecord, MotionUsersComeBackAndGoOn) {
    Console source;
    source.mapped();
    source.send("hid:USER", {0x00110000});
    source.send("hid:USER", {0x00110000});
    source.frame();
    Console target;
    reload(source, target);
    EXPECT_EQ(target.machine().hid.accelerometer_users, 2u);
    const std::uint32_t index = target.machine().hid.accelerometer_index;
    target.frame();
    EXPECT_EQ(target.machine().hid.accelerometer_index, (index + 1) & 7);
    target.send("hid:USER", {0x00120000});
    target.send("hid:USER", {0x00120000});
    target.frame();
    EXPECT_EQ(target.machine().hid.accelerometer_index, (index + 1) & 7) << "stopped";
    target.send("hid:USER", {0x00120000});
    EXPECT_EQ(target.machine().hid.accelerometer_users, 0u);
}

// Indexes and event lists are taken as they stand; the update masks the
// one and signals only what the other holds.
TEST(HidRecord, CraftedIndexesAndListsWriteOnlyInsideTheHidPage) {
    Console source;
    source.mapped();
    source.send("hid:USER", {0x00130000});
    source.frame();
    source.machine().hid.pad_index = 9;
    source.machine().hid.gyroscope_index = 32;
    source.machine().hid.events.resize(4);
    Console target;
    reload(source, target);
    Machine& m = target.machine();
    const std::uint32_t page = m.hid.physical_address;
    const Bytes pattern(memory::page_size, 0xC3);
    for (std::uint32_t at : {page - memory::page_size, page + memory::page_size}) {
        memory::write_physical(m.memory, at, pattern);
    }
    ConsoleInput input;
    input.buttons = 1;
    input.touch = std::pair<std::uint16_t, std::uint16_t>{10, 10};
    for (int i = 0; i < 10; ++i) target.frame(input);
    for (std::uint32_t at : {page - memory::page_size, page + memory::page_size}) {
        Bytes after(memory::page_size);
        ASSERT_TRUE(memory::read_physical(m.memory.physical, at, after));
        EXPECT_EQ(after, pattern) << std::hex << at;
    }
    EXPECT_LT(m.hid.pad_index, 8u);
    EXPECT_LT(m.hid.gyroscope_index, 32u);
}

TEST(HidRecord, AnEventNamingAMutexIsRefused) {
    Console source;
    source.mapped();
    source.machine().hid.events[2] = source.object_of(source.made(0x13, {0, 0}));
    Console target;
    state_test::expect_refused(source, target, {hid_part()}, state::service_ids_refused);
    EXPECT_EQ(target.machine().hid, svc::HidState{});
}

TEST(HidRecord, ASessionSavesLoadsAndSavesTheSameBytes) {
    Console source;
    source.mapped();
    source.send("hid:USER", {0x00110000});
    source.send("hid:USER", {0x00130000});
    ConsoleInput input;
    input.buttons = 0x401;
    input.circle_x = 0.5f;
    input.tilt_x = 0.3f;
    input.tilt_y = -0.2f;
    input.touch = std::pair<std::uint16_t, std::uint16_t>{100, 50};
    for (int i = 0; i < 40; ++i) source.frame(input);
    ASSERT_TRUE(source.machine().hid.last_tilt.has_value());
    Console target;
    state_test::expect_round_trip(source.machine(), target.machine(), {hid_part()});
    EXPECT_EQ(target.machine().hid, source.machine().hid);
    EXPECT_EQ(target.machine().input, source.machine().input);
}

}  // namespace

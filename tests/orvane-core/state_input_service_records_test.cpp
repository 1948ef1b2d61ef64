// The saved records of ir:USER, ir:rst, y2r and nfc: fresh bytes, states
// made by the services' commands and device ticks and loaded into a fresh
// console, crafted periods and indexes that must stay harmless, and ids
// that name nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/ir.h"
#include "orvane_core/services/ir_rst.h"
#include "orvane_core/state/ir_records.h"
#include "orvane_core/state/nfc_record.h"
#include "orvane_core/state/refusals.h"
#include "orvane_core/state/y2r_record.h"
#include "service_console_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;
namespace svc = orvane_core::services;
namespace k = orvane_core::kernel;
using state::Decoder;
using state::Encoder;
using state::EncodingError;
using state_test::Bytes;
using state_test::scratch;
using state_test::Words;

std::vector<state_test::SavedPart> parts() {
    return {
        state_test::saved_part("ir:USER", &Machine::ir_user, state::write_ir_user_state, state::read_ir_user_state,
                               state::check_ir_user_ids),
        state_test::saved_part("ir:rst", &Machine::ir_rst, state::write_ir_rst_state, state::read_ir_rst_state,
                               state::check_ir_rst_ids),
        state_test::saved_part("y2r", &Machine::y2r, state::write_y2r_state, state::read_y2r_state,
                               state::check_y2r_ids),
        state_test::saved_part("nfc", &Machine::nfc, state::write_nfc_state, state::read_nfc_state,
                               state::check_nfc_ids),
    };
}

constexpr std::uint64_t ms_20 = 5'362'237;  // 20 * 268,111,856 / 1000

// Where a small y2r picture lies in the title's .data page.
constexpr std::uint32_t y_at = state_test::loop_data + 0x100;
constexpr std::uint32_t u_at = state_test::loop_data + 0x140;
constexpr std::uint32_t v_at = state_test::loop_data + 0x180;
constexpr std::uint32_t output_at = state_test::loop_data + 0x200;

struct Console : state_test::Console {
    std::uint32_t ir_block = 0;  // the game's shared memory for ir:USER

    void ir_ring(std::uint32_t buffer_size, std::uint32_t slots) {
        ir_block = shared_block(0x1000);
        send("ir:USER", {0x00180182, 0x1000, buffer_size, slots, 0x100, 4, 4, 0, ir_block});
    }
    void ir_connect() { send("ir:USER", {0x00060040, 1}); }
    void ir_send(const Bytes& packet) {
        put_bytes(scratch, packet);
        send("ir:USER", {0x000D0042, static_cast<std::uint32_t>(packet.size()), 0, scratch});
    }
    // A Circle Pad Pro connected on a ring, reporting every `ms`.
    void ir_reporting(std::uint8_t ms) {
        ir_ring(0x800, 8);
        ir_connect();
        ir_send({0x01, ms});
    }
    void report_at(std::uint64_t tick) {
        machine().ticks = tick;
        svc::update_circle_pad_pro(machine());
    }
    void rst_update_at(std::uint64_t tick) {
        machine().ticks = tick;
        svc::update_ir_rst(machine());
    }
    Words y2r(std::uint32_t command, const Words& args, std::uint32_t count = 2) {
        Words words{command << 16};
        words.insert(words.end(), args.begin(), args.end());
        return send("y2r:u", words, count);
    }
    // An 8 x 1 picture of one colour, 4:2:2 in, RGB24 out; what comes out.
    Bytes y2r_convert(std::uint8_t y, std::uint8_t u, std::uint8_t v) {
        y2r(0x01, {0});
        y2r(0x03, {1});
        y2r(0x1A, {8});
        y2r(0x1C, {1});
        y2r(0x10, {y_at, 0, 0, 0});
        y2r(0x11, {u_at, 0, 0, 0});
        y2r(0x12, {v_at, 0, 0, 0});
        y2r(0x18, {output_at, 0, 0, 0});
        put_bytes(y_at, Bytes(8, y));
        put_bytes(u_at, Bytes(4, u));
        put_bytes(v_at, Bytes(4, v));
        put_bytes(output_at, Bytes(24, 0xEE));
        y2r(0x26, {});
        return bytes(output_at, 24);
    }
    bool signalled(std::uint32_t event) { return k::object_as<k::Event>(kernel(), event)->signalled; }
};

void reload(Console& source, Console& target) { state_test::reload(source, target, parts()); }

TEST(InputServiceRecords, AFreshMachineWritesItsDefaults) {
    Console fresh;
    const Machine& m = fresh.machine();
    state_test::expect_golden({
        {"ir:USER", state_test::encoded([&](Encoder& e) { state::write_ir_user_state(e, m.ir_user); }),
         Bytes(6, 0x00)},
        {"ir:rst", state_test::encoded([&](Encoder& e) { state::write_ir_rst_state(e, m.ir_rst); }), Bytes(8, 0x00)},
        {"nfc", state_test::encoded([&](Encoder& e) { state::write_nfc_state(e, m.nfc); }), {0x00, 0x00}},
        // Formats, rotation, alignment and size; standard set 0 as zigzag
        // varints (-5743 as 11485, -7259 as 14517); set 0, alpha 0xFF; the
        // three dithering words; the interrupt; five empty transfers; no event.
        {"y2r", state_test::encoded([&](Encoder& e) { state::write_y2r_state(e, m.y2r); }),
         state_test::cat({Bytes(6, 0x00),
                          {0x80, 0x04, 0xCC, 0x05, 0xEC, 0x02, 0xB0, 0x01, 0x8A, 0x07, 0xDD, 0x59, 0xDC, 0x43, 0xB5,
                           0x71},
                          {0x00, 0xFF, 0x01}, Bytes(3, 0x00), {0x00}, Bytes(15, 0x00), {0x00}})},
    });
}

struct AfterLoad {
    std::string label;
    std::function<void(Console&)> before;
    std::function<void(Console& source, Console& target)> after;
};

TEST(InputServiceRecords, TheDevicesGoOnFromTheSavedState) {
    const std::vector<AfterLoad> cases = {
        {"reports come every 20 ms from the saved next report",
         [](Console& c) { c.ir_reporting(20); },
         [](Console& source, Console& target) {
             const std::uint64_t next = source.machine().ir_user.next_report;
             EXPECT_EQ(target.machine().ir_user.report_period, ms_20);
             target.report_at(next - 1);
             EXPECT_EQ(target.machine().ir_user.ring->count, 0u) << "not due yet";
             target.report_at(next);
             EXPECT_EQ(target.machine().ir_user.ring->count, 1u);
             EXPECT_EQ(target.machine().ir_user.next_report, next + ms_20);
         }},
        {"a ring restored mid-way releases from where it stood",
         [](Console& c) {
             c.ir_ring(0x800, 8);
             c.machine().ir_user.ring->start = 6;
             c.machine().ir_user.ring->end = 1;
             c.machine().ir_user.ring->count = 3;
         },
         [](Console&, Console& target) {
             EXPECT_EQ(target.machine().ir_user.ring->end, 1u);
             target.send("ir:USER", {0x00190040, 5});
             EXPECT_EQ(target.machine().ir_user.ring->count, 0u);
             EXPECT_EQ(target.machine().ir_user.ring->start, 1u);
         }},
        {"a ring of capacity 0 drops every packet",
         [](Console& c) {
             c.ir_reporting(8);
             c.machine().ir_user.ring->max_packets = 0;
         },
         [](Console&, Console& target) {
             testkit::LogCapture log;
             const svc::IrReceiveRing before = *target.machine().ir_user.ring;
             for (int i = 0; i < 3; ++i) target.report_at(target.machine().ir_user.next_report);
             EXPECT_EQ(*target.machine().ir_user.ring, before);
             EXPECT_TRUE(log.contains("ir:USER: the receive buffer is full, a packet from the Circle Pad Pro is lost"));
         }},
        {"a state saved after 0x1 has no ring, and 0x6 does not connect",
         [](Console& c) {
             c.ir_block = c.shared_block(0x1000);
             c.send("ir:USER", {0x00010002, 0, c.ir_block});
         },
         [](Console& source, Console& target) {
             EXPECT_EQ(target.machine().ir_user.shared, source.machine().ir_user.shared);
             EXPECT_FALSE(target.machine().ir_user.ring.has_value());
             target.ir_connect();
             EXPECT_FALSE(target.machine().ir_user.connected);
         }},
        {"ir:rst with a 0 ms period runs at 1 ms",
         [](Console& c) { c.send("ir:rst", {0x00020080, 0, 0}); },
         [](Console&, Console& target) { EXPECT_EQ(target.machine().ir_rst.period, 268'111u); }},
        {"ir:rst saved after entry 7 writes entry 0 next and stamps it",
         [](Console& c) {
             c.send("ir:rst", {0x00020080, 4, 0});
             for (int i = 0; i < 8; ++i) c.rst_update_at(c.machine().ir_rst.next_due);
             EXPECT_EQ(c.machine().ir_rst.index, 0u);
         },
         [](Console& source, Console& target) {
             const memory::RingTicks saved = source.machine().ir_rst.reset_ticks;
             const std::uint64_t due = target.machine().ir_rst.next_due;
             target.rst_update_at(due);
             EXPECT_EQ(target.machine().ir_rst.index, 1u);
             EXPECT_EQ(target.machine().ir_rst.reset_ticks, (memory::RingTicks{due, saved.newest}));
         }},
        {"ir:rst after 0x3 waits for 0x2",
         [](Console& c) {
             c.send("ir:rst", {0x00020080, 4, 0});
             c.send("ir:rst", {0x00030000});
         },
         [](Console&, Console& target) {
             const svc::IrRstState before = target.machine().ir_rst;
             target.rst_update_at(before.next_due + 10 * ms_20);
             EXPECT_EQ(target.machine().ir_rst, before);
             EXPECT_FALSE(target.signalled(*before.event));
             target.send("ir:rst", {0x00020080, 4, 0});
             target.rst_update_at(target.machine().ir_rst.next_due);
             EXPECT_EQ(target.machine().ir_rst.index, 1u);
             EXPECT_TRUE(target.signalled(*before.event));
         }},
        {"custom y2r coefficients are used after the load",
         [](Console& c) {
             // Set 2 is named, then custom values replace its coefficients.
             c.y2r(0x20, {2});
             c.y2r(0x1E, {(0x0100u << 16) | 0x0080, (0x0040u << 16) | 0x00C0, 0x0020, 0});
         },
         [](Console& source, Console& target) {
             EXPECT_EQ(target.machine().y2r.standard_coefficient, 2u);
             EXPECT_EQ(target.y2r_convert(100, 90, 200), source.y2r_convert(100, 90, 200));
             Console standard;
             standard.y2r(0x20, {2});
             EXPECT_NE(target.y2r_convert(100, 90, 200), standard.y2r_convert(100, 90, 200));
         }},
        {"y2r 0xF after a state without the event makes it as a fresh start does",
         [](Console&) {},
         [](Console&, Console& target) {
             Console fresh;
             const Words made = fresh.y2r(0xF, {}, 4);
             EXPECT_EQ(target.y2r(0xF, {}, 4), made);
             ASSERT_TRUE(target.machine().y2r.end_event.has_value());
             EXPECT_EQ(k::object_as<k::Event>(target.kernel(), *target.machine().y2r.end_event)->name, "y2r:u end");
         }},
        {"nfc saved while scanning answers 2",
         [](Console& c) {
             c.send("nfc:u", {0x00010040, 2});
             c.send("nfc:u", {0x00050000});
         },
         [](Console&, Console& target) { EXPECT_EQ(target.send("nfc:u", {0x000D0000}, 3)[2], 2u); }},
        {"the out-of-range event after a load is the saved one",
         [](Console& c) { c.send("nfc:u", {0x000B0000}); },
         [](Console& source, Console& target) {
             const std::size_t slots = target.slots();
             const Words reply = target.send("nfc:u", {0x000C0000});
             EXPECT_EQ(target.slots(), slots);
             EXPECT_EQ(target.object_of(reply[3]), source.machine().nfc.tag_events->second);
         }},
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

// Crafted periods and indexes load as they stand; the ticks must stay
// inside the game's ring and the "IRRST" page.
TEST(InputServiceRecords, CraftedPeriodsAndIndexesStayInsideTheirBlocks) {
    Console source;
    source.ir_reporting(8);
    source.send("ir:rst", {0x00020080, 4, 0});
    source.machine().ir_user.report_period = 0;
    source.machine().ir_rst.period = 0;
    source.machine().ir_rst.index = 1000;
    source.machine().ir_user.ring->end = 1000;

    Console target;
    reload(source, target);
    Machine& m = target.machine();
    const std::uint32_t page = m.ir_rst.memory->physical;
    const auto& ir = target.shared_object(source.ir_block);
    // A pattern on every page around both blocks shows a stray write.
    auto inside = [&](std::uint32_t at) {
        return at == page || (at >= ir.physical && at < ir.physical + ir.size);
    };
    std::vector<std::uint32_t> guards;
    for (std::uint32_t at : {page - memory::page_size, page + memory::page_size, ir.physical - memory::page_size,
                             ir.physical + ir.size}) {
        if (!inside(at)) guards.push_back(at);
    }
    ASSERT_FALSE(guards.empty());
    const Bytes pattern(memory::page_size, 0xC3);
    for (std::uint32_t at : guards) memory::write_physical(m.memory, at, pattern);
    for (int i = 0; i < 100; ++i) {
        m.ticks += device_ticks;
        svc::update_ir_rst(m);
        svc::update_circle_pad_pro(m);
    }
    for (std::uint32_t at : guards) {
        Bytes after(memory::page_size);
        ASSERT_TRUE(memory::read_physical(m.memory.physical, at, after));
        EXPECT_EQ(after, pattern) << std::hex << at;
    }
    EXPECT_LT(m.ir_rst.index, 8u);
    EXPECT_EQ(m.ir_user.ring->count, 8u) << "the ring filled and then dropped";
}

TEST(InputServiceRecords, IdsThatNameNothingAreRefused) {
    struct Case {
        std::string label;
        std::function<void(Console&, std::uint32_t mutex)> spoil;
    };
    const std::vector<Case> cases = {
        {"an ir:USER event naming a Mutex", [](Console& c, std::uint32_t mutex) { (*c.machine().ir_user.events)[1] = mutex; }},
        {"the ir:rst block naming a Mutex", [](Console& c, std::uint32_t mutex) { c.machine().ir_rst.memory->object = mutex; }},
        {"the ir:rst block with another page",
         [](Console& c, std::uint32_t) { c.machine().ir_rst.memory->physical += memory::page_size; }},
        {"the ir:rst event past the table", [](Console& c, std::uint32_t) { c.machine().ir_rst.event = 9999; }},
        {"the y2r end event naming a Mutex", [](Console& c, std::uint32_t mutex) { c.machine().y2r.end_event = mutex; }},
        {"an nfc event naming a Mutex",
         [](Console& c, std::uint32_t mutex) { c.machine().nfc.tag_events->first = mutex; }},
    };
    auto every_id = [](Console& c) {
        c.ir_reporting(8);
        c.send("ir:USER", {0x000A0000});
        c.send("ir:rst", {0x00010000});
        c.y2r(0xF, {});
        c.send("nfc:u", {0x000B0000});
        // The game's own shared memory may be gone: not a reason to refuse.
        c.machine().ir_user.shared = 9999;
    };
    {
        Console unspoiled;
        every_id(unspoiled);
        Console target;
        reload(unspoiled, target);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Console source;
        every_id(source);
        Console target;
        c.spoil(source, source.object_of(source.made(0x13, {0, 0})));
        state_test::expect_refused(source, target, parts(), state::service_ids_refused);
        EXPECT_EQ(target.machine().ir_user, svc::IrUserState{});
        EXPECT_EQ(target.machine().nfc, svc::NfcState{});
    }
}

TEST(InputServiceRecords, BadBytesFailWithTheirKind) {
    auto fails_with = [](auto read) {
        return [read](Decoder& d) -> EncodingError {
            auto got = read(d);
            return got ? EncodingError::Unsupported : got.error();
        };
    };
    struct Row {
        std::string label;
        Bytes bytes;
        std::function<EncodingError(Decoder&)> read;
        EncodingError error;
    };
    const std::vector<Row> table = {
        {"ir:USER connected byte 2", {0, 0, 0, 0x02, 0, 0}, fails_with(state::read_ir_user_state),
         EncodingError::InvalidBool},
        {"ir:USER ring tag 2", {0, 0, 0x02}, fails_with(state::read_ir_user_state), EncodingError::InvalidOptionTag},
        {"ir:USER events cut short", {0, 0x01, 0x05, 0x06}, fails_with(state::read_ir_user_state),
         EncodingError::InputEnded},
        {"ir:rst period tag 2", {0, 0, 0x02}, fails_with(state::read_ir_rst_state), EncodingError::InvalidOptionTag},
        {"ir:rst index past 32 bits", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, fails_with(state::read_ir_rst_state),
         EncodingError::VarintTooLong},
        {"y2r alignment byte 2", {0, 0, 0, 0x02}, fails_with(state::read_y2r_state), EncodingError::InvalidBool},
        {"y2r transfer unit past 16 bits",
         state_test::cat({Bytes(6, 0), Bytes(8, 0), {0, 0}, Bytes(3, 0), {0}, {0x00, 0xFF, 0xFF, 0x04}}),
         fails_with(state::read_y2r_state), EncodingError::VarintTooLong},
        {"nfc events tag 2", {0x00, 0x02}, fails_with(state::read_nfc_state), EncodingError::InvalidOptionTag},
        {"nfc events cut short", {0x00, 0x01, 0x05}, fails_with(state::read_nfc_state), EncodingError::InputEnded},
    };
    for (const Row& row : table) {
        Decoder decoder(row.bytes);
        EXPECT_EQ(row.read(decoder), row.error) << row.label;
    }
}

TEST(InputServiceRecords, AScriptedSessionSavesLoadsAndSavesTheSameBytes) {
    Console source;
    source.ir_reporting(20);
    source.send("ir:USER", {0x000A0000});
    source.report_at(source.machine().ir_user.next_report);
    source.report_at(source.machine().ir_user.next_report);
    source.send("ir:USER", {0x00190040, 1});
    source.send("ir:rst", {0x00010000});
    source.send("ir:rst", {0x00020080, 4, 0});
    for (int i = 0; i < 10; ++i) source.rst_update_at(source.machine().ir_rst.next_due);
    source.y2r(0x20, {1});
    source.y2r(0x1E, {0xFFF0'0010, 0x8000'7FFF, 0x1234'5678, 0xFFFF'FFFF});
    source.y2r(0x09, {1});
    source.y2r(0x0B, {2});
    source.y2r(0x0D, {1});
    source.y2r(0x22, {0x80});
    source.y2r(0x07, {1});
    source.y2r(0x13, {0x1234, 0, 0x20, 0x8});
    source.y2r_convert(10, 20, 30);
    source.send("nfc:u", {0x00010040, 2});
    source.send("nfc:u", {0x00050000});
    source.send("nfc:u", {0x000C0000});
    ASSERT_TRUE(source.machine().y2r.end_event.has_value());
    ASSERT_FALSE(source.machine().y2r.scratch.y.empty()) << "the conversion left its working buffers";

    Console target;
    state_test::expect_round_trip(source.machine(), target.machine(), parts());
    EXPECT_EQ(target.machine().ir_user, source.machine().ir_user);
    EXPECT_EQ(target.machine().ir_rst, source.machine().ir_rst);
    EXPECT_EQ(target.machine().y2r, source.machine().y2r);
    EXPECT_TRUE(target.machine().y2r.scratch.y.empty()) << "the working buffers are not state";
    EXPECT_EQ(target.machine().nfc, source.machine().nfc);
}

}  // namespace

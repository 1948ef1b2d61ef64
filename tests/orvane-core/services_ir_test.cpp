// The ir:USER service and the Circle Pad Pro: connecting, the status bytes,
// the device's packets and the receive ring in the game's shared memory,
// and rings laid out wrongly by the game.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/ir.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::uint32_t>;
using Input = core::ConsoleInput;
using platform::log::Level;

// The log target given to messages_at, so that the warnings compared in full are those of this
// service.
constexpr char ir_target[] = "orvane_core::services::ir";
// Where the tests put what the game sends, outside the shared memory.
constexpr std::uint32_t send_area = data_start + 0x6000;

// Expected packets come from the service's own report and framing functions, so the ring tests
// check placement and order. The encoding itself is pinned with literal bytes in
// ReportsAndFraming.
Bytes framed_report(const Input& input, std::uint8_t second = 0) {
    auto report = svc::circle_pad_pro_report(input);
    return svc::frame_ir_packet(second, report);
}

struct IrMachine : ServiceMachine {
    std::uint32_t shared_size = 0x1000;
    std::uint32_t handle = 0;

    // `size` limits only the kernel object; the data area behind it stays data_size bytes long.
    // That is why a test can make an object of 0x100 or 0x0C bytes and still read what lies beyond
    // it.
    explicit IrMachine(std::uint32_t size = 0x1000) : shared_size(size) {
        // The whole data area holds a pattern, so writes past the object show.
        mem::write_bytes(memory(), data_start, Bytes(data_size, 0xEE));
        std::uint32_t id =
            k::insert_object(machine.kernel, k::SharedMemory{"ir", std::nullopt, 0, size, data_physical});
        handle = k::new_handle(machine.kernel, id, "ir");
    }
    // The words are filled with `untouched` before the request is set, so a reply word the service
    // never wrote stays recognisable. `count` includes the reply header. `this->` is needed
    // because the parameter hides the inherited request().
    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count = 2) {
        fill(16, untouched);
        set_words(request);
        this->request("ir:USER");
        return words(count);
    }
    // For commands whose reply is a header and a zero result. The expected header keeps the
    // command number and counts one word: request 0x00180182 must give 0x00180040.
    void plain(std::initializer_list<std::uint32_t> request) {
        const std::uint32_t command = *request.begin() >> 16;
        EXPECT_EQ(ask(request), (Words{(command << 16) | 0x40, 0})) << command;
    }
    void initialize() { plain({0x00010002, 0, handle}); }
    // `buffer_size` covers the slot table and the data area together, at 8 bytes a slot: 0x800
    // bytes with 8 slots leave 0x7C0 for packets. Sizes that do not fit the object must still be
    // answered with success, since plain() checks the result.
    void initialize_ring(std::uint32_t buffer_size, std::uint32_t slots) {
        plain({0x00180182, shared_size, buffer_size, slots, 0x100, 4, 4, 0, handle});
    }
    void connect() { plain({0x00060040, 1}); }
    Words send(const Bytes& bytes) {
        mem::write_bytes(memory(), send_area, bytes);
        return ask({0x000D0042, static_cast<std::uint32_t>(bytes.size()), 0, send_area});
    }
    // A ring of `slots` slots over `buffer_size` bytes, connected, reporting
    // every `ms` milliseconds.
    void reporting(std::uint32_t buffer_size, std::uint32_t slots, std::uint8_t ms = 8) {
        // The order matters: connecting without a ring has no effect, and a send without a
        // connection is refused. With `ms` at 0 no reports are due, which leaves the ring to the
        // calibration answers.
        initialize_ring(buffer_size, slots);
        connect();
        send({0x01, ms});
    }
    // Jumps the clock to the moment the next report is due, so one call makes one report whatever
    // the period. A period other than 0 must have been set.
    void report_now() {
        machine.ticks = machine.ir_user.next_report;
        svc::update_circle_pad_pro(machine);
    }

    Bytes shared(std::uint32_t offset, std::uint32_t count) { return bytes(data_start + offset, count); }
    std::uint32_t u32(std::uint32_t offset) {
        Bytes b = shared(offset, 4);
        // The words are little-endian. The top byte is widened first so that the shift does not
        // reach the sign bit of an int.
        return b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24;
    }
    // In order: the slot of the oldest packet, the slot the next one will take, the number held,
    // and a word that stays 0 in these tests. With two slots both full this is {0, 0, 2, 0}, so
    // only the count tells full from empty.
    Words ring_words() { return {u32(0x10), u32(0x14), u32(0x18), u32(0x1C)}; }
    // The packets held, read as the game reads them.
    std::vector<Bytes> packets() {
        const auto& ring = *machine.ir_user.ring;
        const std::uint32_t data = 0x20 + 8 * ring.max_packets;
        const std::uint32_t d = ring.buffer_size - 8 * ring.max_packets;
        std::vector<Bytes> out;
        for (std::uint32_t i = 0; i < u32(0x18); ++i) {
            std::uint32_t slot = (u32(0x10) + i) % ring.max_packets;
            std::uint32_t offset = u32(0x20 + 8 * slot);
            std::uint32_t length = u32(0x24 + 8 * slot);
            Bytes packet;
            // Read byte by byte because a packet may run over the end of the area: offset 20 and
            // length 10 in 25 bytes reads 20 to 24, then 0 to 4.
            for (std::uint32_t j = 0; j < length; ++j) packet.push_back(shared(data + (offset + j) % d, 1)[0]);
            out.push_back(packet);
        }
        return out;
    }
    // Index 0 is receive, 1 is send and 2 is connection status, the order
    // RepliesOfTheOtherCommands checks by name. The service's events must exist before this is
    // called.
    std::uint32_t event(std::size_t which) { return (*machine.ir_user.events)[which]; }
    bool signalled(std::size_t which) { return k::object_as<k::Event>(machine.kernel, event(which))->signalled; }
    // Used before a step under test, so that a signal left from the setup is not taken for a new
    // one.
    void clear(std::size_t which) { k::object_as<k::Event>(machine.kernel, event(which))->signalled = false; }
};

TEST(CircleProPackets, ReportsAndFraming) {
    // The sticks are two 12-bit values packed into three bytes, both 0x800 at rest: low byte of x,
    // then the high nibble of x below the low nibble of y, then the top of y. This gives 00 08 80.
    EXPECT_EQ(svc::circle_pad_pro_report({}), (std::array<std::uint8_t, 6>{0x10, 0x00, 0x08, 0x80, 0xFF, 0x00}));
    // A frame is 0xA5, the second byte, the length, the payload and a check byte. 0x9D is the
    // CRC-8 with polynomial 0x07 and start value 0 over the nine bytes before it.
    EXPECT_EQ(framed_report({}), (Bytes{0xA5, 0x00, 0x06, 0x10, 0x00, 0x08, 0x80, 0xFF, 0x00, 0x9D}));

    Input rim;
    rim.c_stick_x = 1.0f;
    // Out of range on purpose: it is clamped to -1, which gives 51, or 2048 - 1997, just as 1.0
    // gives 2048 + 1997.
    rim.c_stick_y = -2.0f;
    rim.buttons = 0x4000;  // ZL held clears its bit
    // x 4045 (0xFCD), y 51 (0x033).
    EXPECT_EQ(svc::circle_pad_pro_report(rim), (std::array<std::uint8_t, 6>{0x10, 0xCD, 0x3F, 0x03, 0xDF, 0x00}));
    Input zr;
    zr.buttons = 0x8000;
    zr.c_stick_x = -1.0f;  // 51
    EXPECT_EQ(svc::circle_pad_pro_report(zr), (std::array<std::uint8_t, 6>{0x10, 0x33, 0x00, 0x80, 0xBF, 0x00}));

    Bytes short_one = svc::frame_ir_packet(7, Bytes(63, 1));
    EXPECT_EQ(short_one.size(), 67u);
    EXPECT_EQ(Bytes(short_one.begin(), short_one.begin() + 4), (Bytes{0xA5, 7, 63, 1}));
    // From 64 bytes on the length takes two bytes. The first has bit 0x40 set as a mark and the
    // second holds the low byte, so 64 becomes 0x40, 0x40 and the frame grows by one byte beyond
    // the longer payload.
    Bytes long_one = svc::frame_ir_packet(7, Bytes(64, 1));
    EXPECT_EQ(long_one.size(), 69u);
    EXPECT_EQ(Bytes(long_one.begin(), long_one.begin() + 5), (Bytes{0xA5, 7, 0x40, 0x40, 1}));
}

TEST(IrUserRequests, ConnectingNeedsTheRing) {
    IrMachine im;
    im.initialize();
    // Initializing clears the first 32 bytes and sets the byte at 0x0E to 1.
    EXPECT_EQ(im.shared(0, 32), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0}));
    im.connect();
    EXPECT_FALSE(im.machine.ir_user.connected) << "only 0x1, no ring";
    EXPECT_EQ(im.shared(0x08, 5), (Bytes{0, 0, 0, 0, 0}));
    EXPECT_EQ(im.send({0x01, 8}), (Words{0x000D0040, 0xC8A10C0D}));

    im.initialize_ring(0x800, 8);
    // The low byte of the value, 0x34, lands at 0x0B. It survives the disconnect below, which
    // resets only the bytes around it.
    im.plain({0x001A0040, 0x1234});
    im.clear(2);
    im.connect();
    EXPECT_TRUE(im.machine.ir_user.connected);
    EXPECT_EQ(im.shared(0x08, 5), (Bytes{2, 0, 2, 0x34, 1}));
    EXPECT_TRUE(im.signalled(2));
    EXPECT_EQ(im.ask({0x00130000}, 3), (Words{0x00130080, 0, 2}));

    im.clear(2);
    im.plain({0x00080000});
    EXPECT_FALSE(im.machine.ir_user.connected);
    EXPECT_EQ(im.shared(0x08, 5), (Bytes{0, 0, 0, 0x34, 0}));
    EXPECT_TRUE(im.signalled(2));
    EXPECT_EQ(im.ask({0x00170000}, 3), (Words{0x00170080, 0, 0}));
    im.connect();
    // Asking for an absent device still succeeds as a request, but the connection that was open
    // just before is gone afterwards.
    im.plain({0x00060040, 2});
    EXPECT_FALSE(im.machine.ir_user.connected) << "device 2 is not there";
    im.connect();
    im.plain({0x00020000});
    EXPECT_FALSE(im.machine.ir_user.connected);
    EXPECT_FALSE(im.machine.ir_user.shared);
    EXPECT_FALSE(im.machine.ir_user.ring);
}

TEST(IrUserRequests, RepliesOfTheOtherCommands) {
    IrMachine im;
    struct Case {
        std::uint32_t header;
        Words reply;
    };
    // The trailing `untouched` shows that the service writes no word beyond those its header
    // counts. The dispatcher's stub differs: its header counts one word, yet a 0 follows the
    // result.
    const Case cases[] = {
        {0x00040000, {0x00040040, 0, untouched}},
        {0x00110000, {0x00110080, 0, 0, untouched}},
        {0x00120000, {0x00120080, 0, 0, untouched}},
        {0x00140000, {0x00140080, 0, 0, untouched}},
        {0x00150000, {0x001500C0, 0, 0, 0}},
        {0x00160000, {0x001600C0, 0, 0, 0}},
        {0x000F0000, {0x000F0040, 0, 0}},  // the dispatcher's stub
        {0x001B0000, {0x001B0040, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(im.ask({c.header}, static_cast<std::uint32_t>(c.reply.size())), c.reply);
    }

    Words handles;
    for (std::uint32_t header : {0x000A0000u, 0x000B0000u, 0x000C0000u}) {
        Words reply = im.ask({header}, 4);
        // The low part 0x42 stands for one normal word and two translated ones, so the handle is
        // the fourth word of the reply.
        EXPECT_EQ(Words(reply.begin(), reply.begin() + 3), (Words{header | 0x42, 0, 0}));
        EXPECT_EQ(im.machine.kernel.handles.names.at(reply[3]), "ir:USER event");
        handles.push_back(im.machine.kernel.handles.map.at(reply[3]));
    }
    // The handles must lead to the very objects the service signals; a copy would leave the game
    // waiting for good.
    EXPECT_EQ(handles, (Words{im.event(0), im.event(1), im.event(2)}));
    const char* names[] = {"ir:USER:Receive", "ir:USER:Send", "ir:USER:ConnectionStatus"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(k::object_as<k::Event>(im.machine.kernel, handles[i])->name, names[i]);
    }
}

TEST(IrUserReports, AtTheGamesPeriodNeverCloserThanADeviceTick) {
    IrMachine im;
    im.machine.ticks = 100;
    im.reporting(0x800, 16, 8);
    // Eight times the 1 ms period of 268,111 would be only 2,144,888, so the period must not be
    // built from a rounded millisecond.
    EXPECT_EQ(im.machine.ir_user.report_period, 2'144'894u);
    EXPECT_EQ(im.machine.ir_user.next_report, 100u + 2'144'894u);
    EXPECT_TRUE(im.signalled(1)) << "the send";
    im.machine.input.c_stick_x = 1.0f;
    im.report_now();
    EXPECT_EQ(im.packets(), (std::vector<Bytes>{framed_report(im.machine.input)}));
    EXPECT_TRUE(im.signalled(0));
    EXPECT_EQ(im.ring_words(), (Words{0, 1, 1, 0}));

    // 1 ms asks for more than the device tick gives: one report a tick.
    im.send({0x01, 1});
    // The send restarts the schedule from the current tick, so this is the first point of the new
    // grid.
    const std::uint64_t first_due = im.machine.ticks + 268'111;
    im.plain({0x00030000});
    for (int i = 0; i < 5; ++i) {
        im.machine.ticks += core::device_ticks;
        svc::update_circle_pad_pro(im.machine);
    }
    EXPECT_EQ(im.packets().size(), 5u);
    // An update that comes late sends one report and skips the points it missed. The due time
    // moves by whole periods and does not restart from the late tick.
    EXPECT_EQ((im.machine.ir_user.next_report - first_due) % 268'111, 0u) << "on the grid of its period";
    EXPECT_GT(im.machine.ir_user.next_report, im.machine.ticks);

    im.send({0x01, 0});
    im.machine.ticks += 10 * core::device_ticks;
    svc::update_circle_pad_pro(im.machine);
    EXPECT_EQ(im.packets().size(), 5u) << "period 0 stops the reports";
}

TEST(IrUserReports, HeaderByteComesFromTheSharedMemory) {
    IrMachine im;
    im.reporting(0x800, 8);
    // Written after the connection is up, which shows that the byte at 0x0D is read when a packet
    // is framed.
    mem::write_bytes(im.memory(), data_start + 0x0D, Bytes{0x5A});
    im.report_now();
    EXPECT_EQ(im.packets(), (std::vector<Bytes>{framed_report({}, 0x5A)}));
}

TEST(IrUserCalibration, AnswersFromTheLastBlocks) {
    auto calibration = [](std::size_t from, std::size_t count) {
        return Bytes(svc::circle_pad_pro_calibration.begin() + from,
                     svc::circle_pad_pro_calibration.begin() + from + count);
    };
    const Bytes block{0x00, 0x00, 0x08, 0x80, 0x00, 0x00, 0x20, 0x3F, 0x00, 0x00, 0x20, 0x3F, 0xFF, 0xFF, 0xFF, 0x53};
    EXPECT_EQ(calibration(0, 16), block);
    EXPECT_EQ(calibration(48, 16), block);
    struct Case {
        std::uint16_t offset, size;
        std::optional<Bytes> data;  // none: refused
    };
    // Offset and size are both rounded down to 16: 0x38 reads the block at 0x30, and a size of
    // 0x0F gives an empty answer. A range that ends past 0x40, such as 0x30+0x20, is refused
    // without a packet.
    const Case cases[] = {
        {0x30, 0x10, block}, {0x38, 0x10, block}, {0x00, 0x40, calibration(0, 64)},
        {0x30, 0x0F, Bytes{}}, {0x40, 0x10, std::nullopt}, {0x30, 0x20, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        SCOPED_TRACE(c.size);
        IrMachine im;
        im.reporting(0x800, 8, 0);
        testkit::LogCapture log("debug");
        im.send({0x02, 0, static_cast<std::uint8_t>(c.offset), static_cast<std::uint8_t>(c.offset >> 8),
                 static_cast<std::uint8_t>(c.size), static_cast<std::uint8_t>(c.size >> 8)});
        if (!c.data) {
            EXPECT_TRUE(im.packets().empty());
            EXPECT_EQ(messages_at(log, Level::Warn, ir_target),
                      (std::vector<std::string>{fmt::format(
                          "ir:USER: the Circle Pad Pro's calibration has nothing at 0x{:X}+0x{:X}", c.offset, c.size)}));
            continue;
        }
        // The answer repeats the offset and size as they were asked, before rounding. Their high
        // bytes are 0 in these cases.
        Bytes payload{0x11, static_cast<std::uint8_t>(c.offset), 0, static_cast<std::uint8_t>(c.size), 0};
        payload.insert(payload.end(), c.data->begin(), c.data->end());
        EXPECT_EQ(im.packets(), (std::vector<Bytes>{svc::frame_ir_packet(0, payload)}));
        EXPECT_TRUE(messages_at(log, Level::Warn, ir_target).empty());
    }
}

TEST(IrUserCalibration, UnknownRequestsAreNamed) {
    IrMachine im;
    im.reporting(0x800, 8, 0);
    testkit::LogCapture log("info");
    // 0x02 is the calibration request, but without its offset and size it counts as unknown.
    im.send({0x02});
    im.send({0x7F, 0x0A, 0xFF});
    Bytes long_request(40, 0x33);
    im.send(long_request);
    EXPECT_TRUE(im.packets().empty());
    auto lines = messages_at(log, Level::Warn, ir_target);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ir:USER: the Circle Pad Pro does not know the request [02]");
    EXPECT_EQ(lines[1], "ir:USER: the Circle Pad Pro does not know the request [7F, 0A, FF]");
    EXPECT_TRUE(lines[2].ends_with("33, 33, ...]")) << lines[2];
    // Written out in full, the 40 bytes would make a line of 214 characters, so the list has to be
    // cut.
    EXPECT_LT(lines[2].size(), 200u);
}

TEST(IrUserRing, AFullTableDropsTheReport) {
    IrMachine im;
    im.reporting(0x800, 2);
    testkit::LogCapture log("info");
    im.report_now();
    im.report_now();
    im.clear(0);
    im.report_now();
    EXPECT_EQ(im.packets().size(), 2u);
    EXPECT_EQ(im.ring_words(), (Words{0, 0, 2, 0}));
    EXPECT_FALSE(im.signalled(0));
    EXPECT_EQ(messages_at(log, Level::Warn, ir_target),
              (std::vector<std::string>{"ir:USER: the receive buffer is full, a packet from the Circle Pad Pro is lost"}));
    im.report_now();
    EXPECT_EQ(messages_at(log, Level::Warn, ir_target).size(), 1u) << "logged once, then counted";

    // Releasing more than held releases what is held.
    im.plain({0x00190040, 5});
    EXPECT_EQ(im.ring_words(), (Words{0, 0, 0, 0}));
    im.report_now();
    EXPECT_EQ(im.ring_words(), (Words{0, 1, 1, 0}));
}

TEST(IrUserRing, PacketsWrapAndNeverOvertakeTheOldest) {
    // A data area of 25 bytes: two reports of 10 fit, a third would
    // overwrite the oldest.
    IrMachine im;
    const std::uint32_t slots = 4;
    im.reporting(8 * slots + 25, slots);
    Input a, b, c, d;
    b.c_stick_x = 1.0f;
    c.c_stick_y = 1.0f;
    d.buttons = 0xC000;
    for (const Input* input : {&a, &b, &c}) {
        im.machine.input = *input;
        im.report_now();
    }
    // The table still has two free slots; it is the data area that refuses the third report. It
    // would take bytes 20 to 24 and 0 to 4, where the oldest packet still lies.
    EXPECT_EQ(im.packets(), (std::vector<Bytes>{framed_report(a), framed_report(b)}));

    // Once the oldest is released the next one wraps round the area's end.
    im.plain({0x00190040, 1});
    im.machine.input = c;
    im.report_now();
    EXPECT_EQ(im.packets(), (std::vector<Bytes>{framed_report(b), framed_report(c)}));
    EXPECT_EQ(im.u32(0x20 + 8 * 2), 20u);
    const std::uint32_t data = 0x20 + 8 * slots;
    Bytes framed_c = framed_report(c);
    EXPECT_EQ(im.shared(data + 20, 5), Bytes(framed_c.begin(), framed_c.begin() + 5));
    EXPECT_EQ(im.shared(data, 5), Bytes(framed_c.begin() + 5, framed_c.end()));
    im.machine.input = d;
    im.report_now();
    // The last packet ends at offset 5 and the oldest held one starts at 10.
    EXPECT_EQ(im.packets().size(), 2u) << "5 bytes free are not enough";
    EXPECT_EQ(im.ring_words(), (Words{1, 3, 2, 0}));

    // Clearing starts the ring again at slot 0, offset 0.
    im.plain({0x00030000});
    im.report_now();
    EXPECT_EQ(im.packets(), (std::vector<Bytes>{framed_report(d)}));
    EXPECT_EQ(im.u32(0x20), 0u);
}

TEST(IrUserRing, RingsTooLargeForTheObject) {
    struct Case {
        const char* what;
        std::uint32_t buffer_size, slots;
        Words ring_words;  // after three reports with one release
    };
    // In the first case 8 * 0x20000000 is 2^32, which wraps to 0 in 32 bits, and nothing is stored
    // at all. In the others the header words keep counting although data does not fit. With 28
    // slots the table ends exactly at 0x100, so all packet data falls outside.
    const Case cases[] = {
        {"a table past four gigabytes", 0xFFFFFFFF, 0x20000000, {0, 0, 0, 0}},
        {"a table past the object", 0xFFFFFFFF, 0x100, {1, 3, 2, 0}},
        {"data past the object", 0x1000, 28, {1, 3, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IrMachine im(0x100);
        im.reporting(c.buffer_size, c.slots);
        im.report_now();
        im.report_now();
        im.plain({0x00190040, 1});
        im.report_now();
        EXPECT_EQ(im.shared(0x08, 5), (Bytes{2, 0, 2, 0, 1}));
        EXPECT_EQ(im.ring_words(), c.ring_words);
        // Nothing past the object was touched.
        EXPECT_EQ(im.shared(0x100, data_size - 0x100 - 0x2000), Bytes(data_size - 0x100 - 0x2000, 0xEE));
    }
}

TEST(IrUserRing, AnOffsetInTheTableIsTakenWithinTheDataArea) {
    IrMachine im;
    im.reporting(0x20 + 8 * 4 + 0x40, 4);
    im.report_now();
    // The game can write the table too, and the service places the next packet after the offset
    // and length found in the newest slot.
    mem::write_bytes(im.memory(), data_start + 0x20, Bytes{0xF0, 0xFF, 0xFF, 0xFF});  // slot 0's offset
    im.report_now();
    // 0xFFFFFFF0 mod 0x60 is 0x30; the next packet follows it.
    EXPECT_EQ(im.u32(0x28), (0xFFFFFFF0u % 0x60 + 10) % 0x60);
    EXPECT_EQ(im.shared(0x100, 0x100), Bytes(0x100, 0xEE));
}

TEST(IrUserRing, ASharedMemoryTooSmallForTheHeader) {
    IrMachine im(0x0C);
    im.reporting(0x100, 4);
    im.report_now();
    EXPECT_EQ(im.shared(0, 0x08), Bytes(0x08, 0xEE)) << "the 32 zero bytes do not fit";
    EXPECT_EQ(im.shared(0x08, 4), (Bytes{2, 0, 2, 0xEE})) << "the byte at 0x0C does not either";
    EXPECT_EQ(im.shared(0x0C, 0x100), Bytes(0x100, 0xEE));
    // The count is taken from the service's own state, since the header words at 0x10 lie outside
    // this object and cannot be read back.
    EXPECT_EQ(im.machine.ir_user.ring->count, 1u);
}

}  // namespace

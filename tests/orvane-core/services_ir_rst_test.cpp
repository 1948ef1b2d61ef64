// The ir:rst service: its block and event, the period, and the ring of
// entries the device tick writes from ZL, ZR and the C-stick.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/ir_rst.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;
using Input = core::ConsoleInput;

// Adds the ir:rst side to the service machine: `ask` and `start` send commands, `tick_at` drives
// the update, and the readers look straight into the block's physical memory. The readers need the
// block and the event to exist, so a request that makes them has to come first.
struct RstMachine : ServiceMachine {
    // The buffer is filled before the request goes in, so words left from an earlier reply can't
    // pass for part of this one. `count` is how many words of the reply are handed back.
    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t count) {
        fill(16, untouched);
        set_words(request);
        // The parameter hides the method of the same name, hence the `this->`.
        this->request("ir:rst");
        return words(count);
    }
    void start(std::uint32_t ms) { EXPECT_EQ(ask({0x00020080, ms, 0}, 2), (Words{0x00020040, 0})); }
    std::uint64_t period() { return machine.ir_rst.period.value_or(0); }
    // Moves the clock to `at` and runs the device tick there.
    void tick_at(std::uint64_t at) {
        // The clock is set, not advanced, so a test can jump over many periods and still run a
        // single update.
        machine.ticks = at;
        svc::update_ir_rst(machine);
    }
    std::uint32_t u32(std::uint32_t at) {
        std::uint8_t b[4];
        mem::read_physical(memory().physical, machine.ir_rst.memory->physical + at, b);
        std::uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    }
    // The low word comes first in memory.
    std::uint64_t u64(std::uint32_t at) { return u32(at) | std::uint64_t{u32(at + 4)} << 32; }
    // Reads four bytes and keeps the first two. For the second stick value, at 14 in an entry, the
    // other two already belong to whatever follows the entry.
    std::int16_t i16(std::uint32_t at) { return static_cast<std::int16_t>(u32(at) & 0xFFFF); }
    // Entries are 16 bytes each and start at 0x18, so entry 2 is at 0x38. The words are the state,
    // what was pressed and what was released; the stick values in the last four bytes are read
    // separately with `i16`.
    Words entry(std::uint32_t i) {
        std::uint32_t at = 0x18 + 16 * i;
        return {u32(at), u32(at + 4), u32(at + 8)};
    }
    bool signalled() { return k::object_as<k::Event>(machine.kernel, *machine.ir_rst.event)->signalled; }
    // Resets the flag directly in the kernel object, so that a later check can only see a signal
    // from a newer entry.
    void clear_event() { k::object_as<k::Event>(machine.kernel, *machine.ir_rst.event)->signalled = false; }
    std::uint32_t object_of(std::uint32_t handle) { return machine.kernel.handles.map.at(handle); }
};

// Asking twice must give new handles to the same two objects, and the second request must not take
// another page.
TEST(IrRstRequests, HandlesToTheSameBlockAndEvent) {
    RstMachine rm;
    // Measured before the first request, because that is when the block's page is taken.
    const std::uint32_t used = mem::fcram_region_used(rm.memory().physical, mem::region_base);
    Words first = rm.ask({0x00010000}, 5);
    Words second = rm.ask({0x00010000}, 5);
    EXPECT_EQ(Words(first.begin(), first.begin() + 3), (Words{0x00010043, 0, 0x04000000}));
    EXPECT_EQ(Words(second.begin(), second.begin() + 3), (Words{0x00010043, 0, 0x04000000}));
    EXPECT_NE(first[3], second[3]);
    EXPECT_NE(first[4], second[4]);
    EXPECT_EQ(rm.object_of(first[3]), rm.object_of(second[3]));
    EXPECT_EQ(rm.object_of(first[4]), rm.object_of(second[4]));
    EXPECT_EQ(mem::fcram_region_used(rm.memory().physical, mem::region_base), used + mem::page_size);

    const auto* block = k::object_as<k::SharedMemory>(rm.machine.kernel, rm.object_of(first[3]));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->name, "IRRST");
    EXPECT_EQ(block->size, 0x1000u);
    EXPECT_EQ(k::object_as<k::Event>(rm.machine.kernel, rm.object_of(first[4]))->name, "IRRST:Update");
    EXPECT_EQ(rm.machine.kernel.handles.names.at(first[3]), "ir:rst shared memory");
    EXPECT_EQ(rm.machine.kernel.handles.names.at(first[4]), "ir:rst update event");
    // The service's reference and the two handles'.
    EXPECT_EQ(rm.machine.kernel.objects.slots[rm.object_of(first[3])]->refs, 3u);
}

TEST(IrRstRequests, TheOtherCommands) {
    RstMachine rm;
    struct Case {
        std::uint32_t header;
        Words reply;
    };
    // Each request carries 7s after its header, which shows how many words a reply writes: the
    // 0x0003 command leaves two of them standing, while the others overwrite them with zeros.
    // 0x0009FFFF is answered like 0x00090040, so the low half of the header doesn't matter there.
    const Case cases[] = {
        {0x00040000, {0x000400C0, 0, 0, 0}}, {0x00070000, {0x000700C0, 0, 0, 0}},
        {0x00090040, {0x000900C0, 0, 0, 0}}, {0x0009FFFF, {0x000900C0, 0, 0, 0}},
        {0x00030000, {0x00030040, 0, 7, 7}},
        {0x000A0000, {0x000A0040, 0, 0, 0}},  // the dispatcher's stub
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(rm.ask({c.header, 7, 7, 7}, 4), c.reply);
    }
}

TEST(IrRstRequests, PeriodsInTicks) {
    struct Case {
        std::uint32_t ms;
        std::uint64_t ticks;
    };
    // 0 ms counts as 1 ms, so the period is never zero. 16 ms is 4'289'789 ticks and not 16 ×
    // 268'111 = 4'289'776, so the fraction of a tick may be dropped only after multiplying. The
    // largest value needs more than 32 bits.
    for (Case c : {Case{16, 4'289'789}, Case{0, 268'111}, Case{1, 268'111}, Case{0xFFFFFFFF, 1'151'531'652'921'749}}) {
        RstMachine rm;
        // A clock that isn't at 0 shows that the first entry is due one period after the start:
        // 500 + 4'289'789 = 4'290'289 for 16 ms.
        rm.machine.ticks = 500;
        rm.start(c.ms);
        EXPECT_EQ(rm.period(), c.ticks) << c.ms;
        EXPECT_EQ(rm.machine.ir_rst.next_due, 500 + c.ticks) << c.ms;
    }
}

TEST(IrRstRequests, NoFreePageMakesNothingUntilOneIsFreed) {
    RstMachine rm;
    std::vector<mem::FcramAllocation> taken;
    // Takes pages until none is left, so the service's own allocation has to fail.
    while (auto page = mem::fcram_alloc_bottom(rm.memory().physical, mem::region_base, mem::page_size)) {
        taken.push_back(*page);
    }
    testkit::LogCapture log("info");
    // The reply still reports success, with 0 in place of both handles.
    EXPECT_EQ(rm.ask({0x00010000}, 5), (Words{0x00010043, 0, 0x04000000, 0, 0}));
    rm.start(16);
    // One line comes from the request for handles and one from the start, as each tries to make
    // the block again.
    EXPECT_EQ(messages_at(log, platform::log::Level::Error, "orvane_core::services::ir_rst"),
              (std::vector<std::string>(2, "ir:rst: no free FCRAM page for the shared memory block")));
    EXPECT_FALSE(rm.machine.ir_rst.memory);
    EXPECT_FALSE(rm.machine.ir_rst.event);
    rm.tick_at(rm.machine.ir_rst.next_due);  // nothing to write into
    mem::fcram_free(rm.memory().physical, taken.back().address, mem::page_size);
    Words reply = rm.ask({0x00010000}, 5);
    EXPECT_NE(reply[3], 0u);
    EXPECT_NE(reply[4], 0u);
    // The freed page was the only one available, so the block has to be there.
    EXPECT_EQ(rm.machine.ir_rst.memory->physical, taken.back().address);
}

// Starting at 1000 puts the due times at 1000 + n·p, the grid that the rest of the test counts on.
TEST(IrRstUpdate, EntriesAtThePeriodAndMissedOnesSkipped) {
    RstMachine rm;
    rm.machine.ticks = 1000;
    rm.start(16);
    const std::uint64_t p = rm.period();
    rm.tick_at(1000 + p - 1);
    EXPECT_EQ(rm.machine.ir_rst.index, 0u) << "not due yet";
    EXPECT_FALSE(rm.signalled());

    // The first entry lands at index 0 and moves the tick pair.
    rm.tick_at(1000 + p);
    // 0x10 holds the index of the last entry written. The pair holds the tick of the newest entry
    // 0 at 0x00 and that of the one before it at 0x08, still 0 here.
    EXPECT_EQ(rm.u32(0x10), 0u);
    EXPECT_EQ(rm.u64(0x00), 1000 + p);
    EXPECT_EQ(rm.u64(0x08), 0u);
    EXPECT_TRUE(rm.signalled());
    EXPECT_EQ(rm.machine.ir_rst.next_due, 1000 + 2 * p);

    // A pause of ten periods writes one entry; the next is due on the grid.
    rm.clear_event();
    rm.tick_at(1000 + 12 * p + 5);
    EXPECT_EQ(rm.u32(0x10), 1u);
    // The service's own index names the next entry to write, so it runs one ahead of the word at
    // 0x10.
    EXPECT_EQ(rm.machine.ir_rst.index, 2u);
    // The next due time is 13 periods after the start. Adding a period to the current clock would
    // give 1000 + 13·p + 5 and drift with each late tick.
    EXPECT_EQ(rm.machine.ir_rst.next_due, 1000 + 13 * p);
    EXPECT_TRUE(rm.signalled());
    rm.tick_at(1000 + 12 * p + 6);
    EXPECT_EQ(rm.machine.ir_rst.index, 2u);

    // Round the ring: entry 0 again moves the pair on.
    for (std::uint64_t n = 13; n <= 18; ++n) rm.tick_at(1000 + n * p);
    // Entries 0 and 1 are already written, and periods 13 to 18 fill 2 to 7. That completes the
    // ring of eight, so period 19 falls on entry 0 again.
    EXPECT_EQ(rm.u32(0x10), 7u);
    rm.tick_at(1000 + 19 * p);
    EXPECT_EQ(rm.u32(0x10), 0u);
    EXPECT_EQ(rm.u64(0x00), 1000 + 19 * p);
    EXPECT_EQ(rm.u64(0x08), 1000 + p);

    // Stopped, nothing more; started again, the ring begins at 0 and keeps
    // the pair.
    EXPECT_EQ(rm.ask({0x00030000}, 2), (Words{0x00030040, 0}));
    rm.tick_at(1000 + 40 * p);
    // Period 19 left the index at 1, and a stopped service doesn't move it.
    EXPECT_EQ(rm.machine.ir_rst.index, 1u);
    rm.start(16);
    rm.tick_at(rm.machine.ir_rst.next_due);
    EXPECT_EQ(rm.u32(0x10), 0u);
    EXPECT_EQ(rm.u64(0x08), 1000 + 19 * p);
}

TEST(IrRstUpdate, StateWordsAndStick) {
    struct Case {
        const char* what;
        float x, y;
        std::uint32_t buttons;
        std::uint32_t state;
        std::int16_t stick_x, stick_y;
    };
    // The stick is scaled by 156 and held to that range: 0.5 gives 78, -0.51 gives -79.56 and
    // rounds to -80, and -3.0 stops at -156. A direction bit needs more than half, so 0.5 sets
    // none and 0.51 does. Of the buttons, 0xFFFF leaves just 0x4000 and 0x8000.
    const Case cases[] = {
        {"rim right", 1.0f, 0.0f, 0, 0x01000000, 156, 0},
        {"half is no direction", 0.5f, -0.5f, 0, 0, 78, -78},
        {"left and up", -0.51f, 0.51f, 0, 0x06000000, -80, 80},
        {"down past the rim", 0.0f, -3.0f, 0, 0x08000000, 0, -156},
        {"ZL and ZR only", 0.0f, 0.0f, 0xFFFF, 0xC000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new machine for each case has nothing held before its first entry, which is why state
        // and pressed are expected to be equal.
        RstMachine rm;
        rm.start(16);
        rm.machine.input.c_stick_x = c.x;
        rm.machine.input.c_stick_y = c.y;
        rm.machine.input.buttons = c.buttons;
        rm.machine.input.circle_x = 1.0f;  // the circle pad and touch never reach ir:rst
        rm.machine.input.touch = std::pair<std::uint16_t, std::uint16_t>{1, 2};
        rm.tick_at(rm.machine.ir_rst.next_due);
        EXPECT_EQ(rm.entry(0), (Words{c.state, c.state, 0}));
        EXPECT_EQ(rm.i16(0x18 + 12), c.stick_x);
        EXPECT_EQ(rm.i16(0x18 + 14), c.stick_y);
    }
}

TEST(IrRstUpdate, PressedAndReleasedBetweenEntries) {
    RstMachine rm;
    rm.start(16);
    const std::uint32_t zl = 0x4000, zr = 0x8000, right = 0x01000000;
    struct Step {
        std::uint32_t buttons;
        float x;
        Words entry;
    };
    // Pressed is what is held now but wasn't in the last entry, and released is the reverse. In
    // the third step ZR stays down, so it is in the state but not in pressed, while ZL and right
    // move to released.
    const Step steps[] = {
        {zl, 0.0f, {zl, zl, 0}},
        {zl | zr, 1.0f, {zl | zr | right, zr | right, 0}},
        {zr, 0.0f, {zr, 0, zl | right}},
    };
    // All steps run on one machine, since each entry is compared with the one before. The ring
    // starts at 0, so step `i` lands in entry `i`.
    for (std::uint32_t i = 0; i < 3; ++i) {
        rm.machine.input.buttons = steps[i].buttons;
        rm.machine.input.c_stick_x = steps[i].x;
        rm.tick_at(rm.machine.ir_rst.next_due);
        EXPECT_EQ(rm.entry(i), steps[i].entry) << i;
    }
}

}  // namespace

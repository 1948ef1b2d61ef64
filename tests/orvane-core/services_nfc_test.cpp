// The nfc service: its state machine and the tag events no tag ever
// signals.
#include <gtest/gtest.h>

#include <vector>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/svc.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Words = std::vector<std::uint32_t>;

// The command words are filled with the untouched marker before the request goes in, so a reply
// word the service leaves alone shows up as the marker and not as a leftover of the previous call.
Words ask(ServiceMachine& sm, std::initializer_list<std::uint32_t> request, std::uint32_t count,
          const char* name = "nfc:u") {
    sm.fill(16, untouched);
    sm.set_words(request);
    sm.request(name);
    return sm.words(count);
}

TEST(Nfc, StatesThroughScanning) {
    ServiceMachine sm;
    EXPECT_EQ(ask(sm, {0x000D0000}, 3), (Words{0x000D0080, 0, 0})) << "before anything";
    struct Step {
        std::uint32_t command;
        std::uint32_t state;
    };
    // The order matters: each step starts from the state the one before it left (0, 1, 2, 1, 0),
    // and the last leaves 2 for the checks below. The commands go to nfc:m while the state is read
    // through nfc:u, so both names must share one state.
    for (const Step step : {Step{0x1, 1}, Step{0x5, 2}, Step{0x6, 1}, Step{0x2, 0}, Step{0x5, 2}}) {
        EXPECT_EQ(ask(sm, {step.command << 16}, 2, "nfc:m"), (Words{(step.command << 16) | 0x40, 0}));
        EXPECT_EQ(ask(sm, {0x000D0000}, 3)[2], step.state) << std::hex << step.command;
    }
    // These three answer success without moving the state, which the check after the loop still
    // finds at 2.
    for (std::uint32_t command : {0x3u, 0x4u, 0x8u}) {
        EXPECT_EQ(ask(sm, {command << 16}, 2), (Words{(command << 16) | 0x40, 0}));
    }
    EXPECT_EQ(ask(sm, {0x000D0000}, 3)[2], 2u);
    EXPECT_EQ(ask(sm, {0x000F0000}, 3), (Words{0x000F0080, 0, 2}));
    EXPECT_EQ(ask(sm, {0x00120000}, 3), (Words{0x00120080, 0, 0}));
}

TEST(Nfc, TagEventsAreMadeOnceAndHandedOutAnew) {
    ServiceMachine sm;
    Words first = ask(sm, {0x000B0000}, 4);
    Words second = ask(sm, {0x000B0000}, 4);
    Words out = ask(sm, {0x000C0000}, 4);
    EXPECT_EQ(Words(first.begin(), first.begin() + 3), (Words{0x000B0042, 0, 0}));
    EXPECT_NE(first[3], second[3]);
    const auto& map = sm.machine.kernel.handles.map;
    // Two requests give two handles, so sameness shows only in the objects the handles map to.
    EXPECT_EQ(map.at(first[3]), map.at(second[3]));
    ASSERT_TRUE(sm.machine.nfc.tag_events);
    EXPECT_EQ(map.at(first[3]), sm.machine.nfc.tag_events->first);
    EXPECT_EQ(map.at(out[3]), sm.machine.nfc.tag_events->second);
    EXPECT_EQ(k::object_as<k::Event>(sm.machine.kernel, map.at(first[3]))->name, "nfc:u:TagInRange");
    EXPECT_EQ(k::object_as<k::Event>(sm.machine.kernel, map.at(out[3]))->name, "nfc:u:TagOutOfRange");
    EXPECT_EQ(sm.machine.kernel.handles.names.at(first[3]), "nfc:u event");
}

TEST(Nfc, AThreadWaitingForATagWaitsOnAndOn) {
    ServiceMachine sm;
    ask(sm, {0x00050000}, 2);
    std::uint32_t handle = ask(sm, {0x000B0000}, 4)[3];
    sm.machine.cpu.regs[0] = handle;
    // Registers 2 and 3 hold the timeout 0x7FFFFFFFFFFFFFFF, low word first. In nanoseconds that
    // is centuries, so a hundred frames cannot end the wait by time.
    sm.machine.cpu.regs[2] = 0xFFFFFFFF;
    sm.machine.cpu.regs[3] = 0x7FFFFFFF;
    k::dispatch_svc(sm.machine, 0x24);
    ASSERT_EQ(sm.machine.kernel.threads[0].state, k::ThreadState::WaitingObjects);
    for (int frame = 0; frame < 100; ++frame) ASSERT_EQ(core::run_frame(sm.machine), core::FrameOutcome::Completed);
    EXPECT_EQ(sm.machine.kernel.threads[0].state, k::ThreadState::WaitingObjects);
    EXPECT_EQ(sm.machine.nfc.state, 2u);
}

TEST(Nfc, UnservedCommandsGoToTheDispatcher) {
    ServiceMachine sm;
    // The 0x40 in the reply header announces one result word, yet the word after it must be 0 too.
    for (std::uint32_t command : {0x7u, 0x9u, 0xAu, 0xEu, 0x10u, 0x11u, 0x13u}) {
        EXPECT_EQ(ask(sm, {command << 16}, 3), (Words{(command << 16) | 0x40, 0, 0})) << std::hex << command;
    }
}

}  // namespace

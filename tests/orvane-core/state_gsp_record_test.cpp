// The gsp::Gpu service's saved record: a new machine's bytes, states made
// by the service's own commands and loaded into a console booted like the
// one that saved them, records kept as read, bad bytes and an event id that
// names no event.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvane_core/frame.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/state/gsp_record.h"
#include "service_console_fixture.h"

namespace {

using namespace orvane_core;
namespace svc = orvane_core::services;
namespace k = orvane_core::kernel;
using state::EncodingError;
using state_test::Bytes;
using state_test::Words;

// The "GSP" block as the test maps it, on an FCRAM page the loop title
// leaves alone.
constexpr std::uint32_t block = 0x10100000;
constexpr std::uint32_t block_physical = 0x20F00000;
constexpr std::uint32_t info = block + 0x200;
constexpr std::uint32_t queue = block + 0x800;
constexpr std::uint32_t original = block + 0xE00;  // past the relay queue the interrupts write
constexpr std::uint32_t copied = block + 0xF00;

std::vector<state_test::SavedPart> parts() {
    return {state_test::saved_part("gsp", &Machine::gsp, state::write_gsp_state, state::read_gsp_state,
                                   state::check_gsp_ids)};
}

Bytes written(const svc::GspState& gsp) {
    return state_test::encoded([&](state::Encoder& e) { state::write_gsp_state(e, gsp); });
}

struct Console : state_test::Console {
    std::uint32_t event() { return made(0x17, {0, 0}); }
    Words register_relay(std::uint32_t event) { return send("gsp::Gpu", {0x00130042, 1, 0, event}, 5); }
    std::size_t blocks_named_gsp() {
        std::size_t n = 0;
        for (std::uint32_t id = 0; id < slots(); ++id) {
            if (const auto* s = k::object_as<k::SharedMemory>(kernel(), id); s && s->name == "GSP") ++n;
        }
        return n;
    }
    void map_block() {
        memory::map_range(machine().memory, block, block_physical, memory::page_size, 3, memory::MemoryState::Shared);
        machine().gsp.shared_memory_address = block;
    }
    void put(std::uint32_t address, std::uint32_t value) { memory::write_u32(machine().memory, address, 0, value); }
    std::uint32_t read(std::uint32_t address) { return memory::read_u32(machine().memory, address, 0); }
    // A GX DMA copy of one word from `original` to `copied`, the queue's
    // only command.
    void queue_copy() {
        put(original, 0xABCD);
        put(queue, 1u << 8);
        put(queue + 0x20, 0);
        for (std::uint32_t i = 0; i < 7; ++i) put(queue + 0x24 + 4 * i, i == 0 ? original : i == 1 ? copied : i == 2 ? 4 : 0);
    }
};

TEST(GspRecord, ANewMachineWritesEveryFieldEmpty) {
    Console fresh;
    state_test::expect_golden({{"gsp", written(fresh.machine().gsp), Bytes(10, 0x00)}});
}

TEST(GspRecord, FieldsGoInTheirOrderHandleFirst) {
    svc::GspState gsp;
    gsp.shared_memory_handle = 0x15;
    gsp.shared_memory_address = 0x80;
    gsp.interrupt_event_handle = 0x16;
    gsp.interrupt_event = 3;
    gsp.has_right = true;
    gsp.queued_commands = {{0x04, {1, 2, 3, 4, 5, 6, 0x80}}};
    gsp.pending_flips[1] = std::pair<std::uint32_t, std::uint32_t>{1, 0x1F};
    gsp.queue_deferred = true;
    state_test::expect_golden({{"gsp", written(gsp),
                                state_test::cat({{0x01, 0x15, 0x80, 0x01, 0x01, 0x16, 0x01, 0x03, 0x00, 0x01},
                                                 {0x01, 0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x80, 0x01},
                                                 {0x00, 0x01, 0x01, 0x1F, 0x01}})}});
    state_test::expect_record_round_trip(gsp, state::write_gsp_state, state::read_gsp_state);
}

TEST(GspRecord, BadBytesAreRefusedByKind) {
    struct Case {
        std::string label;
        Bytes bytes;
        EncodingError error;
    };
    const std::vector<Case> cases = {
        {"a handle tag of 2", {0x02}, EncodingError::InvalidOptionTag},
        {"a right of 2", {0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, EncodingError::InvalidBool},
        {"a flip tag of 2", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02}, EncodingError::InvalidOptionTag},
        {"a deferred flag of 2", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02},
         EncodingError::InvalidBool},
        {"a slot past 32 bits", {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, EncodingError::VarintTooLong},
        {"a record cut in its words", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04, 0x01}, EncodingError::InputEnded},
        {"a million records and no bytes", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x84, 0x3D},
         EncodingError::InputEnded},
    };
    for (const Case& c : cases) {
        auto read = state_test::decoded(c.bytes, state::read_gsp_state);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error(), c.error) << c.label;
    }
}

TEST(GspRecord, AfterALoadRegistrationHandsOutTheSavedBlock) {
    Console source;
    const std::uint32_t event = source.event();
    const Words first = source.register_relay(event);
    ASSERT_EQ(first[1], 0x2A07u);
    ASSERT_TRUE(source.machine().gsp.shared_memory_handle);

    Console target;
    state_test::reload(source, target, parts());
    EXPECT_EQ(target.machine().gsp, source.machine().gsp);
    const std::size_t slots = target.slots();
    const Words again = target.register_relay(event);
    EXPECT_EQ(again[4], first[4]);
    EXPECT_EQ(again[4], *source.machine().gsp.shared_memory_handle);
    EXPECT_EQ(target.slots(), slots);
    EXPECT_EQ(target.blocks_named_gsp(), 1u);
}

TEST(GspRecord, ADeferredQueueRunsAtTheFirstVerticalBlankAfterTheLoad) {
    Console source;
    source.map_block();
    source.register_relay(source.event());
    // Two different top-screen flips in one frame defer the queue.
    source.put(info, 0x00000100);
    source.send("gsp::Gpu", {0x000C0000});
    source.put(info, 0x00000101);
    source.send("gsp::Gpu", {0x000C0000});
    ASSERT_TRUE(source.machine().gsp.queue_deferred);

    Console target;
    target.map_block();
    target.queue_copy();
    state_test::reload(source, target, parts());
    EXPECT_TRUE(target.machine().gsp.queue_deferred);
    EXPECT_EQ(target.read(copied), 0u);
    // Another trigger within the frame leaves the queue waiting.
    target.send("gsp::Gpu", {0x000C0000});
    EXPECT_EQ(target.read(copied), 0u);

    ASSERT_EQ(run_frame(target.machine()), FrameOutcome::Completed);
    EXPECT_EQ(target.read(copied), 0xABCDu);
    EXPECT_FALSE(target.machine().gsp.queue_deferred);
    EXPECT_FALSE(target.machine().gsp.pending_flips[0]);
}

TEST(GspRecord, QueuedCommandsReadFromAStateAreKeptAndChangeNothing) {
    Console source;
    source.map_block();
    source.machine().gsp.queued_commands = {{0x00, {original, copied, 4, 0, 0, 0, 0}},
                                            {0x02, {copied, 0xFFFFFFFF, 0, 0, 0, 0, 0}}};
    Console target;
    target.map_block();
    target.put(original, 0xABCD);
    state_test::reload(source, target, parts());
    EXPECT_EQ(target.machine().gsp.queued_commands, source.machine().gsp.queued_commands);
    target.send("gsp::Gpu", {0x000C0000});
    ASSERT_EQ(run_frame(target.machine()), FrameOutcome::Completed);
    EXPECT_EQ(target.read(copied), 0u);
    EXPECT_EQ(target.machine().gsp.queued_commands, source.machine().gsp.queued_commands);
    // And they are written again as they were read.
    EXPECT_EQ(state_test::hex(written(target.machine().gsp)), state_test::hex(written(source.machine().gsp)));
}

TEST(GspRecord, AnInterruptEventNamingAMutexIsRefused) {
    Console source;
    source.register_relay(source.event());
    source.machine().gsp.interrupt_event = source.object_of(source.made(0x13, {0, 0}));
    Console target;
    state_test::expect_refused(source, target, parts(),
                               "the state could not be read, a service's state names something that is not there");
    EXPECT_EQ(target.machine().gsp, svc::GspState{});
}

}  // namespace

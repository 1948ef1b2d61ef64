// The local-wireless saved record: a fresh state's bytes typed from its
// field list, a hosting state's round trip, bad bytes, and the check of its
// ids against a kernel, alone and in a load.
#include <gtest/gtest.h>

#include "loop_title_fixture.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/state/uds_record.h"
#include "state_machine_fixture.h"

namespace {

using namespace orvane_core;
using namespace orvane_core::services;
using state::Decoder;
using state::Encoder;
using state::EncodingError;
using Bytes = std::vector<std::uint8_t>;

// Tests that a UdsState survives being written to bytes and read back, that damaged bytes are
// refused, and that the ids it carries fit a kernel. written and read wrap the writer and the
// reader round a byte vector. hosting_state supplies one filled state that the round trip, the cut
// inputs and the id cases share. Its ids must match the kernel UdsRecordIds builds, so the two
// change together. The last test sends the same writer, reader and check through a save and load
// of a whole machine.
constexpr room::MacAddress host{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x01}};
constexpr room::MacAddress guest{{0x02, 0x4F, 0x52, 0x00, 0x00, 0x02}};

Bytes written(const UdsState& uds) {
    Bytes bytes;
    Encoder encoder(bytes);
    state::write_uds_state(encoder, uds);
    return bytes;
}

state::Encoded<UdsState> read(const Bytes& bytes) {
    Decoder decoder(bytes);
    return state::read_uds_state(decoder);
}

// Events 4, 5 and 6 and thread 1 are named here, and the fixture's kernel must hold them;
// renumbering one side alone makes the id test fail.
UdsState hosting_state() {
    UdsState uds;
    uds.initialized = true;
    uds.status_event = 4;
    uds.own_node = Bytes(40, 0x11);
    uds.status = uds_status::hosting;
    uds.reason = 1;
    uds.node_id = 1;
    // Nodes 1 and 2 fill the first two slots, and 3 has the two lowest bits set, so the masks
    // agree with total_nodes.
    uds.changed_nodes = 3;
    uds.nodes[0] = 1;
    uds.nodes[1] = 2;
    uds.total_nodes = 2;
    uds.max_nodes = 4;
    uds.node_bitmask = 3;
    uds.network = Bytes(network_info_size, 0x22);
    uds.host_mac = host;
    uds.passphrase = {'p', 'w'};
    uds.peers = {room::Peer{1, host, Bytes(40, 0x11)}, room::Peer{2, guest, Bytes(40, 0x33)}};
    BindNode bind{7, 1, 0xFFFF, 5, {}};
    // 256 is one more than a single byte can count, and each payload differs, so a cut count or a
    // changed order shows up.
    for (int i = 0; i < 256; ++i) bind.packets.push_back(ReceivedPacket{2, Bytes{static_cast<std::uint8_t>(i)}});
    uds.binds.push_back(std::move(bind));
    uds.beacons.push_back(HeardBeacon{guest, 6, {0xAA}});
    uds.next_beacon = 123456789;
    uds.pending_join = PendingJoin{1, 6, 1340559280, true};
    return uds;
}

// Seven fields, sixteen nodes and eleven more fields make 7 + 16 + 11 = 34, so each of them takes
// one byte while fresh.
TEST(UdsRecord, AFreshStateWritesItsFieldsAsZeros) {
    // Fields 1-7, the sixteen nodes, then fields 9-19.
    EXPECT_EQ(written(UdsState{}), Bytes(34, 0x00));
}

TEST(UdsRecord, AHostingStateReadsBackWhole) {
    auto bytes = written(hosting_state());
    auto back = read(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, hosting_state());
    // Writing the result again compares the bytes themselves, which catches a difference that
    // operator== would overlook.
    EXPECT_EQ(written(*back), bytes);
    // The size has to hold before the loop, which indexes 0 to 255 unchecked.
    ASSERT_EQ(back->binds.at(0).packets.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(back->binds[0].packets[i].payload, Bytes{static_cast<std::uint8_t>(i)});
}

TEST(UdsRecord, BadBytesFailWithTheirKind) {
    Bytes bad_bool(34, 0x00);
    // Zeros alone form a valid fresh state, so this one byte is the cause of the refusal: a bool
    // may be 0 or 1.
    bad_bool[0] = 0x02;
    auto refused = read(bad_bool);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EncodingError::InvalidBool);

    auto bytes = written(hosting_state());
    // Cuts after the first byte, in the middle and one byte short of the end; the last shows that
    // even a missing final field is noticed.
    for (std::size_t cut : {std::size_t{1}, bytes.size() / 2, bytes.size() - 1}) {
        auto ended = read(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
        ASSERT_FALSE(ended) << cut;
        EXPECT_EQ(ended.error(), EncodingError::InputEnded) << cut;
    }
}

struct UdsRecordIds : ::testing::Test {
    void SetUp() override {
        kernel = kernel::new_kernel();
        while (kernel.threads.size() < 2) kernel.threads.push_back(kernel::Thread{});
        // Object ids 0 to 3 are filler; 4, 5 and 6 the state's events.
        for (int i = 0; i < 4; ++i) kernel::insert_object(kernel, kernel::Event{});
        for (int i = 0; i < 3; ++i) kernel::insert_object(kernel, kernel::Event{"UDS", false, kernel::ResetType::OneShot});
        // The id is kept so that a case can name an object that exists but is of the wrong kind.
        mutex = kernel::insert_object(kernel, kernel::Mutex{});
    }
    kernel::Kernel kernel;
    std::uint32_t mutex = 0;
};

TEST_F(UdsRecordIds, IdsAreCheckedAgainstTheKernel) {
    // The unchanged state has to pass first, or the refusals below would prove nothing about the
    // single change each case makes.
    EXPECT_TRUE(state::check_uds_ids(hosting_state(), kernel));
    EXPECT_TRUE(state::check_uds_ids(UdsState{}, kernel));

    struct Case {
        std::string label;
        std::function<void(UdsState&)> change;
    };
    const std::vector<Case> cases = {
        {"a network of 263 bytes", [](UdsState& s) { s.network.resize(263); }},
        {"a node block of 41 bytes", [](UdsState& s) { s.own_node.resize(41); }},
        {"a status event naming a Mutex", [&](UdsState& s) { s.status_event = mutex; }},
        {"a bind event past the table", [](UdsState& s) { s.binds[0].event = 999; }},
        {"a join of thread 9 of 2", [](UdsState& s) { s.pending_join->thread = 9; }},
    };
    for (const auto& c : cases) {
        // A new copy for each case keeps the changes from adding up.
        UdsState uds = hosting_state();
        c.change(uds);
        auto checked = state::check_uds_ids(uds, kernel);
        ASSERT_FALSE(checked) << c.label;
        EXPECT_EQ(checked.error().message,
                  "the state could not be read, the local-wireless state names something that is not there")
            << c.label;
    }
}

}  // namespace

// Saved after the kernel, the record is checked against the kernel the load
// brings: a refusal leaves the whole machine as it was.
TEST(UdsRecordLoad, ARefusedRecordLeavesTheMachineAsItWas) {
    state_test::LoopMachine source;
    state_test::LoopMachine target;
    source.schedule();
    const std::uint32_t event = source.made(0x17, {0, 0});
    const std::uint32_t mutex = source.made(0x13, {0, 0});
    const auto uds = state_test::saved_part("uds", &Machine::uds, state::write_uds_state, state::read_uds_state,
                                            state::check_uds_ids);

    // The record holds object ids, not handles, so the handle is looked up first.
    source.machine().uds.status_event = source.kernel().handles.map.at(event);
    state_test::expect_round_trip(source.machine(), target.machine(), {uds});
    EXPECT_EQ(target.machine().uds, source.machine().uds);

    state_test::LoopMachine untouched;
    // A Mutex id decodes without error, so the refusal has to come from check_uds_ids.
    source.machine().uds.status_event = source.kernel().handles.map.at(mutex);
    // Taken before the load, for comparison afterwards; the uds state is compared separately
    // below.
    const state_test::CoreParts before = state_test::core_parts(untouched.machine());
    auto loaded = state_test::load(untouched.machine(), state_test::save(source.machine(), {uds}), {uds});
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, state::uds_ids_refused);
    EXPECT_TRUE(state_test::core_parts(untouched.machine()) == before);
    EXPECT_EQ(untouched.machine().uds, UdsState{});
}

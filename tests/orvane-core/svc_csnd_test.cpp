// Releasing csnd:SND sessions: when their last handle closes, and all of
// them when the process exits.
#include <gtest/gtest.h>

#include "orvane_core/kernel/svc_csnd.h"
#include "svc_fixture.h"

namespace {

using namespace svc_test;
namespace services = orvane_core::services;

// Tests that releasing a csnd:SND session gives back what it held: its entry in the session table,
// the mapping and pages of its block, its two kernel objects and its capture units.
// initialised_session builds such a session by hand and returns its ids, and expect_released looks
// those ids up after the release. The release is reached by closing session handles through call
// 0x23, by release_csnd_session for one id, or by release_csnd for the whole table. References
// decide the outcome: a duplicated handle keeps the session, or the block's object, alive.
constexpr std::uint32_t block_address = 0x10100000;

// Ids copied out of the session, because the session can no longer be asked once it is released.
struct CsndSetup {
    std::uint32_t session = 0;
    std::uint32_t session_handle = 0;
    std::uint32_t shared_object = 0;
    std::uint32_t mutex_object = 0;
    std::uint32_t physical = 0;
};

// Stands for the session's own hold on an object, on top of the one its handle has. The release
// gives both back, so leaving this out would unbalance the count.
void add_client_reference(SvcMachine& m, std::uint32_t id) { m.kernel().objects.slots.at(id)->refs += 1; }

// A session as Initialize leaves it: a block of FCRAM with a SharedMemory
// object over it and a mutex, each with a handle and a reference of the
// session's own; the block mapped by the game; both capture units held.
CsndSetup initialised_session(SvcMachine& m, std::uint32_t mapped_at = block_address) {
    CsndSetup s;
    s.session = services::open_csnd_session(m.machine.csnd);
    std::uint32_t id = k::insert_object(m.kernel(), k::ClientSession{"csnd:SND", s.session});
    s.session_handle = k::new_handle(m.kernel(), id, "csnd:SND");

    // 0x2000 bytes cover two pages, which is why the checks look at the start of the block and at
    // 0x1000 beyond it.
    auto block = mem::fcram_alloc_bottom(m.memory().physical, mem::region_system, 0x2000);
    s.physical = block->address;
    // A reference into the table, so the assignments below change the stored session and not a
    // copy.
    services::CsndSession& session = m.machine.csnd.sessions.at(s.session);
    session.shared_memory = services::CsndSharedMemory{block->address, block->size};

    s.mutex_object = k::insert_object(m.kernel(), k::Mutex{"CSND", std::nullopt, 0});
    session.mutex_handle = k::new_handle(m.kernel(), s.mutex_object, "csnd:SND mutex");
    add_client_reference(m, s.mutex_object);
    session.mutex_object = s.mutex_object;

    s.shared_object = k::insert_object(m.kernel(), k::SharedMemory{"CSND", std::nullopt, 0, 0x2000, block->address});
    session.shared_memory_handle = k::new_handle(m.kernel(), s.shared_object, "csnd:SND shared memory");
    add_client_reference(m, s.shared_object);
    session.shared_memory_object = s.shared_object;

    // One bit for each unit: 3 is units 0 and 1, in step with the two taken flags on the next
    // line.
    session.capture_units = 3;
    m.machine.csnd.capture_unit_taken = {true, true};
    // An address of 0 leaves the block unmapped, for the tests that need a session without a
    // mapping.
    if (mapped_at != 0) {
        m.call(0x1F, {session.shared_memory_handle, mapped_at, 3, 3});
        EXPECT_EQ(m.r(0), 0u);
    }
    return s;
}

bool page_in_use(SvcMachine& m, std::uint32_t physical) {
    // Turns a physical address into a page index: one page past fcram_base gives 1. An entry of 1
    // marks a page in use, and an address outside the table makes at() throw.
    return m.memory().physical.fcram_pages.at((physical - mem::fcram_base) / mem::page_size) == 1;
}

// Expects both capture units free and the block at block_address, so it suits a session that held
// both units. For one set up unmapped, the mapping checks pass without proving anything.
void expect_released(SvcMachine& m, const CsndSetup& s) {
    EXPECT_FALSE(m.machine.csnd.sessions.contains(s.session));
    EXPECT_FALSE(mem::find_mapping(m.memory(), block_address));
    EXPECT_FALSE(mem::find_mapping(m.memory(), block_address + 0x1000));
    EXPECT_EQ(k::object_at(m.kernel(), s.shared_object), nullptr);
    EXPECT_EQ(k::object_at(m.kernel(), s.mutex_object), nullptr);
    EXPECT_FALSE(page_in_use(m, s.physical));
    EXPECT_FALSE(page_in_use(m, s.physical + 0x1000));
    EXPECT_EQ(m.machine.csnd.capture_unit_taken, (std::array<bool, 2>{false, false}));
}

TEST(SvcCsnd, ClosingTheLastSessionHandleReleasesEverythingTheSessionHeld) {
    SvcMachine m;
    CsndSetup s = initialised_session(m);
    const auto handles_before = m.kernel().handles.map.size();
    m.call(0x23, {s.session_handle});
    EXPECT_EQ(m.r(0), 0u);
    expect_released(m, s);
    // The session handle and the block's and the mutex's handles.
    EXPECT_EQ(m.kernel().handles.map.size(), handles_before - 3);
}

TEST(SvcCsnd, ClosingOneOfTwoSessionHandlesReleasesNothing) {
    SvcMachine m;
    CsndSetup s = initialised_session(m);
    // Call 0x27 returns the duplicate in r1. The session now has two handles, so the first close
    // must leave everything in place and the second must release it.
    m.call(0x27, {0, s.session_handle});
    std::uint32_t copy = m.r(1);
    m.call(0x23, {s.session_handle});
    EXPECT_TRUE(m.machine.csnd.sessions.contains(s.session));
    EXPECT_TRUE(mem::find_mapping(m.memory(), block_address));
    EXPECT_TRUE(page_in_use(m, s.physical));
    EXPECT_NE(k::object_at(m.kernel(), s.shared_object), nullptr);
    EXPECT_EQ(m.machine.csnd.capture_unit_taken, (std::array<bool, 2>{true, true}));

    m.call(0x23, {copy});
    expect_released(m, s);
}

TEST(SvcCsnd, ABlockTheGameStillHoldsSurvivesTheRelease) {
    SvcMachine m;
    CsndSetup s = initialised_session(m);
    // The game duplicated the block's handle; its copy keeps the object.
    std::uint32_t held = m.kernel().handles.map.size();
    m.call(0x27, {0, m.machine.csnd.sessions.at(s.session).shared_memory_handle});
    std::uint32_t copy = m.r(1);
    ASSERT_EQ(m.kernel().handles.map.size(), held + 1);
    k::release_csnd_session(m.machine, s.session);
    EXPECT_EQ(m.as<k::SharedMemory>(copy).name, "CSND");
    // The session's handle and its own reference are gone, so the one left belongs to the copy.
    // The mapping is cut all the same.
    EXPECT_EQ(m.kernel().objects.slots.at(s.shared_object)->refs, 1u);
    EXPECT_FALSE(mem::find_mapping(m.memory(), block_address));
}

TEST(SvcCsnd, SessionsWithLittleOrNothingAndUnknownIdsReleaseSafely) {
    SvcMachine m;
    // A session that never initialised.
    std::uint32_t bare = services::open_csnd_session(m.machine.csnd);
    // No block, mutex or capture unit was ever set, so the release must cope with fields at their
    // defaults.
    k::release_csnd_session(m.machine, bare);
    EXPECT_FALSE(m.machine.csnd.sessions.contains(bare));

    // An unmapped block: no mapping is cut, the data area stays.
    CsndSetup s = initialised_session(m, 0);
    k::release_csnd_session(m.machine, s.session);
    EXPECT_EQ(k::object_at(m.kernel(), s.shared_object), nullptr);
    EXPECT_TRUE(mem::find_mapping(m.memory(), data_start));
    EXPECT_FALSE(page_in_use(m, s.physical));

    // Ids nobody has: nothing happens.
    auto sessions = m.machine.csnd.sessions;
    k::release_csnd_session(m.machine, 0x7777);
    EXPECT_EQ(m.machine.csnd.sessions, sessions);
}

TEST(SvcCsnd, OnlyTheHeldCaptureUnitsAreFreed) {
    SvcMachine m;
    std::uint32_t session = services::open_csnd_session(m.machine.csnd);
    // 2 is bit 1 alone: unit 1 is freed, while unit 0 stays taken because this session does not
    // hold it.
    m.machine.csnd.sessions.at(session).capture_units = 2;
    m.machine.csnd.capture_unit_taken = {true, true};
    k::release_csnd_session(m.machine, session);
    EXPECT_EQ(m.machine.csnd.capture_unit_taken, (std::array<bool, 2>{true, false}));
}

TEST(SvcCsnd, ReleaseCsndEmptiesEverySession) {
    SvcMachine m;
    CsndSetup first = initialised_session(m);
    // One full session and one bare one, so the release has to get through more than one entry and
    // through both kinds.
    std::uint32_t second = services::open_csnd_session(m.machine.csnd);
    k::release_csnd(m.machine);
    EXPECT_TRUE(m.machine.csnd.sessions.empty());
    expect_released(m, first);
    EXPECT_FALSE(m.machine.csnd.sessions.contains(second));
}

TEST(SvcCsnd, OtherSessionsCloseWithoutTouchingTheCsndState) {
    SvcMachine m;
    CsndSetup s = initialised_session(m, 0);
    // A session to another service that happens to carry the same value.
    std::uint32_t id = k::insert_object(m.kernel(), k::ClientSession{"dsp::DSP", s.session});
    std::uint32_t handle = k::new_handle(m.kernel(), id, "dsp::DSP");
    // The value equals the csnd session's id, so closing by value alone would end the wrong
    // session; the service name has to be looked at too.
    m.call(0x23, {handle});
    EXPECT_TRUE(m.machine.csnd.sessions.contains(s.session));
}

}  // namespace

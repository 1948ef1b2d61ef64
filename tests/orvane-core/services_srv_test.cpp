// srv: sessions by name, csnd:SND session numbering, the notification
// semaphore and the small commands.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/services/csnd_state.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using platform::log::Level;

// Words 1 and 2 of GetServiceHandle from up to eight name bytes.
void set_get_service_handle(ServiceMachine& sm, std::string_view bytes, std::uint32_t length) {
    // The array starts zeroed, so a name shorter than eight bytes is padded with zeros, and the
    // copy stops at eight even when the caller passes more.
    std::array<std::uint8_t, 8> raw{};
    std::memcpy(raw.data(), bytes.data(), std::min<std::size_t>(bytes.size(), 8));
    // The bytes are packed lowest first, so "srv:" becomes 0x3A767273. The fourth byte is widened
    // to unsigned before its shift because it would otherwise be promoted to a signed int, where a
    // byte of 0x80 or more reaches the sign bit.
    std::uint32_t w1 = raw[0] | raw[1] << 8 | raw[2] << 16 | std::uint32_t{raw[3]} << 24;
    std::uint32_t w2 = raw[4] | raw[5] << 8 | raw[6] << 16 | std::uint32_t{raw[7]} << 24;
    // The length goes out exactly as given, independent of how many bytes were packed, so a test
    // can claim more or fewer bytes than it supplies.
    sm.set_words({0x00050100, w1, w2, length, 0});
}

// The handle GetServiceHandle answered with, after checking the reply.
std::uint32_t get_service_handle(ServiceMachine& sm, std::string_view bytes, std::uint32_t length) {
    // The request is written and answered in the same command buffer, so the words must be set
    // before the call and the reply read straight after it.
    set_get_service_handle(sm, bytes, length);
    sm.request("srv:");
    std::vector<std::uint32_t> reply = sm.words(4);
    // These are EXPECT checks because the ASSERT forms return from the function without a value
    // and so do not compile in one that returns a handle.
    EXPECT_EQ(reply[0], 0x00050042u);
    EXPECT_EQ(reply[1], 0u);
    EXPECT_EQ(reply[2], 0x10u);
    return reply[3];
}

// Follows a handle to its kernel object and checks that the object is a client session. On failure
// the test is marked as failed and a static empty session is returned, so callers get a valid
// reference either way and their own comparisons still run.
const core::kernel::ClientSession& session_of(ServiceMachine& sm, std::uint32_t handle) {
    auto id = core::kernel::resolve_handle(sm.machine.kernel, handle);
    EXPECT_TRUE(id);
    auto* session = core::kernel::object_as<core::kernel::ClientSession>(sm.machine.kernel, id.value_or(0));
    EXPECT_NE(session, nullptr);
    static const core::kernel::ClientSession none;
    return session != nullptr ? *session : none;
}

TEST(GetServiceHandle, NamesTheSessionWithTheCountedBytes) {
    struct Case {
        const char* what;
        std::string bytes;
        std::uint32_t length;
        std::string name;
    };
    // Names holding a zero byte are built with an explicit size, since a plain literal would end
    // at the zero. In the last row the length of 3 keeps one whole two-byte character and the lone
    // 0xC3 after it, which turns into the replacement character EF BF BD.
    const Case cases[] = {
        {"length 7 drops the zero byte", std::string("fs:USER\0", 8), 7, "fs:USER"},
        {"length 12 keeps all eight bytes", std::string("fs:USER\0", 8), 12, std::string("fs:USER\0", 8)},
        {"the largest length keeps eight bytes", "dsp::DSPxyz", 0xFFFFFFFF, "dsp::DSP"},
        {"length 0 gives an empty name", "srv:", 0, ""},
        {"invalid UTF-8 is replaced", "ab\xFF" "c", 4, "ab\xEF\xBF\xBD" "c"},
        {"a sequence cut by the length", "\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // Each case gets its own machine, so no handle, name or session carries over from the case
        // before.
        ServiceMachine sm;
        // The message checked below is logged at debug level, so the capture has to be opened at
        // that level and before the request is made.
        testkit::LogCapture log("debug");
        std::uint32_t handle = get_service_handle(sm, c.bytes, c.length);
        const auto& session = session_of(sm, handle);
        EXPECT_EQ(session.name, c.name) << c.what;
        EXPECT_EQ(session.session, 0u) << c.what;
        EXPECT_EQ(sm.machine.kernel.handles.names.at(handle), c.name) << c.what;
        // Comparing the whole list also proves that just one such message was logged. The text
        // carries the converted name, including a kept zero byte, and not the raw request bytes.
        EXPECT_EQ(messages_at(log, Level::Debug, "orvane_core::services::srv"),
                  (std::vector<std::string>{fmt::format("srv:GetServiceHandle(\"{}\") -> 0x{:X}", c.name, handle)}))
            << c.what;
    }
}

TEST(GetServiceHandle, ANameWithItsZeroByteIsRoutedToTheSmallServices) {
    ServiceMachine sm;
    // With a length of 12 the eighth byte stays in the name, so it no longer equals "fs:USER" and
    // falls through to the small services. With a length of 7 the same bytes reach the file system
    // route.
    std::uint32_t handle = get_service_handle(sm, std::string("fs:USER\0", 8), 12);
    EXPECT_EQ(svc::route_service(session_of(sm, handle).name), svc::ServiceRoute::Misc);
    handle = get_service_handle(sm, std::string("fs:USER\0", 8), 7);
    EXPECT_EQ(svc::route_service(session_of(sm, handle).name), svc::ServiceRoute::Fs);
}

// A dsp::DSP session is opened between two csnd:SND ones to show that other services take no
// number: the csnd sessions get 1 and 2, and the counter ends at 3.
TEST(GetServiceHandle, NumbersCsndSessionsAndLeavesOthersAtZero) {
    ServiceMachine sm;
    std::uint32_t first = get_service_handle(sm, "csnd:SND", 8);
    std::uint32_t dsp = get_service_handle(sm, "dsp::DSP", 8);
    std::uint32_t second = get_service_handle(sm, "csnd:SND", 8);
    EXPECT_EQ(session_of(sm, first).session, 1u);
    EXPECT_EQ(session_of(sm, dsp).session, 0u);
    EXPECT_EQ(session_of(sm, second).session, 2u);
    EXPECT_EQ(sm.machine.csnd.next_session_id, 3u);
    // This has to stop the test on failure, because the lookup by id on the next line throws when
    // the session is missing.
    ASSERT_EQ(sm.machine.csnd.sessions.size(), 2u);
    EXPECT_EQ(sm.machine.csnd.sessions.at(1), svc::CsndSession{});
    EXPECT_TRUE(sm.machine.csnd.sessions.contains(2));
    EXPECT_NE(first, second);
}

// Id 0 is never handed out in these cases, which keeps it free as the number that sessions of
// other services carry.
TEST(CsndSessionIds, WrapPastZeroAndSkipIdsInUse) {
    struct Case {
        const char* what;
        std::uint32_t next;
        std::vector<std::uint32_t> in_use;
        std::uint32_t id;
        std::uint32_t next_after;
    };
    // In the last row the search starts at 0xFFFFFFFF, finds it taken, wraps to 1, finds that
    // taken too and settles on 2, leaving 3 as the next id to try.
    const Case cases[] = {
        {"a new machine", 1, {}, 1, 2},
        {"a stored 0 counts as 1", 0, {}, 1, 2},
        {"the last id wraps to 1", 0xFFFFFFFF, {}, 0xFFFFFFFF, 1},
        {"an id still open is passed over", 1, {1, 2}, 3, 4},
        {"passing over wraps too", 0xFFFFFFFF, {0xFFFFFFFF, 1}, 2, 3},
    };
    for (const Case& c : cases) {
        svc::CsndState state;
        state.next_session_id = c.next;
        // Indexing creates the open session, and the mask marks it. The loop at the end of the
        // case can then tell whether opening a new session disturbed one that was already there.
        for (std::uint32_t id : c.in_use) state.sessions[id].channel_mask = 0xFFFFFF00;
        EXPECT_EQ(svc::open_csnd_session(state), c.id) << c.what;
        EXPECT_EQ(state.next_session_id, c.next_after) << c.what;
        EXPECT_EQ(state.sessions.at(c.id), svc::CsndSession{}) << c.what;
        for (std::uint32_t id : c.in_use) EXPECT_EQ(state.sessions.at(id).channel_mask, 0xFFFFFF00u) << c.what;
    }
}

// The request is sent twice and the second answer must reuse the first handle. The single entries
// in the handle map and the object table show that no second semaphore was created and dropped
// along the way.
TEST(EnableNotification, GivesOneHandleToOneSemaphore) {
    ServiceMachine sm;
    std::vector<std::uint32_t> handles;
    for (int round = 0; round < 2; ++round) {
        sm.set_words({0x00020000});
        sm.request("srv:");
        std::vector<std::uint32_t> reply = sm.words(4);
        EXPECT_EQ(reply[0], 0x00020042u);
        EXPECT_EQ(reply[1], 0u);
        EXPECT_EQ(reply[2], 0x10u);
        handles.push_back(reply[3]);
    }
    EXPECT_EQ(handles[0], handles[1]);
    // The stored handle is what lets a later request be answered without making a new object.
    EXPECT_EQ(sm.machine.srv.notification_semaphore, handles[0]);
    EXPECT_EQ(sm.machine.kernel.handles.map.size(), 1u);
    EXPECT_EQ(sm.machine.kernel.handles.names.at(handles[0]), "srv:notification");
    auto id = core::kernel::resolve_handle(sm.machine.kernel, handles[0]);
    ASSERT_TRUE(id);
    auto* semaphore = core::kernel::object_as<core::kernel::Semaphore>(sm.machine.kernel, *id);
    ASSERT_NE(semaphore, nullptr);
    EXPECT_EQ(*semaphore, (core::kernel::Semaphore{"srv:notification", 0, 16}));
    EXPECT_EQ(sm.machine.kernel.objects.slots.size(), 1u);
}

TEST(ReceiveNotification, PopsTheNewestAndAnswersZeroWhenEmpty) {
    ServiceMachine sm;
    sm.machine.srv.pending_notifications = {5, 7};
    // The list is used as a stack: 5 and 7 are pending, 7 comes out first, then 5. The two extra
    // rounds show that an empty list is still a success, with 0 as the notification, however often
    // it is asked.
    for (std::uint32_t expected : {7u, 5u, 0u, 0u}) {
        sm.set_words({0x000B0000});
        sm.request("srv:pm");
        EXPECT_EQ(sm.words(3), (std::vector<std::uint32_t>{0x000B0080, 0, expected}));
    }
    EXPECT_TRUE(sm.machine.srv.pending_notifications.empty());
}

TEST(SrvCommands, AnswerTheirFixedReplies) {
    struct Case {
        std::uint32_t header;
        std::vector<std::uint32_t> reply;
    };
    // The upper half of the header picks the command. The two 0x000E rows differ in their lower
    // half alone and get the same reply.
    const Case cases[] = {
        {0x00010002, {0x00010040, 0}},
        {0x00090000, {0x00090040, 0}},
        {0x000A0000, {0x000A0040, 0}},
        {0x000E00C0, {0x000E0080, 0, 1}},
        {0x000EFFFF, {0x000E0080, 0, 1}},  // the top of the range
    };
    for (const Case& c : cases) {
        ServiceMachine sm;
        sm.set_words({c.header});
        // The handler is called directly here because its return value, which says whether it took
        // the command, is part of what is tested.
        EXPECT_TRUE(svc::handle_srv_request(sm.machine, sm.buffer(), c.header));
        auto n = static_cast<std::uint32_t>(c.reply.size());
        EXPECT_EQ(sm.words(n), c.reply) << std::hex << c.header;
        // The word just after the reply must still hold the fill value, so a handler that writes
        // one word too many is caught.
        EXPECT_EQ(sm.word(n), untouched) << std::hex << c.header;
    }
}

TEST(SrvCommands, DeclinesOutsideItsRangeAndItsCommands) {
    // 0x0000FFFF and 0x000F0000 sit just outside the accepted range of 0x00010000 to 0x000EFFFF.
    // The headers from 0x0003 to 0x000D lie inside it but belong to commands that this handler
    // leaves to others.
    for (std::uint32_t header : {0x0000FFFFu, 0x00000000u, 0x000F0000u, 0xFFFF0000u, 0x00030000u, 0x00040000u,
                                 0x00060000u, 0x00070000u, 0x00080000u, 0x000C0000u, 0x000D0000u}) {
        ServiceMachine sm;
        sm.set_words({header, 1, 2, 3});
        EXPECT_FALSE(svc::handle_srv_request(sm.machine, sm.buffer(), header)) << std::hex << header;
        // Declining must leave the buffer as it was, so that whatever answers next still sees the
        // full request.
        EXPECT_EQ(sm.words(5), (std::vector<std::uint32_t>{header, 1, 2, 3, untouched})) << std::hex << header;
        EXPECT_TRUE(sm.machine.kernel.objects.slots.empty());
    }
}

TEST(SrvCommands, CommandThreeGetsTheStubOnce) {
    ServiceMachine sm;
    testkit::LogCapture log;
    for (int round = 0; round < 2; ++round) {
        // The buffer is refilled in each round, so the zeros read back must have been written by
        // that round's reply and cannot be left over from the one before.
        sm.fill(16, untouched);
        sm.set_words({0x00030100, 0xA, 0xB, 0xC, 0xD});
        sm.request("srv:");
        EXPECT_EQ(sm.words(8), (std::vector<std::uint32_t>{0x00030040, 0, 0, 0, 0, 0, 0, 0}));
    }
    // Two identical calls leave one warning, while both get the zeroed reply. The message lists
    // the four words that follow the header.
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services"),
              (std::vector<std::string>{
                  "unimplemented srv: command 0x0003(0x0000000A, 0x0000000B, 0x0000000C, 0x0000000D)"}));
}

}  // namespace

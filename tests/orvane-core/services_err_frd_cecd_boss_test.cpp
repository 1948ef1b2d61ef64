// err:f's report lines and fatal-error list, frd's answers, cecd's events
// and state, boss's task list, properties and event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using platform::log::Level;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
namespace k = orvane_core::kernel;

// Sends raw command words to the err:f, frd, cecd and boss services and checks the reply words,
// the log lines and the state kept in the machine. A test writes the request into the thread's
// command buffer, calls request with a service name, and reads the answer from the same buffer,
// because the reply overwrites the request. State such as fatal errors, events and task lists
// lives in the machine and carries over between requests, so the order of the calls within a test
// matters.
constexpr char err_target[] = "orvane_core::services::err";

// Words 0 to 4 of an err:f report; the rest of the buffer is left as set.
void set_report(ServiceMachine& sm, std::uint32_t type, std::uint32_t result, std::uint32_t pc) {
    // Word 1 packs three values: the type in the low byte, 2 in the next byte and 7 in the upper
    // half. Type 3 gives 0x00070203, and the 2 and 7 come back in the log as rev 2.7.
    sm.set_words({0x00010800, type | (2u << 8) | (7u << 16), result, pc, 0x22});
}

// Fills the whole 96-byte message area, so a short text is followed by zeros and nothing of an
// earlier report remains. Longer text is cut at 96 bytes and then has no zero byte after it.
void set_message(ServiceMachine& sm, std::string_view text) {
    Bytes area(96, 0);
    std::memcpy(area.data(), text.data(), std::min<std::size_t>(text.size(), area.size()));
    mem::write_bytes(sm.memory(), sm.buffer().address + 4 * 5, area);
}

// The six lines that open a report, in their logged order. The process and rev lines are fixed
// because set_report writes the same values whatever the type.
Lines report_header(std::string_view type_line, std::uint32_t result, std::uint32_t pc) {
    return {"=== the title reported a fatal error ===",
            std::string(type_line),
            fmt::format("  result  0x{:08X}", result),
            fmt::format("  pc      0x{:08X}", pc),
            "  process 0x00000022",
            "  rev     2.7"};
}

TEST(ErrF, ReportLinesPerType) {
    struct Case {
        const char* what;
        std::uint32_t type;
        std::string message;
        Lines tail;  // after the six header lines
        std::string type_line;
    };
    // The message with a zero byte inside is built with its length, 16, since a plain literal
    // would end at that byte. The invalid UTF-8 literal is split after \xFF because the b would
    // otherwise be read as another hex digit.
    const Case cases[] = {
        {"a CPU exception logs its registers and no message", 3, "ignored",
         {"  exception type 1, fault 0x00000040", "  r0 = 0x00000100", "  r1 = 0x00000101", "  r2 = 0x00000102",
          "  r3 = 0x00000103", "  r4 = 0x00000104", "  r5 = 0x00000105", "  r6 = 0x00000106", "  r7 = 0x00000107"},
         "  type    CPU exception (3)"},
        {"an all-zero message area logs no message", 0, "", {}, "  type    generic (0)"},
        {"type 9 is unknown", 9, "", {}, "  type    unknown (9)"},
        {"the message is cut at its zero byte and trimmed", 5, std::string("  disk full\0more", 16),
         {"  message \"disk full\""}, "  type    logged (5)"},
        {"white space alone is no message", 1, " \t\n ", {}, "  type    corrupted (1)"},
        {"invalid UTF-8 is replaced", 2, "a\xFF" "b", {"  message \"a\xEF\xBF\xBD" "b\""}, "  type    card removed (2)"},
    };
    for (const Case& c : cases) {
        // A new machine for each case keeps one report's words and fatal errors out of the next.
        ServiceMachine sm;
        testkit::LogCapture log("trace");
        set_report(sm, c.type, 0xC8804470, 0x00100ABC);
        set_message(sm, c.message);
        // A CPU exception uses words 5 to 14 for its own data, the same place as the message. They
        // are written after set_message, which would otherwise overwrite them.
        if (c.type == 3) {
            // Only the low byte of word 5 is the exception type: 0xAB01 is logged as type 1.
            svc::write_command_word(sm.buffer(), sm.memory(), 5, 0xAB01);
            svc::write_command_word(sm.buffer(), sm.memory(), 6, 0x40);
            for (std::uint32_t r = 0; r < 8; ++r) svc::write_command_word(sm.buffer(), sm.memory(), 7 + r, 0x100 + r);
        }
        sm.request("err:f");
        Lines expected = report_header(c.type_line, 0xC8804470, 0x00100ABC);
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        // Comparing the whole list also proves that no message line was logged where the tail is
        // empty.
        EXPECT_EQ(messages_at(log, Level::Error, err_target), expected) << c.what;
        EXPECT_EQ(sm.words(2), (Words{0x00010040, 0})) << c.what;
    }
}

// The list grows by one line per report, oldest first, and names the type, the result and the pc.
TEST(ErrF, EachReportAddsAFatalErrorLine) {
    ServiceMachine sm;
    set_report(sm, 4, 0xC8804470, 0x00100ABC);
    sm.request("err:f");
    set_report(sm, 0, 0x12345678, 0x00200000);
    sm.request("err:f");
    EXPECT_EQ(sm.machine.fatal_errors, (Lines{"result failure error 0xC8804470 at pc 0x00100ABC",
                                              "generic error 0x12345678 at pc 0x00200000"}));
    // Command 2 is answered with success but is no report, so the list still has two lines.
    sm.set_words({0x00020000});
    sm.request("err:f");
    EXPECT_EQ(sm.words(2), (Words{0x00020040, 0}));
    EXPECT_EQ(sm.machine.fatal_errors.size(), 2u);
}

TEST(ErrF, AMessageAreaOnAnUnmappedPageGivesNoMessage) {
    // A thread whose TLS puts the command buffer's word 5 on the next page,
    // which nothing maps.
    ServiceMachine sm;
    constexpr std::uint32_t page_end = data_start + data_size;
    // Puts the command buffer 20 bytes before the end of the data area. With the offset of 0x80
    // the TLS is 0x08007F6C, words 0 to 4 take the last 20 bytes, and word 5 would be at
    // 0x08008000.
    sm.machine.kernel.threads[0].tls = page_end - svc::command_buffer_offset - 4 * 5;
    testkit::LogCapture log("trace");
    // The fixture's own buffer() is tied to the first TLS address, so this one is made from the
    // thread's changed TLS, the one the service will use.
    svc::CommandBuffer buffer = svc::command_buffer_at(sm.machine.kernel.threads[0].tls);
    std::uint32_t i = 0;
    for (std::uint32_t w : {0x00010800u, 4u, 0xC8804470u, 0x00100ABCu, 0x22u}) {
        svc::write_command_word(buffer, sm.memory(), i++, w);
    }
    sm.request("err:f");
    auto lines = messages_at(log, Level::Error, err_target);
    // The six header lines are still logged, and the report still counts as a fatal error; only
    // the message is left out.
    EXPECT_EQ(lines.size(), 6u);
    for (const std::string& line : lines) EXPECT_FALSE(line.starts_with("  message")) << line;
    EXPECT_EQ(sm.machine.fatal_errors.size(), 1u);
}

TEST(Frd, AnswersOfAConsoleWithoutFriendsOrNetwork) {
    struct Case {
        Words request;
        Words reply;
    };
    const Case cases[] = {
        {{0x00010000}, {0x00010080, 0, 0}},
        {{0x00040000}, {0x00040040, 0}},
        {{0x00050000}, {0x00050140, 0, 0, 0, 0, 0}},
        {{0x00070000}, {0x000700C0, 0, 0x01003101, 2}},
        {{0x00090000}, {0x000901C0, 0, 0x0072004F, 0x00610076, 0x0065006E, 0, 0, 0}},
        {{0x000B0000}, {0x000B0080, 0, 1}},
        {{0x000F0000}, {0x000F0280, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{0x00150000}, {0x00150040, 0}},
        {{0x00230000}, {0x00230080, 0, 0xC8809C0C}},
        {{0x00270000}, {0x00270080, 0, 0}},
    };
    for (const Case& c : cases) {
        ServiceMachine sm;
        // Fills more words than the 16 the fixture sets, because the longest reply here ends at
        // word 25 and the word after it is checked too.
        sm.fill(32, untouched);
        sm.set_word_list(c.request);
        sm.request("frd:u");
        Words expected = c.reply;
        // One more word is expected to be untouched, so a reply longer than listed fails the test.
        expected.push_back(untouched);
        EXPECT_EQ(sm.words(static_cast<std::uint32_t>(expected.size())), expected) << std::hex << c.request[0];
    }
    ServiceMachine sm;
    sm.fill(32, untouched);
    sm.set_words({0x000A0000});
    sm.request("frd:a");
    // The words are a header, 25 zeros and one untouched word. The header's low half, 0x0640, is
    // 25 shifted left by 6, the number of words that follow it.
    Words expected(27, 0);
    expected[0] = 0x000A0640;
    expected[26] = untouched;
    EXPECT_EQ(sm.words(27), expected) << "25 zeros";
}

TEST(Frd, TheProfileFollowsRegionAndLanguage) {
    core::MachineConfig config = core::default_machine_config();
    // The config is changed before the machine is built, because the constructor takes it by value
    // and later edits would not reach it. In the reply the region 2 is the low byte and the
    // language 5 the top byte.
    config.region = 2;
    config.language = 5;
    ServiceMachine sm(config);
    sm.set_words({0x00070000});
    sm.request("frd:u");
    EXPECT_EQ(sm.word(2), 0x05006E02u);
}

// The reply keeps the command number in its upper half and reports one result word: 0x00030000 is
// answered with 0x00030040. Command 3 lies between handled ones and 0x40 above them.
TEST(Frd, UnlistedCommandsAreNotConnected) {
    ServiceMachine sm;
    for (std::uint32_t header : {0x00030000u, 0x00400000u}) {
        sm.set_words({header});
        sm.request("frd:u");
        EXPECT_EQ(sm.words(2), (Words{(header & 0xFFFF0000) | 0x40, 0xC8809C0C}));
    }
}

TEST(Cecd, EventsAndState) {
    ServiceMachine sm;
    sm.set_words({0x00100000});
    sm.request("cecd:u");
    Words reply = sm.words(4);
    // Compares only the first three words, since word 3 is a handle whose number the test does not
    // fix. It is checked through the handle table instead.
    EXPECT_EQ(Words(reply.begin(), reply.begin() + 3), (Words{0x00100042, 0, 0}));
    // Asking for one event creates both, so the later request for the info event has to return
    // this same object.
    ASSERT_TRUE(sm.machine.cecd.info_event) << "both events come at once";
    ASSERT_TRUE(sm.machine.cecd.change_state_event);
    EXPECT_EQ(sm.machine.kernel.handles.map.at(reply[3]), *sm.machine.cecd.change_state_event);
    EXPECT_EQ(sm.machine.kernel.handles.names.at(reply[3]), "cecd:u event");
    const auto* change = k::object_as<k::Event>(sm.machine.kernel, *sm.machine.cecd.change_state_event);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->name, "cecd:u:ChangeStateEvent");
    EXPECT_EQ(k::object_as<k::Event>(sm.machine.kernel, *sm.machine.cecd.info_event)->name, "cecd:u:InfoEvent");
    EXPECT_FALSE(change->signalled);

    // Command 0x000C signals the change-state event, after which 0x000E reads state 1. Command
    // 0x000B then takes the state back to 0. Going through cecd:s in between shows that both
    // service names share one state.
    sm.set_words({0x000C0000});
    sm.request("cecd:u");
    EXPECT_EQ(sm.words(2), (Words{0x000C0040, 0}));
    EXPECT_TRUE(k::object_as<k::Event>(sm.machine.kernel, *sm.machine.cecd.change_state_event)->signalled);
    sm.set_words({0x000E0000});
    sm.request("cecd:s");
    EXPECT_EQ(sm.words(3), (Words{0x000E0080, 0, 1}));
    sm.set_words({0x000B0000});
    sm.request("cecd:u");
    sm.set_words({0x000E0000});
    sm.request("cecd:u");
    EXPECT_EQ(sm.word(2), 0u);

    sm.set_words({0x000F0000});
    sm.request("cecd:u");
    EXPECT_EQ(sm.machine.kernel.handles.map.at(sm.word(3)), *sm.machine.cecd.info_event);
    for (std::uint32_t header : {0x000A0000u, 0x000D0000u, 0x00110000u, 0x00130000u}) {
        sm.set_words({header});
        // Calls the handler directly to see its return value: false means it does not handle the
        // command.
        EXPECT_FALSE(svc::handle_cecd_request(sm.machine, sm.buffer(), header)) << std::hex << header;
    }
}

// Adds the boss requests to the service machine, with the task id and the property data in
// separate parts of the mapped data area.
struct BossMachine : ServiceMachine {
    static constexpr std::uint32_t ids = data_start + 0x100;
    static constexpr std::uint32_t destination = data_start + 0x200;

    void register_task(std::uint64_t id, std::uint32_t size = 8) {
        // All eight bytes of the id are stored whatever the size, and the size in the request says
        // how many of them the service reads.
        mem::write_bytes(memory(), ids, std::span(reinterpret_cast<const std::uint8_t*>(&id), 8));
        set_words({0x000B00C2, size, 0, 0, 0x0000000A, ids});
        request("boss:U");
    }
    Words property(std::uint32_t property, std::uint32_t size) {
        // The 0xEE filler shows where a write ended. It covers 32 bytes, more than the largest
        // range a test compares, which is 21.
        mem::write_bytes(memory(), destination, Bytes(32, 0xEE));
        set_words({0x00160082, property, size, (size << 4) | 0xC, destination});
        request("boss:U");
        return words(5);
    }
};

// Registering the first id twice leaves one entry. Command 0x000C removes it through boss:P, so
// that name works on the same list as boss:U, and 0x0035 adds to the list just as 0x000B does.
TEST(Boss, TasksAreKeptOnceInRegistrationOrder) {
    BossMachine bm;
    bm.register_task(0x1122334455667788);
    EXPECT_EQ(bm.words(4), (Words{0x000B0042, 0, 0x0000000A, BossMachine::ids})) << "the translate words echo";
    bm.register_task(0x1122334455667788);
    bm.register_task(0xAB, 1);
    EXPECT_EQ(bm.machine.boss.tasks, (std::vector<std::uint64_t>{0x1122334455667788, 0xAB}))
        << "one byte of the id";
    std::uint64_t first = 0x1122334455667788;
    // The id has to be written again, since registering 0xAB has replaced it in memory and the
    // removal would otherwise take out the wrong task.
    mem::write_bytes(bm.memory(), BossMachine::ids, std::span(reinterpret_cast<const std::uint8_t*>(&first), 8));
    bm.set_words({0x000C0082, 8, 0, 0, BossMachine::ids});
    bm.request("boss:P");
    EXPECT_EQ(bm.machine.boss.tasks, (std::vector<std::uint64_t>{0xAB}));
    bm.set_words({0x003500C2, 8, 0, 0, 0xA, 0});
    bm.request("boss:U");
    EXPECT_EQ(bm.machine.boss.tasks, (std::vector<std::uint64_t>{0xAB, 0})) << "address 0 reads id 0";
}

TEST(Boss, PropertiesWriteWhatFits) {
    BossMachine bm;
    bm.register_task(0x1122334455667788);
    bm.register_task(0x99AABBCCDDEEFF00);
    // Property 0x35 is the number of tasks, here 2, and the reply repeats the asked size in word
    // 2.
    EXPECT_EQ(bm.property(0x35, 1), (Words{0x00160082, 0, 1, (1u << 4) | 0xC, BossMachine::destination}));
    EXPECT_EQ(bm.bytes(BossMachine::destination, 2), (Bytes{2, 0xEE})) << "one byte of the count";
    // Property 0x36 is the ids one after another, low byte first. Four bytes give the lower half
    // of the first id; 20 bytes give both ids, 16 bytes, and four zeros to fill the rest.
    bm.property(0x36, 4);
    EXPECT_EQ(bm.bytes(BossMachine::destination, 5), (Bytes{0x88, 0x77, 0x66, 0x55, 0xEE}));
    bm.property(0x36, 20);
    EXPECT_EQ(bm.bytes(BossMachine::destination, 21),
              (Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99,
                     0, 0, 0, 0, 0xEE}));
    // A property number without data of its own fills the asked size with zeros.
    bm.property(0x10, 3);
    EXPECT_EQ(bm.bytes(BossMachine::destination, 4), (Bytes{0, 0, 0, 0xEE}));
    // The reply value is the asked size even past the 64 KiB the buffer is
    // cut to; the write lands in the data area's eight pages.
    EXPECT_EQ(bm.property(0x35, 0x20000)[2], 0x20000u);
    // The second byte is now 0 and not the filler, because more than one byte of the count was
    // asked for.
    EXPECT_EQ(bm.bytes(BossMachine::destination, 2), (Bytes{2, 0}));
}

TEST(Boss, OptOutFlagEventAndConstantReplies) {
    BossMachine bm;
    // Only the low byte of the value is kept: 0x1FF is stored and read back as 0xFF.
    bm.set_words({0x00090040, 0x1FF});
    bm.request("boss:U");
    EXPECT_EQ(bm.machine.boss.opt_out, 0xFF);
    bm.set_words({0x000A0000});
    bm.request("boss:U");
    EXPECT_EQ(bm.words(3), (Words{0x000A0080, 0, 0xFF}));

    bm.set_words({0x001F0000});
    bm.request("boss:U");
    std::uint32_t first = bm.word(3);
    bm.set_words({0x001F0000});
    bm.request("boss:U");
    std::uint32_t second = bm.word(3);
    EXPECT_EQ(bm.words(3), (Words{0x001F0042, 0, 0}));
    // Each request hands out a new handle, but both lead to the one event object.
    EXPECT_NE(first, second);
    EXPECT_EQ(bm.machine.kernel.handles.map.at(first), bm.machine.kernel.handles.map.at(second));
    EXPECT_EQ(k::object_as<k::Event>(bm.machine.kernel, *bm.machine.boss.task_finish_event)->name, "BOSS:task finish");

    struct Case {
        Words request;
        Words reply;
    };
    // Where a request ends in translate words, here 0xC and 0x1234, they come back after the
    // result words. Command 0x0010 has three result words, so the pair moves from words 2 and 3 to
    // words 4 and 5.
    const Case cases[] = {
        {{0x00010000}, {0x00010040, 0}},
        {{0x00040000}, {0x00040080, 0, 0}},
        {{0x00050042, 1, 0xC, 0x1234}, {0x00050042, 0, 0xC, 0x1234}},
        {{0x00100042, 1, 0xC, 0x1234}, {0x001000C2, 0, 0, 0, 0xC, 0x1234}},
        {{0x00190002, 0xC, 0x1234}, {0x00190082, 0, 0, 0xC, 0x1234}},
        {{0x00200000}, {0x00200100, 0, 0, 0, 0}},
        {{0x00270000}, {0x00270040, 0xC8A0F843}},
        {{0x00300000}, {0x003000C0, 0, 0, 0}},
        {{0x00320000}, {0x00320140, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The cases share one machine, so the filler keeps words of the previous reply from
        // passing as part of this one.
        bm.fill(16, untouched);
        bm.set_word_list(c.request);
        bm.request("boss:U");
        EXPECT_EQ(bm.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << std::hex << c.request[0];
    }
    for (std::uint32_t header : {0x00000000u, 0x00380000u}) {
        bm.set_words({header});
        EXPECT_FALSE(svc::handle_boss_request(bm.machine, bm.buffer(), header)) << std::hex << header;
    }
}

}  // namespace

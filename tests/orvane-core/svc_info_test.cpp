// The IPC, information and debugging calls, and the resource-limit figures.
#include <gtest/gtest.h>

#include <string>

#include "orvane_core/services/command_buffer.h"
#include "orvane_cpu/state.h"
#include "svc_fixture.h"

namespace {

using namespace svc_test;
using platform::log::Level;
using k::ThreadState;

// Tests the calls that report system, process and resource-limit figures, the calls that connect
// to services and send them requests, and the debugging calls. Arguments go in through the
// registers; answers come back in registers, guest memory, the log or fields of the machine. This
// helper joins two registers into one 64-bit answer, low word first. RequestMachine adds access to
// the current thread's command buffer, and LimitFixture places a category list and its answers in
// the data area. Most cases run on a machine of their own, because calls leave state behind.
std::uint64_t pair(SvcMachine& m, unsigned low, unsigned high) {
    return std::uint64_t{m.r(low)} | (std::uint64_t{m.r(high)} << 32);
}

TEST(SvcInfo, GetSystemTickAnswersTheTicksAndCostsThem) {
    SvcMachine m;
    // The value needs more than 32 bits, so the high register is tested too. Each call answers the
    // count before adding its own cost of 150: the second sees 150 more, and two calls leave 300.
    m.machine.ticks = 0x100000010;
    m.call(0x28);
    EXPECT_EQ(pair(m, 0, 1), 0x100000010u);
    m.call(0x28);
    EXPECT_EQ(pair(m, 0, 1), 0x100000010u + 150);
    EXPECT_EQ(m.machine.ticks, 0x100000010u + 300);
}

TEST(SvcInfo, GetSystemInfoTable) {
    SvcMachine m;
    // In use: the TLS page (base region) and the data area (system region),
    // plus three heap pages.
    m.call(0x01, {3, 0, 0, 0x3000, 3});
    m.add_thread();
    std::uint32_t exited = m.add_thread();
    // Three threads exist now, but the thread count expected below is 2, because an exited one is
    // left out.
    m.thread(exited).state = ThreadState::Exited;
    m.machine.emulation_speed = 77;

    struct Case {
        std::uint32_t type;
        std::uint32_t parameter;
        std::uint64_t value;
    };
    // For type 0, parameters 1 to 3 pick one region each and 0 gives their sum: 0x3000 + 0x8000 +
    // 0x1000 = 0xC000. Type 0x1A ignores its parameter. What is not known answers 0 and still
    // succeeds.
    const Case cases[] = {
        {0, 0, 0x3000 + data_size + 0x1000},
        {0, 1, 0x3000},
        {0, 2, data_size},
        {0, 3, 0x1000},
        {0, 4, 0},
        {2, 0, 2},
        {2, 1, 0},
        {0x1A, 7, 5},
        {0x1A, 0xFFFFFFFF, 5},
        {0x20000, 0, 2},
        {0x20000, 2, 77},
        {0x20000, 3, 0},
        {0x12345, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << ", " << c.parameter);
        // r0 starts as 0xFFFF, so the 0 checked next must have been written by the call.
        m.call(0x2A, {0xFFFF, c.type, c.parameter});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(pair(m, 1, 2), c.value);
    }
}

TEST(SvcInfo, GetSystemInfoLogsWhatItDoesNotKnowAndTheEmulatorIdentifier) {
    SvcMachine m;
    testkit::LogCapture log;
    m.call(0x2A, {0, 0, 4});
    EXPECT_EQ(svc_messages(log, Level::Debug), std::vector<std::string>{"svcGetSystemInfo(0, 4) is not implemented"});
    m.call(0x2A, {0, 0x20000, 0});
    ASSERT_EQ(svc_messages(log, Level::Info).size(), 1u);
    EXPECT_NE(svc_messages(log, Level::Info)[0].find("identifier 2"), std::string::npos);
}

TEST(SvcInfo, HostNanosecondsGoOnFromOneInstantSharedByEveryMachine) {
    SvcMachine a;
    SvcMachine b;
    a.call(0x2A, {0, 0x20000, 1});
    std::uint64_t first = pair(a, 1, 2);
    // Asked in the order a, b, a: if each machine counted from its own start, the younger b could
    // answer less than a.
    b.call(0x2A, {0, 0x20000, 1});
    std::uint64_t second = pair(b, 1, 2);
    a.call(0x2A, {0, 0x20000, 1});
    std::uint64_t third = pair(a, 1, 2);
    EXPECT_LE(first, second);
    EXPECT_LE(second, third);
    // A test program's whole life, not the host's uptime.
    EXPECT_LT(third, 3600ull * 1'000'000'000);
}

TEST(SvcInfo, KernelSetStateSetsTheSpeedGetSystemInfoReports) {
    struct Case {
        std::uint32_t parameter;
        std::uint16_t speed;
    };
    // The speed is the low 16 bits of the parameter, so 0x10032 gives 0x32, or 50. 0xFFFF alone
    // stands for 100; its neighbour 0xFFFE is taken as it is.
    for (Case c : {Case{0xFFFF, 100}, Case{0x10032, 50}, Case{0x0000, 0}, Case{0xFFFE, 0xFFFE}}) {
        SvcMachine m;
        testkit::LogCapture log;
        // No case expects 1, so a call that changed nothing would be noticed.
        m.machine.emulation_speed = 1;
        m.call(0x7C, {0x20000, c.parameter, 0});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(m.machine.emulation_speed, c.speed);
        EXPECT_EQ(svc_messages(log, Level::Info),
                  std::vector<std::string>{fmt::format("svcKernelSetState: emulation speed is now {}", c.speed)});
        m.call(0x2A, {0, 0x20000, 2});
        EXPECT_EQ(pair(m, 1, 2), c.speed);
    }
}

TEST(SvcInfo, KernelSetStateOtherTypesOnlyLog) {
    SvcMachine m;
    testkit::LogCapture log;
    m.call(0x7C, {7, 0, 0});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(svc_messages(log, Level::Warn),
              std::vector<std::string>{"svcKernelSetState requested a reboot; reboot is not implemented"});
    m.call(0x7C, {3, 0xFFFFFFFF, 2});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(svc_messages(log, Level::Debug), std::vector<std::string>{"svcKernelSetState(3, 4294967295, 2)"});
    // Neither call touched the speed, which is still the 100 a new machine starts with.
    EXPECT_EQ(m.machine.emulation_speed, 100);
}

TEST(SvcInfo, ProcessFigures) {
    SvcMachine m;
    m.call(0x01, {3, 0, 0, 0x2000, 3});
    struct Case {
        std::uint32_t type;
        std::uint32_t value;
    };
    // Type 2 counts the 0x2000 bytes of heap allocated above, but not the data area or the TLS
    // page.
    for (Case c : {Case{20, 0x0C000000}, Case{2, 0x2000}, Case{0, 0}, Case{21, 0}}) {
        m.call(0x2B, {0, 0xFFFF8001, c.type});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(m.r(1), c.value) << c.type;
        // r2 held the type on the way in, so this shows that the high word of the answer is
        // written and not left over.
        EXPECT_EQ(m.r(2), 0u);
    }
    // No object has handle 0x1234 here, yet the call succeeds and answers 34.
    m.call(0x35, {0, 0x1234});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.r(1), 34u);
    // The 9 in r0 must be replaced by 0; the same goes for call 0x94 below.
    m.call(0x11, {9});
    EXPECT_EQ(m.r(0), 0u);
    m.call(0x94, {9});
    EXPECT_EQ(m.r(0), 0u);
}

TEST(SvcInfo, ConnectToPortReadsAtMostTwelveBytesOfTheName) {
    struct Case {
        std::string_view bytes;
        std::string name;
    };
    // The name ends at the first NUL or after twelve bytes: 26 letters become "abcdefghijkl".
    // Lengths are given where the text holds a NUL, since a string_view made from a plain literal
    // would stop there.
    const Case cases[] = {
        {std::string_view("srv:\0xyz", 8), "srv:"},
        {"abcdefghijklmnopqrstuvwxyz", "abcdefghijkl"},
        {std::string_view("\0", 1), ""},
    };
    for (const Case& c : cases) {
        SvcMachine m;
        testkit::LogCapture log("debug");
        m.set_bytes(data_start, c.bytes);
        m.call(0x2D, {0, data_start});
        EXPECT_EQ(m.r(0), 0u);
        // The port is made under whatever name was read, even an empty one, and the handle's label
        // carries the same name.
        EXPECT_EQ(m.as<k::ClientPort>(m.r(1)).name, c.name);
        EXPECT_EQ(m.kernel().handles.names.at(m.r(1)), c.name);
        EXPECT_EQ(svc_messages(log, Level::Debug), std::vector<std::string>{"svcConnectToPort(\"" + c.name + "\")"});
    }
}

// The buffer is found from the current thread's TLS address at each use, so a current thread is
// required and a switch of threads would change which buffer is meant.
struct RequestMachine : SvcMachine {
    orvane_core::services::CommandBuffer buffer() { return orvane_core::services::command_buffer_at(current().tls); }
    void set_header(std::uint32_t header) {
        orvane_core::services::write_command_word(buffer(), memory(), 0, header);
        // A filler in word 1, where the reply puts its result; a reply that wrote nothing there
        // could not pass for a result of 0.
        orvane_core::services::write_command_word(buffer(), memory(), 1, 0xA5A5A5A5);
    }
    std::uint32_t reply(std::uint32_t n) { return orvane_core::services::read_command_word(buffer(), memory(), n); }
};

TEST(SvcIpc, ServedRequestRepliesAndSleepsTheThreadForTheRequestDelay) {
    RequestMachine m;
    m.machine.ticks = 1000;
    std::uint32_t id = k::insert_object(m.kernel(), k::ClientSession{"srv:", 0});
    std::uint32_t session = k::new_handle(m.kernel(), id, "srv:");
    m.set_header(0x00010002);  // RegisterClient
    m.call(0x32, {session});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.reply(0), 0x00010040u);
    EXPECT_EQ(m.reply(1), 0u);
    // The reply is already in the buffer at this point; only the thread is held back, until tick
    // 1000 + 10,456 = 11,456.
    EXPECT_EQ(m.current().state, ThreadState::Sleeping);
    EXPECT_EQ(m.current().wake_tick, 1000u + 10'456u);
    EXPECT_TRUE(m.kernel().reschedule);

    // A port reaches its service by name the same way.
    RequestMachine p;
    // The name is written with its NUL, which ends the read. The request then goes through a
    // ClientPort object instead of a ClientSession.
    p.set_bytes(data_start, std::string_view("srv:\0", 5));
    p.call(0x2D, {0, data_start});
    std::uint32_t port = p.r(1);
    p.set_header(0x00010002);
    p.call(0x32, {port});
    EXPECT_EQ(p.r(0), 0u);
    EXPECT_EQ(p.reply(0), 0x00010040u);
    EXPECT_EQ(p.current().state, ThreadState::Sleeping);
}

TEST(SvcIpc, RequestOnWhatIsNoSessionIsRefusedWithoutDelay) {
    struct Case {
        const char* name;
        // Each handle is made inside the machine under test, because handles and objects belong to
        // one kernel.
        std::uint32_t (*handle)(RequestMachine& m);
        std::string warning;
    };
    const Case cases[] = {
        {"an event", [](RequestMachine& m) { return k::create_named_event(m.kernel(), 0, "Event").handle; },
         "svcSendSyncRequest on a Event handle"},
        {"an unknown handle", [](RequestMachine&) { return 0x4321u; },
         "svcSendSyncRequest on invalid handle 0x4321"},
        {"a handle whose object is gone",
         [](RequestMachine& m) {
             std::uint32_t id = k::insert_object(m.kernel(), k::ClientSession{"srv:", 0});
             std::uint32_t handle = k::new_handle(m.kernel(), id, "srv:");
             // Empties the slot but leaves the handle, which then leads to an id with no object
             // behind it. That path has a warning of its own.
             m.kernel().objects.slots[id].reset();
             return handle;
         },
         "svcSendSyncRequest on a missing handle"},
        {"the process", [](RequestMachine&) { return k::current_process_handle; },
         "svcSendSyncRequest on a Process handle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestMachine m;
        std::uint32_t handle = c.handle(m);
        m.set_header(0x00010002);
        testkit::LogCapture log;
        m.call(0x32, {handle});
        EXPECT_EQ(m.r(0), 0xD8E007F7u);
        EXPECT_EQ(svc_messages(log, Level::Warn), std::vector<std::string>{c.warning});
        EXPECT_EQ(m.reply(0), 0x00010002u);  // nothing dispatched
        // Still running: the delay is charged for requests that reach a service, not for refused
        // ones.
        EXPECT_EQ(m.current().state, ThreadState::Running);
    }
}

TEST(SvcInfo, GetResourceLimitMakesALimitObject) {
    SvcMachine m;
    m.call(0x38, {0, 0xFFFF8001});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.kernel().handles.names.at(m.r(1)), "ResourceLimit");
    // The result is not used; as throws when the handle names another kind of object, and that is
    // the check.
    m.as<k::ResourceLimit>(m.r(1));
}

// Puts the category list at the start of the data area and the answers 0x1000 bytes later. The
// list must stay within 1,024 words, or it would run into the answers.
struct LimitFixture : SvcMachine {
    static constexpr std::uint32_t categories = data_start;
    static constexpr std::uint32_t output = data_start + 0x1000;

    std::vector<std::uint64_t> ask(std::uint32_t number, const std::vector<std::uint32_t>& asked) {
        for (std::uint32_t i = 0; i < asked.size(); ++i) set_word(categories + 4 * i, asked[i]);
        call(number, {output, 0xFFFF8001, categories, static_cast<std::uint32_t>(asked.size())});
        EXPECT_EQ(r(0), 0u);
        std::vector<std::uint64_t> values;
        for (std::uint32_t i = 0; i < asked.size(); ++i) {
            // Each answer is 64 bits, low word first, so answers are 8 bytes apart while the
            // categories are 4 apart.
            values.push_back(std::uint64_t{word(output + 8 * i)} | (std::uint64_t{word(output + 8 * i + 4)} << 32));
        }
        return values;
    }
};

TEST(SvcResourceLimits, LimitsAndCurrentValuesByCategory) {
    LimitFixture m;
    m.call(0x01, {3, 0, 0, 0x5000, 3});
    m.add_thread();
    // Categories 9 and 0xFFFFFFFF have no figure and answer 0 without failing the call.
    EXPECT_EQ(m.ask(0x39, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFFFFFFFF}),
              (std::vector<std::uint64_t>{24, 0x4000000, 128, 128, 64, 32, 16, 32, 8, 0, 0}));
    // Current use: 0x5000 bytes of heap, then two threads, the main one and the one added. The
    // categories are asked out of order to show that answers follow the order of the request.
    EXPECT_EQ(m.ask(0x3A, {1, 2, 3, 0}), (std::vector<std::uint64_t>{0x5000, 2, 0, 24}));
}

// A count of billions used to keep the host in one call for minutes.
TEST(SvcResourceLimits, HugeCountAnswersOnlyTheFirst65536Categories) {
    LimitFixture m;
    // Room for 65,537 answers; the categories lie in unmapped memory and so
    // read 0, whose figure is 24.
    const std::uint32_t output = 0x30000000;
    // 65,537 answers of 8 bytes need 0x80008 bytes, which rounds up to 0x81000 in whole pages.
    mem::map_range(m.memory(), output, 0x20000000, 0x81000, 3, mem::MemoryState::Private);
    testkit::LogCapture log;
    m.call(0x39, {output, 0, 0x40000000, 0xFFFFFFFF});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.word(output + 8 * 65535), 24u);
    // One past the cap: an answered category would have put 24 here, so 0 shows that the call
    // stopped in time.
    EXPECT_EQ(m.word(output + 8 * 65536), 0u);
    EXPECT_EQ(svc_messages(log, Level::Warn),
              std::vector<std::string>{
                  "svcGetResourceLimitLimitValues with 4294967295 categories, answering the first 65536"});
}

TEST(SvcDebug, BreakLogsReasonStateAndRecentAddressesAndFaults) {
    SvcMachine m;
    // 30 pass starts written round the ring, Thumb ones with bit 0 set.
    for (std::uint32_t i = 0; i < 30; ++i) {
        // Bit 0 marks a Thumb address; the log clears it and prints T instead.
        m.machine.pc_history[i] = 0x00100000 + 0x10 * i + (i % 2);
    }
    m.machine.pc_history_position = 30;
    // Reason 1 is reported as "assert". The call leaves it in r0, as the last check shows.
    m.machine.cpu.regs[0] = 1;
    testkit::LogCapture log;
    m.call(0x3C);
    std::vector<std::string> expected{"guest called svcBreak (assert) at 0x00100000",
                                      orvane_cpu::format_cpu_state(m.machine.cpu),
                                      "the instructions leading here were:"};
    // The newest 24 of the 30 starts are listed, oldest first, so the list begins at entry 6.
    for (std::uint32_t i = 6; i < 30; ++i) {
        expected.push_back(fmt::format("  0x{:08X} {}", 0x00100000 + 0x10 * i, i % 2 ? "T" : "A"));
    }
    EXPECT_EQ(svc_messages(log, Level::Error), expected);
    EXPECT_TRUE(m.machine.faulted);
    EXPECT_EQ(m.r(0), 1u);
}

TEST(SvcDebug, BreakReasonsAndAShortHistoryInRingOrder) {
    struct Case {
        std::uint32_t reason;
        const char* name;
    };
    for (Case c : {Case{0, "panic"}, Case{2, "user"}, Case{3, "unknown"}, Case{0xFFFFFFFF, "unknown"}}) {
        SvcMachine m;
        // The ring has gone round: the oldest entry sits at the position.
        m.machine.pc_history.fill(0);
        m.machine.pc_history[62] = 0x00200000;
        m.machine.pc_history[63] = 0x00200010;
        m.machine.pc_history[0] = 0x00200021;
        // The position keeps counting past the 64 slots: 126 modulo 64 is 62, the next slot to be
        // written and so the oldest. Reading from there gives slots 62, 63 and 0 in order, and
        // slots holding 0 are left out.
        m.machine.pc_history_position = 62 + 64;
        testkit::LogCapture log;
        m.call(0x3C, {c.reason});
        auto errors = svc_messages(log, Level::Error);
        // Three heading lines and three addresses. The count must hold before the iterator
        // arithmetic below, which skips the first three.
        ASSERT_EQ(errors.size(), 6u);
        EXPECT_EQ(errors[0], fmt::format("guest called svcBreak ({}) at 0x00100000", c.name));
        EXPECT_EQ(std::vector<std::string>(errors.begin() + 3, errors.end()),
                  (std::vector<std::string>{"  0x00200000 A", "  0x00200010 A", "  0x00200020 T"}));
    }
}

TEST(SvcDebug, OutputDebugStringLogsAndKeepsTheTrimmedText) {
    struct Case {
        std::string bytes;
        std::uint32_t length;
        std::string text;
    };
    // The length bounds the read, so "rest" is dropped, and 4,096 bytes is the most that is taken.
    // White space is trimmed at the end but kept at the front. A byte that is not valid UTF-8
    // becomes the replacement character, and empty text still produces a line.
    const Case cases[] = {
        {"hello\n", 6, "hello"},
        {"hello\nrest", 6, "hello"},
        {"  indented \t\r\n", 14, "  indented"},
        {"bad \xFF byte", 10, "bad \xEF\xBF\xBD byte"},
        {" \n", 2, ""},
        {"", 0, ""},
        {std::string(5000, 'x'), 5000, std::string(4096, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SvcMachine m;
        // Text already there shows that the call appends and does not replace.
        m.machine.guest_output = "before\n";
        m.set_bytes(data_start, c.bytes);
        testkit::LogCapture log;
        m.call(0x3D, {data_start, c.length});
        EXPECT_EQ(m.r(0), 0u);
        EXPECT_EQ(svc_messages(log, Level::Info), std::vector<std::string>{"[guest] " + c.text});
        EXPECT_EQ(m.machine.guest_output, "before\n" + c.text + "\n");
    }
}

// Unmapped bytes read as NULs, which are text, not white space: all 4,096
// of them are kept.
TEST(SvcDebug, OutputDebugStringFromUnmappedMemoryReadsZeros) {
    SvcMachine m;
    // The length of 0xFFFFFFFF is cut to 4,096, so the call ends quickly and succeeds.
    m.call(0x3D, {0x30000000, 0xFFFFFFFF});
    EXPECT_EQ(m.r(0), 0u);
    EXPECT_EQ(m.machine.guest_output, std::string(4096, '\0') + "\n");
}

// A guest printing in a loop reached 721 MB resident: only the newest
// mebibyte of its text is kept, and it starts at the beginning of a line.
TEST(SvcDebug, GuestOutputKeepsTheNewestMebibyteInWholeLines) {
    SvcMachine m;
    testkit::LogCapture log("warn");
    const std::size_t limit = std::size_t{1} << 20;
    std::string last;
    for (int i = 0; i < 300; ++i) {
        // Nine characters and 4,000 letters, plus the newline the call adds, make 4,010 bytes a
        // line. 300 lines come to 1,203,000 bytes, past the limit of 1,048,576, so the oldest ones
        // must go.
        last = fmt::format("line {:03} ", i) + std::string(4000, 'a' + i % 26);
        m.set_bytes(data_start, last);
        m.call(0x3D, {data_start, static_cast<std::uint32_t>(last.size())});
        // Checked after each call, so the text may not pass the limit even for a moment between
        // two calls.
        ASSERT_LE(m.machine.guest_output.size(), limit);
    }
    const std::string& kept = m.machine.guest_output;
    EXPECT_TRUE(kept.ends_with(last + "\n"));
    EXPECT_TRUE(kept.starts_with("line ")) << kept.substr(0, 20);
    EXPECT_GT(kept.size(), limit - 4100) << "no more than one line's worth is dropped beyond the limit";
    // If the newlines times 4,010 equal the size, the text is whole lines only. By these numbers
    // 261 lines fit, which is 1,046,610 bytes.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n') * 4010, static_cast<std::ptrdiff_t>(kept.size()));
}

// The same bad call in a loop used to write one warning per call (a title
// waiting on handle 0 wrote 250,000 lines in 600 frames): now one per call
// site, the rest counted.
TEST(SvcDebug, RepeatedInvalidHandleWarnsOncePerCallSite) {
    SvcMachine m;
    testkit::LogCapture log("warn");
    for (int i = 0; i < 1000; ++i) {
        // r15 does not change between rounds, so the thousand calls share one call site, and each
        // must still get the error in r0.
        m.call(0x24, {0, 0, 0, 0});
        EXPECT_EQ(m.r(0), 0xD8E007F7u);
    }
    EXPECT_EQ(svc_messages(log, Level::Warn).size(), 1u);
    auto repeats = platform::log::repeats();
    ASSERT_EQ(repeats.size(), 1u);
    // The count includes the warning that was written: one line in the log and 999 held back.
    EXPECT_EQ(repeats[0].count, 1000u);
    EXPECT_EQ(repeats[0].kind, "WaitSynchronization1 invalid handle");
}

}  // namespace

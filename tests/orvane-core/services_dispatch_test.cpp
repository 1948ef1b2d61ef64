// Routing requests by service name, the stub and no-network replies, the
// once-map and requests no thread can be answered in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services_fixture.h"

namespace {

using namespace services_test;
using platform::log::Level;
using svc::ServiceRoute;

// The low bits are clear, so OR-ing in a route keeps it readable, and a reply without the mark did
// not come from a spy.
constexpr std::uint32_t spy_mark = 0x5EE00000;

// Each spy answers with its route in word 0 and the header it was given in
// word 1; the three with extra arguments put them in words 2 and 3.
template <ServiceRoute route>
bool spy(core::Machine& m, svc::CommandBuffer b, std::uint32_t header) {
    svc::write_command_word(b, m.memory, 0, spy_mark | static_cast<std::uint32_t>(route));
    svc::write_command_word(b, m.memory, 1, header);
    return true;
}

bool fs_spy(core::Machine& m, svc::CommandBuffer b, std::uint32_t header, const svc::ServiceRequest& request) {
    spy<ServiceRoute::Fs>(m, b, header);
    // 0xFFFF stands for no session, so that case cannot be mistaken for session 0.
    svc::write_command_word(b, m.memory, 2, request.session.value_or(0xFFFF));
    svc::write_command_word(b, m.memory, 3, static_cast<std::uint32_t>(request.name.size()));
    return true;
}

// Takes a plain number, not an optional: the dispatcher has to settle a missing session before the
// call.
bool csnd_spy(core::Machine& m, svc::CommandBuffer b, std::uint32_t header, std::uint32_t session) {
    spy<ServiceRoute::Csnd>(m, b, header);
    svc::write_command_word(b, m.memory, 2, session);
    return true;
}

bool misc_spy(core::Machine& m, svc::CommandBuffer b, std::uint32_t header, std::string_view name) {
    spy<ServiceRoute::Misc>(m, b, header);
    // Word 2 is left alone, so the name length sits in word 3 as it does for `fs_spy`.
    svc::write_command_word(b, m.memory, 3, static_cast<std::uint32_t>(name.size()));
    return true;
}

// Returns false without touching the buffer, which leaves the reply to the dispatcher.
bool decline(core::Machine&, svc::CommandBuffer, std::uint32_t) { return false; }

svc::ServiceHandlers spies() {
    // Designated initialisers must follow the order in which the members are declared, so a new
    // handler has to go in at its own place.
    return svc::ServiceHandlers{
        .srv = spy<ServiceRoute::Srv>,
        .apt = spy<ServiceRoute::Apt>,
        .cfg = spy<ServiceRoute::Cfg>,
        .err = spy<ServiceRoute::Err>,
        .y2r = spy<ServiceRoute::Y2r>,
        .frd = spy<ServiceRoute::Frd>,
        .nfc = spy<ServiceRoute::Nfc>,
        .cam = spy<ServiceRoute::Cam>,
        .mic = spy<ServiceRoute::Mic>,
        .fs = fs_spy,
        .ldr_ro = spy<ServiceRoute::LdrRo>,
        .ir_rst = spy<ServiceRoute::IrRst>,
        .cecd = spy<ServiceRoute::Cecd>,
        .boss = spy<ServiceRoute::Boss>,
        .plg_ldr = spy<ServiceRoute::PlgLdr>,
        .ir = spy<ServiceRoute::Ir>,
        .gsp_gpu = spy<ServiceRoute::GspGpu>,
        .hid = spy<ServiceRoute::Hid>,
        .dsp = spy<ServiceRoute::Dsp>,
        .csnd = csnd_spy,
        .uds = spy<ServiceRoute::Uds>,
        .dlp = spy<ServiceRoute::Dlp>,
        .misc = misc_spy,
    };
}

TEST(Routing, EveryNameReachesItsHandlerByExactMatch) {
    struct Case {
        // A std::string and not a char pointer, so that the name with a trailing null keeps its
        // length of 8 and stays different from "fs:USER".
        std::string name;
        ServiceRoute route;
    };
    const Case cases[] = {
        {"srv:", ServiceRoute::Srv},         {"srv:pm", ServiceRoute::Srv},       {"APT:U", ServiceRoute::Apt},
        {"APT:A", ServiceRoute::Apt},        {"APT:S", ServiceRoute::Apt},        {"cfg:u", ServiceRoute::Cfg},
        {"cfg:s", ServiceRoute::Cfg},        {"cfg:i", ServiceRoute::Cfg},        {"err:f", ServiceRoute::Err},
        {"y2r:u", ServiceRoute::Y2r},        {"frd:u", ServiceRoute::Frd},        {"frd:a", ServiceRoute::Frd},
        {"nfc:u", ServiceRoute::Nfc},        {"nfc:m", ServiceRoute::Nfc},        {"cam:u", ServiceRoute::Cam},
        {"cam:s", ServiceRoute::Cam},        {"mic:u", ServiceRoute::Mic},        {"FSFile", ServiceRoute::Fs},
        {"ldr:ro", ServiceRoute::LdrRo},     {"ir:rst", ServiceRoute::IrRst},     {"cecd:u", ServiceRoute::Cecd},
        {"cecd:s", ServiceRoute::Cecd},      {"boss:U", ServiceRoute::Boss},      {"boss:P", ServiceRoute::Boss},
        {"fs:USER", ServiceRoute::Fs},       {"plg:ldr", ServiceRoute::PlgLdr},   {"ir:USER", ServiceRoute::Ir},
        {"gsp::Gpu", ServiceRoute::GspGpu},  {"hid:USER", ServiceRoute::Hid},     {"hid:SPVR", ServiceRoute::Hid},
        {"dsp::DSP", ServiceRoute::Dsp},     {"csnd:SND", ServiceRoute::Csnd},    {"nwm::UDS", ServiceRoute::Uds},
        {"dlp:SRVR", ServiceRoute::Dlp},     {"FSDirectory", ServiceRoute::Fs},
        // Near misses go to the small services.
        {"srv:x", ServiceRoute::Misc},       {"srv", ServiceRoute::Misc},         {"SRV:", ServiceRoute::Misc},
        {"apt:u", ServiceRoute::Misc},       {"cfg:u ", ServiceRoute::Misc},      {"hid:USE", ServiceRoute::Misc},
        {"ac:u", ServiceRoute::Misc},        {"", ServiceRoute::Misc},            {"xyz:abc", ServiceRoute::Misc},
        {std::string("fs:USER\0", 8), ServiceRoute::Misc},
    };
    const svc::ServiceHandlers handlers = spies();
    for (const Case& c : cases) {
        // Checks the lookup on its own first, then the same name through the dispatcher, so a
        // failure shows which of the two is wrong.
        EXPECT_EQ(svc::route_service(c.name), c.route) << c.name;
        // A new machine for each name keeps the count of unhandled commands at the end about this
        // request alone.
        ServiceMachine sm;
        sm.set_words({0x00030042});
        sm.request(c.name, handlers);
        EXPECT_EQ(sm.word(0), spy_mark | static_cast<std::uint32_t>(c.route)) << c.name;
        EXPECT_EQ(sm.word(1), 0x00030042u) << c.name << ": the handler gets the request header";
        // The length shows that the name arrives uncut: 8 for the one ending in a null, 0 for the
        // empty one.
        if (c.route == ServiceRoute::Misc) {
            EXPECT_EQ(sm.word(3), c.name.size()) << c.name;
        }
        EXPECT_TRUE(sm.machine.unhandled_commands.empty()) << c.name << ": a served request is not counted";
    }
}

TEST(Routing, TheSessionValueReachesFsAndCsnd) {
    const svc::ServiceHandlers handlers = spies();
    struct Case {
        const char* name;
        std::optional<std::uint32_t> session;
        std::uint32_t seen;
    };
    const Case cases[] = {
        {"FSFile", 7, 7},
        {"FSDirectory", std::nullopt, 0xFFFF},  // fs sees the request as it came
        {"csnd:SND", 3, 3},
        {"csnd:SND", std::nullopt, 0},  // a port carries no session
    };
    for (const Case& c : cases) {
        ServiceMachine sm;
        // Built by hand so that the session can be absent as well as set. The spies put what they
        // were given in word 2.
        svc::dispatch_service_request(sm.machine, svc::ServiceRequest{c.name, c.session}, handlers);
        EXPECT_EQ(sm.word(2), c.seen) << c.name;
    }
}

TEST(Dispatch, AnUnservedCommandIsLoggedOnceAndAnsweredWithZeros) {
    ServiceMachine sm;
    testkit::LogCapture log;
    // Two identical requests: both are counted and answered, but only the first is logged.
    for (int round = 0; round < 2; ++round) {
        // Filled before the request is written, so words the dispatcher leaves alone can be told
        // from words it sets to zero.
        sm.fill(16, untouched);
        // 0x0102 means four normal words (4 << 6) and two translate words. The log line lists the
        // four only; 0x55 and 0x66 are left out.
        sm.set_words({0x00050102, 1, 2, 3, 4, 0x55, 0x66});
        sm.request("xyz:abc");
        // The stub reply is eight words: the header with one normal word announced, then seven
        // zeros that clear old arguments. The ninth word must survive.
        EXPECT_EQ(sm.words(9), (std::vector<std::uint32_t>{0x00050040, 0, 0, 0, 0, 0, 0, 0, untouched})) << round;
    }
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services"),
              (std::vector<std::string>{
                  "unimplemented xyz:abc command 0x0005(0x00000001, 0x00000002, 0x00000003, 0x00000004)"}));
    // The key is the service name with the command number; the value is the number of requests.
    EXPECT_EQ(sm.machine.unhandled_commands, (svc::UnhandledCommands{{{"xyz:abc", 5}, 2}}));
}

TEST(Dispatch, TheStubLineShowsAtMostEightWords) {
    struct Case {
        std::uint32_t header;
        const char* line;
    };
    // The count comes from bits 6 and up of the header: 0x300 >> 6 is 12 and 0xFFF >> 6 is 63,
    // both cut to eight, while 0 gives empty brackets.
    const Case cases[] = {
        {0x00060300,  // twelve normal words
         "unimplemented xyz:abc command 0x0006(0x00000001, 0x00000002, 0x00000003, 0x00000004, 0x00000005, "
         "0x00000006, 0x00000007, 0x00000008)"},
        {0x00070000, "unimplemented xyz:abc command 0x0007()"},
        {0xFFFF0FFF,  // the bits between the counts are not read
         "unimplemented xyz:abc command 0xFFFF(0x00000001, 0x00000002, 0x00000003, 0x00000004, 0x00000005, "
         "0x00000006, 0x00000007, 0x00000008)"},
    };
    for (const Case& c : cases) {
        ServiceMachine sm;
        testkit::LogCapture log;
        // Twelve arguments are really there, so the missing 9 to 12 are due to the limit and not
        // to an empty buffer.
        sm.set_words({c.header, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
        sm.request("xyz:abc");
        EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services"), (std::vector<std::string>{c.line}));
    }
}

TEST(Dispatch, NetworkServicesAnswerThatThereIsNoNetwork) {
    struct Case {
        const char* name;
        std::uint32_t header;
        std::uint32_t result;
        const char* line;
    };
    // Two error codes: the local wireless services dlp:SRVR and nwm::UDS report WIRELESS_OFF, the
    // others NOT_CONNECTED. The log line names the code that was sent.
    const Case cases[] = {
        {"frd:u", 0x00030000, 0xC8809C0C,
         "network service frd:u command 0x0003: no network, replying NOT_CONNECTED (0xC8809C0C) instead of "
         "stubbing success"},
        {"ac:u", 0x00040040, 0xC8809C0C,
         "network service ac:u command 0x0004: no network, replying NOT_CONNECTED (0xC8809C0C) instead of "
         "stubbing success"},
        {"nim:aoc", 0x00090000, 0xC8809C0C,
         "network service nim:aoc command 0x0009: no network, replying NOT_CONNECTED (0xC8809C0C) instead of "
         "stubbing success"},
        {"dlp:SRVR", 0x00020000, 0xC9411002,
         "network service dlp:SRVR command 0x0002: no network, replying WIRELESS_OFF (0xC9411002) instead of "
         "stubbing success"},
        {"nwm::UDS", 0x00030000, 0xC9411002,
         "network service nwm::UDS command 0x0003: no network, replying WIRELESS_OFF (0xC9411002) instead of "
         "stubbing success"},
    };
    for (const Case& c : cases) {
        ServiceMachine sm;
        testkit::LogCapture log;
        for (int round = 0; round < 3; ++round) {
            sm.fill(16, untouched);
            sm.set_words({c.header, 1});
            sm.request(c.name);
            // Only the header and the result are written, unlike the stub's eight words, so word 2
            // keeps its fill. For 0x00040040 the reply header is again 0x00040040.
            EXPECT_EQ(sm.words(3), (std::vector<std::uint32_t>{(c.header & 0xFFFF0000) | 0x40, c.result, untouched}))
                << c.name;
        }
        EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services"), (std::vector<std::string>{c.line}));
        // These requests are counted in the same map as the stubbed ones, under the command number
        // from the header's high half.
        EXPECT_EQ(sm.machine.unhandled_commands.at({c.name, static_cast<std::uint16_t>(c.header >> 16)}), 3u);
    }
}

TEST(Dispatch, OneCommandOnTwoServicesCountsTwice) {
    ServiceMachine sm;
    testkit::LogCapture log;
    // The same command number goes to three services, one of them twice. Each name has its own
    // entry, and the repeat of xyz:a raises its count to 2 without a new log line, which leaves
    // three.
    for (const char* name : {"xyz:b", "xyz:a", "ssl:C", "xyz:a"}) {
        sm.set_words({0x00020000});
        sm.request(name);
    }
    EXPECT_EQ(sm.machine.unhandled_commands,
              (svc::UnhandledCommands{{{"ssl:C", 2}, 1}, {{"xyz:a", 2}, 2}, {{"xyz:b", 2}, 1}}));
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services").size(), 3u);
}

TEST(Dispatch, TheCountStopsAtItsMaximumWithoutLoggingAgain) {
    ServiceMachine sm;
    // Starts at the largest value. One more step would wrap to 0, and the command would then look
    // new and be logged again.
    sm.machine.unhandled_commands[{"xyz:abc", 1}] = 0xFFFFFFFF;
    testkit::LogCapture log;
    for (int round = 0; round < 2; ++round) {
        sm.set_words({0x00010000});
        sm.request("xyz:abc");
    }
    EXPECT_EQ(sm.machine.unhandled_commands.at({"xyz:abc", 1}), 0xFFFFFFFFu);
    EXPECT_TRUE(messages_at(log, Level::Warn, "orvane_core::services").empty());
}

TEST(Dispatch, ADeclinedRequestGetsTheDispatchersAnswer) {
    svc::ServiceHandlers handlers = spies();
    // Only this entry is replaced; the other spies stay in the table.
    handlers.srv = decline;
    ServiceMachine sm;
    sm.set_words({0x00030000});
    sm.request("srv:", handlers);
    EXPECT_EQ(sm.words(2), (std::vector<std::uint32_t>{0x00030040, 0}));
    // A declined request is counted like one that no handler knows.
    EXPECT_EQ(sm.machine.unhandled_commands.at({"srv:", 3}), 1u);

    // An empty entry in a table declines too.
    handlers.cfg = nullptr;
    sm.set_words({0x00040000});
    sm.request("cfg:u", handlers);
    EXPECT_EQ(sm.words(2), (std::vector<std::uint32_t>{0x00040040, 0}));
}

TEST(Dispatch, WritesATraceLineOfTheRequest) {
    ServiceMachine sm;
    testkit::LogCapture log;
    // Only the header is set, as both numbers come from it: 0x0102 >> 6 is 4 and the low six bits
    // are 2.
    sm.set_words({0x00050102});
    // The spies serve this request, so the trace line does not depend on a command being
    // unhandled.
    sm.request("xyz:abc", spies());
    EXPECT_EQ(messages_at(log, Level::Trace, "orvane_core::services"),
              (std::vector<std::string>{"IPC xyz:abc cmd 0x0005 (4 normal, 2 translate)"}));
}

TEST(Dispatch, WithoutACurrentThreadNothingIsReadOrWritten) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> current;
    };
    // Both cases must be caught before the thread's command buffer is looked up: an empty index,
    // and one with no thread behind it.
    const Case cases[] = {{"no current thread", std::nullopt}, {"a current index past the threads", 5}};
    for (const Case& c : cases) {
        ServiceMachine sm;
        testkit::LogCapture log;
        sm.set_words({0x00050102, 1, 2, 3, 4});
        sm.machine.kernel.current = c.current;
        // Taken before the requests, since a stray access to unmapped memory would be the only
        // trace of a read through a missing thread.
        const std::uint64_t accesses = sm.memory().unmapped_accesses;
        // One request that a spy would serve and one that would get the no-network reply, so both
        // ways of answering are covered.
        sm.request("xyz:abc", spies());
        sm.request("frd:u");
        EXPECT_EQ(sm.words(5), (std::vector<std::uint32_t>{0x00050102, 1, 2, 3, 4})) << c.what;
        EXPECT_TRUE(sm.machine.unhandled_commands.empty()) << c.what;
        EXPECT_TRUE(log.records().empty()) << c.what;
        EXPECT_EQ(sm.memory().unmapped_accesses, accesses) << c.what;
    }
}

TEST(Dispatch, AnUnmappedCommandBufferReadsZerosAndDropsTheReply) {
    ServiceMachine sm;
    // Nothing is mapped here. The command buffer lies 0x80 into the thread's area, hence the
    // address 0x30000080 in the warning.
    sm.machine.kernel.threads[0].tls = 0x30000000;
    testkit::LogCapture log;
    sm.request("xyz:abc");
    sm.request("xyz:abc");
    // Header 0: command 0, no words; the eight reply words went nowhere.
    EXPECT_EQ(sm.machine.unhandled_commands.at({"xyz:abc", 0}), 2u);
    // Nine accesses per request, one header read and eight reply writes, times two. They are
    // counted under the page's address, while the warning appears once and gives the first address
    // touched.
    EXPECT_EQ(sm.memory().unmapped_pages.at(0x30000000), 18u);
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::memory"),
              (std::vector<std::string>{"access to unmapped guest address 0x30000080"}));
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::services"),
              (std::vector<std::string>{"unimplemented xyz:abc command 0x0000()"}));
}

}  // namespace

// The dispatcher: which numbers are served, the answer to the others, the
// common invalid-handle answer, the call address and the duration rule.
#include <gtest/gtest.h>

#include <set>

#include "svc_fixture.h"

namespace {

using namespace svc_test;
using platform::log::Level;

// Tests how a supervisor call is routed by its number and what the guest gets back in its
// registers and the log. This set is the expected list of served numbers, and the first test holds
// the dispatcher and svc_call_name to it, so serving a new number means adding it here. Each test
// loads registers, dispatches, then reads r0 and the captured messages. The call address derived
// from r15 ties them together, since warnings carry it and are limited by it. The last two tests
// call the tick conversion and the thread lookup directly.
const std::set<std::uint32_t> served_numbers = {
    0x01, 0x02, 0x03, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x11, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
    0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x27, 0x28, 0x2A, 0x2B,
    0x2D, 0x32, 0x35, 0x37, 0x38, 0x39, 0x3A, 0x3C, 0x3D, 0x54, 0x55, 0x56, 0x7C, 0x94, 0xB3,
};

bool unimplemented_logged(const testkit::LogCapture& log) {
    for (const std::string& message : svc_messages(log, Level::Warn)) {
        // Matches the start only, since the number, address and registers that follow differ from
        // call to call.
        if (message.starts_with("unimplemented svc")) return true;
    }
    return false;
}

TEST(SvcDispatch, EveryNumberUpTo0x1FFIsServedOrAnsweredNotImplemented) {
    for (std::uint32_t number = 0; number <= 0x1FF; ++number) {
        SCOPED_TRACE(testing::Message() << "svc 0x" << std::hex << number);
        // A new machine for each of the 512 numbers, so that a call which changes threads or
        // memory cannot affect the next one.
        SvcMachine m;
        testkit::LogCapture log;
        // Zero arguments reach every served call harmlessly.
        m.call(number, {0, 0, 0, 0, 0, 0});
        bool served = served_numbers.contains(number);
        // The name table, the warning and the result must agree: an unserved number has no name,
        // logs a warning and answers not implemented.
        EXPECT_EQ(k::svc_call_name(number).has_value(), served);
        EXPECT_EQ(unimplemented_logged(log), !served);
        if (!served) {
            EXPECT_EQ(m.r(0), k::result_not_implemented);
        }
    }
}

TEST(SvcDispatch, DataCacheCallsAnswerZeroSilently) {
    for (std::uint32_t number : {0x54u, 0x55u, 0x56u}) {
        SvcMachine m;
        // Captured from debug up, because the default also takes in the trace line written for
        // each call and the log would not be empty.
        testkit::LogCapture log("debug");
        m.call(number, {0xDEAD, 7, 8});
        EXPECT_EQ(m.r(0), 0u);
        // r1 still holds its argument: the call answers in r0 and leaves this register alone.
        EXPECT_EQ(m.r(1), 7u);
        EXPECT_TRUE(log.messages(k::svc_log_target).empty());
    }
}

// Logged once per call site: a guest calling it in a loop must not flood the
// log. Every call is still answered.
TEST(SvcDispatch, UnservedNumberLogsArgumentsAndCallAddressOncePerCallSite) {
    SvcMachine m;
    testkit::LogCapture log;
    // In ARM state r15 stands 4 past the call, so 0x00100004 is logged as 0x00100000.
    m.machine.cpu.regs[15] = 0x00100004;
    m.call(0x05, {1, 2, 3, 4});
    EXPECT_EQ(m.r(0), 0xD8C003FFu);
    m.call(0x05, {1, 2, 3, 4});
    EXPECT_EQ(m.r(0), 0xD8C003FFu);
    // Moving r15 by 0x100 makes a new call site, so the same number with the same arguments is
    // logged again.
    m.machine.cpu.regs[15] = 0x00100104;
    m.call(0x05, {1, 2, 3, 4});
    EXPECT_EQ(svc_messages(log, Level::Warn),
              (std::vector<std::string>{
                  "unimplemented svc 0x05 at 0x00100000 (r0=00000001 r1=00000002 r2=00000003 r3=00000004)",
                  "unimplemented svc 0x05 at 0x00100100 (r0=00000001 r1=00000002 r2=00000003 r3=00000004)"}));
}

TEST(SvcDispatch, CallAddressIsTheSvcInstructionInBothStates) {
    struct Case {
        bool thumb;
        std::uint32_t r15;
        std::uint32_t address;
    };
    // An SVC takes 4 bytes in ARM state and 2 in Thumb, so that much is taken off r15: 0x00234566
    // in Thumb gives 0x00234564.
    for (Case c : {Case{false, 0x00100004, 0x00100000}, Case{true, 0x00100002, 0x00100000},
                   Case{true, 0x00234566, 0x00234564}}) {
        SvcMachine m;
        testkit::LogCapture log;
        m.machine.cpu.cpsr.t = c.thumb;
        m.machine.cpu.regs[15] = c.r15;
        // 0x1FF is unserved, so it produces a warning that carries the address.
        m.call(0x1FF);
        EXPECT_EQ(k::svc_call_address(m.machine.cpu), c.address);
        ASSERT_EQ(svc_messages(log, Level::Warn).size(), 1u);
        EXPECT_NE(svc_messages(log, Level::Warn)[0].find(fmt::format(" at 0x{:08X} ", c.address)), std::string::npos);
    }
}

TEST(SvcDispatch, TraceLineNamesThreadNumberRegistersAndLinkRegister) {
    SvcMachine m;
    testkit::LogCapture log;
    m.machine.cpu.regs[14] = 0x00101234;
    m.call(0x55, {0xA, 0xB, 0xC, 0xD});
    auto traces = svc_messages(log, Level::Trace);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces[0],
              "[main] svc 0x55 r0=0000000A r1=0000000B r2=0000000C r3=0000000D @0x00100000 lr 0x00101234");

    // With no current thread there is no name to print, and the line must show a question mark
    // instead of reading a thread that is not there.
    m.kernel().current.reset();
    log.clear();
    m.call(0x55);
    ASSERT_FALSE(svc_messages(log, Level::Trace).empty());
    EXPECT_TRUE(svc_messages(log, Level::Trace)[0].starts_with("[?] svc 0x55"));
}

// Each caller of the common answer names itself, with its handle taken from
// its own register.
TEST(SvcDispatch, InvalidHandleAnswerNamesEachCaller) {
    struct Case {
        std::uint32_t number;
        unsigned handle_register;
        const char* name;
    };
    const Case cases[] = {
        {0x0B, 1, "svcGetThreadPriority"}, {0x0C, 0, "svcSetThreadPriority"}, {0x14, 0, "svcReleaseMutex"},
        {0x16, 1, "svcReleaseSemaphore"},  {0x18, 0, "svcSignalEvent"},       {0x19, 0, "svcClearEvent"},
        {0x1B, 0, "svcSetTimer"},          {0x1F, 0, "svcMapMemoryBlock"},    {0x22, 0, "svcArbitrateAddress"},
        {0x37, 1, "svcGetThreadId"},       {0xB3, 0, "svcControlProcess"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SvcMachine m;
        testkit::LogCapture log;
        // With the other registers at zero, a call that took its handle from the wrong one would
        // report 0x0 instead of 0x1234.
        m.machine.cpu.regs = {};
        m.machine.cpu.regs[c.handle_register] = 0x1234;
        m.machine.cpu.regs[15] = 0x00100004;
        k::dispatch_svc(m.machine, c.number);
        EXPECT_EQ(m.r(0), 0xD8E007F7u);
        EXPECT_EQ(svc_messages(log, Level::Warn),
                  std::vector<std::string>{std::string(c.name) +
                                           ": handle 0x1234 does not exist (called from 0x00100000)"});
    }
}

TEST(SvcDispatch, NanosecondsBecomeTicksWithoutOverflow) {
    struct Case {
        std::uint64_t ns;
        std::uint64_t ticks;
    };
    // Whole seconds and the remainder are converted separately, then added: 1.5 s is 268,111,856 +
    // 134,055,928. Multiplying the nanoseconds by the rate in one step would pass 64 bits from
    // about 69 seconds on. Fractions are dropped, so one nanosecond short of a second gives
    // 268,111,855.
    const Case cases[] = {
        {0, 0},
        {1, 0},
        {4, 1},  // 4 * 0.268 rounds down to 1
        {1'000'000'000, 268'111'856},
        {1'500'000'000, 268'111'856 + 134'055'928},
        {999'999'999, 268'111'855},
        // 2^63 - 1 ns: whole seconds times the rate still fit.
        {0x7FFFFFFFFFFFFFFF, 9'223'372'036ull * 268'111'856 + 854'775'807ull * 268'111'856 / 1'000'000'000},
        {0xFFFFFFFFFFFFFFFF, 18'446'744'073ull * 268'111'856 + 709'551'615ull * 268'111'856 / 1'000'000'000},
    };
    for (const Case& c : cases) EXPECT_EQ(k::nanoseconds_to_ticks(c.ns), c.ticks) << c.ns;
}

TEST(SvcDispatch, ThreadByHandleTakesOnlyThreadsAndTheCurrentPseudoHandle) {
    SvcMachine m;
    std::uint32_t other = m.add_thread();
    std::uint32_t thread_handle = k::new_handle(m.kernel(), k::thread_object(m.kernel(), other), "Thread");
    std::uint32_t event_handle = k::create_named_event(m.kernel(), 0, "Event").handle;

    EXPECT_EQ(k::thread_by_handle(m.kernel(), k::current_thread_handle), m.kernel().current);
    EXPECT_EQ(k::thread_by_handle(m.kernel(), thread_handle), other);
    // Handles that name something other than a thread give nothing, just like the unknown 0x4321
    // below.
    EXPECT_EQ(k::thread_by_handle(m.kernel(), k::current_process_handle), std::nullopt);
    EXPECT_EQ(k::thread_by_handle(m.kernel(), event_handle), std::nullopt);
    EXPECT_EQ(k::thread_by_handle(m.kernel(), 0x4321), std::nullopt);
    // The current-thread pseudo-handle depends on there being a current thread; without one it
    // must give nothing.
    m.kernel().current.reset();
    EXPECT_EQ(k::thread_by_handle(m.kernel(), k::current_thread_handle), std::nullopt);
}

}  // namespace

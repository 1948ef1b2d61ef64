// APT: the start-up a homebrew program sends, the parameter slot, library
// applets, the stored argument, the Mii selector's answer and guest buffers
// that point nowhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/services/apt.h"
#include "orvane_core/services/cfg.h"
#include "platform/text.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<std::uint8_t>;
namespace k = orvane_core::kernel;

// Where replies copy their bytes, kept apart from `source_area`, from which requests are read, so
// a reply cannot overwrite its own input.
constexpr std::uint32_t static_area = data_start + 0x4000;
constexpr std::uint32_t source_area = data_start + 0x1000;

struct AptMachine : ServiceMachine {
    using ServiceMachine::ServiceMachine;

    // Sends one request and returns the first `reply_words` words of the buffer. The 16 words are
    // filled with a marker first, so a word the handler did not write shows up as the marker and
    // not as a leftover of an earlier request. `this->` is needed because the parameter hides the
    // method of the same name.
    Words ask(std::initializer_list<std::uint32_t> request, std::uint32_t reply_words, const char* name = "APT:U") {
        fill(16, untouched);
        set_words(request);
        this->request(name);
        return words(reply_words);
    }
    // `at` throws for a handle the kernel does not know, so a wrong reply word fails the test
    // here.
    std::uint32_t object(std::uint32_t handle) { return machine.kernel.handles.map.at(handle); }
    template <class Kind>
    Kind* as(std::uint32_t handle) {
        return k::object_as<Kind>(machine.kernel, object(handle));
    }
    // Receive (0xD) or glance (0xE) into a static buffer of `size` bytes.
    Words receive(std::uint32_t command, std::uint32_t size = 0x1000) {
        // The size is given twice, once in the static buffer's descriptor and once as a request
        // word. The header for 0xD becomes 0x000D0080, a command with two plain parameters.
        set_static_buffer(0, static_area, size);
        return ask({(command << 16) | 0x80, 0x300, size}, 9);
    }
    std::string handle_name(std::uint32_t handle) { return machine.kernel.handles.names.at(handle); }
};

TEST(Apt, TheStartUpOfAHomebrewProgram) {
    core::MachineConfig config = core::default_machine_config();
    config.new_3ds = true;
    AptMachine am(config);
    testkit::LogCapture log("trace");

    Words lock = am.ask({0x00010040, 0}, 6, "APT:S");
    EXPECT_EQ(Words(lock.begin(), lock.begin() + 5), (Words{0x000100C2, 0, 0, 0, 0}));
    // The header 0x000100C2 announces three plain words and two for the handle, so the handle
    // itself is the last of the six.
    const std::uint32_t lock_handle = lock[5];
    ASSERT_NE(am.as<k::Mutex>(lock_handle), nullptr);
    EXPECT_EQ(am.as<k::Mutex>(lock_handle)->name, "APT:lock");
    EXPECT_FALSE(am.as<k::Mutex>(lock_handle)->owner);
    // WaitSynchronization1 takes the unlocked mutex, ReleaseMutex frees it.
    am.machine.cpu.regs[0] = lock_handle;
    // r2 and r3 are the low and high half of the timeout, together the largest signed 64-bit
    // value, which amounts to waiting without a limit.
    am.machine.cpu.regs[2] = 0xFFFFFFFF;
    am.machine.cpu.regs[3] = 0x7FFFFFFF;
    k::dispatch_svc(am.machine, 0x24);
    EXPECT_EQ(am.machine.cpu.regs[0], 0u);
    // Thread 0 now owns the mutex, which is what allows it to release it below.
    EXPECT_EQ(am.as<k::Mutex>(lock_handle)->owner, std::optional<std::uint32_t>{0});
    am.machine.cpu.regs[0] = lock_handle;
    k::dispatch_svc(am.machine, 0x14);
    EXPECT_FALSE(am.as<k::Mutex>(lock_handle)->owner);
    EXPECT_EQ(am.ask({0x00010040, 0}, 6, "APT:S")[5], lock_handle) << "the lock is made once";

    Words init = am.ask({0x00020080, 0x300, 0}, 5, "APT:S");
    EXPECT_EQ(Words(init.begin(), init.begin() + 3), (Words{0x00020043, 0, 0x04000000}));
    ASSERT_NE(am.as<k::Event>(init[3]), nullptr);
    ASSERT_NE(am.as<k::Event>(init[4]), nullptr);
    EXPECT_EQ(am.as<k::Event>(init[3])->name, "APT:notification");
    EXPECT_FALSE(am.as<k::Event>(init[3])->signalled);
    EXPECT_EQ(am.as<k::Event>(init[4])->name, "APT:parameter");
    // The parameter event starts out signalled because initializing already leaves a wake-up in
    // the slot; the notification event has nothing to report yet.
    EXPECT_TRUE(am.as<k::Event>(init[4])->signalled);
    EXPECT_TRUE(am.machine.apt.initialized);

    EXPECT_EQ(am.ask({0x00030040, 0}, 2, "APT:S"), (Words{0x00030040, 0}));
    EXPECT_EQ(am.ask({0x00430040, 0}, 2, "APT:S"), (Words{0x00430040, 0}));
    am.set_static_buffer(0, static_area, 0x1000);
    // The wake-up: sender 0, command 1, no bytes and no object. The 2 is a static buffer
    // descriptor for zero bytes, (0 << 14) | 2, followed by the buffer's address.
    EXPECT_EQ(am.ask({0x000D0080, 0x300, 0x1000}, 9, "APT:S"),
              (Words{0x000D0104, 0, 0, 1, 0, 0x10, 0, 2, static_area}));
    EXPECT_EQ(am.ask({0x000B0040, 0x300}, 3, "APT:S"), (Words{0x000B0080, 0, 0}));
    EXPECT_EQ(am.ask({0x004F0080, 1, 30}, 2, "APT:S"), (Words{0x004F0040, 0}));
    // The 30 is the value stored by command 0x4F just before.
    EXPECT_EQ(am.ask({0x00500040, 1}, 3, "APT:S"), (Words{0x00500080, 0, 30}));
    EXPECT_EQ(am.ask({0x01020000}, 3, "APT:S"), (Words{0x01020080, 0, 1}));
    EXPECT_FALSE(log.contains("unimplemented APT:S command"));

    // A command APT does not list gets the dispatcher's stub, logged once.
    EXPECT_EQ(am.ask({0x00220040, 7}, 8, "APT:S"), (Words{0x00220040, 0, 0, 0, 0, 0, 0, 0}));
    am.ask({0x00220040, 7}, 8, "APT:S");
    auto stub = messages_at(log, platform::log::Level::Warn, "orvane_core::services");
    EXPECT_EQ(std::count_if(stub.begin(), stub.end(),
                            [](const std::string& m) { return m.starts_with("unimplemented APT:S command 0x0022"); }),
              1);
}

TEST(Apt, ConstantAnswers) {
    struct Case {
        const char* what;
        bool new_3ds;
        Words request;
        Words reply;
    };
    // A 64-bit program id is answered low word first, so 0x0004000000F1A200 comes back as
    // 0x00F1A200 and then 0x00040000.
    const Case cases[] = {
        {"0x5", false, {0x00050040, 0x300}, {0x00050140, 0, 0, 0, 0x101, 0x300}},
        {"0x6 the program id", false, {0x00060040, 0}, {0x000601C0, 0, 0x00F1A200, 0x00040000, 0, 1, 1, 0}},
        {"0x35", false, {0x00350040, 0}, {0x003500C0, 0, 0, 0}},
        {"0x56", false, {0x00560000}, {0x00560080, 0, 1}},
        {"0x58 the program id", false, {0x00580002, 0, 0}, {0x005800C0, 0, 0x00F1A200, 0x00040000}},
        {"0x101 on an Old 3DS", false, {0x01010000}, {0x01010080, 0, 0}},
        {"0x103 on a New 3DS", true, {0x01030000}, {0x01030080, 0, 2}},
        {"0x103 on an Old 3DS", false, {0x01030000}, {0x01030080, 0, 1}},
        {"0xF empties the slot", false, {0x000F0040, 0}, {0x000F0080, 0, 1}},
    };
    for (const Case& c : cases) {
        core::MachineConfig config = core::default_machine_config();
        config.new_3ds = c.new_3ds;
        AptMachine am(config);
        am.machine.kernel.program_id = 0x0004000000F1A200;
        // The same steps as `ask`, written out because the request is a vector here and `ask`
        // takes an initializer list.
        am.fill(16, untouched);
        am.set_word_list(c.request);
        am.request("APT:U");
        EXPECT_EQ(am.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << c.what;
    }
}

TEST(Apt, HeadersOutsideTheRangeAreDeclined) {
    AptMachine am;
    // Commands 0x0 and 0x104 lie just outside the range, while 0x22 lies inside it but is not one
    // that APT answers. Returning false with the buffer untouched leaves the request for the
    // dispatcher to answer with its stub.
    for (std::uint32_t header : {0x00000040u, 0x01040000u, 0x00220000u}) {
        am.fill(16, untouched);
        am.set_words({header});
        EXPECT_FALSE(svc::handle_apt_request(am.machine, am.buffer(), header)) << std::hex << header;
        EXPECT_EQ(am.word(0), header) << "nothing written";
    }
}

TEST(AptParameters, InitializeTwiceGivesFourHandlesEachFollowedByAWakeUp) {
    AptMachine am;
    Words first = am.ask({0x00020080, 0x300, 0}, 5);
    Words received_first = am.receive(0xD);
    Words second = am.ask({0x00020080, 0x300, 0}, 5);
    Words received_second = am.receive(0xD);
    // A set drops duplicates, so four entries mean that the second call made new handles and did
    // not hand out the first pair again.
    std::set<std::uint32_t> handles{first[3], first[4], second[3], second[4]};
    EXPECT_EQ(handles.size(), 4u);
    for (const Words& r : {received_first, received_second}) {
        EXPECT_EQ(r, (Words{0x000D0104, 0, 0, 1, 0, 0x10, 0, 2, static_area}));
    }
}

TEST(AptParameters, GlanceThenReceiveGiveTheSameParameterWithNewHandles) {
    AptMachine am;
    am.ask({0x00020080, 0x300, 0}, 5);
    // Takes the wake-up out of the slot, so that what is received later can only be the applet's
    // answer.
    am.receive(0xD);
    // A prepared applet answered with capture memory gives a parameter with
    // an object.
    am.ask({0x00160040, 0x2B0}, 2);
    std::uint32_t size = 0x3000;
    mem::write_u32(am.memory(), source_area, 0, size);
    // Application 0x300 sends command 2 with four bytes to applet 0x2B0. Those bytes hold the
    // capture size, 0x3000, and the descriptor (4 << 14) | 2 gives their length.
    EXPECT_EQ(am.ask({0x000C0104, 0x300, 0x2B0, 2, 4, 0, 0, (4u << 14) | 2, source_area}, 2), (Words{0x000C0040, 0}));

    // The order matters: a glance leaves the parameter in the slot, a receive empties it. Both
    // make a new handle, so the two handles differ but lead to the same object.
    Words glance = am.receive(0xE);
    Words receive = am.receive(0xD);
    EXPECT_EQ(Words(glance.begin(), glance.begin() + 6), (Words{0x000E0104, 0, 0x2B0, 3, 0, 0x10}));
    EXPECT_EQ(Words(receive.begin(), receive.begin() + 6), (Words{0x000D0104, 0, 0x2B0, 3, 0, 0x10}));
    ASSERT_NE(glance[6], 0u);
    ASSERT_NE(receive[6], 0u);
    EXPECT_NE(glance[6], receive[6]);
    EXPECT_EQ(am.object(glance[6]), am.object(receive[6]));
    EXPECT_EQ(am.handle_name(receive[6]), "APT:parameter object");
    auto* capture = am.as<k::SharedMemory>(receive[6]);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->name, "APT:capture");
    EXPECT_EQ(capture->size, 0x3000u);
    EXPECT_FALSE(capture->mapped_at);
    // The slot is empty after the receive, and both commands must say so with an error instead of
    // repeating the old parameter.
    EXPECT_EQ(am.receive(0xD)[1], svc::apt_no_parameter);
    EXPECT_EQ(am.receive(0xE)[1], svc::apt_no_parameter);
}

TEST(AptParameters, CaptureMemoryIsKeptWhileLargeEnoughAndComesFromTheBaseRegionBottom) {
    AptMachine am;
    am.ask({0x00160040, 0x2B0}, 2);
    // Asks for a capture of `size` bytes and returns the object the answer carries. The parameter
    // is read straight from the slot and never received, so each call also replaces the one
    // before.
    auto send = [&am](std::uint32_t size) {
        mem::write_u32(am.memory(), source_area, 0, size);
        am.ask({0x000C0104, 0x300, 0x2B0, 2, 4, 0, 0, (4u << 14) | 2, source_area}, 2);
        return am.machine.apt.parameter->object;
    };
    auto first = send(0);
    ASSERT_TRUE(first);
    // The block is looked up and checked before the next `send`, which may add to the object
    // table, so the pointer is not used after that.
    const auto* block = k::object_as<k::SharedMemory>(am.machine.kernel, *first);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, mem::page_size) << "at least one page";
    const mem::Region& base = am.machine.memory.physical.regions[mem::region_base];
    EXPECT_EQ(block->physical, mem::fcram_base + base.first_page * mem::page_size);
    EXPECT_EQ(send(0x1000), first) << "as large as asked: kept";
    // One byte more than the existing page holds: the size is rounded up to 0x2000 and a new block
    // is made.
    auto larger = send(0x1001);
    ASSERT_TRUE(larger);
    EXPECT_NE(larger, first);
    EXPECT_EQ(k::object_as<k::SharedMemory>(am.machine.kernel, *larger)->size, 0x2000u);
}

TEST(AptParameters, RequestsThatDeliverNothingOrNoObject) {
    AptMachine am;
    am.ask({0x00160040, 0x2B0}, 2);
    // Command 2 to an applet that is not the prepared one.
    am.ask({0x000C0104, 0x300, 0x2B1, 2, 4, 0, 0, (4u << 14) | 2, source_area}, 2);
    EXPECT_FALSE(am.machine.apt.parameter);
    // Another command to the prepared one.
    am.ask({0x000C0104, 0x300, 0x2B0, 1, 4, 0, 0, (4u << 14) | 2, source_area}, 2);
    EXPECT_FALSE(am.machine.apt.parameter);
    // A capture size near 4 GiB finds no run instead of wrapping to a page.
    mem::write_u32(am.memory(), source_area, 0, 0xFFFFFFFF);
    am.ask({0x000C0104, 0x300, 0x2B0, 2, 4, 0, 0, (4u << 14) | 2, source_area}, 2);
    // The answer is still delivered, just without an object. A program waiting for it would
    // otherwise wait for good.
    ASSERT_TRUE(am.machine.apt.parameter);
    EXPECT_EQ(am.machine.apt.parameter->command, svc::apt_response);
    EXPECT_FALSE(am.machine.apt.parameter->object);
    EXPECT_FALSE(am.machine.apt.capture);
}

// What a start handed over. The bytes are copied because the span belongs to the caller and need
// not outlive the call.
struct RecordedStart {
    Bytes buffer;
    std::optional<std::uint32_t> object;
};

TEST(AptApplets, IsRegisteredFollowsThePreparedAppletAndTheKeyboard) {
    AptMachine am;
    auto registered = [&am](std::uint32_t applet) { return am.ask({0x00090040, applet}, 3)[2]; };
    // 0x400 depends on the state, while 0x300, the application itself, is registered with no
    // applet prepared.
    EXPECT_EQ(registered(0x400), 0u);
    EXPECT_EQ(registered(0x300), 1u);
    // Preparing 0x123 is enough to make 0x400 registered; the two ids need not be the same.
    am.ask({0x00160040, 0x123}, 2);
    EXPECT_EQ(registered(0x400), 1u);
    am.ask({0x001E0084, 0x2B0, 0, 0, 0, 0, 0}, 2);
    EXPECT_EQ(registered(0x400), 0u) << "starting another applet clears the prepared one";

    std::vector<RecordedStart> starts;
    bool open = false;
    am.machine.keyboard.start = [&starts, &open](core::Machine&, std::span<const std::uint8_t> bytes,
                                                 std::optional<std::uint32_t> object) {
        starts.push_back({Bytes(bytes.begin(), bytes.end()), object});
        open = true;
    };
    am.machine.keyboard.request_open = [&open](const core::Machine&) { return open; };
    EXPECT_EQ(registered(0x400), 0u);
    // Starting 0x2B0 above left its closing answer in the slot. It has to go, or the check that
    // the keyboard has not answered would find it.
    am.machine.apt.parameter.reset();
    mem::write_bytes(am.memory(), source_area, Bytes{1, 2, 3, 4, 5});
    std::uint32_t memory_handle = k::new_handle(
        am.machine.kernel, k::insert_object(am.machine.kernel, k::SharedMemory{"kbd", std::nullopt, 0, 0x1000, 0}),
        "kbd");
    // The descriptor offers five bytes but the size word says four, so four are passed on. The
    // handle is turned into its object before the keyboard sees it.
    EXPECT_EQ(am.ask({0x001E0084, 0x401, 4, 0, memory_handle, (5u << 14) | 2, source_area}, 2),
              (Words{0x001E0040, 0}));
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].buffer, (Bytes{1, 2, 3, 4})) << "at most the size word";
    EXPECT_EQ(starts[0].object, std::optional<std::uint32_t>{am.object(memory_handle)});
    EXPECT_FALSE(am.machine.apt.parameter) << "the keyboard answers later";
    EXPECT_EQ(registered(0x400), 1u);
}

TEST(AptApplets, TheMissingKeyboardWarnsOnce) {
    AptMachine am;
    am.machine.keyboard = svc::missing_software_keyboard();
    testkit::LogCapture log("info");
    am.ask({0x001E0084, 0x401, 0, 0, 0, 0, 0}, 2);
    // The second start must add no warning, and the query at the end shows that no keyboard
    // request was left open.
    am.ask({0x001E0084, 0x401, 0, 0, 0, 0, 0}, 2);
    EXPECT_EQ(messages_at(log, platform::log::Level::Warn, svc::apt_log_target),
              (std::vector<std::string>{"the software keyboard is not in this build yet"}));
    EXPECT_EQ(am.ask({0x00090040, 0x400}, 3)[2], 0u);
}

TEST(AptApplets, AnotherAppletClosesAtOnceWithZeros) {
    AptMachine am;
    am.ask({0x00020080, 0x300, 0}, 5);
    am.receive(0xD);
    testkit::LogCapture log("info");
    // Input and output get different fill bytes, 0x77 here and 0xEE below, so the zeros received
    // can be neither an echo of the input nor memory that was never written.
    mem::write_bytes(am.memory(), source_area, Bytes(0x40, 0x77));
    am.ask({0x001E0084, 0x2B0, 0x40, 0, 0, (0x40u << 14) | 2, source_area}, 2);
    EXPECT_EQ(messages_at(log, platform::log::Level::Info, svc::apt_log_target),
              (std::vector<std::string>{"apt: library applet 0x2B0 started with 64 bytes, closing it right away"}));
    mem::write_bytes(am.memory(), static_area, Bytes(0x40, 0xEE));
    Words r = am.receive(0xD);
    // The answer comes from the applet, 0x2B0, with command 0xA and as many bytes as were sent in.
    EXPECT_EQ(Words(r.begin(), r.begin() + 5), (Words{0x000D0104, 0, 0x2B0, 0xA, 0x40}));
    EXPECT_EQ(am.bytes(static_area, 0x40), Bytes(0x40, 0));
    EXPECT_EQ(am.machine.apt.parameter, std::nullopt);
}

TEST(AptApplets, TheMiiSelectorAnswersWithTheConsolesMii) {
    core::MachineConfig config = core::default_machine_config();
    // The top 16 bits are set so that the test sees them dropped: of 0xFFEE123456789ABC only the
    // low 48 bits, 0x123456789ABC, are left in the Mii.
    config.console_id = 0xFFEE123456789ABC;
    AptMachine am(config);
    testkit::LogCapture log("info");
    am.ask({0x001E0084, 0x202, 0, 0, 0, 0, 0}, 2);
    EXPECT_TRUE(log.contains("apt: the Mii selector picks the console's Mii"));
    ASSERT_TRUE(am.machine.apt.parameter);
    const Bytes& r = am.machine.apt.parameter->buffer;
    // Twelve bytes of head, 96 for the Mii with its checksum and 24 zeros make 132, so the tail
    // starts at byte 108.
    ASSERT_EQ(r.size(), 132u);
    EXPECT_EQ(am.machine.apt.parameter->sender, 0x202u);
    EXPECT_EQ(am.machine.apt.parameter->command, 0xAu);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    const std::uint8_t* mii = r.data() + 12;
    EXPECT_EQ(Bytes(mii, mii + 4), (Bytes{0x03, 0x00, 0x00, 0x30}));
    std::uint64_t unique = 0;
    std::memcpy(&unique, mii + 4, 8);
    EXPECT_EQ(unique, svc::console_unique_value(config));
    EXPECT_EQ(unique, 0x0000123456789ABCull);
    Bytes name = platform::utf16le_encode("Orvane");
    // Six letters take 12 bytes in UTF-16, and the field is filled with zeros up to 20. The same
    // name appears twice, at 0x1A and at 0x48.
    name.resize(20, 0);
    EXPECT_EQ(Bytes(mii + 0x1A, mii + 0x2E), name);
    EXPECT_EQ(Bytes(mii + 0x48, mii + 0x5C), name);
    EXPECT_EQ(Bytes(mii + 0x2E, mii + 0x30), (Bytes{0x40, 0x40}));
    // The checksum covers the 0x5E bytes in front of it and must be made last, after every other
    // field is in place.
    std::uint16_t crc = platform::crc16_xmodem(std::span<const std::uint8_t>(mii, 0x5E));
    EXPECT_EQ(mii[0x5E], crc >> 8) << "high byte first";
    EXPECT_EQ(mii[0x5F], crc & 0xFF);
    EXPECT_EQ(Bytes(r.begin() + 108, r.end()), Bytes(24, 0));
    EXPECT_EQ(svc::mii_selector_result(config), r) << "0x402 and 0x202 answer alike";
}

TEST(AptArguments, StoredArgumentAndLaunchParameterAreCutToWhatFits) {
    core::MachineConfig config = core::default_machine_config();
    config.launch_parameter = std::array<std::uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    AptMachine am(config);
    Bytes stored(20);
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<std::uint8_t>(0x30 + i);
    mem::write_bytes(am.memory(), source_area, stored);
    // The descriptor offers 32 bytes and the size word says 20; the smaller one decides how much
    // is stored.
    EXPECT_EQ(am.ask({0x00400042, 20, (32u << 14) | 2, source_area}, 2), (Words{0x00400040, 0}));
    EXPECT_EQ(am.machine.apt.stored_argument, stored);

    am.set_static_buffer(0, static_area, 0x100);
    EXPECT_EQ(am.ask({0x00410040, 8}, 5), (Words{0x00410082, 0, 8, (8u << 14) | 2, static_area}));
    // Nine bytes are read for a reply of eight: the last one is still zero, so the copy did not
    // run past the length asked for.
    EXPECT_EQ(am.bytes(static_area, 9), (Bytes{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0}));
    am.set_static_buffer(0, static_area, 4);
    // Three limits meet here: 100 bytes asked for, 20 stored and room for 4. The smallest wins,
    // and the reply states it.
    EXPECT_EQ(am.ask({0x00410040, 100}, 3)[2], 4u) << "the static buffer's size bounds it";

    am.set_static_buffer(0, static_area + 0x200, 0x20);
    // 32 bytes are asked for, but a launch parameter has 16, and the descriptor gives the number
    // copied.
    EXPECT_EQ(am.ask({0x00450040, 0x20}, 4), (Words{0x00450042, 0, (16u << 14) | 2, static_area + 0x200}));
    EXPECT_EQ(am.bytes(static_area + 0x200, 16), Bytes(config.launch_parameter->begin(), config.launch_parameter->end()));

    AptMachine without;
    without.set_static_buffer(0, static_area, 0x20);
    // Filled with 0xEE first, so the zeros must have been written by the command.
    mem::write_bytes(without.memory(), static_area, Bytes(16, 0xEE));
    without.ask({0x00450040, 0x20}, 4);
    EXPECT_EQ(without.bytes(static_area, 16), Bytes(16, 0)) << "no launch parameter reads as zeros";
}

TEST(AptBadInput, BuffersAtAddressZeroReadAsZeros) {
    AptMachine am;
    testkit::LogCapture log("trace");
    // The length is valid and only the address is zero, so the argument keeps its eight bytes,
    // filled with zeros.
    am.ask({0x00400042, 8, (8u << 14) | 2, 0}, 2);
    EXPECT_EQ(am.machine.apt.stored_argument, Bytes(8, 0));
    am.ask({0x001E0084, 0x2B0, 0x10, 0, 0, (0x10u << 14) | 2, 0}, 2);
    ASSERT_TRUE(am.machine.apt.parameter);
    EXPECT_EQ(am.machine.apt.parameter->buffer, Bytes(0x10, 0));
    EXPECT_EQ(am.machine.memory.unmapped_accesses, 0u) << "address 0 is not read";
    // A receive whose static buffer has no address copies nothing.
    am.set_static_buffer(0, 0, 0x100);
    // The parameter left by the applet start above is still reported with its full size of 0x10,
    // although its bytes had nowhere to go.
    EXPECT_EQ(am.ask({0x000D0080, 0x300, 0x100}, 9)[4], 0x10u);
}

}  // namespace

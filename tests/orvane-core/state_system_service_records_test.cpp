// The saved records of srv, the unhandled-command counts, APT with its
// software-keyboard session, cecd and boss: a fresh machine's bytes, states
// made by the services' own commands and loaded into a fresh machine booted
// from the same title, bad bytes, and ids that name nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dispatch.h"
#include "orvane_core/services/keyboard.h"
#include "orvane_core/state/apt_record.h"
#include "orvane_core/state/boss_record.h"
#include "orvane_core/state/cecd_record.h"
#include "orvane_core/state/srv_record.h"
#include "platform/text.h"
#include "service_console_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;
namespace svc = orvane_core::services;
namespace k = orvane_core::kernel;
using state::Decoder;
using state::Encoder;
using state::EncodingError;
using state_test::Bytes;

using state_test::received;
using state_test::scratch;
using state_test::Words;

// Built by hand because APT's record covers two fields of the machine, its own state and the
// waiting keyboard request, while the shared helper takes a single member.
state_test::SavedPart apt_part() {
    state_test::SavedPart part;
    part.name = "apt";
    part.write = [](Encoder& encoder, const Machine& machine) {
        state::write_apt_state(encoder, machine.apt, machine.keyboard_request);
    };
    part.read = [](Decoder& decoder, const k::Kernel& kernel) -> Result<std::function<void(Machine&)>> {
        auto saved = state::read_apt_state(decoder);
        if (!saved) return std::unexpected(state::read_failure(saved.error()));
        // The ids are checked against the kernel passed in before the function that changes the
        // machine is handed back. A bad id therefore ends the load while the machine still has its
        // old state.
        if (auto checked = state::check_apt_ids(*saved, kernel); !checked) return std::unexpected(checked.error());
        // The lambda holds its own copy, since it runs after this reader has returned and the
        // local result is gone.
        return [saved = *saved](Machine& machine) {
            machine.apt = saved.apt;
            machine.keyboard_request = saved.keyboard;
        };
    };
    return part;
}

// One list serves both saving and loading, so the two agree on the parts and their order. APT,
// cecd and boss also check the object ids they hold; srv and the unhandled counts have no such
// check.
std::vector<state_test::SavedPart> parts() {
    return {
        state_test::saved_part("srv", &Machine::srv, state::write_srv_state, state::read_srv_state),
        state_test::saved_part("unhandled", &Machine::unhandled_commands, state::write_unhandled_commands,
                               state::read_unhandled_commands),
        apt_part(),
        state_test::saved_part("cecd", &Machine::cecd, state::write_cecd_state, state::read_cecd_state,
                               state::check_cecd_ids),
        state_test::saved_part("boss", &Machine::boss, state::write_boss_state, state::read_boss_state,
                               state::check_boss_ids),
    };
}

// The console with boss's task commands and a count of named objects.
struct Console : state_test::Console {
    // The command carries the name's length and address, not the name, so the bytes must be in
    // guest memory before it is sent. The name stays in scratch afterwards, which the scripted
    // session relies on to unregister the task it registered last.
    void register_task(std::string_view name) {
        put_bytes(scratch, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        send("boss:U", {0x000B00C2, static_cast<std::uint32_t>(name.size()), 0, 0, 0x0000000A, scratch});
    }
    // The service writes the property to the received buffer and the bytes are read from there.
    // The reply's result word is not looked at, so a refused command shows up as wrong bytes.
    Bytes task_property(std::uint16_t property, std::uint32_t size) {
        send("boss:U", {0x00160082, property, size, 0, received});
        return bytes(received, size);
    }
    // Walks the object table by id and counts semaphores and events alike, because the services
    // keep both kinds. A count of 1 after a repeated command proves that no second object was made
    // under that name.
    std::size_t objects_named(std::string_view name) {
        std::size_t n = 0;
        for (std::uint32_t id = 0; id < slots(); ++id) {
            if (const auto* s = k::object_as<k::Semaphore>(kernel(), id); s && s->name == name) ++n;
            if (const auto* e = k::object_as<k::Event>(kernel(), id); e && e->name == name) ++n;
        }
        return n;
    }
};

// Saves `source` and loads the state into a fresh console booted like it.
void reload(Console& source, Console& target) { state_test::reload(source, target, parts()); }

// Fills in the few fields these tests use and leaves the rest zero. The button count is stored
// less one, so 2 buttons become 1 and at least one must be asked for. The limit is 16 bits, low
// byte first, and the hint is UTF-16 from 0x90 on.
Bytes keyboard_block(std::string_view hint, std::uint32_t buttons, std::uint16_t max_length) {
    Bytes block(svc::keyboard_block_size, 0);
    block[0x04] = static_cast<std::uint8_t>(buttons - 1);
    block[0x20] = static_cast<std::uint8_t>(max_length);
    block[0x21] = static_cast<std::uint8_t>(max_length >> 8);
    Bytes units = platform::utf16le_encode(hint);
    std::copy(units.begin(), units.end(), block.begin() + 0x90);
    return block;
}

// Pins the layout of empty records. srv is an absent semaphore and an empty list, and boss is the
// flag, an absent event and no tasks. cecd is the one whose default is not all zero: it starts
// with 0x01, followed by the tag for absent events.
TEST(SystemServiceRecords, AFreshMachineWritesItsDefaults) {
    Console fresh;
    const Machine& m = fresh.machine();
    state_test::expect_golden({
        {"srv", state_test::encoded([&](Encoder& e) { state::write_srv_state(e, m.srv); }), {0x00, 0x00}},
        {"unhandled", state_test::encoded([&](Encoder& e) { state::write_unhandled_commands(e, m.unhandled_commands); }),
         {0x00}},
        {"apt", state_test::encoded([&](Encoder& e) { state::write_apt_state(e, m.apt, m.keyboard_request); }),
         Bytes(11, 0x00)},
        {"cecd", state_test::encoded([&](Encoder& e) { state::write_cecd_state(e, m.cecd); }), {0x01, 0x00}},
        {"boss", state_test::encoded([&](Encoder& e) { state::write_boss_state(e, m.boss); }), {0x00, 0x00, 0x00}},
    });
}

// Each row: commands before the save, then the next command on the machine
// the state was loaded into.
struct AfterLoad {
    std::string label;
    std::function<void(Console&)> before;
    // Gets both consoles, so a row can compare what the target answers with the handle or id that
    // the source had saved.
    std::function<void(Console& source, Console& target)> after;
};

TEST(SystemServiceRecords, TheNextCommandAfterALoadGoesOnFromTheSavedState) {
    const std::vector<AfterLoad> cases = {
        {"EnableNotification hands out the saved handle",
         [](Console& c) { c.send("srv:", {0x00020000}); },
         [](Console& source, Console& target) {
             const std::size_t before = target.slots();
             Words reply = target.send("srv:", {0x00020000});
             // The handle is compared by value, as the same handle must come back. The unchanged
             // slot count and the single named semaphore show that the command did not make
             // another one.
             EXPECT_EQ(reply, (Words{0x00020042, 0, 0x10, *source.machine().srv.notification_semaphore}));
             EXPECT_EQ(target.slots(), before);
             EXPECT_EQ(target.objects_named("srv:notification"), 1u);
         }},
        {"ReceiveNotification takes the newest saved id, then answers 0",
         [](Console& c) { c.machine().srv.pending_notifications = {0x100, 0x207}; },
         [](Console&, Console& target) {
             EXPECT_EQ(target.send("srv:", {0x000B0000}, 3), (Words{0x000B0080, 0, 0x207}));
             EXPECT_EQ(target.send("srv:", {0x000B0000}, 3), (Words{0x000B0080, 0, 0x100}));
             EXPECT_EQ(target.send("srv:", {0x000B0000}, 3), (Words{0x000B0080, 0, 0}));
         }},
        {"GetSharedFont answers the saved pair and maps nothing",
         [](Console& c) { c.send("APT:U", {0x00440000}); },
         [](Console& source, Console& target) {
             const svc::AptSharedFont font = *source.machine().apt.shared_font;
             const std::size_t before = target.slots();
             EXPECT_EQ(target.send("APT:U", {0x00440000}, 5), (Words{0x00440082, 0, font.address, 0, font.handle}));
             EXPECT_EQ(target.slots(), before);
             // A command that ignored the saved pair would have to map the font again and leave a
             // mapping at this address.
             EXPECT_FALSE(memory::find_mapping(target.machine().memory, font.address).has_value())
                 << "the font's pages came with the saved memory, not from a second mapping";
         }},
        {"a parameter taken before the save is not there after it",
         [](Console& c) {
             // The first command leaves a wake-up parameter waiting and the second receives it,
             // which empties the slot. The save must record the slot as empty, or the target would
             // receive the same parameter twice.
             c.send("APT:U", {0x00020080, svc::applet_application, 0});
             c.send("APT:U", {0x000D0080, svc::applet_application, 0});
         },
         [](Console&, Console& target) {
             EXPECT_EQ(target.send("APT:U", {0x000D0080, svc::applet_application, 0}, 2),
                       (Words{0x000D0040, svc::apt_no_parameter}));
         }},
        {"a parameter waiting at the save is received after it",
         [](Console& c) {
             c.send("APT:U", {0x00020080, svc::applet_application, 0});
         },
         [](Console&, Console& target) {
             // The reply delivers the parameter's data through a static buffer, so one has to be
             // set up before the command is sent.
             target.set_static_buffer(received, 0x10);
             EXPECT_EQ(target.send("APT:U", {0x000D0080, svc::applet_application, 0x10}, 4),
                       (Words{0x000D0104, 0, 0, svc::apt_wake_up}));
         }},
        {"a parameter whose object is now another kind comes without it",
         [](Console& c) {
             c.send("APT:U", {0x00020080, svc::applet_application, 0});
             // Points the parameter at an Event. The load does not refuse this, unlike a wrong id
             // in APT's capture memory; the mismatch is found when the parameter is received,
             // which then gives handle 0 and a log line.
             c.machine().apt.parameter->object = c.object_of(c.made(0x17, {0, 0}));
         },
         [](Console&, Console& target) {
             testkit::LogCapture log;
             const Words reply = target.send("APT:U", {0x000D0080, svc::applet_application, 0}, 7);
             EXPECT_EQ(reply[0], 0x000D0104u);
             EXPECT_EQ(reply[6], 0u) << "no handle";
             EXPECT_TRUE(log.contains("apt: the parameter's memory block is gone, it is received without it"));
         }},
        {"cecd 0xC signals the saved change-state event and makes none",
         [](Console& c) { c.send("cecd:u", {0x000B0000}); },
         [](Console& source, Console& target) {
             // Compared before the next command, because 0xC moves the state from 0 to 1 and the
             // two machines would then differ.
             EXPECT_EQ(target.machine().cecd, source.machine().cecd);
             EXPECT_EQ(target.machine().cecd.state, 0u);
             const std::size_t before = target.slots();
             target.send("cecd:u", {0x000C0000});
             EXPECT_EQ(target.slots(), before);
             EXPECT_EQ(target.machine().cecd.state, 1u);
             // The id comes from the source and is looked up in the target's kernel, which shows
             // that the saved id names the same event after the load.
             const auto* change = k::object_as<k::Event>(target.kernel(), *source.machine().cecd.change_state_event);
             ASSERT_NE(change, nullptr);
             EXPECT_EQ(change->name, "cecd:u:ChangeStateEvent");
             EXPECT_TRUE(change->signalled);
         }},
        {"boss 0x1F hands out the saved event",
         [](Console& c) { c.send("boss:U", {0x001F0000}); },
         [](Console& source, Console& target) {
             const std::size_t before = target.slots();
             Words reply = target.send("boss:U", {0x001F0000});
             EXPECT_EQ(Words(reply.begin(), reply.begin() + 3), (Words{0x001F0042, 0, 0}));
             // What is compared here is the object behind the handle, not the handle's value, so
             // the test does not depend on which handle number the reply carries.
             EXPECT_EQ(target.object_of(reply[3]), *source.machine().boss.task_finish_event);
             EXPECT_EQ(target.slots(), before) << "no second event";
             EXPECT_EQ(target.objects_named("BOSS:task finish"), 1u);
         }},
        {"tasks registered twice or with long names come back as registered",
         [](Console& c) {
             // Task ids are 8 bytes. The long name is cut to ABCDEFGH, the second registration
             // finds that id already there, and AB is filled up with zeros. That leaves 2 tasks,
             // which property 0x35 gives as the bytes 2, 0, and two ids in 16 bytes.
             c.register_task("ABCDEFGHIJ");
             c.register_task("ABCDEFGHIJ");
             c.register_task("AB");
             c.machine().boss.opt_out = 0x7F;
         },
         [](Console&, Console& target) {
             EXPECT_EQ(target.task_property(0x35, 2), (Bytes{2, 0}));
             EXPECT_EQ(target.task_property(0x36, 16),
                       (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'A', 'B', 0, 0, 0, 0, 0, 0}));
             EXPECT_EQ(target.send("boss:U", {0x000A0000}, 3), (Words{0x000A0080, 0, 0x7F}));
         }},
        {"the keyboard waiting at the save asks the same after it",
         [](Console& c) {
             const std::uint32_t block = c.shared_block(0x1000);
             const std::uint32_t id = c.object_of(block);
             const auto* shared = k::object_as<k::SharedMemory>(c.kernel(), id);
             Bytes text = platform::utf16le_encode("Kit");
             // The starting text lies in the shared block at 0x40, and the parameter block's field
             // at 0x120 is set to that same offset below. The text must be in place before the
             // keyboard starts, as that is when it is read into the request.
             memory::write_physical(c.machine().memory, shared->physical + 0x40, text);
             Bytes params = keyboard_block("Your name", 2, 12);
             params[0x120] = 0x40;
             svc::start_software_keyboard(c.machine(), params, id);
         },
         [](Console&, Console& target) {
             ASSERT_TRUE(target.machine().keyboard_request.has_value());
             const svc::Request& request = target.machine().keyboard_request->request;
             EXPECT_EQ(request.hint, "Your name");
             EXPECT_EQ(request.text, "Kit");
             // The helper was asked for 2 buttons and stored 1, which the service turns into this
             // pair of default labels.
             EXPECT_EQ(request.buttons, (std::vector<std::string>{"Cancel", "OK"}));
             EXPECT_EQ(request.max_length, 12u);
         }},
    };
    for (const AfterLoad& c : cases) {
        SCOPED_TRACE(c.label);
        // New consoles for each row, so no object, handle or parameter left by one row can satisfy
        // the next.
        Console source;
        Console target;
        c.before(source);
        reload(source, target);
        c.after(source, target);
    }
}

TEST(SystemServiceRecords, UnhandledCommandsAreLoggedOncePerMachineAcrossALoad) {
    // With no handlers at all, every command sent through this table counts as unhandled.
    const svc::ServiceHandlers none{};
    Console source;
    Console target;
    // The same command id goes to two services, so two entries prove that the key is the service
    // together with the command.
    for (const char* service : {"csnd:SND", "FSFile"}) {
        svc::write_command_word(source.buffer(), source.machine().memory, 0, 0x00770000);
        svc::dispatch_service_request(source.machine(), svc::ServiceRequest{service, std::nullopt}, none);
    }
    ASSERT_EQ(source.machine().unhandled_commands.size(), 2u) << "one entry per service";
    Bytes written = state_test::encoded(
        [&](Encoder& e) { state::write_unhandled_commands(e, source.machine().unhandled_commands); });
    // The entries are written in key order, not in the order they arrived: FSFile precedes
    // csnd:SND because capital letters sort before small ones. The two bytes after each name are
    // the command id, 0x77, and its count, 1.
    EXPECT_EQ(state_test::hex(written),
              state_test::hex(state_test::cat({{0x02}, state_test::text("FSFile"), {0x77, 0x01},
                                               state_test::text("csnd:SND"), {0x77, 0x01}})));
    reload(source, target);

    testkit::LogCapture log;
    auto send = [&](std::uint32_t header) {
        svc::write_command_word(target.buffer(), target.machine().memory, 0, header);
        svc::dispatch_service_request(target.machine(), svc::ServiceRequest{"FSFile", std::nullopt}, none);
    };
    // The loaded count is 1, so this call raises it to 2 and logs nothing. Losing the counts in
    // the save would make every old message appear again after a load.
    send(0x00770000);
    EXPECT_FALSE(log.contains("unimplemented FSFile command 0x0077")) << "counted before the save";
    // A command new to this machine, sent twice: the first is logged and the second merely
    // counted. This also proves that the silence above was not a capture that misses messages.
    send(0x00780000);
    send(0x00780000);
    std::size_t logged = 0;
    for (const std::string& line : log.messages(svc::log_target)) logged += line.starts_with("unimplemented FSFile command 0x0078");
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(target.machine().unhandled_commands.at({"FSFile", 0x77}), 2u);
}

struct BadBytes {
    std::string label;
    Bytes bytes;
    // Gives back just the error, so that readers with different result types fit in one table.
    std::function<EncodingError(Decoder&)> read;
    EncodingError error;
};

template <class R>
std::function<EncodingError(Decoder&)> error_of(R read) {
    // A read that succeeds is reported as Unsupported, a kind no row expects, so bytes that are
    // wrongly accepted fail the comparison.
    return [read](Decoder& decoder) {
        auto got = read(decoder);
        return got ? EncodingError::Unsupported : got.error();
    };
}

// Ten zero bytes stand for APT's own empty state, and the 0x01 after them says a keyboard session
// follows. The limit is passed already encoded, so a caller can give one too large for its field.
// The block's length is a single byte, so a block must stay shorter than 128 bytes.
Bytes keyboard_record(Bytes max_length, std::uint8_t valid, Bytes block) {
    return state_test::cat({Bytes(10, 0x00), {0x01}, state_test::text("hint"), state_test::text(""), max_length,
                            {0x01}, state_test::text("OK"), {valid}, {static_cast<std::uint8_t>(block.size())}, block,
                            {0x00}});
}

TEST(SystemServiceRecords, BadBytesFailWithTheirKind) {
    const Bytes one_byte_block{0x00};
    // Most numbers sit one step past what is allowed. 0x80 0x80 0x04 is 4 shifted left by 14, or
    // 0x10000, one more than a 16-bit command id holds. The keyboard limit's last byte, 0x10
    // shifted left by 28, gives 2^32. The huge boss count must end as missing input on the first
    // absent task.
    const std::vector<BadBytes> cases = {
        {"a command id of 0x10000", state_test::cat({{0x01}, state_test::text("a"), {0x80, 0x80, 0x04, 0x01}}),
         error_of(state::read_unhandled_commands), EncodingError::VarintTooLong},
        {"a service name that is not UTF-8", {0x01, 0x02, 0xC3, 0x28, 0x01, 0x01},
         error_of(state::read_unhandled_commands), EncodingError::InvalidUtf8},
        {"srv's tag 2", {0x02, 0x00}, error_of(state::read_srv_state), EncodingError::InvalidOptionTag},
        {"srv's list cut short", {0x00, 0x03, 0x01}, error_of(state::read_srv_state), EncodingError::InputEnded},
        {"a keyboard limit of 2^32", keyboard_record({0x80, 0x80, 0x80, 0x80, 0x10}, 0, one_byte_block),
         error_of(state::read_apt_state), EncodingError::ReadRefused},
        {"a ValidInput of 5", keyboard_record({0x05}, 5, one_byte_block), error_of(state::read_apt_state),
         EncodingError::ReadRefused},
        {"APT's initialized byte 2", {0, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0}, error_of(state::read_apt_state),
         EncodingError::InvalidBool},
        {"cecd's events tag 2", {0x01, 0x02}, error_of(state::read_cecd_state), EncodingError::InvalidOptionTag},
        {"boss's id cut inside its bytes", {0x00, 0x00, 0x01, 0x41, 0x42}, error_of(state::read_boss_state),
         EncodingError::InputEnded},
        {"boss's count past the input", {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, error_of(state::read_boss_state),
         EncodingError::InputEnded},
    };
    for (const BadBytes& c : cases) {
        // A new decoder for each row, since a failed read may leave the old one partway through
        // its input.
        Decoder decoder(c.bytes);
        EXPECT_EQ(c.read(decoder), c.error) << c.label;
    }
}

TEST(SystemServiceRecords, ReadValuesAreTakenAsTheServicesKeepThem) {
    // A repeated key keeps the later count.
    Bytes repeated = state_test::cat({{0x02}, state_test::text("a"), {0x01, 0x05}, state_test::text("a"), {0x01, 0x07}});
    auto commands = state_test::decoded(repeated, state::read_unhandled_commands);
    ASSERT_TRUE(commands);
    EXPECT_EQ(*commands, (svc::UnhandledCommands{{{"a", 1}, 7}}));

    // The flag is a u32 on the wire and the service's byte in the machine.
    auto boss = state_test::decoded(Bytes{0xFF, 0x03, 0x00, 0x00}, state::read_boss_state);
    ASSERT_TRUE(boss);
    EXPECT_EQ(boss->opt_out, 0xFF);
    EXPECT_EQ(boss->opt_out, static_cast<std::uint8_t>(0x1FF));

    // A limit of 2^32 - 1 still fits.
    auto apt = state_test::decoded(keyboard_record({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4, {0x00}), state::read_apt_state);
    ASSERT_TRUE(apt);
    EXPECT_EQ(apt->keyboard->request.max_length, 0xFFFFFFFFu);
    EXPECT_EQ(apt->keyboard->request.valid, svc::ValidInput::FixedLength);
}

TEST(SystemServiceRecords, ATaskIdsBytesAreItsName) {
    auto boss = state_test::decoded(Bytes{0x00, 0x00, 0x01, 0x41, 0x42, 0, 0, 0, 0, 0, 0}, state::read_boss_state);
    ASSERT_TRUE(boss);
    Console console;
    console.machine().boss = *boss;
    EXPECT_EQ(console.task_property(0x36, 8), (Bytes{'A', 'B', 0, 0, 0, 0, 0, 0}));
    // Registering the name pads it to the same 8 bytes as the id that was read, so it matches the
    // existing task and the list stays at one.
    console.register_task("AB");
    EXPECT_EQ(console.machine().boss.tasks.size(), 1u) << "the same task as a registered \"AB\"";
}

// A crafted session may carry a block shorter than the one the answer is
// written into.
TEST(SystemServiceRecords, AShortKeyboardBlockIsPaddedBeforeItIsAnswered) {
    auto apt = state_test::decoded(keyboard_record({0x08}, 0, {1, 2, 3, 4}), state::read_apt_state);
    ASSERT_TRUE(apt);
    ASSERT_EQ(apt->keyboard->block.size(), svc::keyboard_block_size);
    // The given bytes stay at the front and zeros follow them, so padding does not move any field
    // of the block.
    EXPECT_EQ(Bytes(apt->keyboard->block.begin(), apt->keyboard->block.begin() + 5), (Bytes{1, 2, 3, 4, 0}));

    Console console;
    console.machine().keyboard_request = apt->keyboard;
    // Finishing turns the request's block into the parameter waiting for the application and
    // clears the request. The parameter's full size shows that the answer had a whole block to be
    // written into.
    svc::finish_software_keyboard(console.machine(), "hello", 0);
    ASSERT_TRUE(console.machine().apt.parameter.has_value());
    EXPECT_EQ(console.machine().apt.parameter->buffer.size(), svc::keyboard_block_size);
    EXPECT_FALSE(console.machine().keyboard_request.has_value());
}

TEST(SystemServiceRecords, IdsThatNameNothingAreRefusedBeforeAnythingIsReplaced) {
    struct Case {
        std::string label;
        std::function<void(Console&)> spoil;
    };
    const std::vector<Case> cases = {
        {"a cecd event naming a free slot",
         [](Console& c) {
             // The id is taken while the handle is still open, because it can no longer be looked
             // up through the handle once that is closed. Closing the one handle then frees the
             // slot the id names.
             const std::uint32_t gone = c.made(0x17, {0, 0});
             c.machine().cecd.info_event = c.object_of(gone);
             c.call(0x23, {gone});
         }},
        {"a cecd event naming a Mutex",
         [](Console& c) { c.machine().cecd.change_state_event = c.object_of(c.made(0x13, {0, 0})); }},
        {"a boss event naming a Mutex",
         [](Console& c) { c.machine().boss.task_finish_event = c.object_of(c.made(0x13, {0, 0})); }},
        {"APT's capture memory naming an Event",
         [](Console& c) { c.machine().apt.capture = svc::AptCapture{c.object_of(c.made(0x17, {0, 0})), 0x1000}; }},
        {"APT's capture memory past the table",
         [](Console& c) { c.machine().apt.capture = svc::AptCapture{9999, 0x1000}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Console source;
        // Both services first get real events, so the single id that is then spoiled is the reason
        // for the refusal.
        source.send("cecd:u", {0x000B0000});
        source.send("boss:U", {0x001F0000});
        c.spoil(source);
        Console target;
        // Gives the target an srv state that differs from the source's. srv comes before the
        // spoiled part in the list and its record is good, so a loader that applied each part as
        // it was read would already have replaced this one.
        target.send("srv:", {0x00020000});
        // Both are copies taken before the load, since the machine itself is what the failed load
        // might have changed.
        const state_test::CoreParts before = state_test::core_parts(target.machine());
        const svc::SrvState srv = target.machine().srv;
        auto loaded = state_test::load(target.machine(), state_test::save(source.machine(), parts()), parts());
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, "the state could not be read, a service's state names something that is not there");
        EXPECT_TRUE(state_test::core_parts(target.machine()) == before);
        EXPECT_EQ(target.machine().srv, srv);
        EXPECT_EQ(target.machine().cecd, svc::CecdState{});
    }
}

// Handles the game may close are its own business: the services go on
// handing them out as a running machine does.
TEST(SystemServiceRecords, HandlesTheGameClosedDoNotRefuseTheState) {
    Console source;
    const std::uint32_t semaphore = source.send("srv:", {0x00020000})[3];
    const std::uint32_t lock = source.send("APT:U", {0x00010040, 0}, 6)[5];
    source.call(0x23, {semaphore});
    source.call(0x23, {lock});
    // Asked after the handles were closed, so this is how a running machine answers in that
    // situation, and the loaded one has to match it. Stored handles are not checked at load,
    // unlike the object ids in the test before.
    const Words before_save = source.send("srv:", {0x00020000});

    Console target;
    reload(source, target);
    EXPECT_EQ(target.send("srv:", {0x00020000}), before_save);
    EXPECT_EQ(target.send("APT:U", {0x00010040, 0}, 6)[5], lock);
}

// A session using every command of these services that keeps something.
TEST(SystemServiceRecords, AScriptedSessionSavesLoadsAndSavesTheSameBytes) {
    Console source;
    source.send("srv:", {0x00020000});
    source.machine().srv.pending_notifications = {0x100};
    source.send("APT:U", {0x00010040, 0});
    source.send("APT:U", {0x00020080, svc::applet_application, 0});
    source.send("APT:U", {0x004F0080, 1, 30});
    source.send("APT:U", {0x00440000});
    source.send("APT:U", {0x00180040, svc::applet_software_keyboard});
    // The word is sent as a 4-byte parameter to the keyboard applet, which makes APT keep capture
    // memory. The descriptor repeats the size: 4 from bit 14 up, and 2 in the low bits.
    const std::uint32_t size_word = 0x2000;
    source.put_bytes(scratch, std::span(reinterpret_cast<const std::uint8_t*>(&size_word), 4));
    source.send("APT:U", {0x000C0104, svc::applet_application, svc::applet_software_keyboard, 2, 4, 0, 0,
                          (4 << 14) | 2, scratch});
    // Makes sure the script really reached the capture memory; without it the round trip would
    // pass while testing an empty field.
    ASSERT_TRUE(source.machine().apt.capture.has_value());
    // Scratch can be reused at once, because each command has taken its data by the time it
    // returns.
    source.put_bytes(scratch, Bytes{9, 8, 7, 6});
    source.send("APT:U", {0x00400042, 4, (4 << 14) | 2, scratch});
    svc::start_software_keyboard(source.machine(), keyboard_block("Name?", 3, 20), std::nullopt);
    source.send("cecd:u", {0x000B0000});
    source.send("cecd:u", {0x000F0000});
    source.send("boss:U", {0x00090040, 1});
    source.register_task("task-one");
    source.register_task("task-two");
    // Unregisters by the 8 bytes at scratch, which still hold "task-two" from the registration
    // just before. Writing anything else there between the two would change which task goes.
    source.send("boss:U", {0x000C0082, 8, 0, 0, scratch});
    source.send("boss:U", {0x001F0000});
    // A service name without handlers, so the unhandled counts have an entry to save too.
    svc::dispatch_service_request(source.machine(), svc::ServiceRequest{"xyz:u", std::nullopt}, svc::ServiceHandlers{});

    Console target;
    const auto all = parts();
    state_test::expect_round_trip(source.machine(), target.machine(), all);
    // Equal bytes alone would not reveal a field that the writer leaves out, as it would be
    // missing from both saves. Comparing the states themselves does.
    EXPECT_EQ(target.machine().srv, source.machine().srv);
    EXPECT_EQ(target.machine().unhandled_commands, source.machine().unhandled_commands);
    EXPECT_EQ(target.machine().apt, source.machine().apt);
    EXPECT_EQ(target.machine().keyboard_request, source.machine().keyboard_request);
    EXPECT_EQ(target.machine().cecd, source.machine().cecd);
    EXPECT_EQ(target.machine().boss, source.machine().boss);
    EXPECT_EQ(source.machine().boss.tasks.size(), 1u) << "task-two was unregistered";
}

}  // namespace

// The software keyboard: parameter blocks read into requests, answers
// written back, the closing parameter through APT, and bad blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/apt.h"
#include "orvane_core/services/keyboard.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace k = orvane_core::kernel;
using Bytes = std::vector<std::uint8_t>;
using Labels = std::vector<std::string>;
using svc::ValidInput;

// One fixed address is enough because each machine makes at most one object with shared(); a
// second call on the same machine would overwrite the first text.
constexpr std::uint32_t shared_physical = 0x20200000;

// The tests fill this by position, so the order of the fields matters: {2, 0, 8} means three
// buttons, no validity rule and a maximum of 8 units.
struct BlockSpec {
    std::uint32_t buttons_word = 0;  // number of buttons minus one
    std::uint32_t valid = 0;
    std::uint16_t max_length = 0;
    std::array<std::u16string, 3> labels;
    std::u16string hint;
    std::uint32_t text_offset = 0;
};

// Writes little-endian units without an end unit and without a bounds check. The caller supplies a
// zeroed block with enough room, and the zeros after the text end it.
void put_units(Bytes& block, std::size_t at, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        block[at + 2 * i] = static_cast<std::uint8_t>(text[i]);
        block[at + 2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

Bytes keyboard_block(const BlockSpec& spec) {
    Bytes block(svc::keyboard_block_size, 0);
    std::memcpy(block.data() + 0x04, &spec.buttons_word, 4);
    std::memcpy(block.data() + 0x08, &spec.valid, 4);
    std::memcpy(block.data() + 0x20, &spec.max_length, 2);
    // The label places are 34 bytes apart, which is 16 units and an end unit. A label of 17 units
    // fills its place completely and leaves no end unit.
    for (std::size_t i = 0; i < 3; ++i) put_units(block, 0x26 + 34 * i, spec.labels[i]);
    put_units(block, 0x90, spec.hint);
    std::memcpy(block.data() + 0x120, &spec.text_offset, 4);
    return block;
}

struct KeyboardMachine : ServiceMachine {
    // A SharedMemory of `size` bytes on backed pages, as an object id.
    std::uint32_t shared(std::uint32_t size, std::u16string_view text = u"") {
        Bytes bytes(size, 0);
        // Cutting to size / 2 units keeps put_units inside the object; an object of 1 byte gets no
        // text.
        put_units(bytes, 0, text.substr(0, size / 2));
        mem::write_physical(memory(), shared_physical, bytes);
        return k::insert_object(machine.kernel, k::SharedMemory{"kbd", std::nullopt, 0, size, shared_physical});
    }
    // value() throws when no request is open, so a keyboard that did not start fails the test
    // clearly.
    const svc::Request& pending() { return machine.keyboard_request.value().request; }
    // Reads the fixed physical address directly. `units` should include the end unit whenever the
    // test wants to see that it was written.
    std::u16string answer_in_memory(std::size_t units) {
        Bytes bytes(2 * units);
        mem::read_physical(memory().physical, shared_physical, bytes);
        std::u16string out;
        for (std::size_t i = 0; i < units; ++i) out.push_back(static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
        return out;
    }
    // Reads the block returned in the closing parameter, so it works only after the keyboard has
    // finished and before that parameter is reset.
    std::uint32_t block_u32(std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, machine.apt.parameter.value().buffer.data() + at, 4);
        return v;
    }
    std::uint16_t block_u16(std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, machine.apt.parameter.value().buffer.data() + at, 2);
        return v;
    }
};

TEST(KeyboardRequest, ButtonsFromTheBlock) {
    struct Case {
        const char* what;
        BlockSpec spec;
        Labels buttons;
    };
    // The count is limited to three. An empty label falls back to a default for its position. With
    // two buttons the right one comes from slot 1 if that is filled and otherwise from slot 2,
    // which is why "Never" is ignored when slot 1 holds "Yes".
    const Case cases[] = {
        {"one button", {0, 0, 0, {u"Go", u"x", u"y"}}, {"Go"}},
        {"one default", {0}, {"OK"}},
        {"a count word of 7 gives three", {7}, {"Cancel", "I Forgot", "OK"}},
        {"three given", {2, 0, 0, {u"No", u"Maybe", u"Yes"}}, {"No", "Maybe", "Yes"}},
        {"two with an empty middle label take slots 0 and 2", {1, 0, 0, {u"No", u"", u"Yes"}}, {"No", "Yes"}},
        {"two with slot 1 given", {1, 0, 0, {u"No", u"Yes", u"Never"}}, {"No", "Yes"}},
        {"two, both empty", {1}, {"Cancel", "OK"}},
        {"a label of 17 units has no end unit", {0, 0, 0, {u"ABCDEFGHIJKLMNOPQ"}}, {"ABCDEFGHIJKLMNOPQ"}},
    };
    for (const Case& c : cases) {
        KeyboardMachine km;
        svc::start_software_keyboard(km.machine, keyboard_block(c.spec), std::nullopt);
        EXPECT_EQ(km.pending().buttons, c.buttons) << c.what;
    }
}

TEST(KeyboardRequest, RuleMaximumTextAndHint) {
    struct Case {
        const char* what;
        BlockSpec spec;
        std::optional<std::uint32_t> shared_size;
        std::u16string shared_text;
        ValidInput valid;
        std::uint32_t max_length;
        std::string text;
    };
    std::u16string long_text(300, u'x');
    // Without a given maximum it is size / 2 - 1 units, which keeps room for the end unit: 512
    // bytes give 255 and 64 give 31. Without shared memory it is 64. The text offset counts bytes,
    // so 4 skips "ab" and leaves "cdef".
    const Case cases[] = {
        {"validity 9 is anything", {0, 9}, std::nullopt, u"", ValidInput::Anything, 64, ""},
        {"validity 4", {0, 4}, std::nullopt, u"", ValidInput::FixedLength, 64, ""},
        {"no maximum with 512 bytes of shared memory", {}, 512, u"hello", ValidInput::Anything, 255, "hello"},
        {"a given maximum", {0, 1, 12}, 512, u"", ValidInput::NotEmpty, 12, ""},
        {"a text without a 0 unit is read to the maximum + 1", {0, 0, 10}, 512, long_text, ValidInput::Anything, 10,
         std::string(11, 'x')},
        {"the initial text at its offset", {0, 0, 0, {}, u"", 4}, 64, u"abcdef", ValidInput::Anything, 31, "cdef"},
        {"shared memory below 2 bytes", {}, 1, u"", ValidInput::Anything, 0, ""},
    };
    for (const Case& c : cases) {
        KeyboardMachine km;
        std::optional<std::uint32_t> object;
        if (c.shared_size) object = km.shared(*c.shared_size, c.shared_text);
        svc::start_software_keyboard(km.machine, keyboard_block(c.spec), object);
        EXPECT_EQ(km.pending().valid, c.valid) << c.what;
        EXPECT_EQ(km.pending().max_length, c.max_length) << c.what;
        EXPECT_EQ(km.pending().text, c.text) << c.what;
    }
    KeyboardMachine km;
    BlockSpec spec;
    spec.hint = u"Your name\u3042";
    svc::start_software_keyboard(km.machine, keyboard_block(spec), std::nullopt);
    EXPECT_EQ(km.pending().hint, "Your name\xE3\x81\x82");
}

TEST(KeyboardAnswer, ButtonResults) {
    struct Case {
        std::uint32_t buttons_word;
        std::uint32_t button;
        std::uint32_t result;
    };
    // Results are numbered across the layouts: 0 for one button, 1 and 2 for two, 3 to 5 for
    // three. An index past the last button counts as the last one, so button 5 of two gives 2.
    for (const Case c : {Case{0, 0, 0}, Case{0, 2, 0}, Case{1, 0, 1}, Case{1, 5, 2}, Case{2, 1, 4}, Case{2, 0, 3}}) {
        KeyboardMachine km;
        svc::start_software_keyboard(km.machine, keyboard_block({c.buttons_word}), std::nullopt);
        svc::finish_software_keyboard(km.machine, "ok", c.button);
        EXPECT_EQ(km.block_u32(0x138), c.result) << c.buttons_word << " " << c.button;
        EXPECT_FALSE(km.machine.keyboard_request);
    }
}

TEST(KeyboardAnswer, TheTextIsCutToTheMaximumAndTheSharedMemory) {
    KeyboardMachine km;
    std::uint32_t object = km.shared(512);
    svc::start_software_keyboard(km.machine, keyboard_block({0, 0, 255}), object);
    svc::finish_software_keyboard(km.machine, std::string(300, 'q'), 0);
    // The 256th unit is the end unit, which exactly fills the 512 bytes.
    EXPECT_EQ(km.answer_in_memory(256), std::u16string(255, u'q') + u'\0');
    EXPECT_EQ(km.block_u16(0x148), 255);
    EXPECT_EQ(km.block_u32(0x144), 0u);

    KeyboardMachine small;
    object = small.shared(8);
    svc::start_software_keyboard(small.machine, keyboard_block({0, 0, 100}), object);
    svc::finish_software_keyboard(small.machine, "abcdef", 0);
    // The smaller limit wins: the block allows 100 units, but 8 bytes hold three and an end unit.
    // The length 4 is passed because the string constructor would otherwise stop at the 0.
    EXPECT_EQ(small.answer_in_memory(4), std::u16string(u"abc\0", 4)) << "size / 2 - 1 units";
    EXPECT_EQ(small.block_u16(0x148), 3);
}

TEST(KeyboardAnswer, TheClosingParameterReachesApt) {
    KeyboardMachine km;
    km.set_words({0x00020080, 0x300, 0});
    km.request("APT:U");
    // The fourth word after the reply header is the handle of the event that announces parameters.
    const std::uint32_t parameter_event = km.machine.kernel.handles.map.at(km.word(4));
    // The event and the parameter are both reset after the registration, so what is found at the
    // end can only come from the keyboard closing.
    k::object_as<k::Event>(km.machine.kernel, parameter_event)->signalled = false;
    km.machine.apt.parameter.reset();

    Bytes block = keyboard_block({1});
    // Lengthens the block with a filler value, so that byte 399 shows the tail came back unchanged
    // and was not cut or cleared.
    block.resize(400, 0x11);
    svc::start_software_keyboard(km.machine, block, std::nullopt);
    svc::finish_software_keyboard(km.machine, "hi", 1);
    ASSERT_TRUE(km.machine.apt.parameter);
    const svc::AptParameter& parameter = *km.machine.apt.parameter;
    EXPECT_EQ(parameter.sender, 0x401u);
    EXPECT_EQ(parameter.command, 10u);
    EXPECT_EQ(parameter.destination, 3u);
    EXPECT_FALSE(parameter.object);
    ASSERT_EQ(parameter.buffer.size(), 400u) << "the whole block";
    EXPECT_EQ(parameter.buffer[399], 0x11);
    EXPECT_EQ(km.block_u32(0x138), 2u);
    EXPECT_EQ(km.block_u16(0x148), 0) << "no shared memory took the text";
    EXPECT_TRUE(k::object_as<k::Event>(km.machine.kernel, parameter_event)->signalled);
}

TEST(KeyboardAnswer, NothingPendingAndReplacedRequests) {
    KeyboardMachine km;
    // Finishing without an open request must do nothing; in particular it must not send APT a
    // parameter.
    svc::finish_software_keyboard(km.machine, "lost", 0);
    EXPECT_FALSE(km.machine.apt.parameter);
    svc::start_software_keyboard(km.machine, keyboard_block({0, 0, 0, {u"First"}}), std::nullopt);
    svc::start_software_keyboard(km.machine, keyboard_block({0, 0, 0, {u"Second"}}), std::nullopt);
    EXPECT_EQ(km.pending().buttons, Labels{"Second"});
    EXPECT_FALSE(km.machine.apt.parameter) << "the first is replaced unanswered";
}

TEST(KeyboardApt, AptStartsTheKeyboardOfANewMachine) {
    KeyboardMachine km;
    const Bytes block = keyboard_block({2, 0, 8});
    mem::write_bytes(km.memory(), data_start, block);
    std::uint32_t handle = k::new_handle(km.machine.kernel, km.shared(64), "kbd");
    // The block travels as a static buffer, whose descriptor holds the size from bit 14 up and the
    // type 2 in the low bits. The handle before it is the shared memory for the text.
    km.set_words({0x001E0084, 0x401, static_cast<std::uint32_t>(block.size()), 0, handle,
                  (static_cast<std::uint32_t>(block.size()) << 14) | 2, data_start});
    km.request("APT:U");
    ASSERT_TRUE(km.machine.keyboard_request);
    EXPECT_EQ(km.pending().buttons.size(), 3u);
    // The maximum given in the block is used, although the 64 bytes of shared memory would allow
    // 31.
    EXPECT_EQ(km.pending().max_length, 8u);
    km.set_words({0x00090040, 0x400});
    km.request("APT:U");
    EXPECT_EQ(km.word(2), 1u) << "an open request counts as registered";
}

TEST(KeyboardBadInput, ShortBlocksOffsetsAndHandles) {
    KeyboardMachine km;
    Bytes ten = keyboard_block({0, 3});
    // Ten bytes end after the low half of the validity word at 0x08, so the rule 3 survives. The
    // rest is taken as zeros up to the full block size, and the answer has that size too.
    ten.resize(10);
    svc::start_software_keyboard(km.machine, ten, std::nullopt);
    EXPECT_EQ(km.pending().valid, ValidInput::NotBlank);
    EXPECT_EQ(km.pending().buttons, Labels{"OK"});
    EXPECT_EQ(km.machine.keyboard_request->block.size(), svc::keyboard_block_size);
    svc::finish_software_keyboard(km.machine, "x", 0);
    EXPECT_EQ(km.machine.apt.parameter->buffer.size(), svc::keyboard_block_size);

    KeyboardMachine far;
    std::uint32_t object = far.shared(512, u"never read");
    BlockSpec spec;
    // Far past the 512 bytes, and close enough to the top of 32 bits that adding a length to it
    // wraps round. The text must come out empty.
    spec.text_offset = 0xFFFFFFF0;
    svc::start_software_keyboard(far.machine, keyboard_block(spec), object);
    EXPECT_EQ(far.pending().text, "");

    KeyboardMachine unbacked;
    std::uint32_t past = k::insert_object(unbacked.machine.kernel,
                                          k::SharedMemory{"kbd", std::nullopt, 0, 512, 0x7FFFF000});
    spec.text_offset = 0;
    svc::start_software_keyboard(unbacked.machine, keyboard_block(spec), past);
    EXPECT_EQ(unbacked.pending().text, "") << "a range outside backed memory";

    KeyboardMachine thread;
    // A valid object of the wrong kind is treated like no shared memory: the maximum falls back to
    // 64, and the answer reports a length of 0.
    std::uint32_t thread_object = k::thread_object(thread.machine.kernel, 0);
    svc::start_software_keyboard(thread.machine, keyboard_block({}), thread_object);
    EXPECT_EQ(thread.pending().max_length, 64u);
    svc::finish_software_keyboard(thread.machine, "abc", 0);
    EXPECT_EQ(thread.block_u16(0x148), 0);

    // A request restored from a saved state can hold no buttons: the answer
    // names the first place, not the button the player's index points past.
    KeyboardMachine restored;
    svc::start_software_keyboard(restored.machine, keyboard_block({2}), std::nullopt);
    restored.machine.keyboard_request->request.buttons.clear();
    svc::finish_software_keyboard(restored.machine, "x", 7);
    // Three-button layouts start at result 3, so 3 is the first place. The layout still comes from
    // the block, where the button word is 2.
    EXPECT_EQ(restored.block_u32(0x138), 3u);
    EXPECT_FALSE(restored.machine.keyboard_request);
}

TEST(KeyboardBadInput, APairThatWouldOnlyHalfFitIsLeftOut) {
    KeyboardMachine km;
    std::uint32_t object = km.shared(512);
    svc::start_software_keyboard(km.machine, keyboard_block({0, 0, 3}), object);
    // The last character takes two UTF-16 units, D83D and DE00. After "ab" only one of the three
    // units is left, so the pair is dropped whole and the length is 2.
    svc::finish_software_keyboard(km.machine, "ab\xF0\x9F\x98\x80", 0);
    EXPECT_EQ(km.block_u16(0x148), 2);
    EXPECT_EQ(km.answer_in_memory(3), std::u16string(u"ab\0", 3));
    EXPECT_EQ(svc::encode_utf16_limited("ab\xF0\x9F\x98\x80", 4), (std::vector<std::uint16_t>{'a', 'b', 0xD83D, 0xDE00}));
}

TEST(KeyboardBadInput, TextsNeverReachTheInfoLines) {
    KeyboardMachine km;
    testkit::LogCapture log("trace");
    std::uint32_t object = km.shared(512, u"initialsecret");
    BlockSpec spec;
    spec.hint = u"hintsecret";
    svc::start_software_keyboard(km.machine, keyboard_block(spec), object);
    svc::finish_software_keyboard(km.machine, "typedsecret", 0);
    auto lines = messages_at(log, platform::log::Level::Info, svc::keyboard_log_target);
    // These lines may carry counts only: 255 comes from the 512 bytes, and "typedsecret" is 11
    // units long.
    EXPECT_EQ(lines, (std::vector<std::string>{"keyboard: a title asks for text, 1 buttons, at most 255 units, anything",
                                               "keyboard: closed with 11 units on button 0"}));
    for (const auto& record : log.records()) {
        // Trace records are exempt from the check; every level above must keep the initial text,
        // the hint and the answer out.
        if (record.level == platform::log::Level::Trace) continue;
        EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
    }
}

TEST(KeyboardText, ReadUtf16Text) {
    const Bytes bytes{'a', 0, 0x00, 0xD8, 'b', 0, 0, 0, 'c', 0};
    // Reading stops at the 0 unit, so "c" is never reached. The lone surrogate becomes U+FFFD and
    // the "b" after it is kept. The literal is split because "b" is a hex digit and would
    // otherwise join the escape before it.
    EXPECT_EQ(svc::read_utf16_text(bytes, 10), "a\xEF\xBF\xBD" "b") << "an unpaired surrogate";
    EXPECT_EQ(svc::read_utf16_text(bytes, 1), "a");
    // The odd byte at the end is ignored, although the limit of 5 units would allow more.
    EXPECT_EQ(svc::read_utf16_text(Bytes{'a', 0, 'b'}, 5), "a") << "half a unit at the end";
}

}  // namespace

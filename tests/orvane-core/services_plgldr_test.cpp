// plg:ldr through the dispatcher: the switch, the load parameters, the
// plugin path, the error report and the mapped-buffer walk.
#include <gtest/gtest.h>

#include "orvane_core/services/plgldr.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
namespace pl = orvane_core::services::plgldr;
using Bytes = std::vector<std::uint8_t>;

// A mapped-buffer descriptor keeps the size from bit 4 up and the kind in the low bits. The shift
// binds tighter than the or, so read_buffer(24) is 0x18A and write_buffer(0x100) is 0x100C.
constexpr std::uint32_t read_buffer(std::uint32_t size) { return size << 4 | 0xA; }
constexpr std::uint32_t write_buffer(std::uint32_t size) { return size << 4 | 0xC; }

struct PlgLdr : ::testing::Test {
    // Members are initialised in the order they are declared: config() reads this folder's path
    // while the machine is being built, and the reference to the loader state needs the machine.
    // Moving either line up would use an object before it exists.
    testkit::TempDir data;
    ServiceMachine m{config()};
    orvane_core::services::PluginLoaderState& state = m.machine.plugin_loader;

    orvane_core::MachineConfig config() {
        auto c = orvane_core::default_machine_config();
        c.data_folder = data.path();
        return c;
    }
    void request(std::initializer_list<std::uint32_t> words) {
        m.fill(16, untouched);
        m.set_words(words);
        m.request("plg:ldr");
    }
    // Writes the characters alone, with no NUL after them; a test that wants a terminator in
    // memory has to put it into the text.
    void put_text(std::uint32_t address, std::string_view text) {
        orvane_core::memory::write_bytes(m.memory(), address,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
};

TEST_F(PlgLdr, AFreshMachineTakesTheSwitchFromItsConfiguration) {
    for (bool on : {false, true}) {
        auto config = orvane_core::default_machine_config();
        config.plugins_3gx_enabled = on;
        ServiceMachine fresh{config};
        const auto& s = fresh.machine.plugin_loader;
        EXPECT_EQ(s.enabled, on);
        EXPECT_EQ(s.allowed, on);
        EXPECT_FALSE(s.loaded);
        EXPECT_EQ(s.process_id, 0xFFFFFFFFu);
        EXPECT_TRUE(s.plugin_path.empty());
    }
}

TEST_F(PlgLdr, FixedCommandsAnswerTheirWords) {
    struct Case {
        std::uint32_t header;
        std::vector<std::uint32_t> reply;
    };
    const Case cases[] = {
        {0x00010000, {0x00010040, 0xD8C003FF}}, {0x00090000, {0x00090040, 0xD8C003FF}},
        {0x00080000, {0x00080080, 0, 0x01000002}}, {0x00050042, {0x00050040, 0}},
        {0x00060000, {0x00060040, 0}},           {0x000B0000, {0x000B0040, 0}},
        {0x000C0000, {0x000C0040, 0}},           {0x000D0000, {0x000D0040, 0}},
        {0x000A0000, {0x000A0040, 0}},  // no buffer for the path
    };
    // Only the header word is sent, so any parameter a header announces is left at the marker
    // value, and these replies must not depend on it.
    for (const Case& c : cases) {
        request({c.header});
        EXPECT_EQ(m.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << std::hex << c.header;
    }
    testkit::LogCapture log;
    request({0x000E0000});
    EXPECT_TRUE(log.contains("unimplemented plg:ldr command 0x000E"));
    request({0x00000000});
    EXPECT_TRUE(log.contains("unimplemented plg:ldr command 0x0000"));
}

TEST_F(PlgLdr, TheSwitchChangesOnlyWhereAllowed) {
    // With changes disallowed, asking for the value the switch already has still succeeds. Only
    // the request that would turn it off is refused with 0xD8C003FF, and the switch must then stay
    // on.
    state.enabled = true;
    state.allowed = false;
    request({0x00030040, 1});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00030040, 0}));
    request({0x00030040, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00030040, 0xD8C003FF}));
    EXPECT_TRUE(state.enabled);
    state.allowed = true;
    request({0x00030040, 2});  // anything but 1 means off
    EXPECT_EQ(m.word(1), 0u);
    EXPECT_FALSE(state.enabled);
    // Reading the switch back gives the result word first and the value second, so the last 0 here
    // means off.
    request({0x00020000});
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x00020080, 0, 0}));
}

TEST_F(PlgLdr, LoadParametersTakeTheirBuffers) {
    // Distinct values show which entries the request overwrites. Its second buffer is 8 bytes
    // long, so entries 0 and 1 become 7 and 8, while entry 2 keeps 102 although memory holds a 9
    // right behind the buffer.
    for (std::uint32_t i = 0; i < 32; ++i) state.config[i] = 100 + i;
    // The 24 bytes are 19 of path, a NUL and "tail". The descriptor covers them all, so the stored
    // path is right only if reading stops at the NUL.
    put_text(data_start, std::string("/luma/plugins/p.3gx\0tail", 24));
    orvane_core::memory::write_u32(m.memory(), data_start + 0x100, 0, 7);
    orvane_core::memory::write_u32(m.memory(), data_start + 0x100, 4, 8);
    orvane_core::memory::write_u32(m.memory(), data_start + 0x100, 8, 9);
    // A process-id handle descriptor first: it still takes its two words.
    request({0x00040086, 0x0301, 0xABCD, 0x20, 0, read_buffer(24), data_start, read_buffer(8), data_start + 0x100});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00040040, 0}));
    // Both of these come out of the one word 0x0301: the low byte 1 sets the flag and the next
    // byte gives the strategy 3.
    EXPECT_TRUE(state.no_flash);
    EXPECT_EQ(state.requested_memory_strategy, 3);
    EXPECT_EQ(state.title_low_id, 0xABCDu);
    EXPECT_EQ(state.load_path, "/luma/plugins/p.3gx");
    EXPECT_EQ(state.config[0], 7u);
    EXPECT_EQ(state.config[1], 8u);
    EXPECT_EQ(state.config[2], 102u);
    EXPECT_TRUE(state.load_parameters_set);
}

TEST_F(PlgLdr, ThePluginPathIsGivenBelowItsFolder) {
    struct Case {
        std::string plugin_path;
        std::string load_path;
        std::string expected;
    };
    const std::string sdmc = (m.machine.fs.user_folder / "sdmc").string();
    // In order: a path under the SD folder loses that prefix and its backslashes become slashes,
    // one under the data folder loses that prefix, one from elsewhere keeps only its file name,
    // and an empty plugin path falls back to the load path.
    const Case cases[] = {
        {sdmc + "\\luma\\plugins\\x.3gx", "", "/luma/plugins/x.3gx"},
        {(data.path() / "plugins" / "y.3gx").string(), "", "/plugins/y.3gx"},
        {"/somewhere/else/secret/z.3gx", "", "/z.3gx"},
        {"", "/asked.3gx", "/asked.3gx"},
    };
    for (const Case& c : cases) {
        state.plugin_path = c.plugin_path;
        state.load_path = c.load_path;
        // The buffer starts as 0xEE, and the expected bytes end with one 0xEE after the NUL, so a
        // write running past the terminator is noticed.
        orvane_core::memory::write_bytes(m.memory(), data_start, Bytes(0x100, 0xEE));
        request({0x000A0042, 0, write_buffer(0x100), data_start});
        // The reply hands the buffer descriptor and its address back after the result word, hence
        // two translate words in the header.
        EXPECT_EQ(m.words(4), (std::vector<std::uint32_t>{0x000A0042, 0, write_buffer(0x100), data_start}));
        Bytes expected(c.expected.begin(), c.expected.end());
        expected.push_back(0);
        expected.push_back(0xEE);
        EXPECT_EQ(m.bytes(data_start, static_cast<std::uint32_t>(expected.size())), expected) << c.plugin_path;
    }
    // A short buffer gets what fits, without the NUL.
    state.plugin_path = sdmc + "/luma/plugins/x.3gx";
    orvane_core::memory::write_bytes(m.memory(), data_start, Bytes(8, 0xEE));
    request({0x000A0042, 0, write_buffer(4), data_start});
    EXPECT_EQ(m.bytes(data_start, 5), (Bytes{'/', 'l', 'u', 'm', 0xEE}));
}

TEST_F(PlgLdr, ErrorsAreLoggedWithTitleAndMessage) {
    testkit::LogCapture log;
    put_text(data_start, "Title");
    // The title has no NUL and ends where its 5-byte descriptor does. The message ends the other
    // way, at the NUL inside a buffer declared as 0x20 bytes.
    put_text(data_start + 0x40, std::string("went wrong\0", 11));
    request({0x00070044, 0x1234, read_buffer(5), data_start, read_buffer(0x20), data_start + 0x40});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x00070040, 0}));
    EXPECT_EQ(messages_at(log, platform::log::Level::Error, pl::log_target),
              (std::vector<std::string>{"3GX plugin error 0x00001234: Title: went wrong"}));
}

TEST_F(PlgLdr, TheBufferWalkStaysInsideTheTranslateWords) {
    struct Case {
        std::string name;
        std::vector<std::uint32_t> words;
        std::vector<pl::MappedBuffer> expected;
    };
    // The low six bits of a header count the translate words and the next six the normal words,
    // which the walk skips. In the second case the buffer descriptor is the fourth and last
    // translate word, so no address is left for it. In the fourth, 0x04000000 means two handles,
    // three words with the descriptor. In the last, 60 normal words put the start at word 61 of
    // 64, and the 63 translate words announced would run past the end.
    const Case cases[] = {
        {"two buffers", {0x00040004, read_buffer(4), 0x100, write_buffer(8), 0x200},
         {{read_buffer(4), 0x100, 4}, {write_buffer(8), 0x200, 8}}},
        {"a static buffer and an odd word", {0x00040004, 0x4002, 0x300, 0x1, read_buffer(2)}, {}},
        {"the address word past the translate words", {0x00040003, 0x20, 0, read_buffer(4), 0x100}, {}},
        {"handles taking three words", {0x00040005, 0x04000000, 1, 2, read_buffer(4), 0x100},
         {{read_buffer(4), 0x100, 4}}},
        {"a count past the command buffer", {0x0004003F | (60u << 6), read_buffer(4)}, {}},
    };
    for (const Case& c : cases) {
        // Zeroes here instead of the marker, so that words beyond a case's own can't be taken for
        // buffer descriptors, nor can those of the case before.
        m.fill(64, 0);
        std::uint32_t i = 0;
        for (std::uint32_t w : c.words) orvane_core::services::write_command_word(m.buffer(), m.memory(), i++, w);
        EXPECT_EQ(pl::mapped_buffers(m.memory(), m.buffer(), c.words[0]), c.expected) << c.name;
    }
}

}  // namespace

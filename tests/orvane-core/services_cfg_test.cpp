// cfg: configuration blocks written into guest buffers, and the region,
// unique value and model commands.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "orvane_core/services/cfg.h"
#include "orvane_core/services/handlers.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using platform::log::Level;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t destination = data_start + 0x100;
// A nonzero filler, so that a zero the service wrote can be told from a byte it left alone.
constexpr std::uint8_t unwritten = 0xEE;

// Fills the destination area, asks for the block and gives what came back
// (the requested size and four bytes past it).
Bytes read_block(ServiceMachine& sm, std::uint32_t block, std::uint32_t size) {
    // Four guard bytes follow the requested size; a write past the end changes one of them from
    // 0xEE.
    Bytes fill(size + 4, unwritten);
    mem::write_bytes(sm.memory(), destination, fill);
    // The header packs command 1, two plain words (0x82 >> 6) and two translate words (low six
    // bits). The plain words are size and block; the last word is the destination address.
    sm.set_words({0x00010082, size, block, 0, destination});
    sm.request("cfg:u");
    // Success is expected for whatever block is asked, so a block that is unknown or too short
    // shows only in the bytes.
    EXPECT_EQ(sm.words(2), (std::vector<std::uint32_t>{0x00010040, 0}));
    return sm.bytes(destination, size + 4);
}

// Gives the low byte of a unit first and adds no terminator. A surrogate pair is already two units
// in the literal and needs no special care.
Bytes utf16(std::u16string_view text) {
    Bytes out;
    for (char16_t unit : text) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

Bytes words_le(std::initializer_list<std::uint32_t> words) {
    Bytes out;
    for (std::uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return out;
}

// Takes the left side by value so it can grow in place, leaving the caller's vector as it was.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

TEST(ConfigBlocks, FillTheRequestedSizeWithTheBlockThenZeros) {
    struct Case {
        const char* what;
        std::uint32_t block;
        std::uint32_t size;
        std::function<void(core::MachineConfig&)> configure;
        Bytes expected;
    };
    auto none = [](core::MachineConfig&) {};
    // What happens to a short size differs by block. The name is cut to whole units and the floats
    // to whole words (10 bytes hold two floats, then 2 zeros), while the console id is cut at any
    // byte. The region byte sits at offset 3, so size 3 gets none of it, and block 0x000A0001
    // gives nothing at size 1. The name stops at ten units, 20 bytes, which leaves 8 zeros of
    // 0x1C; nine letters and a pair would make eleven, so the pair goes.
    const Case cases[] = {
        {"the user name", 0x000A0000, 0x1C, none, utf16(u"Orvane") + zeros(16)},
        {"the name's first two units", 0x000A0000, 4, none, utf16(u"Or")},
        {"half a unit is not written", 0x000A0000, 5, none, utf16(u"Or") + zeros(1)},
        {"twelve characters give ten units", 0x000A0000, 0x1C,
         [](auto& c) { c.user_name = "ABCDEFGHIJKL"; }, utf16(u"ABCDEFGHIJ") + zeros(8)},
        {"a character outside the basic plane takes two units", 0x000A0000, 0x1C,
         [](auto& c) { c.user_name = "\xC3\xA9" "A\xF0\x9F\x98\x80"; }, utf16(u"\u00E9A\U0001F600") + zeros(20)},
        {"a pair that would pass ten units is left out whole", 0x000A0000, 0x1C,
         [](auto& c) { c.user_name = "ABCDEFGHI\xF0\x9F\x98\x80"; }, utf16(u"ABCDEFGHI") + zeros(10)},
        {"eight floats", 0x00050005, 0x20, none,
         words_le({0x42780000, 0x43908000, 0x4299999A, 0x423851EC, 0x41200000, 0x40A00000, 0x425E51EC,
                   0x41AC8F5C})},
        {"as many floats as fit whole", 0x00050005, 10, none, words_le({0x42780000, 0x43908000}) + zeros(2)},
        {"no more than eight floats", 0x00050005, 0x24, none,
         words_le({0x42780000, 0x43908000, 0x4299999A, 0x423851EC, 0x41200000, 0x40A00000, 0x425E51EC,
                   0x41AC8F5C}) + zeros(4)},
        {"region byte too short", 0x000B0000, 3, none, zeros(3)},
        {"region byte for the Americas", 0x000B0000, 4, none, Bytes{0, 0, 0, 49}},
        {"region byte elsewhere", 0x000B0001, 6, [](auto& c) { c.region = 2; }, Bytes{0, 0, 0, 110, 0, 0}},
        {"the console id", 0x00090000, 16, [](auto& c) { c.console_id = 0x1122334455667788; },
         Bytes{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11} + zeros(8)},
        {"part of the console id", 0x00090000, 3, [](auto& c) { c.console_id = 0x1122334455667788; },
         Bytes{0x88, 0x77, 0x66}},
        {"block 0x00070001", 0x00070001, 2, none, Bytes{1, 0}},
        {"block 0x000A0001", 0x000A0001, 3, none, Bytes{1, 1, 0}},
        {"block 0x000A0001 too short", 0x000A0001, 1, none, zeros(1)},
        {"the language", 0x000A0002, 2, [](auto& c) { c.language = 5; }, Bytes{5, 0}},
        {"block 0x000D0000", 0x000D0000, 4, none, Bytes{1, 1, 0, 0}},
        {"block 0x00050001", 0x00050001, 4, none, zeros(4)},
        {"block 0x000C0000", 0x000C0000, 4, none, zeros(4)},
        {"an unknown block", 0x00030001, 8, none, zeros(8)},
        {"size 0", 0x000A0000, 0, none, Bytes{}},
    };
    for (const Case& c : cases) {
        core::MachineConfig config = core::default_machine_config();
        c.configure(config);
        ServiceMachine sm(config);
        Bytes got = read_block(sm, c.block, c.size);
        // Catches a miscounted row in the table before its bytes are compared.
        ASSERT_EQ(c.expected.size(), c.size) << c.what;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.size), c.expected) << c.what;
        EXPECT_EQ(Bytes(got.begin() + c.size, got.end()), Bytes(4, unwritten)) << c.what << ": nothing past the size";
    }
}

// Block 0x000C0000 also answers with zeros but is a known one, so the log is what separates it
// from 0x00030001. Two requests must give two lines.
TEST(ConfigBlocks, OnlyAnUnknownBlockIsLoggedEachTime) {
    ServiceMachine sm;
    testkit::LogCapture log("debug");
    read_block(sm, 0x00030001, 4);
    read_block(sm, 0x00030001, 4);
    read_block(sm, 0x000C0000, 4);
    read_block(sm, 0x000A0000, 4);
    const std::string line = "cfg: block 0x00030001 is not implemented, returning zeroes";
    EXPECT_EQ(messages_at(log, Level::Debug, "orvane_core::services::cfg"), (std::vector<std::string>{line, line}));
    // The command itself was handled, so an unknown block does not count as an unhandled command.
    EXPECT_TRUE(sm.machine.unhandled_commands.empty());
}

TEST(ConfigBlocks, ALargeSizeOverUnmappedPagesWritesWhatIsMappedAndSucceeds) {
    // Only the first page of the destination is mapped; the answer runs on
    // over sixteen pages that are not.
    ServiceMachine sm;
    testkit::LogCapture log;
    const std::uint32_t page = 0x0A000000;
    mem::map_range(sm.memory(), page, 0x20030000, mem::page_size, 3, mem::MemoryState::Private);
    // Starting in mid-page leaves 0x800 mapped bytes. The answer ends at 0x0A010800, halfway into
    // the sixteenth page after the first, hence the sixteen pages expected below.
    const std::uint32_t start = page + 0x800;
    mem::write_bytes(sm.memory(), page, Bytes(mem::page_size, unwritten));

    sm.set_words({0x00010082, 0x10000, 0x000A0000, 0, start});
    sm.request("cfg:u");
    EXPECT_EQ(sm.words(2), (std::vector<std::uint32_t>{0x00010040, 0}));

    EXPECT_EQ(sm.bytes(start, 12), utf16(u"Orvane"));
    EXPECT_EQ(sm.bytes(start + 12, 0x800 - 12), zeros(0x800 - 12));
    EXPECT_EQ(sm.bytes(page, 0x800), Bytes(0x800, unwritten));
    std::map<std::uint32_t, std::uint32_t> expected_pages;
    // The count is 1 although many bytes fall in a page: the write notes a missing page once, not
    // once per byte or word.
    for (std::uint32_t k = 1; k <= 16; ++k) expected_pages[page + k * mem::page_size] = 1;
    // The reads above touched none of them.
    EXPECT_EQ(sm.memory().unmapped_pages, expected_pages);
    EXPECT_EQ(messages_at(log, Level::Warn, "orvane_core::memory").size(), 16u);
}

TEST(ConfigBlocks, ADestinationAtTheTopOfMemoryWrapsAround) {
    ServiceMachine sm;
    mem::map_range(sm.memory(), 0, 0x20030000, mem::page_size, 3, mem::MemoryState::Private);
    // The top page is backed by the higher physical page, so running on in physical memory would
    // miss address 0. Only translating the wrapped virtual address finds the second half.
    mem::map_range(sm.memory(), 0xFFFFF000, 0x20031000, mem::page_size, 3, mem::MemoryState::Private);
    sm.set_words({0x00010082, 8, 0x000A0000, 0, 0xFFFFFFFC});
    sm.request("cfg:u");
    EXPECT_EQ(sm.bytes(0xFFFFFFFC, 4), utf16(u"Or"));
    EXPECT_EQ(sm.bytes(0, 4), utf16(u"va"));
}

TEST(CfgCommands, AnswerFromTheConfiguration) {
    struct Case {
        const char* what;
        std::uint32_t header;
        std::function<void(core::MachineConfig&)> configure;
        std::vector<std::uint32_t> reply;
    };
    auto none = [](core::MachineConfig&) {};
    // The reply header counts the result among its plain words: 0x80 is two words, 0xC0 three. The
    // unique value comes low word first, and the id 0x1122334455667788 loses its 0x1122, leaving
    // 0x00003344 in the high word. For 0x0006FFFF only the upper half picks the command, and the
    // reply header is built afresh.
    const Case cases[] = {
        {"region", 0x00020000, none, {0x00020080, 0, 1}},
        {"region Europe", 0x00020000, [](auto& c) { c.region = 2; }, {0x00020080, 0, 2}},
        {"unique value", 0x00030000, [](auto& c) { c.console_id = 0x1122334455667788; },
         {0x000300C0, 0, 0x55667788, 0x00003344}},
        {"unique value of the default id", 0x00030000, none, {0x000300C0, 0, 1, 0}},
        {"Americas", 0x00040000, none, {0x00040080, 0, 1}},
        {"not the Americas", 0x00040000, [](auto& c) { c.region = 0; }, {0x00040080, 0, 0}},
        {"Old 3DS", 0x00050000, none, {0x00050080, 0, 0}},
        {"New 3DS", 0x00050000, [](auto& c) { c.new_3ds = true; }, {0x00050080, 0, 3}},
        {"command 6", 0x00060000, none, {0x00060080, 0, 1}},
        {"the top of the range", 0x0006FFFF, none, {0x00060080, 0, 1}},
    };
    for (const Case& c : cases) {
        core::MachineConfig config = core::default_machine_config();
        c.configure(config);
        ServiceMachine sm(config);
        sm.set_words({c.header});
        sm.request("cfg:s");
        auto n = static_cast<std::uint32_t>(c.reply.size());
        // One word more than the reply is read, and it must still hold the fixture's filler.
        EXPECT_EQ(sm.words(n + 1), [&] {
            auto w = c.reply;
            w.push_back(untouched);
            return w;
        }()) << c.what;
    }
}

TEST(CfgCommands, DeclinesOutsideItsRange) {
    // These are commands 7, 0, 0 and 0x10; 0x0000FFFF shows that full low bits do not lift command
    // 0 into the range.
    for (std::uint32_t header : {0x00070000u, 0x0000FFFFu, 0x00000000u, 0x00100000u}) {
        ServiceMachine sm;
        sm.set_words({header, 1, 2, 3});
        // Called directly, without the dispatcher, to see the refusal itself. A declined request
        // must stay whole in the buffer, since another handler may still have to answer it.
        EXPECT_FALSE(svc::handle_cfg_request(sm.machine, sm.buffer(), header)) << std::hex << header;
        EXPECT_EQ(sm.words(5), (std::vector<std::uint32_t>{header, 1, 2, 3, untouched})) << std::hex << header;
    }
    // Through the dispatcher command 7 gets the stub.
    ServiceMachine sm;
    sm.set_words({0x00070000});
    sm.request("cfg:i");
    EXPECT_EQ(sm.words(8), (std::vector<std::uint32_t>{0x00070040, 0, 0, 0, 0, 0, 0, 0}));
    // The stub reports success to the guest, so this count by service name and command number is
    // where the gap can be seen.
    EXPECT_EQ(sm.machine.unhandled_commands.at({"cfg:i", 7}), 1u);
}

TEST(ConsoleUniqueValue, ClearsTheTwoTopBytes) {
    core::MachineConfig config;
    // With all bits set, a bit cleared by mistake or kept by mistake shows in the result.
    config.console_id = 0xFFFFFFFFFFFFFFFF;
    EXPECT_EQ(svc::console_unique_value(config), 0x0000FFFFFFFFFFFFu);
}

}  // namespace

// Command-buffer words, the reply helpers, static buffers and result codes.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "orvane_core/services/result_code.h"
#include "services_fixture.h"

namespace {

using namespace services_test;
using svc::CommandBuffer;

struct ReplyCase {
    const char* what;
    // May be longer than the reply; the rest of it then stays in the buffer.
    std::vector<std::uint32_t> request;  // words 0, 1, ... before the reply
    std::function<void(CommandBuffer, mem::Memory&)> reply;
    std::vector<std::uint32_t> expected;  // the reply; the word after it stays untouched
};

// The buffer is filled, the request laid over it and the helper run, so the check covers both the
// words written and the first word beyond them.
TEST(Replies, WriteExactlyTheirWords) {
    const std::vector<std::uint32_t> three{7, 8, 9};
    // With the result word these make 64, and 64 in a six-bit field is 0. The header is then just
    // 0x30 << 16.
    std::vector<std::uint32_t> sixty_three(63, 1);
    std::vector<std::uint32_t> long_reply{0x00300000, 0};
    long_reply.insert(long_reply.end(), 63, 1);

    // Reply headers hold the plain count from bit 6 and the translate count below it, with the
    // result counted as plain: three values give 4 << 6 = 0x100. The echo finds its words through
    // the request header: 0x000B0102 has four plain words, so the translate words are 5 and 6, and
    // they move to 2 and 3 behind the result. With 0x000B0082 they are words 3 and 4, which the
    // three values cover before the echo lands in 5 and 6.
    const ReplyCase cases[] = {
        {"ok without values", {}, [](auto b, auto& m) { svc::reply_ok(b, m, 0x1); }, {0x00010040, 0}},
        {"ok with three values",
         {},
         [&](auto b, auto& m) { svc::reply_ok(b, m, 0x22, three); },
         {0x00220100, 0, 7, 8, 9}},
        // 64 words do not fit six bits; the count wraps instead of spilling
        // into the command id.
        {"ok with 63 values", {}, [&](auto b, auto& m) { svc::reply_ok(b, m, 0x30, sixty_three); }, long_reply},
        {"result", {}, [](auto b, auto& m) { svc::reply_result(b, m, 0x7, svc::result_not_connected); },
         {0x00070040, 0xC8809C0C}},
        {"moved handle", {}, [](auto b, auto& m) { svc::reply_moved_handle(b, m, 5, 0x12); },
         {0x00050042, 0, 0x10, 0x12}},
        {"echo of two translate words",
         {0x000B0102, 1, 2, 3, 4, 0x55, 0x66},
         [](auto b, auto& m) { svc::reply_ok_echo_translate(b, m, 0x000B0102); },
         {0x000B0042, 0, 0x55, 0x66}},
        // The values overwrite the translate words' old places; the echo
        // must come from what was read first.
        {"echo after values",
         {0x000B0082, 1, 2, 0x55, 0x66},
         [&](auto b, auto& m) { svc::reply_ok_echo_translate(b, m, 0x000B0082, three); },
         {0x000B0102, 0, 7, 8, 9, 0x55, 0x66}},
        {"echo without translate words",
         {0x000C0040, 1},
         [](auto b, auto& m) { svc::reply_ok_echo_translate(b, m, 0x000C0040); },
         {0x000C0040, 0}},
    };
    for (const ReplyCase& c : cases) {
        ServiceMachine sm;
        // Seventy words cover the longest reply, 65 words, and the one checked after it.
        sm.fill(70, untouched);
        for (std::uint32_t i = 0; i < c.request.size(); ++i) {
            svc::write_command_word(sm.buffer(), sm.memory(), i, c.request[i]);
        }
        c.reply(sm.buffer(), sm.memory());
        auto n = static_cast<std::uint32_t>(c.expected.size());
        EXPECT_EQ(sm.words(n), c.expected) << c.what;
        // A longer request leaves its own word there instead of the filler. In the first echo case
        // the reply ends at word 3 and word 4 still holds the request's 4.
        if (c.request.size() <= n) {
            EXPECT_EQ(sm.word(n), untouched) << c.what;
        }
    }
}

TEST(CommandWords, ReadAsLittleEndianAndAsSixtyFourBits) {
    ServiceMachine sm;
    sm.set_words({0, 0x89ABCDEF, 0x01234567});
    // The lower index holds the low half, so word 2 supplies 0x01234567 as the upper 32 bits.
    EXPECT_EQ(svc::read_command_u64(sm.buffer(), sm.memory(), 1), 0x0123456789ABCDEFu);
    EXPECT_EQ(sm.bytes(sm.buffer().address + 4, 4), (std::vector<std::uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
}

TEST(CommandWords, CrossThePageEndThroughTheTables) {
    // Two virtual pages in a row backed by physical pages far apart: only the
    // page tables can join them.
    ServiceMachine sm;
    const std::uint32_t first = 0x10000000;
    mem::map_range(sm.memory(), first, 0x20040000, mem::page_size, 3, mem::MemoryState::Private);
    // The second virtual page gets the lower physical address, so a pointer simply carried past
    // the first page cannot reach it.
    mem::map_range(sm.memory(), first + mem::page_size, 0x20020000, mem::page_size, 3, mem::MemoryState::Private);
    const CommandBuffer buffer{first + mem::page_size - 8};  // word 1 is the first page's last word

    for (std::uint32_t i = 0; i < 4; ++i) svc::write_command_word(buffer, sm.memory(), i, 0x11111111 * (i + 1));
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(svc::read_command_word(buffer, sm.memory(), i), 0x11111111 * (i + 1));
    }
    // Reading back through the same path could hide a shared mistake, so physical memory is
    // checked too: word 2 is 0x33333333 and must open the second page.
    std::uint8_t* second = mem::physical_pointer(sm.memory().physical, 0x20020000, 4);
    EXPECT_EQ(second[0], 0x33);
    // A word that itself straddles the two pages.
    const CommandBuffer odd{first + mem::page_size - 6};
    svc::write_command_word(odd, sm.memory(), 1, 0xAABBCCDD);
    EXPECT_EQ(svc::read_command_word(odd, sm.memory(), 1), 0xAABBCCDDu);
    EXPECT_EQ(sm.memory().unmapped_accesses, 0u);
}

TEST(CommandWords, IndexesWrapAtTheTopOfMemory) {
    ServiceMachine sm;
    mem::map_range(sm.memory(), 0xFFFFF000, 0x20040000, mem::page_size, 3, mem::MemoryState::Private);
    mem::map_range(sm.memory(), 0, 0x20041000, mem::page_size, 3, mem::MemoryState::Private);
    // Word 1 is at 0xFFFFFFFC + 4, which wraps to address 0 in 32 bits.
    const CommandBuffer buffer{0xFFFFFFFC};
    svc::write_command_word(buffer, sm.memory(), 1, 0x12345678);
    EXPECT_EQ(mem::read_u32(sm.memory(), 0, 0), 0x12345678u);
    EXPECT_EQ(svc::read_command_word(buffer, sm.memory(), 1), 0x12345678u);
    EXPECT_EQ(sm.memory().unmapped_accesses, 0u);
}

TEST(CommandWords, AnUnmappedBufferReadsZeroAndDropsWritesNotingThePageOnce) {
    ServiceMachine sm;
    testkit::LogCapture log;
    const CommandBuffer buffer{0x30000080};
    svc::reply_ok(buffer, sm.memory(), 0x1);
    EXPECT_EQ(svc::read_command_word(buffer, sm.memory(), 0), 0u);
    // Two words written by the reply and one read make three accesses, counted under the page's
    // base address. The warning comes only with the first.
    EXPECT_EQ(sm.memory().unmapped_pages.at(0x30000000), 3u);
    EXPECT_EQ(messages_at(log, platform::log::Level::Warn, "orvane_core::memory").size(), 1u);
}

TEST(StaticBuffer, TakesSizeFromTheDescriptorsHighBits) {
    ServiceMachine sm;
    // An entry is a descriptor and an address, eight bytes together, starting at 0x180 in the
    // thread's block. The size is the descriptor shifted right by 14: 0x00040002 gives 0x10, and
    // all ones give 0x3FFFF.
    mem::write_u32(sm.memory(), tls, 0x180, 0x00040002);
    mem::write_u32(sm.memory(), tls, 0x184, 0x08001000);
    mem::write_u32(sm.memory(), tls, 0x188, 0xFFFFFFFF);  // low 14 bits are not the size
    mem::write_u32(sm.memory(), tls, 0x18C, 0x08002000);
    EXPECT_EQ(svc::static_buffer(tls, sm.memory(), 0), (svc::StaticBuffer{0x08001000, 0x10}));
    EXPECT_EQ(svc::static_buffer(tls, sm.memory(), 1), (svc::StaticBuffer{0x08002000, 0x3FFFF}));
}

TEST(ResultCode, SplitsIntoItsFieldsAndPrintsBothForms) {
    struct Case {
        std::uint32_t raw;
        std::uint32_t level, summary, module, description;
        const char* short_form;
        const char* long_form;
    };
    // From the top the fields are 5 bits of level, 6 of summary, then after a gap 8 of module and
    // 10 of description. For 0xC8809C0C, the top byte 0xC8 >> 3 is level 25, and 0x9C0C >> 10 is
    // module 39 with 12 left over. The all-ones row gives the largest value of each field, and the
    // small ones show the padding to eight hex digits.
    const Case cases[] = {
        {0xC8809C0C, 25, 4, 39, 12, "0xC8809C0C", "ResultCode(0xC8809C0C level=25 summary=4 module=39 desc=12)"},
        {0xC9411002, 25, 10, 68, 2, "0xC9411002", "ResultCode(0xC9411002 level=25 summary=10 module=68 desc=2)"},
        {0, 0, 0, 0, 0, "0x00000000", "ResultCode(0x00000000 level=0 summary=0 module=0 desc=0)"},
        {0x1F, 0, 0, 0, 31, "0x0000001F", "ResultCode(0x0000001F level=0 summary=0 module=0 desc=31)"},
        // Bits 18 to 20 belong to no field.
        {0x001C0000, 0, 0, 0, 0, "0x001C0000", "ResultCode(0x001C0000 level=0 summary=0 module=0 desc=0)"},
        {0xFFFFFFFF, 31, 63, 255, 1023, "0xFFFFFFFF",
         "ResultCode(0xFFFFFFFF level=31 summary=63 module=255 desc=1023)"},
    };
    for (const Case& c : cases) {
        svc::ResultCode r{c.raw};
        EXPECT_EQ(r.level(), c.level) << c.short_form;
        EXPECT_EQ(r.summary(), c.summary) << c.short_form;
        EXPECT_EQ(r.module(), c.module) << c.short_form;
        EXPECT_EQ(r.description(), c.description) << c.short_form;
        EXPECT_EQ(svc::short_text(r), c.short_form);
        EXPECT_EQ(svc::long_text(r), c.long_form);
    }
}

}  // namespace

// Guest reads and writes: fast and slow paths, page crossings, unmapped
// addresses and the helpers built on them.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "memory_fixture.h"
#include "orvane_core/memory/interpreter_bus.h"
#include "testkit/testkit.h"

namespace {

using namespace memory_test;
using mem::MemoryState;

// One readable and writable page at 0x100000 backed by FCRAM's first page.
mem::Memory one_page() {
    mem::Memory memory = fresh_memory();
    // The mapping ends at 0x100FFF. Many tests below need 0x101000 to stay unmapped, so widening
    // it would break them.
    mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 3, MemoryState::Private);
    return memory;
}

// A word at 0x100FFD takes three bytes from the page and the fourth from 0x101000. The missing
// byte reads as zero and lands in the top bits, giving 0x00332211. The warning names the address
// where the gap begins, not the address of the access.
TEST(GuestRead, WordCrossingIntoAnUnmappedPageKeepsTheMappedBytes) {
    testkit::LogCapture capture;
    mem::Memory memory = one_page();
    set_phys_byte(memory, 0x20000FFD, 0x11);
    set_phys_byte(memory, 0x20000FFE, 0x22);
    set_phys_byte(memory, 0x20000FFF, 0x33);
    EXPECT_EQ(mem::interp_read32(memory, 0x100FFD), 0x00332211u);
    EXPECT_EQ(capture.messages("orvane_core::memory"),
              std::vector<std::string>{"access to unmapped guest address 0x00101000"});
    EXPECT_EQ(memory.unmapped_accesses, 1u);
    // Counts are kept under the first address of the page.
    EXPECT_EQ(memory.unmapped_pages.at(0x101000), 1u);
}

// A halfword at 0x100FFE ends on the last byte of the page and needs nothing from the next one. At
// 0x100FFF it takes BB from the first page and CC from the second, which gives 0xCCBB.
TEST(GuestRead, HalfwordCrossesOnlyAtTheLastByteOfAPage) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x2000, 3, MemoryState::Private);
    set_phys_byte(memory, 0x20000FFE, 0xAA);
    set_phys_byte(memory, 0x20000FFF, 0xBB);
    set_phys_byte(memory, 0x20001000, 0xCC);
    HookLog log;
    install_hooks(memory, log);
    // The watch on the second page acts as a witness: its hook shows whether a read went there.
    add_read_watch(memory, 0x101000, 0x1000);

    EXPECT_EQ(mem::interp_read16(memory, 0x100FFE), 0xBBAAu);
    EXPECT_TRUE(log.reads.empty());
    EXPECT_EQ(mem::interp_read16(memory, 0x100FFF), 0xCCBBu);
    // The hook is told of the 0x1000 bytes from 0x101000, although the access read a single byte
    // there.
    EXPECT_EQ(log.reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x101000, 0x1000}}));
    EXPECT_EQ(log.linear_base_seen, 0x14000000u);
}

TEST(GuestAccess, EveryWidthAtEveryPageOffsetOfInterestRoundTrips) {
    // Two pages backed by physical pages far apart, so a crossing access
    // that assumed contiguous host memory would read the wrong bytes.
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20005000, 0x1000, 3, MemoryState::Private);
    mem::map_range(memory, 0x101000, 0x20000000, 0x1000, 3, MemoryState::Private);
    // A word crosses the page end from 0xFFD on and a halfword only at 0xFFF. 0x000 and 0xFFC are
    // the first and last places where an aligned word fits, and 0x001 is unaligned inside the
    // page.
    for (std::uint32_t offset : {0x000u, 0x001u, 0xFFCu, 0xFFDu, 0xFFEu, 0xFFFu}) {
        std::uint32_t address = 0x100000 + offset;
        mem::interp_write32(memory, address, 0xA1B2C3D4);
        EXPECT_EQ(mem::interp_read32(memory, address), 0xA1B2C3D4u) << std::hex << offset;
        mem::interp_write16(memory, address, 0x1234);
        EXPECT_EQ(mem::interp_read16(memory, address), 0x1234u) << std::hex << offset;
        mem::interp_write8(memory, address, 0x5A);
        EXPECT_EQ(mem::interp_read8(memory, address), 0x5Au) << std::hex << offset;
    }
    // Byte order of a word across the two pages.
    mem::interp_write32(memory, 0x100FFE, 0x44332211);
    // Guest memory is little-endian, so the low half of the word fills the end of the first page
    // and the high half starts the second.
    EXPECT_EQ(phys_byte(memory, 0x20005FFE), 0x11);
    EXPECT_EQ(phys_byte(memory, 0x20005FFF), 0x22);
    EXPECT_EQ(phys_byte(memory, 0x20000000), 0x33);
    EXPECT_EQ(phys_byte(memory, 0x20000001), 0x44);
    EXPECT_EQ(memory.unmapped_accesses, 0u);
}

TEST(GuestAccess, SlowPathServesPagesWithNullFastEntries) {
    mem::Memory memory = one_page();
    // Clearing the fast entries leaves the mapping itself in place. A null fast entry means that
    // the slow path must decide, not that the page is unmapped.
    memory.read_pages[0x100] = nullptr;
    memory.write_pages[0x100] = nullptr;
    mem::write_u32(memory, 0x100000, 0x10, 0xDEADBEEF);
    // The address is the sum of the two arguments, so 0x100010 + 0 and 0x100000 + 0x10 must reach
    // the same word.
    EXPECT_EQ(mem::read_u32(memory, 0x100010, 0), 0xDEADBEEFu);
    EXPECT_EQ(mem::read_u32(memory, 0x100000, 0x10), 0xDEADBEEFu);
    EXPECT_EQ(memory.unmapped_accesses, 0u);
}

TEST(GuestAccess, AddressSumsWrapAtThirtyTwoBits) {
    mem::Memory memory = one_page();
    // 0xFFFFFFF0 + 0x100010 is 0x100100000, and dropping the carry leaves 0x100000, the start of
    // the mapped page.
    mem::write_u32(memory, 0xFFFFFFF0, 0x100010, 0x01020304);
    EXPECT_EQ(mem::read_u32(memory, 0x100000, 0), 0x01020304u);
}

TEST(GuestAccess, UnmappedPagesLogOncePerPageAndCountEveryAccess) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    // This read and the next share page 0x500000, so they give one log line, with the address of
    // the first, but a count of 2. The write below touches another page and logs its own line. The
    // counter goes up once per access here, not once per byte.
    EXPECT_EQ(mem::interp_read32(memory, 0x500010), 0u);
    EXPECT_EQ(mem::interp_read8(memory, 0x500FFF), 0u);
    mem::interp_write16(memory, 0x600002, 7);
    EXPECT_EQ(capture.messages("orvane_core::memory"),
              (std::vector<std::string>{"access to unmapped guest address 0x00500010",
                                        "access to unmapped guest address 0x00600002"}));
    EXPECT_EQ(capture.records().at(0).level, platform::log::Level::Warn);
    EXPECT_EQ(memory.unmapped_pages.at(0x500000), 2u);
    EXPECT_EQ(memory.unmapped_pages.at(0x600000), 1u);
    EXPECT_EQ(memory.unmapped_accesses, 3u);
}

// Permission 5 has no write bit, so the guest write is dropped and counted with the unmapped
// accesses even though the page is mapped. note_virtual_write ignores the permission, stores the
// word and leaves the count at 1.
TEST(GuestAccess, ReadOnlyPageDropsWritesThatNoteVirtualWriteMakes) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 5, MemoryState::Code);
    mem::write_u32(memory, 0x100100, 0, 0x11111111);
    EXPECT_EQ(mem::read_u32(memory, 0x100100, 0), 0u);
    EXPECT_EQ(memory.unmapped_accesses, 1u);

    EXPECT_TRUE(mem::note_virtual_write(memory, 0x100100, 0xE12FFF1E));
    EXPECT_EQ(mem::read_u32(memory, 0x100100, 0), 0xE12FFF1Eu);
    EXPECT_EQ(memory.unmapped_accesses, 1u);
}

TEST(NoteVirtualWrite, WordAcrossPagesStopsAtTheFirstUnmappedByte) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 1, MemoryState::Code);
    mem::map_range(memory, 0x101000, 0x20008000, 0x1000, 1, MemoryState::Code);
    EXPECT_TRUE(mem::note_virtual_write(memory, 0x100FFE, 0x44332211));
    EXPECT_EQ(phys_byte(memory, 0x20000FFF), 0x22);
    EXPECT_EQ(phys_byte(memory, 0x20008000), 0x33);
    EXPECT_EQ(phys_byte(memory, 0x20008001), 0x44);

    // The word starts two bytes before 0x102000, which is unmapped. The call stores DD and CC,
    // then returns false. A caller that gets false must not assume that memory is unchanged.
    EXPECT_FALSE(mem::note_virtual_write(memory, 0x101FFE, 0xAABBCCDD));
    EXPECT_EQ(phys_byte(memory, 0x20008FFE), 0xDD);  // bytes before the gap stay
    EXPECT_EQ(phys_byte(memory, 0x20008FFF), 0xCC);
    EXPECT_FALSE(mem::note_virtual_write(memory, 0x300000, 1));
    EXPECT_EQ(memory.unmapped_accesses, 0u);  // nothing is counted or logged
}

// The copy runs from 0x100FF8 to 0x102008: 8 bytes in the first page, 0x1000 in the gap and 8 in
// the third page. The mapped pages have physical pages in reverse order, so a copy that kept going
// from the first host pointer would put the tail in the wrong place.
TEST(BulkCopies, ChunksFollowEachPagesOwnBacking) {
    testkit::LogCapture capture;
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20003000, 0x1000, 3, MemoryState::Private);
    // 0x101000 unmapped
    mem::map_range(memory, 0x102000, 0x20000000, 0x1000, 3, MemoryState::Private);

    std::vector<std::uint8_t> source(0x1010);
    // The pattern gives 1 to 50 in the first eight bytes and 57 to 106 in the last eight, all
    // different and none zero, so a swapped or skipped chunk shows.
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7 + 1);
    mem::write_bytes(memory, 0x100FF8, source);
    EXPECT_EQ(phys_byte(memory, 0x20003FF8), source[0]);
    EXPECT_EQ(phys_byte(memory, 0x20000000), source[0x1008]);
    EXPECT_EQ(phys_byte(memory, 0x20000007), source[0x100F]);

    // The filler is not zero, which proves that the read writes zeros for the gap instead of
    // leaving the buffer alone.
    std::vector<std::uint8_t> back(source.size(), 0xEE);
    mem::read_bytes(memory, 0x100FF8, back);
    for (std::size_t i = 0; i < back.size(); ++i) {
        bool in_gap = i >= 8 && i < 0x1008;
        ASSERT_EQ(back[i], in_gap ? 0 : source[i]) << i;
    }
    // One note per unmapped chunk, at the chunk's first address; one line.
    EXPECT_EQ(memory.unmapped_pages.at(0x101000), 2u);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"access to unmapped guest address 0x00101000"});
}

TEST(BulkCopies, ReadOnlyPagesReadButDoNotWrite) {
    mem::Memory memory = fresh_memory();
    mem::map_range(memory, 0x100000, 0x20000000, 0x1000, 1, MemoryState::Code);
    set_phys_byte(memory, 0x20000010, 9);
    const std::uint8_t two[2] = {1, 2};
    // The two bytes are dropped as one chunk, so the count goes up by 1. The following read still
    // finds 9 and the untouched 0.
    mem::write_bytes(memory, 0x100010, two);
    std::uint8_t back[2] = {};
    mem::read_bytes(memory, 0x100010, back);
    EXPECT_EQ(back[0], 9);
    EXPECT_EQ(back[1], 0);
    EXPECT_EQ(memory.unmapped_accesses, 1u);
}

TEST(ReadGuestU16, HighHalfFirst) {
    mem::Memory memory = one_page();
    mem::interp_write16(memory, 0x100020, 0x1234);
    mem::interp_write16(memory, 0x100022, 0x5678);
    // The halfword at the lower address becomes the high half. A plain 32-bit read of the same
    // place would give 0x56781234.
    EXPECT_EQ(mem::read_guest_u16(memory, 0x100020), 0x12345678u);
}

TEST(ReadCString, StopsAtNulLimitOrUnmappedPage) {
    struct Case {
        std::vector<std::uint8_t> bytes;  // written at the page's end less their count
        // The limit counts bytes read, and 0 gives an empty string without touching memory that
        // could be unmapped.
        std::uint32_t maximum;
        std::string expected;
        std::uint64_t unmapped;
    };
    // A byte that is not valid UTF-8 becomes the three-byte replacement character EF BF BD and
    // reading goes on, while a valid three-byte sequence passes through as it is.
    const Case cases[] = {
        {{'a', 'b', 'c', 0, 'd'}, 100, "abc", 0},
        {{'a', 'b', 'c', 'd'}, 2, "ab", 0},
        {{'a', 'b', 'c', 'd'}, 0, "", 0},
        {{'x', 'y'}, 100, "xy", 1},  // runs into the unmapped page after it
        {{'o', 0xFF, 'k', 0}, 100, "o\xEF\xBF\xBDk", 0},
        {{0xE3, 0x81, 0x82, 0}, 100, "\xE3\x81\x82", 0},
    };
    for (const Case& c : cases) {
        mem::Memory memory = one_page();
        // The last byte of each case sits at 0x100FFF, so a string with no NUL runs straight into
        // the gap. The two-byte case starts at 0x100FFE and keeps both letters after one unmapped
        // access.
        std::uint32_t at = 0x101000 - static_cast<std::uint32_t>(c.bytes.size());
        mem::write_bytes(memory, at, c.bytes);
        EXPECT_EQ(mem::read_c_string(memory, at, c.maximum), c.expected);
        EXPECT_EQ(memory.unmapped_accesses, c.unmapped);
    }
}

TEST(ArchivePathRecord, ReadsTwoWordsAndAByteWhenTheSizeAllows) {
    mem::Memory memory = one_page();
    // The words are little-endian: 1, then 0x00F1A200. Of the third group only the byte 02 belongs
    // to the record; the EE bytes after it must not show up in the result.
    const std::uint8_t path[12] = {0x01, 0, 0, 0, 0x00, 0xA2, 0xF1, 0x00, 0x02, 0xEE, 0xEE, 0xEE};
    mem::write_bytes(memory, 0x100040, path);
    EXPECT_EQ(mem::read_archive_path_record(memory, 0x100040, 12), (mem::ArchivePathRecord{1, 0x00F1A200, 2}));
    EXPECT_EQ(mem::read_archive_path_record(memory, 0x100040, 16), (mem::ArchivePathRecord{1, 0x00F1A200, 2}));
    // Nine bytes carry data, yet a size below 12 is refused. A larger size such as 16 is accepted
    // and the rest ignored.
    EXPECT_EQ(mem::read_archive_path_record(memory, 0x100040, 11), std::nullopt);
    // Unmapped bytes read as zeros.
    EXPECT_EQ(mem::read_archive_path_record(memory, 0x100FFC, 12), (mem::ArchivePathRecord{0, 0, 0}));
}

// Each record takes 24 bytes, which puts the second at 0x100098. The first two values share a word
// with the second on top, so 0x0003 and 0x4001 give 0x40010003. The 64-bit value is stored low
// word first, 0x23456789 then 1. The fifth word is 3 when the content is present and 2 when it is
// not, and the sixth is zero.
TEST(AmContentRecord, SixWordsWithPresence) {
    mem::Memory memory = one_page();
    mem::write_am_content_record(memory, 0x100080, {0x0003, 0x4001, 0x00000011, 0x1'2345'6789, true});
    mem::write_am_content_record(memory, 0x100098, {0x0001, 0x0000, 0x00000022, 0x100, false});
    std::array<std::uint32_t, 12> words{};
    for (std::uint32_t i = 0; i < words.size(); ++i) words[i] = mem::read_u32(memory, 0x100080, 4 * i);
    EXPECT_EQ(words, (std::array<std::uint32_t, 12>{0x40010003, 0x11, 0x23456789, 1, 3, 0,  //
                                                    0x00000001, 0x22, 0x100, 0, 2, 0}));
}

TEST(InterpreterBus, GoesThroughTheGuestPaths) {
    testkit::LogCapture capture;
    mem::Memory memory = one_page();
    mem::InterpreterBus bus{memory};
    bus.write32(0x100FFF, 0x44332211);  // crossing into the unmapped page
    EXPECT_EQ(bus.read8(0x100FFF), 0x11u);
    EXPECT_EQ(bus.read16(0x100FFF), 0x0011u);
    bus.write16(0x100002, 0xBEEF);
    bus.write8(0x100001, 0xAA);
    EXPECT_EQ(bus.read32(0x100000), 0xBEEFAA00u);
    // The word write had three bytes in the gap but counts once, and the halfword read adds the
    // second. The byte read at 0x100FFF stays inside the mapped page and adds nothing.
    EXPECT_EQ(memory.unmapped_pages.at(0x101000), 2u);
}

}  // namespace

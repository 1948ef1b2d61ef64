// The fs service's file and directory sessions: reads and their storage
// latency, the directory records, path texts and what bad input gets.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fs_fixture.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/services/host_archive.h"
#include "platform/file.h"
#include "platform/text.h"

namespace {

using namespace fs_test;
namespace ha = orvane_core::services::host_archive;
namespace core = orvane_core;

// Runs the fs service's file and directory sessions against files in memory, files on the host and
// windows into a ROM image. A test registers an open file or listing, sends commands to its
// session id, then checks the reply, the guest memory and the storage reservation. A read copies
// into the guest buffer after the GPU's write-back and puts the calling thread to sleep until its
// storage would be done, so later reads depend on what earlier ones reserved.
fsv::OpenFile byte_file(std::size_t size) {
    Bytes bytes(size);
    // Byte i is i modulo 256, so the bytes that arrive tell which offset they were read from.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return fsv::OpenFile{"bytes", fsv::Bytes{std::move(bytes)}};
}

// The cost is a base time and 94 ns for each byte, as the 1,000,000-byte case spells out, but
// never below 177,791 ticks. That floor is why 100 bytes cost the same as none.
TEST(FsLatency, ReadsCostTheirTicks) {
    EXPECT_EQ(fsv::storage_read_ticks(1000), 181'452u);
    EXPECT_EQ(fsv::storage_read_ticks(100), 177'791u);
    EXPECT_EQ(fsv::storage_read_ticks(0), 177'791u);
    EXPECT_EQ(fsv::storage_read_ticks(1'000'000), core::kernel::nanoseconds_to_ticks(582'778 + 94'000'000));
}

TEST(FsLatency, BackToBackReadsQueueBehindTheFirstWake) {
    FsMachine m;
    const std::uint32_t id = m.open(byte_file(4000));
    // A second thread; it shares the first one's command buffer.
    core::kernel::Thread second;
    second.index = 1;
    second.tls = services_test::tls;
    second.state = core::kernel::ThreadState::Ready;
    m.machine.kernel.threads.push_back(second);
    m.machine.ticks = 5000;

    // The bytes are there at once and only the thread waits: it sleeps until 5,000 + 181,452 =
    // 186,452, and a reschedule lets another thread run.
    EXPECT_EQ(m.read(id, 0, 1000), 1000u);
    const std::uint64_t first_wake = m.wake_tick();
    EXPECT_EQ(first_wake, 5000u + 181'452u);
    EXPECT_EQ(m.machine.kernel.threads[0].state, core::kernel::ThreadState::Sleeping);
    EXPECT_TRUE(m.machine.kernel.reschedule);

    // Tick 6,000 is well before the first read is done. The second read therefore starts at
    // 186,452 and wakes at 364,243; counted from its own call it would be 183,791, before the
    // first.
    m.machine.kernel.current = 1;
    m.machine.ticks = 6000;
    EXPECT_EQ(m.read(id, 0, 100), 100u);
    EXPECT_EQ(m.wake_tick(), first_wake + 177'791u);
    EXPECT_EQ(m.machine.fs.reserved[fsv::game_storage], first_wake + 177'791u);
}

// A read at offset 40 of a 40-byte file moves nothing and succeeds, yet reserves the minimum time.
// The descriptor in word 3 repeats the 16 bytes asked for, not the 0 moved.
TEST(FsLatency, AReadAtTheEndStillMovesItsStorage) {
    FsMachine m;
    const std::uint32_t id = m.open(byte_file(40));
    EXPECT_EQ(m.read(id, 40, 16), 0u);
    EXPECT_EQ(m.word(0), 0x08020082u);
    EXPECT_EQ(m.word(1), 0u);
    EXPECT_EQ(m.word(3), (16u << 4) | 0xC);
    EXPECT_EQ(m.machine.fs.reserved[fsv::game_storage], 177'791u);

    const auto host = m.place.dump("host.bin", Bytes(10, 1));
    const std::uint32_t host_id = m.open_host(host);
    // Clearing both reservations lets the next read show that a host file occupies the host
    // storage alone and leaves the game storage free.
    m.machine.fs.reserved = {};
    EXPECT_EQ(m.read(host_id, 0, 10), 10u);
    EXPECT_EQ(m.machine.fs.reserved[fsv::game_storage], 0u);
    EXPECT_EQ(m.machine.fs.reserved[fsv::host_storage], 177'791u);
}

TEST(FsSessions, ReadsWriteTheFileBytesAfterTheGpuWroteBack) {
    FsMachine m;
    const std::uint32_t id = m.open(byte_file(0x300));
    m.fill(8, services_test::untouched);
    Bytes pattern(0x300, 0x5A);
    // The buffer holds a known pattern before the read, so the recorded write-back can show which
    // bytes it saw.
    core::memory::write_bytes(m.memory(), buffer_address, pattern);
    EXPECT_EQ(m.read(id, 0x10, 0x200), 0x200u);
    EXPECT_EQ(m.words(5), (std::vector<std::uint32_t>{0x08020082, 0, 0x200, 0x2000 | 0xC, buffer_address}));
    auto got = m.bytes(buffer_address, 0x200);
    EXPECT_EQ(got[0], 0x10);
    // The last byte comes from file offset 0x10 + 0x1FF = 0x20F, which byte_file filled with 0x0F.
    EXPECT_EQ(got[0x1FF], static_cast<std::uint8_t>(0x20F));
    ASSERT_EQ(m.write_backs.calls.size(), 1u);
    EXPECT_EQ(m.write_backs.calls[0].address, buffer_address);
    EXPECT_EQ(m.write_backs.calls[0].length, 0x200u);
    EXPECT_EQ(m.write_backs.calls[0].before, Bytes(0x200, 0x5A));  // before the bytes arrived
}

TEST(FsSessions, AClosedFileIsClosedForEverySessionOfIt) {
    FsMachine m;
    const std::uint32_t id = m.open(byte_file(64));
    // Command 0x080C returns a second session handle for the same file. Its session number is the
    // same id, so no second open file comes into being, and closing through the first handle ends
    // reads through the second.
    m.set_words({0x080C0000});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.word(0), 0x080C0042u);
    EXPECT_EQ(m.word(2), 0x10u);
    const std::uint32_t handle = m.word(3);
    auto object = core::kernel::resolve_handle(m.machine.kernel, handle);
    ASSERT_TRUE(object.has_value());
    const auto* session = core::kernel::object_as<core::kernel::ClientSession>(m.machine.kernel, *object);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->name, "FSFile");
    EXPECT_EQ(session->session, id);
    EXPECT_EQ(m.machine.kernel.handles.names.at(handle), "FSFile");

    EXPECT_EQ(m.read(session->session, 0, 8), 8u);
    m.set_words({0x08080000});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08080040, 0}));
    EXPECT_EQ(m.read(session->session, 0, 8), 0u);
}

// An id that was never opened is answered with success and zeros instead of an error, so a title
// that uses a file after closing it goes on running.
TEST(FsSessions, AnUnknownFileAnswersEveryCommand) {
    FsMachine m;
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> table{
        {0x08040000, {0x080400C0, 0, 0, 0}},
        {0x08050080, {0x08050040, 0}},
        {0x08060000, {0x08060080, 0, 0}},
        {0x08070000, {0x08070040, 0}},
        {0x08080000, {0x08080040, 0}},
        {0x08090000, {0x08090040, 0}},
        {0x080A0000, {0x080A0040, 0}},
        {0x080B0000, {0x080B0080, 0, 0}},
    };
    for (const auto& [header, reply] : table) {
        m.fill(8, services_test::untouched);
        // The extra words 5 and 0 stand as arguments for the commands that take some. The
        // untouched filler makes sure that the zeros in the reply were really written.
        m.set_words({header, 5, 0});
        m.request(fsv::file_session_name, 77);
        EXPECT_EQ(m.words(static_cast<std::uint32_t>(reply.size())), reply) << std::hex << header;
    }
    // The capture starts after the table, so the lines checked below come from the requests that
    // follow.
    testkit::LogCapture log;
    EXPECT_EQ(m.read(77, 0x10, 16), 0u);
    EXPECT_TRUE(log.contains("fs: file 77 ('<closed>') command 0x0802"));
    EXPECT_TRUE(log.contains("fs: file 77 read offset 0x10 size 0x10"));
    EXPECT_EQ(m.write(77, 0, Bytes(4, 1)), 0u);
    EXPECT_EQ(m.word(1), 0u);
    // Commands outside the table get the dispatcher's stub.
    m.set_words({0x08100000});
    m.request(fsv::file_session_name, 77);
    EXPECT_TRUE(log.contains("unimplemented FSFile command 0x0810"));
}

TEST(FsSessions, HostFilesReadWriteAndResize) {
    FsMachine m;
    const auto path = m.place.dump("save.bin", Bytes(40, 7));
    const std::uint32_t id = m.open_host(path);
    // Far more than the file holds: the count is what it holds.
    EXPECT_EQ(m.read(id, 0, 0xFFFFFFFF), 40u);
    EXPECT_EQ(m.word(1), 0u);
    // The write starts at 38 in a 40-byte file and runs two bytes past its end, so the file grows
    // to 42, which the size command then reports.
    EXPECT_EQ(m.write(id, 38, Bytes{1, 2, 3, 4}), 4u);
    EXPECT_EQ(m.words(5), (std::vector<std::uint32_t>{0x08030082, 0, 4, (4u << 4) | 0xA, buffer_address}));
    EXPECT_EQ(std::filesystem::file_size(path), 42u);
    m.set_words({0x08040000});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(4), (std::vector<std::uint32_t>{0x080400C0, 0, 42, 0}));
    // Setting the size to 10 cuts the host file itself, not only the size the session reports.
    m.set_words({0x08050080, 10, 0});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08050040, 0}));
    EXPECT_EQ(std::filesystem::file_size(path), 10u);
}

// A size far past the guest's buffer moves only what the buffer holds: its
// last page here is the last mapped one, and the reply counts what moved.
TEST(FsSessions, TransfersStopWhereTheGuestBufferEnds) {
    FsMachine m;
    // The page begins at 0x08007000, and the address right after it is not mapped, so a transfer
    // from here can move 0x1000 bytes at most.
    const std::uint32_t last_page = services_test::data_start + services_test::data_size - 0x1000;
    Bytes page(0x1000);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7);
    core::memory::write_bytes(m.memory(), last_page, page);

    const auto path = m.place.dump("save.bin", Bytes{});
    const std::uint32_t id = m.open_host(path);
    // The size is written directly as 0xFFFFFFFF in both the size word and the descriptor, since
    // no vector of that length is needed to test the limit.
    m.set_words({0x08030102, 0, 0, 0xFFFFFFFF, 0, (0xFFFFFFFFu << 4) | 0xA, last_page});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x08030082, 0, 0x1000}));
    EXPECT_EQ(std::filesystem::file_size(path), 0x1000u);
    EXPECT_EQ(platform::read_file(path).value(), page);
    // A buffer that is not mapped at all moves nothing.
    m.set_words({0x08030102, 0x1000, 0, 16, 0, (16u << 4) | 0xA, 0x00100000});
    // Nothing was moved, so the file must not grow either, although the write was aimed right at
    // its end.
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x08030082, 0, 0}));
    EXPECT_EQ(std::filesystem::file_size(path), 0x1000u);

    // Reads alike: two pages of file into the last page give one page.
    const auto big = m.place.dump("big.bin", Bytes(0x2000, 0x5A));
    const std::uint32_t big_id = m.open_host(big);
    EXPECT_EQ(m.read(big_id, 0, 0xFFFFFFFF, last_page), 0x1000u);
    EXPECT_EQ(m.bytes(last_page, 0x1000), Bytes(0x1000, 0x5A));
    // A file held in memory is limited by the guest buffer in the same way as one on the host.
    EXPECT_EQ(m.read(m.open(byte_file(0x2000)), 0, 0x2000, last_page), 0x1000u);
}

TEST(FsSessions, AHostFileRemovedUnderItsSessionFailsReadsAndWrites) {
    FsMachine m;
    const auto path = m.place.dump("save.bin", Bytes(40, 7));
    const std::uint32_t id = m.open_host(path);
    // The file is deleted after the session was opened, so the failure shows up when a command
    // reaches for it.
    std::filesystem::remove(path);
    testkit::LogCapture log;
    m.fill(8, services_test::untouched);
    core::memory::write_bytes(m.memory(), buffer_address, Bytes(16, 0x33));
    m.read(id, 0, 16);
    // The failed read answers with a one-word header and the failure code, and leaves the guest
    // buffer as it was.
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08020040, ha::result_host_failure.raw}));
    EXPECT_EQ(m.bytes(buffer_address, 16), Bytes(16, 0x33));
    EXPECT_EQ(m.machine.fs.reserved[fsv::host_storage], 177'791u);  // the latency still applies
    m.write(id, 0, Bytes(4, 1));
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08030040, ha::result_host_failure.raw}));
    // The failed write has not created the file again under its old name.
    EXPECT_FALSE(std::filesystem::exists(path));
    m.set_words({0x08050080, 10, 0});
    m.request(fsv::file_session_name, id);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08050040, ha::result_host_failure.raw}));
    m.set_words({0x08040000});
    m.request(fsv::file_session_name, id);
    // Asking for the size is the exception: it succeeds and says 0.
    EXPECT_EQ(m.words(4), (std::vector<std::uint32_t>{0x080400C0, 0, 0, 0}));
}

TEST(FsSessions, AWindowPastTheImageEndReadsNothingAndWarns) {
    FsMachine m;
    auto dump = orvane_fs::MappedDump::from_bytes(Bytes(0x1000, 9));
    const std::uint32_t past = m.open(fsv::OpenFile{"w", fsv::RomWindow{dump, 0x2000, 0x100}});
    // The window begins 5 below the top of the 64-bit range, so offset 8 wraps round to 3, which
    // lies inside the dump. A check made only on the sum would return bytes from there.
    const std::uint32_t wrapping = m.open(fsv::OpenFile{"w", fsv::RomWindow{dump, ~std::uint64_t{0} - 4, 0x100}});
    // Only the first 0x100 of the window's 0x200 bytes lie in the dump, which ends at 0x1000.
    const std::uint32_t straddling = m.open(fsv::OpenFile{"w", fsv::RomWindow{dump, 0xF00, 0x200}});
    testkit::LogCapture log;
    EXPECT_EQ(m.read(past, 0, 0x10), 0u);
    EXPECT_EQ(m.read(wrapping, 8, 0x10), 0u);
    EXPECT_EQ(m.read(straddling, 0, 0x80), 0x80u);
    EXPECT_EQ(m.read(straddling, 0x80, 0x100), 0x80u);  // cut at the dump's end
    EXPECT_EQ(m.read(straddling, 0x100, 0x100), 0u);
    // Four of the five reads warn, including the one that was cut to 0x80 bytes. The read that
    // fits entirely does not.
    EXPECT_EQ(services_test::messages_at(log, platform::log::Level::Warn, fsv::log_target),
              std::vector<std::string>(4, "fs: read past the end of the ROM image"));
}

TEST(FsPathText, EachTypeDecodes) {
    FsMachine m;
    const std::uint32_t at = buffer_address;
    core::memory::write_bytes(m.memory(), at, Bytes{3, 0, 0, 0});
    EXPECT_EQ(fsv::path_text(m.memory(), 2, 4, at), "<binary [03, 00, 00, 00]>");
    EXPECT_EQ(fsv::path_text(m.memory(), 1, 4, at), "");
    EXPECT_EQ(fsv::path_text(m.memory(), 9, 4, at), "<invalid>");
    core::memory::write_bytes(m.memory(), at, Bytes{'/', 'a', '.', 'b', 0, 'x'});
    // Text ends at the zero byte or at the given size, whichever comes first, so the x is left out
    // here and size 2 gives /a.
    EXPECT_EQ(fsv::path_text(m.memory(), 3, 6, at), "/a.b");
    EXPECT_EQ(fsv::path_text(m.memory(), 3, 2, at), "/a");
    core::memory::write_bytes(m.memory(), at, Bytes{'/', 0, 'd', 0, 0x00, 0xD8, 'e', 0, 0, 0, 'z', 0});
    // The unit 0xD800 is half of a surrogate pair with no partner and turns into the replacement
    // character. The zero unit ends the text before the z. The literal is split because the e
    // would otherwise join the hex escape.
    EXPECT_EQ(fsv::path_text(m.memory(), 4, 12, at), "/d\xEF\xBF\xBD" "e");
    // Three bytes hold one whole UTF-16 unit, and the odd byte is dropped.
    EXPECT_EQ(fsv::path_text(m.memory(), 4, 3, at), "/");
}

TEST(FsPathText, LongPathsAreReadUpTo0x400Bytes) {
    FsMachine m;
    Bytes units(0x800);
    for (std::size_t i = 0; i < units.size(); i += 2) units[i] = 'A';
    core::memory::write_bytes(m.memory(), buffer_address, units);
    // The limit counts bytes, not characters: 0x400 bytes are 0x200 UTF-16 units but 0x400
    // characters of ASCII. The buffer has no zero unit or byte within that range to end the text
    // sooner.
    EXPECT_EQ(fsv::path_text(m.memory(), 4, 0xFFFFFFFF, buffer_address), std::string(0x200, 'A'));
    core::memory::write_bytes(m.memory(), buffer_address, Bytes(0x800, 'B'));
    EXPECT_EQ(fsv::path_text(m.memory(), 3, 0xFFFFFFFF, buffer_address), std::string(0x400, 'B'));
}

// Registers a listing directly, with its cursor at 0, so the tests choose the names and sizes
// without a real directory.
struct DirectoryCase : ::testing::Test {
    FsMachine m;
    std::uint32_t open_listing(std::vector<ha::DirectoryEntry> entries) {
        return ha::register_open_directory(m.machine.fs.directories, m.machine.fs.last_directory_handle,
                                           fsv::DirListing{std::move(entries), 0});
    }
    std::uint32_t read_entries(std::uint32_t id, std::uint32_t count) {
        // A record takes 0x228 bytes, and the descriptor covers room for as many as are asked for.
        // Word 2 of the reply is the number of entries written.
        m.set_words({0x08010042, count, (count * 0x228) << 4 | 0xC, buffer_address});
        m.request(fsv::directory_session_name, id);
        return m.word(2);
    }
    Bytes record(std::uint32_t k) { return m.bytes(buffer_address + k * 0x228, 0x228); }
};

// Widens each character to two bytes, low byte first, which is right for ASCII only.
Bytes name_units(std::string_view ascii) {
    Bytes out;
    for (char c : ascii) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

TEST_F(DirectoryCase, RecordsCarryTheShortNamesByteForByte) {
    struct Case {
        ha::DirectoryEntry entry;
        std::string short_name;
        std::string extension;
    };
    // The extension is what follows the last dot, cut to three letters, and the short name keeps
    // up to eight bytes before it, earlier dots included. A directory keeps its dot and has no
    // extension. Only ASCII letters become capitals, so the two bytes of the accented letter stay
    // as they are.
    const Case cases[] = {
        {{"save.data.bin", 1234, false}, "SAVE.DAT", "BIN"},
        {{"my.dir", 0, true}, "MY.DIR", ""},
        {{".format", 16, false}, "", "FOR"},
        {{"x\xC3\xA9y.Tx", 5, false}, "X\xC3\xA9Y", "TX"},
    };
    std::vector<ha::DirectoryEntry> entries;
    for (const Case& c : cases) entries.push_back(c.entry);
    const std::uint32_t id = open_listing(entries);
    EXPECT_EQ(read_entries(id, 10), 4u);
    EXPECT_EQ(m.word(0), 0x08010082u);
    // The descriptor still covers the ten records asked for, though only four were written.
    EXPECT_EQ(m.word(3), (10u * 0x228) << 4 | 0xC);
    EXPECT_EQ(m.word(4), buffer_address);
    for (std::uint32_t k = 0; k < 4; ++k) {
        const Case& c = cases[k];
        Bytes expected(0x228, 0);
        const Bytes name = platform::utf16le_encode(c.entry.name);
        std::copy(name.begin(), name.end(), expected.begin());
        std::copy(c.short_name.begin(), c.short_name.end(), expected.begin() + 0x20C);
        std::copy(c.extension.begin(), c.extension.end(), expected.begin() + 0x216);
        expected[0x21A] = 1;
        // The bytes at 0x21C and 0x21E are opposites: the first is 1 for a directory, the second
        // for a file.
        expected[0x21C] = c.entry.is_directory ? 1 : 0;
        expected[0x21E] = c.entry.is_directory ? 0 : 1;
        // The size takes eight bytes, low byte first: 1234 is 0x4D2 and is stored as D2 04 and six
        // zeros.
        for (int i = 0; i < 8; ++i) expected[0x220 + i] = static_cast<std::uint8_t>(c.entry.size >> (8 * i));
        EXPECT_EQ(record(k), expected) << c.entry.name;
    }
    // Each record had the GPU write back first.
    ASSERT_EQ(m.write_backs.calls.size(), 4u);
    for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(m.write_backs.calls[k].address, buffer_address + k * 0x228);
        EXPECT_EQ(m.write_backs.calls[k].length, 0x228u);
    }
}

TEST_F(DirectoryCase, LongNamesAreCutAndStayTerminated) {
    const std::uint32_t id = open_listing({{std::string(300, 'n'), 1, false}});
    // With the buffer full of 0xEE, the two zeros after the name must have been written by the
    // service.
    core::memory::write_bytes(m.memory(), buffer_address, Bytes(0x228, 0xEE));
    EXPECT_EQ(read_entries(id, 1), 1u);
    const Bytes got = record(0);
    // The name field ends at 0x20C, or 524 bytes, where the short name begins. That leaves 261
    // units, 522 bytes, and a two-byte zero, so 39 of the 300 letters are lost.
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 522), name_units(std::string(261, 'n')));
    EXPECT_EQ(got[522], 0);
    EXPECT_EQ(got[523], 0);
}

TEST_F(DirectoryCase, CountsComeFromTheCursor) {
    const std::uint32_t id = open_listing({{"a", 1, false}, {"b", 1, false}, {"c", 1, false}});
    // The listing remembers its place: of three entries the first call returns two, the second the
    // one that is left, and later calls none.
    EXPECT_EQ(read_entries(id, 2), 2u);
    EXPECT_EQ(read_entries(id, 2), 1u);
    const Bytes third = record(0);
    EXPECT_EQ(Bytes(third.begin(), third.begin() + 2), name_units("c"));
    EXPECT_EQ(read_entries(id, 2), 0u);
    // In a directory session command 0x0802 closes, while in a file session the same number reads.
    // The listing is then gone from the table, and reading its old id gives 0 entries and no
    // error.
    m.set_words({0x08020000});
    m.request(fsv::directory_session_name, id);
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08020040, 0}));
    EXPECT_TRUE(m.machine.fs.directories.empty());
    EXPECT_EQ(read_entries(id, 2), 0u);
}

}  // namespace

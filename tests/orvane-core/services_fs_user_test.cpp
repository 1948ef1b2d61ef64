// fs:USER's commands through the dispatcher: the fixed replies, archives,
// opening files and directories, the host-archive commands, formatting and
// extra data.
#include <gtest/gtest.h>

#include <fstream>

#include "fs_fixture.h"
#include "orvane_core/services/fs_user.h"
#include "platform/file.h"
#include "platform/text.h"

namespace {

using namespace fs_test;
namespace core = orvane_core;
namespace ha = orvane_core::services::host_archive;
namespace stdfs = std::filesystem;

// The file path and the archive path have separate places because OpenFileDirectly sends both in
// one request. A rename puts its second path 0x800 bytes further on, still below the archive path.
constexpr std::uint32_t path_address = buffer_address + 0x4000;
constexpr std::uint32_t archive_path_address = buffer_address + 0x5000;

// Guest paths as the request's (type, size) and the bytes written at an
// address.
struct Path {
    // The defaults equal `empty()`: an empty path is type 1 with one zero byte, so its size is 1
    // and not 0.
    std::uint32_t type = 1;
    Bytes bytes{0};

    static Path empty() { return {1, Bytes{0}}; }
    static Path ascii(std::string_view text) {
        Bytes b(text.begin(), text.end());
        // The terminator counts towards the size: "/x.bin" has 6 characters and is sent as 7
        // bytes.
        b.push_back(0);
        return {3, b};
    }
    static Path utf16(std::string_view text) {
        Bytes b = platform::utf16le_encode(text);
        // The terminator is one 16-bit unit, so two zero bytes are added. "/a" becomes 4 + 2 = 6
        // bytes, the path_size that the OpenFile failure line shows.
        b.push_back(0);
        b.push_back(0);
        return {4, b};
    }
    static Path binary(Bytes bytes) { return {2, std::move(bytes)}; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes.size()); }
};

// Packs the word that precedes a static buffer's address: the size from bit 14, the buffer index
// from bit 10 and the type 2 in the low bits. Size 12 with index 0 gives 0x30002. An index above
// 15 would run into the size.
constexpr std::uint32_t static_descriptor(std::uint32_t size, std::uint32_t index) {
    return size << 14 | index << 10 | 2;
}

// Sends fs:USER requests through the command buffer and reads the replies from the same words.
// googletest makes a new object for each test, so machine, folders and log start afresh. The
// machine is not booted here; a test that needs a running title calls `boot` itself, and one that
// needs only a save folder sets the kernel's program id.
struct FsUser : ::testing::Test {
    FsMachine m;
    testkit::LogCapture log;

    stdfs::path user() const { return m.place.data() / "user"; }

    void put(std::uint32_t address, const Path& path) { core::memory::write_bytes(m.memory(), address, path.bytes); }

    void request(std::initializer_list<std::uint32_t> words) {
        // The marker goes in before the request, so a reply word that the service never wrote
        // shows as the marker and not as a leftover of the previous command. Done after
        // `set_words`, it would wipe the request.
        m.fill(16, services_test::untouched);
        m.set_words(words);
        m.request("fs:USER");
    }

    std::uint64_t open_archive(std::uint32_t id, const Path& path = Path::empty()) {
        put(archive_path_address, path);
        // In a command header the upper 16 bits are the command, bits 6 to 11 count the normal
        // words and bits 0 to 5 the translated ones. 0x080C00C2 is thus command 0x80C with three
        // normal words (id, path type, path size) and two for the static buffer.
        request({0x080C00C2, id, path.type, path.size(), static_descriptor(path.size(), 0), archive_path_address});
        EXPECT_EQ(m.word(1), 0u) << std::hex << m.word(1);
        // The archive handle has 64 bits and comes back low word first. A failed open is recorded
        // by the check above but does not stop the test.
        return std::uint64_t{m.word(2)} | std::uint64_t{m.word(3)} << 32;
    }
    // The same request for opens that may fail: it returns the result without checking it, and the
    // handle is dropped.
    std::uint32_t open_archive_result(std::uint32_t id, const Path& path) {
        put(archive_path_address, path);
        request({0x080C00C2, id, path.type, path.size(), static_descriptor(path.size(), 0), archive_path_address});
        return m.word(1);
    }

    // OpenFile: the reply's result, and the FSFile session's id on success.
    std::pair<std::uint32_t, std::uint32_t> open_file(std::uint64_t archive, const Path& path,
                                                      std::uint32_t flags = 1) {
        put(path_address, path);
        request({0x080201C2, 0, static_cast<std::uint32_t>(archive), static_cast<std::uint32_t>(archive >> 32),
                 path.type, path.size(), flags, 0, static_descriptor(path.size(), 0), path_address});
        // Word 2 of the reply describes the handle and word 3 is the handle itself. It is looked
        // up only on success, because an error reply carries no handle.
        return {m.word(1), m.word(1) == 0 ? session_of(m.word(3)) : 0};
    }
    std::pair<std::uint32_t, std::uint32_t> open_directly(std::uint32_t archive_id, const Path& archive,
                                                          const Path& file, std::uint32_t flags = 1) {
        put(archive_path_address, archive);
        put(path_address, file);
        // No archive handle is involved: the archive is named by id and path, and opened within
        // the same command. An archive that cannot be opened therefore shows up in this command's
        // own result.
        request({0x08030204, 0, archive_id, archive.type, archive.size(), file.type, file.size(), flags, 0,
                 static_descriptor(archive.size(), 0), archive_path_address, static_descriptor(file.size(), 0),
                 path_address});
        return {m.word(1), m.word(1) == 0 ? session_of(m.word(3)) : 0};
    }
    std::uint32_t session_of(std::uint32_t handle) {
        // Goes from the guest's handle to the kernel object and on to the number of its session.
        // Tests need that number to send requests to the opened file or directory. Any failure on
        // the way is recorded and gives 0.
        auto object = core::kernel::resolve_handle(m.machine.kernel, handle);
        EXPECT_TRUE(object.has_value());
        const auto* session =
            object ? core::kernel::object_as<core::kernel::ClientSession>(m.machine.kernel, *object) : nullptr;
        EXPECT_NE(session, nullptr);
        return session != nullptr ? session->session : 0;
    }
    // A path command (0x804, 0x806 to 0x809) on an archive.
    std::uint32_t path_command(std::uint32_t header, std::uint64_t archive, const Path& path,
                               std::uint64_t file_size = 0) {
        put(path_address, path);
        const auto low = static_cast<std::uint32_t>(archive);
        const auto high = static_cast<std::uint32_t>(archive >> 32);
        // The request's layout depends on the command. 0x808 adds a zero word and the 64-bit file
        // size, low word first, after the path size; 0x809 adds only the zero word; the others add
        // nothing. `file_size` is ignored for everything but 0x808.
        switch (header >> 16) {
            case 0x808:
                request({header, 0, low, high, path.type, path.size(), 0, static_cast<std::uint32_t>(file_size),
                         static_cast<std::uint32_t>(file_size >> 32), static_descriptor(path.size(), 0),
                         path_address});
                break;
            case 0x809:
                request({header, 0, low, high, path.type, path.size(), 0, static_descriptor(path.size(), 0),
                         path_address});
                break;
            default:
                request({header, 0, low, high, path.type, path.size(), static_descriptor(path.size(), 0),
                         path_address});
        }
        return m.word(1);
    }
    std::uint32_t rename(std::uint32_t header, std::uint64_t archive, const Path& from, const Path& to) {
        put(path_address, from);
        // The source path must stay under 0x800 bytes, or this one would overwrite its end.
        put(path_address + 0x800, to);
        const auto low = static_cast<std::uint32_t>(archive);
        const auto high = static_cast<std::uint32_t>(archive >> 32);
        // The archive handle is sent twice, once for each path, so both names lie in the same
        // archive. The static buffers use indices 1 and 2, so the two paths do not share a slot.
        request({header, 0, low, high, from.type, from.size(), low, high, to.type, to.size(),
                 static_descriptor(from.size(), 1), path_address, static_descriptor(to.size(), 2),
                 path_address + 0x800});
        return m.word(1);
    }
    std::uint32_t format_save(std::uint32_t id, std::uint32_t blocks = 4) {
        // The size is given in blocks of 512 bytes: the default 4 is logged as a total size of
        // 2048. Then come 10 directories and 20 files, and the last normal word, 1, asks for
        // duplicate data. The path is declared as empty, but its byte is not written here.
        request({0x084C0242, id, 1, 1, blocks, 10, 20, 0, 0, 1, static_descriptor(1, 0), archive_path_address});
        return m.word(1);
    }
};

TEST_F(FsUser, FixedRepliesAnswerTheirWords) {
    struct Case {
        std::uint32_t header;
        std::vector<std::uint32_t> reply;
    };
    const std::vector<std::uint32_t> resources{0, 0x200, 0x4000, 0x80000, 0x80000};
    // Puts the command's own reply header in front of the shared words, since three commands give
    // the same answer apart from the header.
    auto with = [](std::uint32_t header, std::vector<std::uint32_t> rest) {
        rest.insert(rest.begin(), header);
        return rest;
    };
    // A reply header counts the words behind it: 0x081200C0 has 0xC0 >> 6 = 3, matching the result
    // and the two values that follow.
    const Case cases[] = {
        {0x08120000, {0x081200C0, 0, 0x20000000, 0}},
        {0x08130000, {0x08130080, 0, 0}},
        {0x08140000, with(0x08140140, resources)},
        {0x08150000, with(0x08150140, resources)},
        {0x08490000, with(0x08490140, resources)},
        {0x08170000, {0x08170080, 0, 1}},
        {0x08180000, {0x08180080, 0, 1}},
        {0x08210000, {0x08210080, 0, 1}},
        {0x083D0000, {0x083D0080, 0, 1}},
        {0x086F0000, {0x086F0140, 0, 0, 0, 0, 0}},
        {0x086E0000, {0x086E0040, 0}},
        {0x08400000, {0x08400040, 0}},
        {0x085A0000, {0x085A0040, 0}},
        {0x085D0000, {0x085D0040, 0}},
        {0x08610000, {0x08610040, 0}},
        {0x080E0080, {0x080E0040, 0}},  // a handle that is not open
    };
    for (const Case& c : cases) {
        // The same two arguments go to every command, including those whose header declares none;
        // the replies must not depend on them.
        request({c.header, 0x1234, 0x5678});
        EXPECT_EQ(m.words(static_cast<std::uint32_t>(c.reply.size())), c.reply) << std::hex << c.header;
    }
    // The log has to be checked too, because the stub's reply is the same as some of these: for
    // 0x086E it would also be 0x086E0040 and 0.
    EXPECT_FALSE(log.contains("unimplemented fs:USER"));
}

TEST_F(FsUser, TheStoredWordAndTheEchoedBuffers) {
    request({0x08630000});
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x08630080, 0, 0}));
    // Command 0x862 stores its argument and 0x863 returns it after the result. The word is 0 until
    // something is stored, and it lasts between requests.
    request({0x08620040, 7});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08620040, 0}));
    request({0x08630000});
    EXPECT_EQ(m.words(3), (std::vector<std::uint32_t>{0x08630080, 0, 7}));
    // Only the last four words, the two buffer descriptors with their addresses, come back behind
    // the result. The five normal words are dropped.
    request({0x080D0144, 1, 2, 3, 4, 5, 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(m.words(6), (std::vector<std::uint32_t>{0x080D0044, 0, 0x11, 0x22, 0x33, 0x44}));
}

TEST_F(FsUser, CommandsOutsideTheTableGetTheStub) {
    // One command before the table, one after it and one in a gap, as 0x812 beside it is served.
    for (std::uint32_t header : {0x08000000u, 0x08700000u, 0x08110000u}) {
        request({header});
        // The stub keeps the command number and declares one word, a result of 0, so the guest
        // sees success. For 0x08110000 the reply is 0x08110040 and 0.
        EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{(header & 0xFFFF0000) | 0x40, 0}));
        EXPECT_TRUE(log.contains(fmt::format("unimplemented fs:USER command 0x{:04X}", header >> 16)));
    }
}

TEST_F(FsUser, StartUpAsAHomebrewProgramSendsIt) {
    m.boot();
    request({0x08010002, 0x20, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08010040, 0}));

    const std::uint64_t sd = open_archive(fsv::archive_sdmc);
    EXPECT_EQ(m.word(0), 0x080C00C0u);
    // Archive handles start at 1 on a fresh machine.
    EXPECT_EQ(sd, 1u);
    EXPECT_TRUE(stdfs::is_directory(user() / "sdmc"));

    Bytes contents(0x20);
    // Every byte differs from its neighbours (0x40 to 0x5F), so a read from the wrong offset would
    // not compare equal. Only the first half of the file is read.
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(0x40 + i);
    loader_test::write_file(user() / "sdmc" / "dir" / "a.bin", contents);
    // Both encodings have to reach the same host file.
    for (const Path& path : {Path::utf16("/dir/a.bin"), Path::ascii("/dir/a.bin")}) {
        auto [result, file] = open_file(sd, path);
        ASSERT_EQ(result, 0u) << path.type;
        EXPECT_EQ(m.word(0), 0x08020042u);
        EXPECT_EQ(m.word(2), 0x10u);
        EXPECT_EQ(m.read(file, 0, 0x10), 0x10u);
        EXPECT_EQ(m.bytes(buffer_address, 0x10), Bytes(contents.begin(), contents.begin() + 0x10));
    }

    // Twelve zero bytes are a SelfNCCH path of type 0, which opens the RomFS from level 3. That is
    // why the first word read below is 0x28.
    auto [result, romfs] = open_directly(fsv::archive_self_ncch, Path::empty(), Path::binary(Bytes(12, 0)));
    ASSERT_EQ(result, 0u);
    EXPECT_EQ(m.word(0), 0x08030042u);
    EXPECT_EQ(m.read(romfs, 0, 0x28), 0x28u);
    EXPECT_EQ(m.bytes(buffer_address, 4), (Bytes{0x28, 0, 0, 0}));
    EXPECT_FALSE(log.contains("unimplemented fs:USER command"));
}

TEST_F(FsUser, SharedExtraDataGamecoinIsMadeOnce) {
    // Three little-endian words: 1, 0xF000000B and 0. The folder's name is built from the last two
    // with the high one first, which gives 00000000F000000B.
    const Path id = Path::binary(Bytes{1, 0, 0, 0, 0x0B, 0, 0, 0xF0, 0, 0, 0, 0});
    open_archive(fsv::archive_shared_extdata, id);
    const stdfs::path root = user() / "extdata" / "shared" / "00000000F000000B";
    EXPECT_TRUE(stdfs::is_directory(root));
    // The format info is a file beside the folder, named after it with ".format" added, so it does
    // not appear among the archive's own files. Here its 16 bytes are all zero.
    EXPECT_EQ(*platform::read_file(root.string() + ".format"), Bytes(16, 0));
    const Bytes gamecoin{0x00, 0x4F, 0x00, 0x00, 0x2A, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xDE, 0x07, 0x0C, 0x1D};
    EXPECT_EQ(*platform::read_file(root / "gamecoin.dat"), gamecoin);
    // A changed file shows whether the second open writes the defaults again. It must not, or the
    // guest's stored data would be lost at each open.
    loader_test::write_file(root / "gamecoin.dat", "changed");
    open_archive(fsv::archive_shared_extdata, id);
    EXPECT_EQ(*platform::read_file(root / "gamecoin.dat"), (Bytes{'c', 'h', 'a', 'n', 'g', 'e', 'd'}));
}

TEST_F(FsUser, MissingArchivesAnswerTheirCodes) {
    // The program id selects the save data folder, so nothing needs to be booted for this test.
    m.machine.kernel.program_id = 0x0004000000F1A200;
    const Path extdata = Path::binary(Bytes{1, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(open_archive_result(fsv::archive_extdata, extdata), ha::result_archive_not_found.raw);
    EXPECT_TRUE(log.contains("fs: archive 0x00000006 [01, 00, 00, 00, 34, 12, 00, 00, 00, 00, 00, 00] -> "
                             "ResultCode(0xC8A04478"));
    // Save data that has not been formatted answers a different code from missing extra data,
    // 0xC8A04554 and not 0xC8A04478.
    EXPECT_EQ(open_archive_result(fsv::archive_save_data, Path::empty()), 0xC8A04554u);
    EXPECT_EQ(open_archive_result(fsv::archive_system_save, Path::binary(Bytes(8, 0))), 0xC8A04554u);

    // Formatting system save data through this command is refused, and the refusal must not create
    // the folder.
    EXPECT_EQ(format_save(fsv::archive_system_save), ha::result_invalid_path.raw);
    EXPECT_FALSE(stdfs::exists(user() / "nand"));
    EXPECT_EQ(format_save(fsv::archive_save_data, 4), 0u);
    EXPECT_EQ(m.word(0), 0x084C0040u);
    EXPECT_TRUE(log.contains("fs: format archive 0x00000004 with FormatInfo { total_size: 2048, directories: 10, "
                             "files: 20, duplicate_data: true } -> Ok(())"));
    open_archive(fsv::archive_save_data);
    EXPECT_TRUE(stdfs::is_directory(user() / "savedata" / "0004000000F1A200"));

    // Format info: a formatted archive, then one without a folder.
    request({0x08450102, fsv::archive_save_data, 1, 1, static_descriptor(1, 0), archive_path_address});
    // After the result come the values given when formatting: 4 blocks as 2048 bytes, 10
    // directories, 20 files and the duplicate flag.
    EXPECT_EQ(m.words(6), (std::vector<std::uint32_t>{0x08450140, 0, 2048, 10, 20, 1}));
    request({0x08450102, fsv::archive_sdmc, 1, 1, static_descriptor(1, 0), archive_path_address});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08450040, 0xC8A04554}));
    EXPECT_TRUE(log.contains("fs: format info of archive 0x00000009: not formatted"));
}

TEST_F(FsUser, FormattingOwnSaveDataOpensIt) {
    m.machine.kernel.program_id = 0x0004000000F1A200;
    EXPECT_EQ(open_archive_result(fsv::archive_save_data, Path::empty()), 0xC8A04554u);
    // This command names no archive; it formats the save data of the running program id. The 8
    // blocks become 8 * 512 = 4096 bytes, with 1 directory, 2 files and no duplicate data.
    request({0x080F0180, 8, 1, 2, 0, 0, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x080F0040, 0}));
    EXPECT_EQ(ha::read_format_info(user() / "savedata" / "0004000000F1A200"), (ha::FormatInfo{4096, 1, 2, false}));
    EXPECT_EQ(open_archive_result(fsv::archive_save_data, Path::empty()), 0u);
}

TEST_F(FsUser, ExtraDataIsCreatedAndDeleted) {
    request({0x08510202, 1, 0x5678, 0, 0, 3, 4, 0, 0, 0, 0xAA, 0xBB});
    // The last two request words, 0xAA and 0xBB, are returned behind the result.
    EXPECT_EQ(m.words(4), (std::vector<std::uint32_t>{0x08510042, 0, 0xAA, 0xBB}));
    const stdfs::path root = user() / "extdata" / "0000000000005678";
    // The total size is 0 for this extra data; only the limits of 3 directories and 4 files are
    // recorded.
    EXPECT_EQ(ha::read_format_info(root), (ha::FormatInfo{0, 3, 4, false}));
    loader_test::write_file(root / "kept.bin", "k");
    request({0x08510202, 1, 0x5678, 0, 0, 9, 9, 0, 0, 0, 0, 0});
    EXPECT_TRUE(stdfs::exists(root / "kept.bin"));  // an existing folder stays
    // Eight bytes are enough to open extra data with this id; the third word used in the other
    // tests can be absent.
    const Path id = Path::binary(Bytes{1, 0, 0, 0, 0x78, 0x56, 0, 0});
    open_archive(fsv::archive_extdata, id);
    request({0x08520100, 1, 0x5678, 0, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08520040, 0}));
    EXPECT_FALSE(stdfs::exists(root));
    // Deleting again finds no folder and reports that, so success means that something was
    // removed.
    request({0x08520100, 1, 0x5678, 0, 0});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x08520040, ha::result_archive_not_found.raw}));
}

TEST_F(FsUser, HostArchiveCommandsWorkOnTheFolder) {
    const std::uint64_t sd = open_archive(fsv::archive_sdmc);
    const stdfs::path root = user() / "sdmc";
    EXPECT_EQ(path_command(0x08090102, sd, Path::utf16("/dir")), 0u);
    EXPECT_EQ(m.word(0), 0x08090040u);
    // The file gets its full size at once, 12 bytes, before anything is written to it. The steps
    // from here on build on each other, so their order matters.
    EXPECT_EQ(path_command(0x08080202, sd, Path::utf16("/dir/f.bin"), 12), 0u);
    EXPECT_EQ(stdfs::file_size(root / "dir" / "f.bin"), 12u);
    EXPECT_TRUE(log.contains("fs: create file '/dir/f.bin' of 0xC bytes -> Ok(())"));
    // Creating does not replace: the existing file makes the command fail, even with another size.
    EXPECT_EQ(path_command(0x08080202, sd, Path::utf16("/dir/f.bin"), 1), ha::result_file_exists.raw);
    EXPECT_EQ(rename(0x08050244, sd, Path::utf16("/dir/f.bin"), Path::utf16("/dir/g.bin")), 0u);
    EXPECT_TRUE(log.contains("fs: rename '/dir/f.bin' -> '/dir/g.bin' -> Ok(())"));
    // 0x80A renames the directory together with its contents, so g.bin is now found under the new
    // name.
    EXPECT_EQ(rename(0x080A0244, sd, Path::utf16("/dir"), Path::utf16("/moved")), 0u);
    EXPECT_TRUE(stdfs::exists(root / "moved" / "g.bin"));
    // 0x806 refuses a directory that still holds a file. The file is deleted next, so 0x807 below
    // meets an empty one.
    EXPECT_EQ(path_command(0x08060142, sd, Path::utf16("/moved")), ha::result_directory_not_empty.raw);
    EXPECT_EQ(path_command(0x08040142, sd, Path::utf16("/moved/g.bin")), 0u);
    EXPECT_TRUE(log.contains("fs: delete '/moved/g.bin' (command 0x0804) -> Ok(())"));
    EXPECT_EQ(path_command(0x08070142, sd, Path::utf16("/moved")), 0u);
    EXPECT_FALSE(stdfs::exists(root / "moved"));

    // A binary path is passed on as its text, which names nothing.
    loader_test::write_file(root / "x", "x");
    // The byte 0x78 is the letter x, and a file of that name exists. The delete still finds
    // nothing, because the name looked for is the text "<binary [78]>".
    EXPECT_EQ(path_command(0x08040142, sd, Path::binary(Bytes{0x78})), ha::result_file_not_found.raw);
    EXPECT_TRUE(log.contains("fs: delete '<binary [78]>' (command 0x0804) -> Err(ResultCode(0xC8804470"));
    EXPECT_TRUE(stdfs::exists(root / "x"));

    // Unknown handles and archives without a folder.
    EXPECT_EQ(path_command(0x08040142, 99, Path::utf16("/x")), fsv::result_archive_handle_not_found.raw);
    // Opening this archive gives a valid handle even though no host folder stands behind it. The
    // error comes only when a command needs the folder.
    const std::uint64_t self = open_archive(fsv::archive_self_ncch);
    EXPECT_EQ(path_command(0x08090102, self, Path::utf16("/y")), fsv::result_no_host_folder.raw);
}

TEST_F(FsUser, DirectoriesOpenAsSessions) {
    const std::uint64_t sd = open_archive(fsv::archive_sdmc);
    loader_test::write_file(user() / "sdmc" / "one.txt", "1");
    loader_test::write_file(user() / "sdmc" / "two.txt", "22");
    put(path_address, Path::utf16("/"));
    // "/" in UTF-16 with its terminator is 4 bytes, hence the size 4 after the path type 4.
    request({0x080B0102, static_cast<std::uint32_t>(sd), static_cast<std::uint32_t>(sd >> 32), 4, 4,
             static_descriptor(4, 0), path_address});
    EXPECT_EQ(m.word(0), 0x080B0042u);
    EXPECT_EQ(m.word(1), 0u);
    EXPECT_TRUE(log.contains("fs: opened directory '/' (2 entries)"));
    const std::uint32_t id = session_of(m.word(3));
    // Five entries are asked for and the reply counts the two that exist. The request goes to the
    // directory's own session and not to fs:USER.
    m.set_words({0x08010042, 5, 0, buffer_address});
    m.request(fsv::directory_session_name, id);
    EXPECT_EQ(m.word(2), 2u);

    put(path_address, Path::utf16("/none"));
    request({0x080B0102, static_cast<std::uint32_t>(sd), 0, 4, 12, static_descriptor(12, 0), path_address});
    EXPECT_EQ(m.words(2), (std::vector<std::uint32_t>{0x080B0040, ha::result_directory_not_found.raw}));
    EXPECT_TRUE(log.contains("fs: directory '/none' -> ResultCode(0xC8804471"));
}

TEST_F(FsUser, OpeningFailuresAreLoggedAndAnswered) {
    m.boot();
    // An unknown archive id still opens and yields a handle; the failure appears only when a file
    // is opened through it.
    const std::uint64_t odd = open_archive(0x12345678);
    auto [result, file] = open_file(odd, Path::utf16("/a"));
    EXPECT_EQ(result, fsv::result_open_failed.raw);
    EXPECT_EQ(m.word(0), 0x08020040u);
    EXPECT_TRUE(log.contains("fs: unknown archive 0x12345678"));
    EXPECT_TRUE(log.contains(fmt::format("fs: OpenFile FAILED archive_handle=0x{:016X} path_type=4 path_size=6 "
                                         "path='/a' flags=0x1 result=ResultCode(0xC8804478",
                                         odd)));
    EXPECT_TRUE(log.contains("(0xC8804478)"));
    EXPECT_EQ(open_file(77, Path::utf16("/a")).first, fsv::result_archive_handle_not_found.raw);

    m.machine.kernel.program_id = 0x0004000000F1A200;
    // The save data is not formatted, so the code of the archive's failed open is passed on as the
    // result of the whole command.
    EXPECT_EQ(open_directly(fsv::archive_save_data, Path::empty(), Path::ascii("/x.bin")).first, 0xC8A04554u);
    EXPECT_TRUE(log.contains("fs: OpenFileDirectly FAILED archive_id=0x00000004 archive_path=[00] "
                             "archive_path_size=1 file_path_type=3 file_path_size=7 file_path='/x.bin' flags=0x1 "
                             "result=ResultCode(0xC8A04554"));
    // Two bytes are too few for an NCCH archive path, which needs three words. It is logged as
    // None, while the size line keeps the 2 that the guest sent.
    EXPECT_EQ(open_directly(fsv::archive_ncch, Path::binary(Bytes{1, 2}), Path::binary(Bytes(12, 0))).first,
              fsv::result_open_failed.raw);
    EXPECT_TRUE(log.contains("archive_id=0x2345678A archive_path=None archive_path_size=2"));

    // Open flag bit 2 creates the file.
    const std::uint64_t sd = open_archive(fsv::archive_sdmc);
    EXPECT_EQ(open_file(sd, Path::utf16("/new.bin"), 1).first, ha::result_file_not_found.raw);
    // Flags 7 are 4 + 2 + 1, so bit 2 is set and the file is made. The same path with flags 1 has
    // just failed and created nothing.
    auto [made, made_file] = open_file(sd, Path::utf16("/new.bin"), 7);
    EXPECT_EQ(made, 0u);
    EXPECT_TRUE(stdfs::is_regular_file(user() / "sdmc" / "new.bin"));
    EXPECT_TRUE(log.contains("fs: open '/new.bin' (flags 0x7) -> Ok(())"));
    EXPECT_EQ(m.write(made_file, 0, Bytes{9, 8}), 2u);
    EXPECT_EQ(*platform::read_file(user() / "sdmc" / "new.bin"), (Bytes{9, 8}));
}

TEST_F(FsUser, PathsWithDotDotTouchNothingOutside) {
    const std::uint64_t sd = open_archive(fsv::archive_sdmc);
    loader_test::write_file(user() / "outside.bin", "keep");
    // Three spellings are tried: a leading slash, none at all, and backslashes. Each goes through
    // another command, so deleting, creating and opening all have to reject the path before
    // touching the host.
    EXPECT_EQ(path_command(0x08040142, sd, Path::utf16("/../outside.bin")), ha::result_invalid_path.raw);
    EXPECT_EQ(path_command(0x08080202, sd, Path::ascii("../made.bin"), 1), ha::result_invalid_path.raw);
    EXPECT_EQ(open_file(sd, Path::utf16("\\..\\outside.bin"), 7).first, ha::result_invalid_path.raw);
    EXPECT_TRUE(stdfs::exists(user() / "outside.bin"));
    EXPECT_FALSE(stdfs::exists(user() / "made.bin"));
}

TEST_F(FsUser, LongArchivePathsAreCutTo0x400Bytes) {
    // The path and its descriptor both say 0x500 bytes, 0x100 more than are kept.
    Path path = Path::binary(Bytes(0x500, 0xAB));
    EXPECT_EQ(open_archive_result(fsv::archive_extdata, path), ha::result_archive_not_found.raw);
    std::string list = "[";
    // Builds the list as the log prints it. Because the closing bracket follows the 0x400th byte
    // directly, a longer or shorter path would not match.
    for (int i = 0; i < 0x400; ++i) list += i == 0 ? "AB" : ", AB";
    list += "]";
    EXPECT_TRUE(log.contains("fs: archive 0x00000006 " + list + " -> "));
}

}  // namespace

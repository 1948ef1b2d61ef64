// The fs service's saved record and the saved open files: their bytes
// typed from the field lists, the states a load refuses before it replaces
// anything, and a machine that goes on after a load where the saved one
// stood: the same handles, directories, counters and save files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "fs_state_fixture.h"
#include "orvane_fs/layered.h"
#include "orvane_fs/mapped_dump.h"
#include "testkit/testkit.h"

namespace {

using namespace state_test;
namespace ha = orvane_core::services::host_archive;
using orvane_core::state::EncodingError;

// Lets the expected bytes name an archive id by its constant without typing its encoding out. A
// varint has the same bytes at any integer width, so the 64-bit writer serves for narrower fields
// too.
Bytes varint(std::uint64_t value) {
    return encoded([&](st::Encoder& e) { e.write_u64(value); });
}

// A refused write is reported as a failure, but the helper still returns whatever was appended, so
// the comparison that follows may fail as well.
Bytes fs_bytes(const fsv::FsState& state) {
    return encoded([&](st::Encoder& e) { EXPECT_TRUE(st::write_fs_state(e, state).has_value()); });
}

Bytes files_bytes(const st::SavedOpenFiles& files) {
    return encoded([&](st::Encoder& e) { EXPECT_TRUE(st::write_open_files(e, files).has_value()); });
}

// Opens the file anew, so a test sees what has reached the disk and not a machine's view of it. A
// file that cannot be opened reads as empty text.
std::string file_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Expected bytes are typed field by field, so a field that is moved, widened or dropped shows up
// here. A round trip alone would miss a change made alike in writer and reader.
TEST(FsRecord, RecordsAreTheirFieldsInOrder) {
    fsv::FsState ncch;
    ncch.archives[1] = fsv::OpenArchive{std::nullopt, fsv::NcchArchivePath{0x10, 0x20, 7}, fsv::archive_ncch};
    ncch.last_archive_handle = 1;
    fsv::FsState busy;
    // The initializer order is not the saved order: this archive goes out as its id, then the NCCH
    // path, then the host folder.
    busy.archives[3] = fsv::OpenArchive{stdfs::path{"u/sdmc"}, std::nullopt, fsv::archive_sdmc};
    busy.directories[2] = fsv::DirListing{{ha::DirectoryEntry{"a", 300, false}}, 1};
    busy.last_archive_handle = 3;
    busy.last_file_handle = 4;
    busy.last_directory_handle = 2;
    busy.priority = 5;
    // The fields hold different small numbers so that two of them swapped in the record would
    // change the bytes.
    busy.reserved = {6, 7};
    // The busy state reads: one archive, key 3, id 9, no NCCH path, a folder; last archive 3; last
    // file 4; one directory, key 2, with one entry "a", not a directory, size 300, cursor 1; last
    // directory 2; priority 5; then 6 and 7. A backing starts with its tag: 0 image, 1 host file,
    // 2 memory, 3 view. An image window of 0x100 and 0x80 gives 80 02 and 80 01.
    expect_golden({
        {"a fresh state", fs_bytes(fsv::FsState{}), Bytes(8, 0x00)},
        {"an NCCH archive keeps its media byte",
         fs_bytes(ncch), cat({{0x01, 0x01}, varint(fsv::archive_ncch), {0x01, 0x10, 0x20, 0x07, 0x00}, {0x01, 0x00},
                              {0x00, 0x00, 0x00, 0x00, 0x00}})},
        {"archives, counters, a directory and the reserved pair", fs_bytes(busy),
         cat({{0x01, 0x03, 0x09, 0x00, 0x01}, text("u/sdmc"), {0x03, 0x04, 0x01, 0x02, 0x01}, text("a"),
              {0x00, 0xAC, 0x02, 0x01, 0x02, 0x05, 0x06, 0x07}})},
        {"no open files", files_bytes({}), {0x00}},
        {"a host file", files_bytes({{5, {"/save.bin", st::backing::HostFile{"u/savedata/s"}}}}),
         cat({{0x01, 0x05}, text("/save.bin"), {0x01}, text("u/savedata/s")})},
        {"an image window", files_bytes({{2, {"rom:/a", st::backing::Image{1, 0x100, 0x80}}}}),
         cat({{0x01, 0x02}, text("rom:/a"), {0x00, 0x01, 0x80, 0x02, 0x80, 0x01}})},
        {"an empty file in memory", files_bytes({{1, {"code", st::backing::InMemory{}}}}),
         cat({{0x01, 0x01}, text("code"), {0x02, 0x00}})},
        {"a view of the mods over image 0", files_bytes({{9, {"rom:/m", st::backing::RomfsView{1, 0}}}}),
         cat({{0x01, 0x09}, text("rom:/m"), {0x03, 0x01, 0x00}})},
    });
    auto back = decoded(fs_bytes(ncch), st::read_fs_state);
    ASSERT_TRUE(back.has_value());
    // Reading back shows that the media byte, 7, returns to the NCCH path and that the absent
    // folder stays absent.
    EXPECT_EQ(back->archives, ncch.archives);
}

TEST(FsRecord, BadBytesFailWithTheirKind) {
    struct Case {
        std::string label;
        Bytes bytes;
        EncodingError kind;
    };
    // A sound start shared by the cases: one file, handle 5, path "/f". What follows is the
    // backing, so that is where each case goes wrong.
    const Bytes entry = cat({{0x01, 0x05}, text("/f")});
    // Tags run from 0 to 3, so 4 is the first one refused. The cut list gives an image's tag,
    // index and base but no length.
    const std::vector<Case> cases = {
        {"a backing past the four", cat({entry, {0x04}}), EncodingError::ReadRefused},
        {"a host path that is not UTF-8", cat({entry, {0x01, 0x02, 0xC3, 0x28}}), EncodingError::InvalidUtf8},
        {"a list cut short", cat({entry, {0x00, 0x00, 0x00}}), EncodingError::InputEnded},
    };
    for (const Case& c : cases) {
        auto read = decoded(c.bytes, st::read_open_files);
        ASSERT_FALSE(read.has_value()) << c.label;
        EXPECT_EQ(read.error(), c.kind) << c.label;
    }
    // One archive, key 1, id 4, then an option tag of 2. The zeros after it keep the input long
    // enough that the tag, and not an early end, is what fails.
    const Bytes bad_option = cat({{0x01, 0x01, 0x04, 0x02}, Bytes(7, 0x00)});
    auto fs = decoded(bad_option, st::read_fs_state);
    ASSERT_FALSE(fs.has_value());
    EXPECT_EQ(fs.error(), EncodingError::InvalidOptionTag);
}

// A path named by the guest is kept as raw bytes, since a game may use any bytes in it. A host
// path must be UTF-8, as the bad-bytes test above shows.
TEST(FsRecord, AGuestPathThatIsNotUtf8SavesAndLoads) {
    const st::SavedOpenFiles files{{3, {std::string("/\xFF\xFE.bin"), st::backing::InMemory{{1, 2}}}}};
    auto back = decoded(files_bytes(files), st::read_open_files);
    ASSERT_TRUE(back.has_value()) << st::encoding_error_message(back.error());
    EXPECT_EQ(*back, files);
}

// Two images and a view, the way a game with an update and its mods has
// them; the view is only ever compared by identity.
struct Images {
    st::GameImages lists;
    Images() {
        // The sizes differ, 0x1000 and 0x800, and the window tests depend on them: a window
        // checked against the wrong image would give a different answer.
        lists.images = {orvane_fs::MappedDump::from_bytes(Bytes(0x1000, 0x11)),
                        orvane_fs::MappedDump::from_bytes(Bytes(0x800, 0x22))};
        lists.views = {std::make_shared<const orvane_fs::LayeredRomfs>()};
    }
};

// Memory addresses mean nothing in a saved state, so a file is stored by its image's or view's
// position in the game's lists. The trip runs from the open table to the saved form, to bytes,
// back to the saved form, and to an open table again.
TEST(OpenFiles, EachBackingSavesByPlaceAndReopensToTheSameObjects) {
    Images g;
    std::map<std::uint32_t, fsv::OpenFile> table;
    table[1] = {"rom:/a", fsv::RomWindow{g.lists.images[1], 0x100, 0x700}};
    // Nothing in this test creates this file, and the table still reopens: what is checked on a
    // host file here is where its path lies. The "u" passed to reopen_open_files is the folder it
    // must lie in.
    table[2] = {"/save.bin", fsv::HostFile{"u/savedata/0004000000F1A200/save.bin"}};
    table[3] = {"exefs:/.code", fsv::Bytes{{1, 2, 3}}};
    table[4] = {"rom:/m", fsv::Layered{g.lists.views[0], g.lists.images[0]}};
    auto saved = st::save_open_files(table, g.lists);
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    auto back = decoded(files_bytes(*saved), st::read_open_files);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *saved);
    auto reopened = st::reopen_open_files(*back, g.lists, "u");
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    ASSERT_EQ(reopened->size(), 4u);
    const auto& window = std::get<fsv::RomWindow>(reopened->at(1).data);
    // The pointers are compared, not the contents. A reopened window has to share the game's own
    // image instead of holding a copy.
    EXPECT_EQ(window.dump, g.lists.images[1]);
    EXPECT_EQ(window.base, 0x100u);
    EXPECT_EQ(window.length, 0x700u);
    const auto& layered = std::get<fsv::Layered>(reopened->at(4).data);
    EXPECT_EQ(layered.romfs, g.lists.views[0]);
    EXPECT_EQ(layered.dump, g.lists.images[0]);
    EXPECT_EQ(std::get<fsv::Bytes>(reopened->at(3).data).bytes, (Bytes{1, 2, 3}));
    EXPECT_EQ(reopened->at(2).path, "/save.bin");
    // Saving the reopened table again must give the same bytes, which also covers the fields not
    // compared one by one above.
    EXPECT_EQ(files_bytes(*st::save_open_files(*reopened, g.lists)), files_bytes(*saved));
}

TEST(OpenFiles, AFileOfAnImageTheGameLacksIsNotSaved) {
    Images g;
    std::map<std::uint32_t, fsv::OpenFile> table;
    // This image is sound but is not in the game's lists, so it has no position to save. The whole
    // save fails, and the message names the guest path.
    table[1] = {"rom:/gone", fsv::RomWindow{orvane_fs::MappedDump::from_bytes(Bytes(16, 0)), 0, 16}};
    auto saved = st::save_open_files(table, g.lists);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, "the open file rom:/gone reads from no image of the game's");
}

TEST(OpenFiles, ALoadRefusesFilesOutsideTheGameAndTheSaveFolders) {
    Images g;
    const stdfs::path user = "/data/user";
    // The save folder is built by the same function that the service's folders come from, so the
    // accepted cases follow its layout without spelling it out.
    const stdfs::path save = ha::savedata_root(user, 0x0004000000F1A200);
    struct Case {
        std::string label;
        st::SavedBacking backing;
        std::string_view refusal;  // empty: reopened
    };
    // Image 1 is 0x800 bytes long: a window at 0x700 may take 0x100 but not 0x101. The wrapping
    // window would end at 0x100 after 64-bit overflow and look as if it fitted, so base and length
    // cannot simply be added. /data/users begins with the text /data/user, so folders must be
    // compared name by name. A dot component is refused even where the path would still end
    // inside.
    const std::vector<Case> cases = {
        {"image 3 of 2", st::backing::Image{3, 0, 1}, st::open_file_imageless_refused},
        {"a window past its image's end", st::backing::Image{1, 0x700, 0x101}, st::open_file_imageless_refused},
        {"a window whose end wraps", st::backing::Image{0, 0xFFFFFFFFFFFFFF00, 0x200}, st::open_file_imageless_refused},
        {"a window up to its image's end", st::backing::Image{1, 0x700, 0x100}, ""},
        {"view 1 of 1", st::backing::RomfsView{1, 0}, st::open_file_imageless_refused},
        {"a view over image 2 of 2", st::backing::RomfsView{0, 2}, st::open_file_imageless_refused},
        {"/etc/passwd", st::backing::HostFile{"/etc/passwd"}, st::open_file_outside_refused},
        {"../../ inside the save folder", st::backing::HostFile{save / "../../../../etc/passwd"},
         st::open_file_outside_refused},
        {"a dot inside the save folder", st::backing::HostFile{save / "./save.bin"}, st::open_file_outside_refused},
        {"the user folder itself", st::backing::HostFile{user}, st::open_file_outside_refused},
        {"a folder beside the user folder", st::backing::HostFile{"/data/users/save.bin"},
         st::open_file_outside_refused},
        {"a file of the save folder", st::backing::HostFile{save / "save.bin"}, ""},
        {"a file of the SD card", st::backing::HostFile{user / "sdmc" / "a" / "b.txt"}, ""},
    };
    for (const Case& c : cases) {
        // The first file is good and the second is the one under test, so a check that looked at
        // the first file alone would miss it. One bad file refuses the whole table.
        const st::SavedOpenFiles files{{1, {"/f", st::backing::InMemory{}}}, {2, {"/g", c.backing}}};
        auto reopened = st::reopen_open_files(files, g.lists, user);
        if (c.refusal.empty()) {
            EXPECT_TRUE(reopened.has_value()) << c.label << ": " << reopened.error().message;
        } else {
            ASSERT_FALSE(reopened.has_value()) << c.label;
            EXPECT_EQ(reopened.error().message, c.refusal) << c.label;
        }
    }
}

// A saved folder is accepted only if it suits the archive's id and, for save data, the running
// title. Lying somewhere under the user folder is not enough.
TEST(FsRecord, ALoadRefusesArchivesOutsideTheConsolesFolders) {
    const stdfs::path user = "/data/user";
    constexpr std::uint64_t title = 0x0004000000F1A200;
    struct Case {
        std::string label;
        std::uint32_t archive_id;
        std::optional<stdfs::path> folder;
        bool allowed;
    };
    // Shared and plain extra data have separate folders, and one is not accepted for the other.
    // The game's own archive has no host folder, so there an absent folder passes and a present
    // one is refused.
    const std::vector<Case> cases = {
        {"the root", fsv::archive_save_data, stdfs::path{"/"}, false},
        {"savedata/../..", fsv::archive_save_data, user / "savedata/../..", false},
        {"another title's save data", fsv::archive_save_data, ha::savedata_root(user, 0x0004000000F1A300), false},
        {"the save data under another data folder", fsv::archive_save_data, ha::savedata_root("/elsewhere", title),
         false},
        {"the title's save data", fsv::archive_save_data, ha::savedata_root(user, title), true},
        {"extra data", fsv::archive_extdata, ha::extdata_root(user, 0xF1A2, false), true},
        {"extra data named by no id", fsv::archive_extdata, user / "extdata" / "..", false},
        {"extra data two folders down", fsv::archive_extdata, ha::extdata_root(user, 1, false) / "x", false},
        {"shared extra data", fsv::archive_shared_extdata, ha::extdata_root(user, 0xF000000B, true), true},
        {"shared extra data in the plain folder", fsv::archive_shared_extdata, ha::extdata_root(user, 1, false),
         false},
        {"system save data", fsv::archive_system_save, ha::system_save_root(user, 0x10000), true},
        {"the SD card", fsv::archive_sdmc, ha::sdmc_root(user), true},
        {"the SD card's parent", fsv::archive_sdmc, user, false},
        {"a folder behind the game's own archive", fsv::archive_self_ncch, user, false},
        {"the game's own archive", fsv::archive_self_ncch, std::nullopt, true},
    };
    for (const Case& c : cases) {
        fsv::FsState fs;
        // A sound SD card archive comes first, so the check has to go on past an entry that
        // passes.
        fs.archives[1] = {ha::sdmc_root(user), std::nullopt, fsv::archive_sdmc};
        fs.archives[2] = {c.folder, std::nullopt, c.archive_id};
        auto checked = st::check_fs_archives(fs, user, title);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.label;
        if (!checked) {
            EXPECT_EQ(checked.error().message, st::archive_outside_refused) << c.label;
        }
    }
}

// Two machines on one data folder, the first with the save archive and the
// SD card open, a save file open and a directory of three files.
struct Session : ::testing::Test {
    // Members are destroyed in reverse order, so the machine declared after the folder goes first,
    // while its files are still there.
    testkit::TempDir data;
    std::unique_ptr<FolderMachine> source;
    std::uint64_t save_archive = 0;
    std::uint64_t sd_archive = 0;
    std::uint32_t save_file = 0;
    std::uint32_t directory = 0;

    void SetUp() override { start(); }
    // Kept apart from SetUp so that a test can build the starting point again on the same folder.
    // Opening the files for output truncates them, so earlier writes do not carry over.
    void start() {
        source = std::make_unique<FolderMachine>(data.path());
        stdfs::create_directories(source->save_folder());
        std::ofstream(source->save_folder() / "save.bin", std::ios::binary) << "saved bytes";
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            stdfs::create_directories(ha::sdmc_root(source->user()) / "dir");
            std::ofstream(ha::sdmc_root(source->user()) / "dir" / name) << name;
        }
        // Handles are handed out in order, so the SD card's is the later of the two. The counter
        // test relies on this when it expects a new archive handle above sd_archive.
        save_archive = source->open_archive(fsv::archive_save_data);
        sd_archive = source->open_archive(fsv::archive_sdmc);
        save_file = source->open_file(save_archive, "/save.bin");
        directory = source->open_directory(sd_archive, "/dir");
    }
    // The part points at the machine that is to be loaded. The same list is passed to save,
    // although the state saved there comes from the source.
    std::vector<SavedPart> parts(FolderMachine& into) { return {fs_part(&into.machine())}; }
};

TEST_F(Session, ALoadedMachineGoesOnWithTheSavedHandlesAndFiles) {
    // Reading one entry leaves the directory partway through. The loaded machine must go on with b
    // and c instead of starting again at a.
    EXPECT_EQ(source->read_directory(directory, 1), (std::vector<char>{'a'}));
    FolderMachine fresh(data.path());
    fresh.open_archive(fsv::archive_sdmc);  // the fresh machine's own counter moves first
    const Bytes saved = save(source->machine(), parts(fresh));
    ASSERT_TRUE(load(fresh.machine(), saved, parts(fresh)).has_value());

    // The next handle follows the saved counter, not the one the fresh machine had reached by
    // itself. Otherwise it could hand out a number that a loaded archive already has.
    EXPECT_EQ(fresh.open_archive(fsv::archive_sdmc), source->machine().fs.last_archive_handle + 1);
    EXPECT_EQ(fresh.read_directory(directory, 5), (std::vector<char>{'b', 'c'}));
    EXPECT_EQ(text_of(fresh.read(save_file, 0, 64)), "saved bytes");
    // Five bytes replace the start and the rest stays, giving "SAVED bytes" on disk. The loaded
    // handle thus writes to the source's real file and does not truncate it.
    EXPECT_EQ(fresh.write(save_file, 0, "SAVED"), 5u);
    EXPECT_EQ(file_text(source->save_folder() / "save.bin"), "SAVED bytes");
    EXPECT_EQ(fresh.machine().fs.user_folder, source->user());
}

TEST_F(Session, CountersBelowTheirKeysAndDirectoriesPastTheirEndGoOnSafely) {
    // The state is bent in two ways: a cursor at 1000 in a listing of three entries, and counters
    // at 0 while handles are still in use.
    source->machine().fs.directories.at(directory).cursor = 1000;
    source->machine().fs.last_file_handle = 0;
    source->machine().fs.last_directory_handle = 0;
    source->machine().fs.last_archive_handle = 0;
    FolderMachine fresh(data.path());
    ASSERT_TRUE(load(fresh.machine(), save(source->machine(), parts(fresh)), parts(fresh)).has_value());

    EXPECT_EQ(fresh.read_directory(directory, 5), std::vector<char>{});
    // The cursor comes to rest at the listing's end, 3. Reading from 1000 unchecked would go past
    // the entries.
    EXPECT_EQ(fresh.machine().fs.directories.at(directory).cursor, 3u);
    const std::uint32_t next = fresh.open_file(save_archive, "/other.bin");
    // With the counter left at 0, the next open could reuse the save file's handle. Loading lifts
    // it to the largest key in use, so the new file gets the number after that.
    EXPECT_EQ(next, save_file + 1);
    EXPECT_EQ(text_of(fresh.read(save_file, 0, 5)), "saved");
    EXPECT_GT(fresh.open_directory(sd_archive, "/dir"), directory);
    EXPECT_GT(fresh.open_archive(fsv::archive_sdmc), sd_archive);
}

TEST_F(Session, RefusedStatesLeaveTheMachineAsItWas) {
    FolderMachine fresh(data.path());
    const fsv::FsState before = [&] {
        fsv::FsState copy;
        copy.archives = fresh.machine().fs.archives;
        copy.last_archive_handle = fresh.machine().fs.last_archive_handle;
        return copy;
    }();
    // Taken before the first refused load. Comparing it afterwards shows that the other parts of
    // the machine were not replaced before the fs record was turned down.
    const CoreParts core_before = core_parts(fresh.machine());
    struct Case {
        std::string label;
        std::function<void(core::Machine&)> spoil;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {"a save archive at the root",
         [](core::Machine& m) { m.fs.archives.begin()->second.host_folder = stdfs::path{"/"}; },
         st::archive_outside_refused},
        {"a save file outside the data folder",
         [](core::Machine& m) { m.fs.open_files.begin()->second.data = fsv::HostFile{"/etc/passwd"}; },
         st::open_file_outside_refused},
        {"a window past the game's dump",
         [](core::Machine& m) {
             // The window starts exactly at the dump's end and asks for one byte. Its image is the
             // game's own, so saving can place it, and the refusal is left to the load.
             m.fs.open_files.begin()->second.data = fsv::RomWindow{m.title->mapping, m.title->mapping->size(), 1};
         },
         st::open_file_imageless_refused},
    };
    for (const Case& c : cases) {
        // The old machine is dropped first because start() builds the new one before its
        // assignment would release the old. A new source also clears the previous case's damage,
        // while the fresh machine is kept through the cases.
        source.reset();
        start();
        c.spoil(source->machine());
        auto loaded = load(fresh.machine(), save(source->machine(), parts(fresh)), parts(fresh));
        ASSERT_FALSE(loaded.has_value()) << c.label;
        EXPECT_EQ(loaded.error().message, c.refusal) << c.label;
        EXPECT_EQ(fresh.machine().fs.archives, before.archives) << c.label;
        EXPECT_EQ(fresh.machine().fs.last_archive_handle, before.last_archive_handle) << c.label;
        // The fresh machine never opened a file, so anything in this table would have come from
        // the refused state.
        EXPECT_TRUE(fresh.machine().fs.open_files.empty()) << c.label;
        EXPECT_TRUE(core_parts(fresh.machine()) == core_before) << c.label;
    }
}

TEST_F(Session, EveryPartRoundTripsWithFilesOfEachBacking) {
    auto& fs = source->machine().fs;
    const auto& dump = source->machine().title->mapping;
    // Stored straight into the table, next to the host file that start() opened, so that the trip
    // also covers an image window and a file held in memory.
    fsv::store_open_file(fs, {"rom:/window", fsv::RomWindow{dump, 0x10, 0x20}});
    fsv::store_open_file(fs, {"exefs:/.code", fsv::Bytes{{9, 8, 7}}});
    // These values and the half-read directory differ from a new machine's, so a field that the
    // load left out would show.
    fs.priority = 3;
    fs.reserved = {1234, 5678};
    source->read_directory(directory, 2);
    FolderMachine fresh(data.path());
    expect_round_trip(source->machine(), fresh.machine(), parts(fresh));
    // The memory file was stored last, so the window has the handle just before it. It must point
    // at the fresh machine's own mapping and not at the one the source holds.
    EXPECT_EQ(std::get<fsv::RomWindow>(fresh.machine().fs.open_files.at(fs.last_file_handle - 1).data).dump,
              fresh.machine().title->mapping);
}

// The player keeps the save folder on another disk behind a link; the
// running service follows it, and so does a loaded state.
TEST(FsRecordLinked, ASaveFolderBehindALinkKeepsItsFiles) {
    testkit::TempDir data;
    testkit::TempDir other;
    stdfs::create_directories(data / "user");
    // The link has to be there before the save folder is made, so that the folder is created on
    // the far side of it.
    stdfs::create_directory_symlink(other.path(), data / "user" / "savedata");
    FolderMachine source(data.path());
    stdfs::create_directories(source.save_folder());
    std::ofstream(source.save_folder() / "save.bin", std::ios::binary) << "0123456789";
    const std::uint64_t archive = source.open_archive(fsv::archive_save_data);
    const std::uint32_t file = source.open_file(archive, "/save.bin");

    FolderMachine fresh(data.path());
    const std::vector<SavedPart> parts{fs_part(&fresh.machine())};
    // The load judges the path as it is written, under the user folder. If links were resolved
    // first, the file would appear to lie outside that folder and be refused.
    ASSERT_TRUE(load(fresh.machine(), save(source.machine(), parts), parts).has_value());
    EXPECT_EQ(text_of(fresh.read(file, 2, 3)), "234");
    EXPECT_EQ(fresh.write(file, 8, "xy"), 2u);
    const auto program = fresh.machine().kernel.program_id;
    // The file is looked up through the link's target and not through the user folder, which
    // proves that the write went across. Two bytes at offset 8 turn "89" into "xy".
    EXPECT_EQ(file_text(other / fmt::format("{:016X}", program) / "save.bin"), "01234567xy");
}

}  // namespace

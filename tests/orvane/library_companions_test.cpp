/*
 * Builds small CIA and NCCH images in a temporary folder, then checks how a single file is
 * recognised as a companion and how the companions beside a game dump are gathered. The id
 * constants share their low word, which ties a companion to its game, while the high word tells
 * its kind. Folder writes the built bytes to disk and hands back paths for identify_dump() and
 * find_companion_dumps(). The folder has to be filled before a lookup, as the result depends on
 * what lies there at that moment.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orvane/library/companions.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::library;
using testkit::Bytes;

constexpr std::uint64_t game_id = 0x0004000000F1A300;
constexpr std::uint64_t update_id = 0x0004000E00F1A300;
constexpr std::uint64_t dlc_id = 0x0004008C00F1A300;
constexpr std::uint64_t child_id = 0x0004000100F1A300;

// A CIA with one small content; its TMD says the title and the version.
Bytes cia(std::uint64_t title_id, std::uint16_t version, bool encrypted = false) {
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.title_id = title_id;
    spec.title_version = version;
    // Only content 0 takes the encrypted flag, bit 0 of the type; content 1 stays plain, so one
    // flagged content must be enough to make the file count as encrypted.
    spec.contents = {{.id = 0, .index = 0, .type = static_cast<std::uint16_t>(encrypted ? 1 : 0), .data = Bytes(0x100, 7)},
                     {.id = 1, .index = 1, .type = 0, .data = Bytes(0x100, 8)}};
    return testkit::build_cia(spec).bytes;
}

// A bare NCCH of the game, enough for the dump to open.
Bytes game(std::uint64_t program_id = game_id) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = program_id;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", Bytes(0x200, 0)}};
    return testkit::build_ncch(spec).bytes;
}

class Folder {
public:
    fs::path file(const std::string& name, const Bytes& bytes) const {
        fs::path path = dir_ / name;
        // The unnamed stream closes at the end of this statement, so the bytes are written before
        // the path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    const fs::path& path() const { return dir_.path(); }

private:
    testkit::TempDir dir_;
};

TEST(LibraryCompanions, IdentifyTellsCompanionsByTitleId) {
    Folder folder;
    fs::create_directory(folder / "folder.cia");
    Bytes cut = cia(update_id, 1);
    // The header's 0x2020 bytes are padded to 0x2040, then come 0x40 of certificates and 0x40 of
    // ticket, so the TMD starts at 0x20C0 and only its first 0x40 bytes remain.
    cut.resize(0x2100);  // ends inside the TMD
    struct Case {
        std::string name;
        Bytes bytes;
        std::optional<std::uint64_t> title;  // a companion of this title
        std::optional<std::string> error;
    };
    // The rows with a wrong name hold a whole update, so only the name can rule them out; ".cia"
    // counts as a name without an extension.
    const std::vector<Case> cases = {
        {"update.cia", cia(update_id, 0x1C20), update_id, std::nullopt},
        {"UPDATE2.CIA", cia(update_id, 3), update_id, std::nullopt},
        {"dlc.cia", cia(dlc_id, 1), dlc_id, std::nullopt},
        {"child.Cia", cia(child_id, 0), child_id, std::nullopt},
        {"locked.cia", cia(update_id, 2, true), std::nullopt, std::string(encrypted_status_text)},
        // A game, other files and names that are not ".cia".
        {"game.cia", cia(game_id, 0), std::nullopt, std::nullopt},
        {"update.cia.bak", cia(update_id, 1), std::nullopt, std::nullopt},
        {".cia", cia(update_id, 1), std::nullopt, std::nullopt},
        {"update.3ds", cia(update_id, 1), std::nullopt, std::nullopt},
        {"junk.cia", Bytes(3000, 0xAB), std::nullopt, std::nullopt},
        {"empty.cia", {}, std::nullopt, std::nullopt},
        {"cut.cia", cut, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder.file(c.name, c.bytes);
        const DumpIdentity identity = identify_dump(path);
        if (c.title) {
            // The version is copied from the result, so the comparison below proves only the kind,
            // path and title; the 0x1C20 of update.cia is checked on its own after the loop.
            // std::get throws for another kind, which fails the test.
            const std::uint16_t version = std::get<CompanionDump>(identity).title_version;
            EXPECT_EQ(identity, DumpIdentity(CompanionDump{path, *c.title, version}));
        } else if (c.error) {
            EXPECT_EQ(identity, DumpIdentity(CompanionError{*c.error}));
        } else {
            EXPECT_EQ(identity, DumpIdentity(NotCompanion{}));
        }
    }
    EXPECT_EQ(std::get<CompanionDump>(identify_dump(folder / "update.cia")).title_version, 0x1C20);
    EXPECT_EQ(identify_dump(folder / "folder.cia"), DumpIdentity(NotCompanion{}));
    EXPECT_EQ(identify_dump(folder / "missing.cia"), DumpIdentity(NotCompanion{}));
}

TEST(LibraryCompanions, KindsFollowTheHighWord) {
    EXPECT_EQ(companion_kind(update_id), CompanionKind::Update);
    EXPECT_EQ(companion_kind(dlc_id), CompanionKind::Dlc);
    EXPECT_EQ(companion_kind(child_id), CompanionKind::DownloadPlay);
    EXPECT_EQ(companion_kind(game_id), std::nullopt);
}

TEST(LibraryCompanions, BesideTheDumpTheNewestUpdateItsDlcAndItsChild) {
    Folder folder;
    const fs::path dump = folder.file("fennix.cxi", game());
    folder.file("update-old.cia", cia(update_id, 1));
    const fs::path newest = folder.file("update-new.cia", cia(update_id, 5));
    folder.file("update-older.cia", cia(update_id, 0));
    const fs::path dlc_z = folder.file("z-dlc.cia", cia(dlc_id, 1));
    const fs::path dlc_m = folder.file("m-dlc.cia", cia(dlc_id, 2));
    const fs::path child = folder.file("child.cia", cia(child_id, 0));
    // Another title's update, an encrypted one and another release's: none fits.
    folder.file("other.cia", cia(0x0004000E00ABC000, 9));
    // Version 9 beats the expected 5, so any of these three would replace the right update if it
    // were let through.
    folder.file("locked.cia", cia(update_id, 9, true));
    folder.file("japan.cia", cia(0x0004000E00F1A200, 9));

    const auto found = find_companion_dumps(dump);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->update, (CompanionDump{newest, update_id, 5}));
    EXPECT_EQ(found->dlc, (std::vector<CompanionDump>{{dlc_m, dlc_id, 2}, {dlc_z, dlc_id, 1}}));
    EXPECT_EQ(found->download_play, (CompanionDump{child, child_id, 0}));
}

TEST(LibraryCompanions, NoneForAnotherTitleAMissingDumpOrNothingBesideIt) {
    Folder folder;
    const fs::path other = folder.file("other.cxi", game(0x0004000000ABC000));
    folder.file("update.cia", cia(0x0004000E00ABC000, 1));
    // A fitting update lies beside this dump and there is still no value: the title decides here,
    // not a lack of companions.
    EXPECT_EQ(find_companion_dumps(other), std::nullopt);
    EXPECT_EQ(find_companion_dumps(folder / "missing.3ds"), std::nullopt);

    Folder alone;
    // The known game with no companions gives a value whose fields are empty, which differs from
    // the nullopt above.
    EXPECT_EQ(find_companion_dumps(alone.file("fennix.cxi", game())), CompanionDumps{});
}

TEST(LibraryCompanions, ADumpNamedWithoutAFolderLooksInTheCurrentOne) {
    Folder folder;
    folder.file("fennix.cxi", game());
    folder.file("update.cia", cia(update_id, 4));
    const fs::path before = fs::current_path();
    // A bare file name has an empty parent path, so the lookup must fall back to the working
    // directory. That directory belongs to the whole process and is put back before the
    // assertions, which may leave the test early.
    fs::current_path(folder.path());
    const auto found = find_companion_dumps("fennix.cxi");
    fs::current_path(before);
    ASSERT_TRUE(found);
    ASSERT_TRUE(found->update);
    EXPECT_EQ(found->update->title_version, 4);
    EXPECT_EQ(found->update->path.filename(), "update.cia");
}

}  // namespace

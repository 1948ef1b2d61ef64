/*
 * Writes generated cartridges, NCCH files and CIAs into a temporary folder and checks how a scan
 * sorts them: into games with their companions, entries with a status, and files left out. Cut and
 * altered dumps go through the same scan. The later tests drive LibraryState through
 * poll_library(): a finished scan replaces the entries and starts a check of the recompiled
 * titles, whose result then marks the outdated ones. Both results arrive over one-shot channels,
 * with the senders held by the test or by real threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "orvane/library/library.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::library;
using testkit::Bytes;

// usa_id and japan_id differ only in the low word, 00F1A300 against 00F1A200, so each release
// needs its own companions. The update, DLC and child belong to the USA one; other_id is a title
// the scan must leave out.
constexpr std::uint64_t usa_id = 0x0004000000F1A300;
constexpr std::uint64_t japan_id = 0x0004000000F1A200;
constexpr std::uint64_t update_id = 0x0004000E00F1A300;
constexpr std::uint64_t dlc_id = 0x0004008C00F1A300;
constexpr std::uint64_t child_id = 0x0004000100F1A300;
constexpr std::uint64_t other_id = 0x0004000000123400;

Bytes cia_of(std::uint64_t title_id, std::uint16_t version, Bytes content, bool encrypted = false) {
    testkit::CiaSpec spec;
    spec.cert_chain_size = 0x40;
    spec.ticket_size = 0x40;
    spec.title_id = title_id;
    spec.title_version = version;
    spec.contents = {{.id = 0, .index = 0, .type = static_cast<std::uint16_t>(encrypted ? 1 : 0), .data = std::move(content)}};
    return testkit::build_cia(spec).bytes;
}
Bytes companion(std::uint64_t title_id, std::uint16_t version) { return cia_of(title_id, version, Bytes(0x100, 7)); }

// The game's executable NCCH, with an SMDH titled `title` when one is given.
Bytes ncch(std::uint64_t program_id, std::optional<std::string> title = std::nullopt) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = program_id;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", Bytes(0x200, 0)}};
    if (title) {
        testkit::SmdhSpec smdh;
        smdh.short_titles[1] = *title;
        smdh.publishers[1] = "Publisher";
        // 0xF800 in RGB565 is full red with no green or blue, so the decoded icon must begin with
        // 255, 0, 0, 255.
        smdh.large_icon.assign(48 * 48, 0xF800);
        spec.exefs.push_back({"icon", testkit::build_smdh(smdh)});
    }
    return testkit::build_ncch(spec).bytes;
}
Bytes cartridge(std::uint64_t program_id, std::optional<std::string> title = std::nullopt) {
    testkit::NcsdSpec spec;
    spec.media_id = program_id;
    spec.partitions[0] = ncch(program_id, std::move(title));
    return testkit::build_ncsd(spec).bytes;
}

class Folder {
public:
    fs::path file(const std::string& name, const Bytes& bytes) const {
        fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    fs::path operator/(const std::string& name) const { return dir_ / name; }
    const fs::path& path() const { return dir_.path(); }
    LibraryScan scan() const { return scan_library(dir_.path(), std::nullopt); }
    // The files in listing order.
    std::vector<fs::path> listing() const {
        std::vector<fs::path> paths;
        for (const auto& entry : fs::directory_iterator(dir_.path())) paths.push_back(entry.path());
        return paths;
    }

private:
    testkit::TempDir dir_;
};

TEST(LibraryScan, CandidatesByExtension) {
    // The last extension decides and case doesn't matter: "a.b.cia" passes and "x.3ds.bak" does
    // not. A name that is only ".3ds" has no extension, and "x.3dsx" shows that a matching start
    // is not enough.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"a.3ds", true}, {"a.cci", true}, {"a.cxi", true}, {"a.cia", true}, {"x.3DS", true}, {"x.CiA", true},
        {".3ds", false}, {"..", false}, {"x.3ds.bak", false}, {"x", false}, {"x.", false}, {"x.3dsx", false},
        {"a.b.cia", true},
    };
    for (const auto& [name, candidate] : cases) EXPECT_EQ(is_candidate(name), candidate) << name;
}

TEST(LibraryScan, TheGameWithItsUpdateAndDlc) {
    Folder folder;
    const fs::path game = folder.file("Fennix USA.3ds", cartridge(usa_id, "Fennix Clash"));
    const fs::path update = folder.file("update.cia", companion(update_id, 3));
    const fs::path dlc = folder.file("dlc.cia", companion(dlc_id, 1));
    const fs::path child = folder.file("child.cia", companion(child_id, 0));
    const LibraryScan scan = folder.scan();
    ASSERT_EQ(scan.entries.size(), 1u);
    const LibraryEntry& entry = scan.entries[0];
    EXPECT_EQ(entry.path, game);
    EXPECT_EQ(entry.title, "Fennix Clash");
    EXPECT_EQ(entry.publisher, "Publisher");
    EXPECT_EQ(entry.title_id, usa_id);
    EXPECT_FALSE(entry.status);
    EXPECT_EQ(entry.update, (CompanionDump{update, update_id, 3}));
    EXPECT_EQ(entry.dlc, (std::vector<CompanionDump>{{dlc, dlc_id, 1}}));
    EXPECT_EQ(entry.download_play, (CompanionDump{child, child_id, 0}));
    // The child is reported twice, in its game's entry and in the list of children for the whole
    // folder.
    EXPECT_EQ(scan.children, (std::vector<CompanionDump>{{child, child_id, 0}}));
    ASSERT_TRUE(entry.icon);
    ASSERT_EQ(entry.icon->size(), 48u * 48 * 4);
    EXPECT_EQ((std::vector<std::uint8_t>(entry.icon->begin(), entry.icon->begin() + 4)),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_FALSE(entry.recompiled);
    EXPECT_FALSE(entry.outdated);
    EXPECT_FALSE(entry.has_mods);
}

TEST(LibraryScan, TheNewestUpdateAndTheFirstOfEqualOnes) {
    Folder folder;
    folder.file("game.cxi", ncch(usa_id));
    folder.file("old.cia", companion(update_id, 1));
    const fs::path newest = folder.file("new.cia", companion(update_id, 7));
    folder.file("older.cia", companion(update_id, 0));
    EXPECT_EQ(folder.scan().entries.at(0).update->path, newest);

    Folder ties;
    ties.file("game.cxi", ncch(usa_id));
    ties.file("a.cia", companion(update_id, 2));
    ties.file("b.cia", companion(update_id, 2));
    fs::path first;
    // Equal versions leave the choice to the listing order, which need not follow names or
    // creation. The expected file is therefore read from the folder, and this holds as long as the
    // scan meets the files in that same order.
    for (const fs::path& path : ties.listing()) {
        if (path.extension() == ".cia" && first.empty()) first = path;
    }
    EXPECT_EQ(ties.scan().entries.at(0).update->path, first);
}

TEST(LibraryScan, WhatIsListedAndWhatIsNot) {
    Folder folder;
    folder.file("beta.cxi", ncch(usa_id, "beta"));
    folder.file("alpha.3DS", cartridge(japan_id, "Alpha"));
    // There is no SMDH in this one, so the title falls back to the file name without its
    // extension, "plain".
    folder.file("plain.cci", cartridge(usa_id));
    folder.file("other.3ds", cartridge(other_id, "Another Game"));
    folder.file("empty.cci", {});
    folder.file("empty.cia", {});
    folder.file(".3ds", cartridge(usa_id));
    folder.file("copy.3ds.bak", cartridge(usa_id));
    folder.file("notes.txt", {'h', 'i'});
    // The content is flagged as encrypted, yet the TMD still gives the title id, so the entry has
    // the file name as title, a status and usa_id.
    folder.file("locked.cia", cia_of(usa_id, 0, ncch(usa_id), true));
    folder.file("lone update.cia", companion(0x0004000E00F1A400, 1));  // the Europe release's
    // This update belongs to a title outside the library, so it leaves no entry, unlike the lone
    // one above; the encrypted update below is left out too.
    folder.file("other update.cia", companion(0x0004000E00123400, 1));
    folder.file("locked update.cia", cia_of(update_id, 1, Bytes(0x100, 1), true));
    // The names of this folder and the FIFO pass as candidates, so the file type must be looked at
    // first; opening the FIFO for reading would block until a writer came.
    fs::create_directory(folder / "folder.3ds");
    ASSERT_EQ(::mkfifo((folder / "pipe.cia").c_str(), 0600), 0);

    const LibraryScan scan = folder.scan();
    std::vector<std::pair<std::string, std::optional<std::string>>> seen;
    for (const LibraryEntry& entry : scan.entries) seen.emplace_back(entry.title, entry.status);
    // Entries without a status come first, then those with one, each group sorted without regard
    // to case, hence "Alpha" before "beta".
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"Alpha", std::nullopt},
        {"beta", std::nullopt},
        {"plain", std::nullopt},
        {"locked", std::string(encrypted_status_text)},
        {"lone update", std::string(lone_update_text)},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(scan.entries.at(3).title_id, usa_id);
    EXPECT_EQ(scan.entries.at(4).title_id, 0u);
}

TEST(LibraryScan, LoneCompanionsAndTheSortOfTitles) {
    Folder folder;
    folder.file("child.cia", companion(child_id, 0));
    folder.file("dlc.cia", companion(dlc_id, 0));
    const LibraryScan scan = folder.scan();
    ASSERT_EQ(scan.entries.size(), 2u);
    EXPECT_EQ(scan.children.size(), 1u);
    // Both have a status; "child" sorts before "dlc".
    EXPECT_EQ(scan.entries[0].status, std::string(lone_download_play_text));
    EXPECT_EQ(scan.entries[1].status, std::string(lone_dlc_text));

    std::vector<LibraryEntry> entries;
    for (const char* title : {"\xC3\x89tude", "beta", "Alpha", "alpha", "ALPHA2", "\xC3\xA9" "a"}) {
        LibraryEntry entry;
        entry.title = title;
        entries.push_back(entry);
    }
    // Put in front with a title that would sort first, it can only end up last because of its
    // status.
    entries.insert(entries.begin(), make_status_entry("/x/Aardvark.cia", "broken", 0));
    sort_entries(entries);
    std::vector<std::string> titles;
    for (const auto& e : entries) titles.push_back(e.title);
    // Equal ones keep their order; "Étude" and "éa" compare as "étude" and
    // "éa"; the status entry goes last.
    EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "alpha", "ALPHA2", "beta", "\xC3\xA9" "a", "\xC3\x89tude",
                                                "Aardvark"}));
    // Lower case covers letters outside ASCII: C3 89 becomes C3 A9 and CE A3 becomes CF 83. The
    // literals are split because a hex escape would otherwise swallow a following letter that is
    // also a hex digit, such as the D of "DE".
    EXPECT_EQ(lower_case("\xC3\x89T\xC3\x9C" "DE \xCE\xA3"), "\xC3\xA9t\xC3\xBC" "de \xCF\x83");
    EXPECT_EQ(lower_case("AB\xFF" "C"), "ab\xFF" "c");
}

TEST(LibraryScan, AnUnreadableFolderIsAnEmptyLibrary) {
    testkit::TempDir dir;
    EXPECT_EQ(scan_library(dir / "missing", std::nullopt), LibraryScan{});
    std::ofstream(dir / "file") << "x";
    EXPECT_EQ(scan_library(dir / "file", std::nullopt), LibraryScan{});
}

TEST(LibraryScan, CutAndDamagedDumpsGiveStatusEntriesOrNothing) {
    const std::vector<std::pair<std::string, Bytes>> dumps = {
        {"game.3ds", cartridge(usa_id, "Fennix")},
        {"game.cxi", ncch(usa_id, "Fennix")},
        {"update.cia", companion(update_id, 1)},
        {"game.cia", cia_of(usa_id, 0, ncch(usa_id, "Fennix"))},
    };
    Folder folder;
    // Writes one dump, scans and removes it again, so each scan sees a single file. An empty scan
    // passes; an entry without a status must carry usa_id, so damage may hide the game or give it
    // a status but not list it under another id.
    const auto check = [&](const std::string& name, const Bytes& bytes) {
        const fs::path path = folder.file(name, bytes);
        const LibraryScan scan = folder.scan();
        for (const LibraryEntry& entry : scan.entries) {
            EXPECT_TRUE(entry.status || entry.title_id == usa_id) << name << " " << bytes.size();
        }
        fs::remove(path);
    };
    std::mt19937 random(114);
    for (const auto& [name, whole] : dumps) {
        SCOPED_TRACE(name);
        // Every length through the headers, then every 97th.
        for (std::size_t length = 0; length < whole.size(); length += length < 0x600 ? 1 : 97) {
            // Lengths 0 to 0x5FF are tried one by one, after that in steps of 97; the whole dump
            // is never reached, since length stays below its size.
            check(name, Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length)));
        }
        for (int round = 0; round < 300; ++round) {
            Bytes damaged = whole;
            const int flips = 1 + static_cast<int>(random() % 8);
            for (int i = 0; i < flips; ++i) {
                // Mostly the headers, sometimes anywhere.
                const std::size_t span = random() % 4 == 0 ? damaged.size() : std::min<std::size_t>(damaged.size(), 0x4400);
                // XOR with 1 to 255 changes the byte every time, which a 0 would not.
                damaged[random() % span] ^= static_cast<std::uint8_t>(1 + random() % 255);
            }
            check(name, damaged);
        }
    }
}

template <class T>
struct Sent {
    OneShotReceiver<T> receiver;
    // Held as an optional so that a test can drop the sender with reset(), as happens when a
    // thread ends without sending.
    std::optional<OneShotSender<T>> sender;
};
template <class T>
Sent<T> channel() {
    auto [sender, receiver] = one_shot_channel<T>();
    Sent<T> sent{std::move(receiver), std::nullopt};
    sent.sender.emplace(std::move(sender));
    return sent;
}

TEST(LibraryScan, PollingTakesTheScanThenTheCheck) {
    LibraryState library;
    std::vector<std::vector<std::uint64_t>> checks;
    std::optional<OneShotSender<OutdatedTitles>> check_sender;
    // Replaces the real check: it notes the ids asked for and keeps the sender, so the test
    // decides when the answer arrives.
    const StartCheck start_check = [&](std::vector<std::uint64_t> ids) {
        checks.push_back(std::move(ids));
        auto [sender, receiver] = one_shot_channel<OutdatedTitles>();
        check_sender.emplace(std::move(sender));
        return receiver;
    };
    auto scan = channel<LibraryScan>();
    library.pending_scan = std::move(scan.receiver);
    library.recompiled_this_run = {5};

    // Nothing yet: nothing changes.
    poll_library(library, start_check);
    EXPECT_TRUE(library.pending_scan);
    EXPECT_FALSE(library.changed);

    LibraryScan result;
    for (std::uint64_t id : std::array<std::uint64_t, 3>{japan_id, usa_id, 0x0004000000F1A400}) {
        LibraryEntry entry;
        entry.title_id = id;
        // Only recompiled entries go to the check, so it must be asked for the first and third id
        // and not for usa_id.
        entry.recompiled = id != usa_id;
        result.entries.push_back(entry);
    }
    result.children = {{"/c.cia", child_id, 0}};
    scan.sender->send(result);
    poll_library(library, start_check);
    EXPECT_FALSE(library.pending_scan);
    EXPECT_TRUE(library.changed);
    EXPECT_EQ(library.entries, result.entries);
    EXPECT_EQ(library.children, result.children);
    EXPECT_TRUE(library.recompiled_this_run.empty());
    EXPECT_EQ(checks, (std::vector<std::vector<std::uint64_t>>{{japan_id, 0x0004000000F1A400ull}}));
    ASSERT_TRUE(library.pending_check);

    // The menus saw it; a recompile finished meanwhile.
    library.changed = false;
    // The japan_id title is recompiled after its check began, so the coming answer is stale for it
    // and must not mark it.
    library.recompiled_this_run = {japan_id};
    poll_library(library, start_check);
    EXPECT_FALSE(library.changed);
    // The answer names both titles, but only entries[2] becomes outdated. The changed flag stays
    // false, so a check result alone does not announce a change.
    check_sender->send({japan_id, 0x0004000000F1A400ull});
    poll_library(library, start_check);
    EXPECT_FALSE(library.pending_check);
    EXPECT_FALSE(library.entries[0].outdated);  // recompiled during this run
    EXPECT_FALSE(library.entries[1].outdated);
    EXPECT_TRUE(library.entries[2].outdated);
    EXPECT_FALSE(library.changed);
}

TEST(LibraryScan, ThreadsGoneWithoutAResultEndThePendingState) {
    LibraryState library;
    auto scan = channel<LibraryScan>();
    library.pending_scan = std::move(scan.receiver);
    auto check = channel<OutdatedTitles>();
    library.pending_check = std::move(check.receiver);
    library.entries = {make_status_entry("/x.cia", "s", usa_id)};
    // Set beforehand to show that a check which ends without an answer leaves the flags alone.
    library.entries[0].outdated = true;
    // Dropping both senders makes the receivers report gone with no value; poll_library() must
    // then clear the pending fields instead of waiting on.
    scan.sender.reset();
    check.sender.reset();
    poll_library(library, [](std::vector<std::uint64_t>) -> OneShotReceiver<OutdatedTitles> {
        ADD_FAILURE() << "no check without a scan result";
        return one_shot_channel<OutdatedTitles>().second;
    });
    EXPECT_FALSE(library.pending_scan);
    EXPECT_FALSE(library.pending_check);
    EXPECT_FALSE(library.changed);
    EXPECT_TRUE(library.entries[0].outdated);
}

TEST(LibraryScan, TheScanAndCheckThreadsSendTheirResults) {
    Folder folder;
    folder.file("game.cxi", ncch(usa_id, "Fennix"));
    // The library folder lies in the test's own application-data folder,
    // where nothing is installed.
    testkit::TempDir data;
    // Must be set before the scan starts, because the library folder is found through it.
    testkit::ScopedEnv app_data("APPDATA", data.path().string());
    LibraryState library;
    library.pending_scan = start_library_scan(folder.path(), std::nullopt);
    // A finished scan may start a check, so both pending fields are awaited, for at least 4000 * 5
    // ms = 20 s before giving up.
    for (int i = 0; i < 4000 && (library.pending_scan || library.pending_check); ++i) {
        poll_library(library);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(library.pending_scan);
    EXPECT_FALSE(library.pending_check);
    EXPECT_TRUE(library.changed);
    ASSERT_EQ(library.entries.size(), 1u);
    EXPECT_EQ(library.entries[0].title, "Fennix");

    // A library that cannot be loaded is out of date; a title without one
    // is not.
    fs::create_directories(data / "vantrel");
    std::ofstream(data / "vantrel" / "0004000000F1A200.so") << "no library";
    auto [sender, receiver] = one_shot_channel<OutdatedTitles>();
    // Called directly instead of on a thread, so the result is there when it returns and one
    // try_receive() is enough. The sender was moved in and ends with the call, hence gone
    // afterwards.
    library_check_thread({usa_id, japan_id}, std::move(sender));
    const Received<OutdatedTitles> outdated = receiver.try_receive();
    EXPECT_EQ(outdated.value, OutdatedTitles{japan_id});
    EXPECT_TRUE(receiver.try_receive().gone);
}

}  // namespace

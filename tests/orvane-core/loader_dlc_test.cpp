// Opening downloadable-content CIAs beside the game.
#include <gtest/gtest.h>

#include "loader_fixture.h"
#include "orvane_core/loader/companions.h"

namespace {

using namespace loader_test;
using orvane_core::loader::attach_dlc;

// Opens DLC CIAs for a game with attach_dlc and checks both what it returns and what it logs.
// Accepted files come back as a list holding the title, the version, a file mapping and one record
// per content, while a refused file adds a warning and no list entry. The tests write CIAs from
// the fixture to a temporary folder, start a log capture where messages matter, and then make the
// call. They also cover absent contents, a bad path ahead of a good one and the order of the list.
TEST(LoaderDlc, AttachesWithThePresentContentsCounted) {
    Place place;
    auto game = place.game();
    // Version 0x0411 splits into 1 (upper six bits), 1 (middle six) and 1 (low four), hence v1.1.1
    // in the log. Content 1 is listed but has no data in the file, which gives 2 of 3.
    const auto path = place.dump("dlc.cia", dlc_cia(dlc_id, 0x0411, {dlc_content(0), dlc_content(1, false),
                                                                    dlc_content(2)}));
    testkit::LogCapture log;
    const std::vector<fs::path> paths{path};
    auto list = attach_dlc(game, paths);
    EXPECT_EQ(log.messages("orvane_core::loader"),
              std::vector<std::string>{"DLC v1.1.1 from " + path.string() + ", 2 of its 3 contents"});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title_id, dlc_id);
    EXPECT_EQ(list[0].title_version, 0x0411);
    EXPECT_EQ(list[0].mapping->path(), path);
    // An absent content keeps its record, so position 2 in the list is still content 2.
    ASSERT_EQ(list[0].contents.size(), 3u);
    EXPECT_TRUE(list[0].contents[0].present);
    EXPECT_FALSE(list[0].contents[1].present);
    // The records point at the contents' bytes in the file's own mapping.
    const auto& second = list[0].contents[2];
    ASSERT_LE(second.offset + second.size, list[0].mapping->size());
    // dlc_content fills its data with the index, so a 2 here shows that the offset was worked out
    // correctly past the absent content 1.
    EXPECT_EQ(list[0].mapping->bytes()[second.offset], 2);
}

TEST(LoaderDlc, RefusedDlcIsLeftOut) {
    struct Case {
        const char* name;
        // A function rather than the bytes, so a dump is built when its case runs.
        std::function<Bytes()> bytes;
        std::string warning;  // "{}" is the path
    };
    const std::string cant = "the DLC {} can't be read, ";
    // The first warning has its own wording because that file reads well and fails on its title
    // alone; the others start with the shared text. In the last case 0x2200 bytes are kept, so the
    // read at 0x224C falls past the end and the message names that offset.
    const Case cases[] = {
        {"DLC of another title", [] { return dlc_cia(0x0004008C00F1B200, 0, {dlc_content(0)}); },
         "{} is DLC of 0004008C00F1B200, not this game, it is left out"},
        {"one present encrypted content",
         [] { return dlc_cia(dlc_id, 0, {dlc_content(0), dlc_content(1, true, 1)}); },
         cant + "this .cia is encrypted; Orvane needs a decrypted one, playing without it"},
        {"an update CIA", [] { return update_cia(); }, cant + "malformed CIA: it is not DLC, playing without it"},
        {"the game's CIA", [] { return game_cia(); }, cant + "malformed CIA: it is not DLC, playing without it"},
        {"not a CIA", [] { return testkit::build_ncch(game_ncch()).bytes; },
         cant + "malformed CIA: DLC comes as a CIA, playing without it"},
        {"a TMD cut short", [] { return testkit::cut_short(dlc_cia(dlc_id, 0, {dlc_content(0)}), 0x2200); },
         cant + "read past end of data: offset 0x224C in a 0-byte region, playing without it"},
    };
    Place place;
    auto game = place.game();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<fs::path> paths{place.dump("dlc.cia", c.bytes())};
        testkit::LogCapture log;
        EXPECT_TRUE(attach_dlc(game, paths).empty());
        auto records = log.records();
        // Exactly one record: a refusal is reported once, with no success message beside it. The
        // assertion also guards the indexing below.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, platform::log::Level::Warn);
        EXPECT_EQ(records[0].message, fmt::format(fmt::runtime(c.warning), paths[0].string()));
    }
}

TEST(LoaderDlc, AnAbsentEncryptedContentDoesNotCount) {
    Place place;
    const std::vector<fs::path> paths{
        place.dump("dlc.cia", dlc_cia(dlc_id, 0, {dlc_content(0), dlc_content(1, false, 1)}))};
    // The same content type 1 is refused in the table above when the content is present; here its
    // data is absent, so the DLC is accepted.
    EXPECT_EQ(attach_dlc(place.game(), paths).size(), 1u);
}

TEST(LoaderDlc, ABadFirstPathLeavesTheSecond) {
    Place place;
    auto game = place.game();
    const auto good = place.dump("good.cia", dlc_cia(dlc_id, 0x0400, {dlc_content(0), dlc_content(1)}));
    std::filesystem::create_directories(place.root() / "folder.cia");
    // The first two can't be opened as files at all, while the third is a readable CIA of the
    // wrong kind, so both early and late refusals are followed by a good path.
    const fs::path firsts[] = {place.root() / "missing.cia", place.root() / "folder.cia",
                               place.dump("game.cia", game_cia())};
    for (const auto& first : firsts) {
        SCOPED_TRACE(first.string());
        testkit::LogCapture log;
        const std::vector<fs::path> paths{first, good};
        auto list = attach_dlc(game, paths);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].mapping->path(), good);
        auto messages = log.messages("orvane_core::loader");
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_TRUE(messages[0].starts_with("the DLC " + first.string() + " can't be read, ")) << messages[0];
        EXPECT_EQ(messages[1], "DLC v1.0.0 from " + good.string() + ", 2 of its 2 contents");
    }
}

TEST(LoaderDlc, ListKeepsThePathOrder) {
    Place place;
    const auto a = place.dump("a.cia", dlc_cia(dlc_id, 0x0010, {dlc_content(0)}));
    const auto b = place.dump("b.cia", dlc_cia(dlc_id, 0x0020, {dlc_content(0)}));
    // Given as b, a, which is neither name order nor rising version order, so a list sorted by
    // either would fail the checks below.
    const std::vector<fs::path> paths{b, a};
    auto list = attach_dlc(place.game(), paths);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].title_version, 0x0020);
    EXPECT_EQ(list[1].title_version, 0x0010);
}

}  // namespace

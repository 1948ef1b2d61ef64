/*
 * Covers two steps around overrides: which hand-written files are handed to a reader, and which
 * native matches survive the branch check. The folder tests pass a recording callable in place of
 * the reader and compare the paths it received. The native tests build small images holding just
 * the branch words, derive address ranges from routine-1 matches and filter the match list in
 * place against them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "testkit/dump_bytes.h"
#include "testkit/testkit.h"
#include "vantrel/natives.h"
#include "vantrel/overrides.h"

namespace {

namespace fs = std::filesystem;

// A stand-in for the reader of the listed files: records the list.
struct RecordingCollect {
    // A pointer to the test's own vector, so a copy of this object still records into the same
    // list. The vector has to outlive the call.
    std::vector<fs::path>* seen;
    vantrel::Result<std::size_t> operator()(std::vector<fs::path> files) const {
        *seen = files;
        // The count comes back as the result of read_hand_overrides, which the empty folder check
        // relies on.
        return files.size();
    }
};

TEST(VantrelHandOverrides, FolderListsOnlyDotCFilesInNameOrder) {
    testkit::TempDir dir;
    // The extension is compared with its case, so a.C is left out. A file named just .c is left
    // out too: to std::filesystem that is a stem without an extension.
    for (const char* name : {"b.c", "A.c", "a.C", "notes.txt", "x.c.bak", ".c"}) dir.write(name, "/* */");
    fs::create_directory(dir / "sub");
    dir.write("sub/inner.c", "");  // not recursed into
    std::vector<fs::path> seen;
    auto count = vantrel::read_hand_overrides(dir.path(), RecordingCollect{&seen});
    ASSERT_TRUE(count);
    EXPECT_EQ(seen, (std::vector<fs::path>{dir / "A.c", dir / "b.c"}));

    // A link to the folder is read as that folder.
    testkit::TempDir other;
    fs::create_directory_symlink(dir.path(), other / "link");
    EXPECT_TRUE(vantrel::read_hand_overrides(other / "link", RecordingCollect{&seen}));
    // The listed paths keep the link's own name and are not resolved to the target folder.
    EXPECT_EQ(seen, (std::vector<fs::path>{other / "link" / "A.c", other / "link" / "b.c"}));

    fs::create_directory(dir / "empty");
    // An empty folder is a success with zero files, not an error.
    EXPECT_EQ(vantrel::read_hand_overrides(dir / "empty", RecordingCollect{&seen}).value(), 0u);
}

TEST(VantrelHandOverrides, FileOrMissingPathIsTheOneFile) {
    testkit::TempDir dir;
    auto file = dir.write("one.txt", "");
    // A path that is no folder skips the extension filter, and a missing one is still passed on,
    // which leaves the failure to whoever reads it.
    for (const fs::path& p : {file, dir / "missing.c"}) {
        std::vector<fs::path> seen;
        ASSERT_TRUE(vantrel::read_hand_overrides(p, RecordingCollect{&seen}));
        EXPECT_EQ(seen, std::vector<fs::path>{p});
    }
}

TEST(VantrelHandOverrides, UnlistableFolderFailsWithItsText) {
    testkit::TempDir dir;
    // The child gives up its user id, so it needs search rights on the parent folder to reach the
    // locked one.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::none);
    // The super-user lists any folder, so the check runs in a child process
    // that gives up its rights first.
    auto check = [&] {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 tells a failed drop of rights from a failed check, which is 1.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        std::vector<fs::path> seen;
        auto result = vantrel::read_hand_overrides(locked, RecordingCollect{&seen});
        bool ok = !result && seen.empty() &&
                  result.error().message == "could not read " + locked.string() + ", Permission denied";
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
    // Gives the owner its rights back so that the folder can be listed and removed again.
    fs::permissions(locked, fs::perms::owner_all);
}

constexpr std::uint32_t base = 0x00100000;

// An ARM branch counts words from its own address plus 8. From 0x00100008 to 0x00101000 that is
// 0xFF0 >> 2 = 0x3FC, giving 0xEA0003FC. The shift drops the target's low two bits.
std::uint32_t arm_b(std::uint32_t from, std::uint32_t to) { return 0xEA000000u | (((to - from - 8) >> 2) & 0xFFFFFF); }

// An image with a routine-1 match at base + 0x1000 and a routine-0 match at
// base whose six branches land at the given targets.
vantrel::CodeImage image_with_branches(const std::vector<std::uint32_t>& targets) {
    vantrel::CodeImage image;
    image.base = base;
    image.code.assign(0x2000, 0);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::uint32_t at = vantrel::uidivmod_branch_offsets[i];
        testkit::put_u32le(image.code, at, arm_b(base + at, targets[i]));
    }
    return image;
}

TEST(VantrelNatives, RoutineZeroStaysOnlyWhenEveryBranchLandsInARange) {
    const std::uint32_t r1 = base + 0x1000;
    const std::vector<vantrel::NativeMatch> found = {{base, 0}, {r1, 1}, {base + 0x1800, 2}, {base + 0x1900, 3}};
    auto ranges = vantrel::native_ranges(found);
    // Only the routine-1 match yields a range; those of routines 2 and 3 add none.
    ASSERT_EQ(ranges, (std::vector<vantrel::NativeRange>{{r1, r1 + 556}}));

    struct Case {
        const char* what;
        std::vector<std::uint32_t> targets;
        bool keeps;
    };
    const std::uint32_t end = r1 + vantrel::idivmod_pattern_length;
    // The target end - 1 is encoded as end - 4, so it still lands inside. The failing cases each
    // move a single branch to just outside the range, at end or at r1 - 4, which shows that one
    // stray branch is enough to drop the match.
    const Case cases[] = {
        {"all inside", {r1, r1 + 4, r1 + 0x100, r1 + 0x200, end - 1, end - 4}, true},
        {"fourth one past", {r1, r1 + 4, r1 + 0x100, end, r1, r1}, false},
        {"first one below", {r1 - 4, r1, r1, r1, r1, r1}, false},
    };
    for (const auto& c : cases) {
        auto matches = found;
        vantrel::filter_native_matches(matches, vantrel::uidivmod_branch_offsets, image_with_branches(c.targets), ranges);
        std::vector<vantrel::NativeMatch> expected(found.begin() + (c.keeps ? 0 : 1), found.end());
        EXPECT_EQ(matches, expected) << c.what;
    }
    // No ranges: every routine-0 match goes, the others stay.
    auto matches = found;
    vantrel::filter_native_matches(matches, vantrel::uidivmod_branch_offsets,
                                   image_with_branches({r1, r1, r1, r1, r1, r1}), {});
    EXPECT_EQ(matches, (std::vector<vantrel::NativeMatch>(found.begin() + 1, found.end())));
    std::vector<vantrel::NativeMatch> none;
    vantrel::filter_native_matches(none, vantrel::uidivmod_branch_offsets, image_with_branches({}), ranges);
    EXPECT_TRUE(none.empty());
}

TEST(VantrelNatives, BranchesOutsideTheCodeCountAsOffsetZero) {
    // A match whose branches lie below the image: each lands at B + 8, which
    // a range starting right there covers.
    const std::uint32_t a = base - 0x100;
    std::vector<vantrel::NativeMatch> matches = {{a, 0}};
    // The first branch is 8 bytes into the routine and lands at a + 0x10; the last, 44 bytes in,
    // lands at a + 0x34. Moving the start to a + 0x11 excludes just the first, and the match goes.
    std::vector<vantrel::NativeRange> ranges = {{a + 0x10, std::uint64_t{a} + 0x40}};
    vantrel::filter_native_matches(matches, vantrel::uidivmod_branch_offsets, image_with_branches({}), ranges);
    EXPECT_EQ(matches.size(), 1u);
    ranges = {{a + 0x11, std::uint64_t{a} + 0x40}};
    vantrel::filter_native_matches(matches, vantrel::uidivmod_branch_offsets, image_with_branches({}), ranges);
    EXPECT_TRUE(matches.empty());
}

}  // namespace

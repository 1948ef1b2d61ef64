/*
 * Checks the parts of the Zig download that need no network: the downloader's command line, the
 * parsing and shuffling of the mirror list, the progress fraction and the fixed release records.
 * The functions are called directly with literal inputs, and the clock is a fake one, so the
 * results are exact and repeatable.
 */
#include <gtest/gtest.h>

#include <vector>

#include "orvane/zig/compiler.h"
#include "orvane/zig/download.h"
#include "testkit/testkit.h"

namespace {

using orvane::zig::download_command;
using Argv = std::vector<std::string>;

// The downloader numbers are those probe_downloader returns, 0 for curl and 1 for wget. Without an
// output path the data goes to standard output, which curl does by itself and wget needs "-O -"
// for. The limit becomes curl's --max-time unchanged, while wget's read timeout is 60 for a limit
// of 1800 and 30 for a limit of 30.
TEST(ZigDownloadCommand, CurlAndWgetArgumentVectors) {
    struct Case {
        int downloader;
        std::optional<std::filesystem::path> output;
        unsigned limit;
        Argv argv;
    };
    const std::vector<Case> cases = {
        {0, "/t/z.part", 1800,
         {"curl", "-fL", "--silent", "--show-error", "--connect-timeout", "20", "--max-time", "1800", "-o", "/t/z.part",
          "https://u/z"}},
        {0, std::nullopt, 30,
         {"curl", "-fL", "--silent", "--show-error", "--connect-timeout", "20", "--max-time", "30", "https://u/z"}},
        // wget has no limit on the whole transfer, only on each wait for data.
        {1, "/t/z.part", 1800,
         {"wget", "--quiet", "--timeout=20", "--read-timeout=60", "-O", "/t/z.part", "https://u/z"}},
        {1, std::nullopt, 30, {"wget", "--quiet", "--timeout=20", "--read-timeout=30", "-O", "-", "https://u/z"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_command(c.downloader, "https://u/z", c.output, c.limit), c.argv) << c.argv.front();
    }
}

TEST(ZigDownloadCommand, MirrorListKeepsTrimmedHttpsLines) {
    struct Case {
        std::string text;
        Argv mirrors;
    };
    const std::vector<Case> cases = {
        {" https://a/ \nhttp://b\n\nhttps://c", {"https://a/", "https://c"}},
        {"https://a\r\n\thttps://b\t\r\n", {"https://a", "https://b"}},
        // Nothing that could reach the downloader as an option.
        {"-o /etc/passwd\n--config=x https://a\nftp://c\nHTTPS://d\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::zig::mirror_urls(c.text), c.mirrors) << c.text;
}

TEST(ZigDownloadCommand, ShuffleFromTheClock) {
    testkit::FakeClock clock;
    clock.utc = 0;  // 1970-01-01
    // The seed is the clock's seconds plus one, and at least 1: 0 gives 1, -5 gives 1 and 41 gives
    // 42.
    EXPECT_EQ(orvane::zig::mirror_seed(clock), 1u);
    Argv mirrors{"A", "B", "C", "D"};
    orvane::zig::shuffle_mirrors(mirrors, orvane::zig::mirror_seed(clock));
    // The exact order for seed 1 is pinned, so a change to the generator or to the way it swaps
    // shows up here.
    EXPECT_EQ(mirrors, (Argv{"A", "D", "C", "B"}));

    clock.utc = -5;  // before 1970
    EXPECT_EQ(orvane::zig::mirror_seed(clock), 1u);
    clock.utc = 41;
    EXPECT_EQ(orvane::zig::mirror_seed(clock), 42u);

    // Another seed moves them otherwise, and never loses or repeats one.
    Argv other{"A", "B", "C", "D"};
    orvane::zig::shuffle_mirrors(other, 42);
    EXPECT_NE(other, mirrors);
    std::sort(other.begin(), other.end());
    EXPECT_EQ(other, (Argv{"A", "B", "C", "D"}));
    Argv one{"A"};
    orvane::zig::shuffle_mirrors(one, 1);
    EXPECT_EQ(one, Argv{"A"});
}

// Between 2^26 and 2^27 a float can hold only multiples of 8, so a size of 100,268,137 becomes
// 100,268,136. One byte short therefore already gives exactly 1.0, and 50,134,068 gives exactly
// 0.5. The cap matters when more arrives than was announced: 150 of 100 would be 1.5.
TEST(ZigDownloadCommand, FractionInSinglePrecisionCappedAtOne) {
    struct Case {
        std::uint64_t arrived, size;
        float fraction;
    };
    const std::vector<Case> cases = {
        {0, 100, 0.0f},
        {50, 100, 0.5f},
        {150, 100, 1.0f},
        // 100,268,137 as a 32-bit float is 100,268,136.
        {100'268'136, 100'268'137, 1.0f},
        {50'134'068, 100'268'137, 0.5f},
    };
    for (const auto& c : cases) EXPECT_EQ(orvane::zig::download_fraction(c.arrived, c.size), c.fraction) << c.arrived;
}

// Downloads are checked against the size and SHA-256 held here, so a new version means changing
// the version, file name, size and digest together, for both systems.
TEST(ZigDownloadCommand, ReleaseRecords) {
    const auto on_linux = orvane::zig::linux_release();
    EXPECT_EQ(on_linux, (orvane::zig::ZigRelease{"0.17.0", "zig-x86_64-linux-0.17.0.tar.xz", 57'332'648,
                                              "1cbe9df9f27e6b78d14ccbca43b6703a404ef79ef1c463de901d7f088d4e2026",
                                              "https://ziglang.org", "zig"}));
    const auto windows = orvane::zig::windows_release();
    EXPECT_EQ(windows, (orvane::zig::ZigRelease{"0.17.0", "zig-x86_64-windows-0.17.0.zip", 100'268'137,
                                                "b5663f69581dcf391293fbf16c06cb80d81d806545ce618b4d0bab7f0eb8c428",
                                                "https://ziglang.org", "zig.exe"}));
    // Holds only where the tests are built for Linux.
    EXPECT_EQ(orvane::zig::host_release(), on_linux);
    EXPECT_EQ(on_linux.version, orvane::zig::zig_version);
}

}  // namespace

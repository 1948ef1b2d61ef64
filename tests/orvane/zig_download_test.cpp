// Downloads from a local HTTPS server with the computer's own curl and wget.
// The tests' PATH holds only the programs each one allows; curl and wget
// trust the server's certificate through CURL_CA_BUNDLE and a WGETRC file,
// so their command lines are the ones the program builds.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "orvane/recompile/prepare.h"
#include "orvane/zig/download.h"
#include "platform/env.h"
#include "platform/process.h"
#include "recompile_fixture.h"
#include "testkit/https_server.h"
#include "testkit/stub_program.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using orvane::zig::ZigRelease;

constexpr std::string_view archive_name = "zig-x86_64-linux-0.17.0.tar.xz";
// ZigRelease carries only a base address; this path and the mirror list's are what the downloader
// appends to it. On a mirror the file name follows the mirror's address directly.
constexpr std::string_view official_path = "/download/0.17.0/zig-x86_64-linux-0.17.0.tar.xz";
constexpr std::string_view mirror_list_path = "/download/community-mirrors.txt";

// The PATH the test program started with, before any test replaced it.
const std::string original_path = platform::env_var("PATH").value_or("/usr/bin:/bin");

// The program's file on that PATH.
fs::path real_program(const std::string& name) {
    std::stringstream folders(original_path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty entry in PATH means the current folder, which is skipped here.
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    ADD_FAILURE() << name << " is not installed";
    // The failure is recorded but the test goes on, so the caller gets a path at which nothing can
    // be started.
    return "/nonexistent/" + name;
}

std::string run(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = platform::Stream::Capture;
    auto result = platform::run_process(options);
    // The name is read from options because argv has been moved from. A failing program records a
    // test failure and its output is still returned; one that could not start gives an empty
    // string.
    EXPECT_TRUE(result && result->success()) << options.argv.front();
    return result ? result->out : "";
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The digest as the system's sha256sum tells it.
std::string sha256sum(const fs::path& file) {
    // sha256sum prints 64 hexadecimal digits and then the file name, so only the digits are kept.
    return run({real_program("sha256sum").string(), file.string()}).substr(0, 64);
}

// A toolchain archive made with tar from files under `top`.
struct Archive {
    std::string bytes;
    std::string sha256;
};

// Writes the files under a source folder of their own, packs them with the system's tar and
// measures the result. The xz that tar calls for -J is found through the current PATH, so a Place,
// which links xz into its bin folder, has to keep it there while archives are made.
Archive make_archive(const testkit::TempDir& dir, const std::string& name,
                     const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path root = dir / ("src-" + name);
    for (const auto& [path, text] : files) testkit::write_program(dir, fs::path("src-" + name) / path, text);
    std::vector<std::string> argv{real_program("tar").string(), "-cJf", (dir / (name + ".tar.xz")).string(), "-C",
                                  root.string()};
    // Naming the top-level entries one by one, relative to -C, keeps a "./" entry out of the
    // archive. Its top level is then just the toolchain folder, or loose files in the test that
    // wants no folder.
    for (const auto& entry : fs::directory_iterator(root)) argv.push_back(entry.path().filename().string());
    run(argv);
    Archive archive{read_all(dir / (name + ".tar.xz")), ""};
    archive.sha256 = sha256sum(dir / (name + ".tar.xz"));
    return archive;
}

// The server, the tools folder and the programs the test allows.
class Place {
public:
    // Sets up everything curl and wget would otherwise take from the user's account. The proxy
    // variables are unset so that requests go straight to the local server, and HOME, CURL_HOME
    // and XDG_CONFIG_HOME lead away from the user's own curl settings. Only the named downloaders
    // are linked into PATH, so a test with {"wget"} proves that wget alone is enough.
    explicit Place(std::vector<std::string> downloaders = {"curl"})
        : path_("PATH", (dir_ / "bin").string()),
          bundle_("CURL_CA_BUNDLE", server_.certificate().string()),
          wgetrc_("WGETRC", dir_.write("wgetrc", "ca_certificate = " + server_.certificate().string() + "\n").string()),
          home_("HOME", dir_.path().string()),
          curl_home_("CURL_HOME", std::nullopt),
          config_("XDG_CONFIG_HOME", std::nullopt),
          proxy_("https_proxy", std::nullopt),
          proxy_upper_("HTTPS_PROXY", std::nullopt),
          all_proxy_("ALL_PROXY", std::nullopt),
          all_proxy_lower_("all_proxy", std::nullopt) {
        fs::create_directories(dir_ / "bin");
        for (const auto& program : downloaders) fs::create_symlink(real_program(program), dir_ / "bin" / program);
        // tar runs xz as a separate program found through PATH, so unpacking would fail without
        // this link.
        fs::create_symlink(real_program("xz"), dir_ / "bin" / "xz");
        // tar through a wrapper that notes every run.
        testkit::write_program(dir_, "bin/tar",
                               "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "tar.log").string() + "'\nexec '" +
                                   real_program("tar").string() + "' \"$@\"\n");
        // Time 0 gives the shuffle seed 1, which makes the order of the mirrors the same in every
        // run.
        clock_.utc = 0;
    }

    testkit::HttpsServer& server() { return server_; }
    // A complete toolchain: its folder with "zig" and a library file. Made
    // once for the whole program.
    static const Archive& good() {
        // The folder has to be declared before the archive, which is made from files inside it.
        // Both are created at the first call, when a Place has already put xz on PATH.
        static const testkit::TempDir folder;
        static const Archive archive = make_archive(folder, "good", {{"zig-x86_64-linux-0.17.0/zig", "#!/bin/sh\nexit 0\n"},
                                                                    {"zig-x86_64-linux-0.17.0/lib/std.zig", "// std\n"}});
        return archive;
    }
    Archive archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
        return make_archive(dir_, name, files);
    }
    std::string sha256sum(const std::string& bytes) const {
        // The leading :: is needed because this method hides the free function of the same name.
        // The bytes go through one scratch file that is overwritten at each call.
        return ::sha256sum(dir_.write("digest-of", bytes));
    }
    void remove_program(const std::string& name) const { fs::remove(dir_ / "bin" / name); }
    fs::path tools() const { return dir_ / "tools"; }
    fs::path final_folder() const { return tools() / "zig-0.17.0"; }
    std::string url(std::string_view path) const { return server_.base() + std::string(path); }
    // Counts the lines the tar wrapper wrote. A log that does not exist yet reads as zero runs,
    // which is how tests show that an archive was rejected before unpacking. Archives made by
    // make_archive are not counted, as they use the real tar by its full path.
    int tar_runs() const {
        std::ifstream in(dir_ / "tar.log");
        int runs = 0;
        for (std::string line; std::getline(in, line);) ++runs;
        return runs;
    }
    // No partial file and no unpack folder left in the tools folder.
    void expect_no_leftovers() const {
        // The archive arrives under its own name plus ".part" and is unpacked in a separate folder
        // beside the final one. Both have to be gone after success, failure and cancelling alike.
        EXPECT_FALSE(fs::exists(tools() / (std::string(archive_name) + ".part")));
        EXPECT_FALSE(fs::exists(tools() / "zig-0.17.0.unpacking"));
    }

    // Builds a record that matches the given archive exactly and names the local server as the
    // official site. Passing one archive here while serving other bytes is how the tests create a
    // mismatch.
    ZigRelease release_of(const Archive& archive) const {
        return {"0.17.0", std::string(archive_name), archive.bytes.size(), archive.sha256, server_.base(), "zig"};
    }
    // The cancel flag is the caller's own, so that `also`, called with every progress report, can
    // set it in the middle of a download. Fractions are collected for the life of the Place and
    // are not cleared between downloads.
    orvane::Result<vantrel::Compiler> download(const ZigRelease& release, std::atomic<bool>& cancel,
                                               const std::function<void(float)>& also = {}) {
        return orvane::zig::download_zig(
            tools(),
            [&](float fraction) {
                fractions.push_back(fraction);
                if (also) also(fraction);
            },
            cancel, release, clock_);
    }
    orvane::Result<vantrel::Compiler> download(const ZigRelease& release) {
        std::atomic<bool> cancel{false};
        return download(release, cancel);
    }
    // The download of a recompile job, of this release.
    orvane::recompile::ZigDownload job_download(const ZigRelease& release) const {
        // The returned function holds a pointer to this Place and its own copy of the release, so
        // the Place has to outlive the job that calls it.
        return [this, release](const fs::path& tools, const orvane::zig::DownloadProgress& progress,
                               const std::atomic<bool>& cancel) {
            return orvane::zig::download_zig(tools, progress, cancel, release, clock_);
        };
    }

    std::vector<float> fractions;

private:
    // The folder and the server come before the environment members because those are initialised
    // from the bin folder's path and the server's certificate.
    testkit::TempDir dir_;
    testkit::HttpsServer server_;
    testkit::ScopedEnv path_, bundle_, wgetrc_, home_, curl_home_, config_, proxy_, proxy_upper_, all_proxy_,
        all_proxy_lower_;
    testkit::FakeClock clock_;
};

std::string changed(std::string bytes) {
    // XOR with a non-zero value is certain to change the byte, and the length stays the same, so
    // the size check passes and only the digest can reveal it. The input must not be empty.
    bytes[bytes.size() / 2] ^= 0x5A;
    return bytes;
}

// Walks through the whole fallback chain: the first mirror serves a page of the wrong size, the
// second an archive of the right size with one byte changed, and the official site the real one.
// It runs once with curl alone and once with wget alone, and both have to give the same requests
// and messages.
TEST(ZigDownload, MirrorsFailThenTheOfficialSiteServesWithCurlOrWgetAlone) {
    for (const std::string downloader : {"curl", "wget"}) {
        SCOPED_TRACE(downloader);
        Place place({downloader});
        testkit::LogCapture log("info");
        auto& server = place.server();
        const std::string short_page = "<html>moved elsewhere</html>";
        ASSERT_EQ(short_page.size(), 28u);
        const std::string page = short_page.substr(1);  // 27 bytes
        // With the clock at 1970-01-01 two mirrors keep their order.
        server.serve(std::string(mirror_list_path), place.url("/m1/") + "\n" + place.url("/m2") + "\n");
        server.serve("/m1/" + std::string(archive_name), page);
        server.serve("/m2/" + std::string(archive_name), changed(place.good().bytes));
        server.serve(std::string(official_path), place.good().bytes);
        const ZigRelease release = place.release_of(place.good());

        auto compiler = place.download(release);
        ASSERT_TRUE(compiler) << compiler.error().message;
        EXPECT_EQ(*compiler, (vantrel::Compiler{place.final_folder() / "zig", {"cc"}}));
        EXPECT_TRUE(fs::is_regular_file(place.final_folder() / "zig"));
        EXPECT_TRUE(fs::is_regular_file(place.final_folder() / "lib" / "std.zig"));
        place.expect_no_leftovers();
        EXPECT_EQ(place.tar_runs(), 1);  // the short page and the changed archive never reach tar

        // The complete list in order proves that each source is asked once, without retries, and
        // that the official site comes last.
        EXPECT_EQ(server.requests(), (std::vector<std::string>{std::string(mirror_list_path),
                                                               "/m1/" + std::string(archive_name),
                                                               "/m2/" + std::string(archive_name),
                                                               std::string(official_path)}));
        const std::string m1 = place.url("/m1/") + std::string(archive_name);
        const std::string m2 = place.url("/m2/") + std::string(archive_name);
        // Every attempt logs its address first, and a rejected one then logs its reason. The last
        // attempt has no second line because it succeeded.
        EXPECT_EQ(log.messages("orvane::zig"),
                  (std::vector<std::string>{
                      "downloading Zig from " + m1,
                      fmt::format("Zig from {}: 27 bytes arrived, not {}", m1, release.size),
                      "downloading Zig from " + m2,
                      fmt::format("Zig from {}: its SHA-256 is {}, not the one Orvane knows", m2,
                                  place.sha256sum(changed(place.good().bytes))),
                      "downloading Zig from " + place.url(official_path),
                  }));
        for (float fraction : place.fractions) {
            EXPECT_GE(fraction, 0.0f);
            EXPECT_LE(fraction, 1.0f);
        }
        // Without this check the loop above would pass even if no progress had been reported.
        EXPECT_FALSE(place.fractions.empty());
    }
}

TEST(ZigDownload, WithoutAMirrorListOnlyTheOfficialBaseIsTried) {
    Place place;
    testkit::LogCapture log("info");
    place.server().fail(std::string(mirror_list_path), 404);
    place.server().serve(std::string(official_path), place.good().bytes);
    auto compiler = place.download(place.release_of(place.good()));
    ASSERT_TRUE(compiler) << compiler.error().message;
    EXPECT_EQ(place.server().requests(),
              (std::vector<std::string>{std::string(mirror_list_path), std::string(official_path)}));
    // A missing mirror list is not treated as an error: the download goes on and nothing is logged
    // about it under this name.
    EXPECT_EQ(log.messages("orvane::zig"), std::vector<std::string>{"downloading Zig from " + place.url(official_path)});
}

// Both archives match their records, so they do get unpacked, and the difference lies in how far
// the installation goes. Without a top-level folder it stops before the final folder is touched,
// and the earlier toolchain survives. With a folder but no zig in it, the earlier toolchain has
// already been replaced when the program is looked for, so the old file is gone.
TEST(ZigDownload, UnpackedArchivesWithoutAFolderOrWithoutZig) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string error;
        bool old_kept;
    };
    const std::vector<Case> cases = {
        {"files", {{"zig", "#!/bin/sh\n"}, {"README", "loose files\n"}}, "the archive held no folder", true},
        {"nozig", {{"zig-x86_64-linux-0.17.0/lib/std.zig", "// std\n"}}, "Zig was unpacked but its zig program is missing",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        const Archive archive = place.archive(c.name, c.files);
        place.server().fail(std::string(mirror_list_path), 404);
        place.server().serve(std::string(official_path), archive.bytes);
        // An earlier toolchain in the final folder.
        fs::create_directories(place.final_folder());
        std::ofstream(place.final_folder() / "zig") << "old";

        auto compiler = place.download(place.release_of(archive));
        ASSERT_FALSE(compiler);
        EXPECT_EQ(compiler.error().message, c.error);
        EXPECT_EQ(place.tar_runs(), 1);
        place.expect_no_leftovers();
        EXPECT_EQ(fs::exists(place.final_folder() / "zig"), c.old_kept);
        if (c.old_kept) EXPECT_EQ(read_all(place.final_folder() / "zig"), "old");
    }
}

TEST(ZigDownload, CancelDuringAStalledAnswerKillsTheDownloader) {
    for (const std::string downloader : {"curl", "wget"}) {
        SCOPED_TRACE(downloader);
        Place place({downloader});
        place.server().fail(std::string(mirror_list_path), 404);
        const std::string& bytes = place.good().bytes;
        // Announces the full length but sends only the first half, so the downloader sits waiting
        // on an open connection.
        place.server().stall(std::string(official_path), bytes.size(), bytes.substr(0, bytes.size() / 2));
        std::atomic<bool> cancel{false};
        // Left alone, the downloader would wait for the rest for minutes.
        auto compiler = place.download(place.release_of(place.good()), cancel, [&](float) {
            if (place.server().stalled()) cancel = true;
        });
        ASSERT_FALSE(compiler);
        EXPECT_EQ(compiler.error().message, "cancelled");
        place.expect_no_leftovers();
        EXPECT_FALSE(fs::exists(place.final_folder()));
        EXPECT_EQ(place.tar_runs(), 0);
    }
}

// The mirror answers 404 and the official site 500, so finding "500" in the message shows that the
// last source's reason is the one reported. The official site is named by its host alone, without
// scheme or port. Exit code 22 is what curl gives, with -f, for an HTTP status of 400 or more.
TEST(ZigDownload, EveryBaseFailingSaysWhatTheLastOneSaid) {
    Place place;
    place.server().serve(std::string(mirror_list_path), place.url("/m1") + "\n");
    place.server().fail("/m1/" + std::string(archive_name), 404);
    place.server().fail(std::string(official_path), 500);
    auto compiler = place.download(place.release_of(place.good()));
    ASSERT_FALSE(compiler);
    const std::string prefix = "could not download Zig, from 127.0.0.1 or any of its mirrors, the last said curl: (22) ";
    EXPECT_TRUE(compiler.error().message.starts_with(prefix)) << compiler.error().message;
    EXPECT_NE(compiler.error().message.find("500"), std::string::npos) << compiler.error().message;
    place.expect_no_leftovers();
}

TEST(ZigDownload, AnArchiveWithChangedBytesIsNeverUnpacked) {
    Place place;
    const std::string bytes = changed(place.good().bytes);
    place.server().fail(std::string(mirror_list_path), 404);
    place.server().serve(std::string(official_path), bytes);
    auto compiler = place.download(place.release_of(place.good()));
    ASSERT_FALSE(compiler);
    EXPECT_EQ(compiler.error().message,
              fmt::format("could not download Zig, from 127.0.0.1 or any of its mirrors, the last said its SHA-256 is {}, "
                          "not the one Orvane knows",
                          place.sha256sum(bytes)));
    // The digest is compared before tar is started, so the changed bytes are not unpacked even
    // into the temporary folder.
    EXPECT_EQ(place.tar_runs(), 0);
    place.expect_no_leftovers();
    EXPECT_FALSE(fs::exists(place.final_folder()));
}

TEST(ZigDownload, NoDownloaderOrNoToolsFolder) {
    {
        Place place(std::vector<std::string>{});
        auto compiler = place.download(place.release_of(place.good()));
        ASSERT_FALSE(compiler);
        EXPECT_EQ(compiler.error().message, "Orvane downloads with curl or wget, and this computer has neither");
        // The downloader is looked for before anything else is fetched, so not even the mirror
        // list is requested.
        EXPECT_TRUE(place.server().requests().empty());
    }
    {
        Place place;
        testkit::TempDir other;
        const fs::path file = other.write("file", "not a folder");
        std::atomic<bool> cancel{false};
        // The parent of the tools folder is a regular file, so creating the folder fails with "Not
        // a directory". This ends the call before any transfer, and the progress function can be
        // left empty.
        auto compiler = orvane::zig::download_zig(file / "tools", {}, cancel, place.release_of(place.good()),
                                                  platform::system_clock());
        ASSERT_FALSE(compiler);
        EXPECT_EQ(compiler.error().message, fmt::format("could not create {}, Not a directory", (file / "tools").string()));
    }
}

TEST(ZigDownload, TarMissingOrFailingOnAVerifiedArchive) {
    struct Case {
        std::string name;
        bool tar;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"tar missing", false, "tar could not start, No such file or directory"},
        {"not an archive", true, "tar could not unpack it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        // The wrapper is removed from PATH, so tar cannot be started at all. In the other case tar
        // starts and exits with an error, which has a message of its own.
        if (!c.tar) place.remove_program("tar");
        // Bytes that match their record but are no xz archive.
        const std::string bytes(4096, 'z');
        // The record is made from the garbage itself, so size and digest both agree and the
        // failure can only come from tar.
        const Archive garbage{bytes, place.sha256sum(bytes)};
        place.server().fail(std::string(mirror_list_path), 404);
        place.server().serve(std::string(official_path), bytes);
        auto compiler = place.download(place.release_of(garbage));
        ASSERT_FALSE(compiler);
        EXPECT_EQ(compiler.error().message, c.error);
        place.expect_no_leftovers();
        EXPECT_FALSE(fs::exists(place.final_folder()));
    }
}

// "--prepare" on a computer without a C compiler: the toolchain comes from
// the server, and its "zig cc" (here gcc behind a script) builds the game.
TEST(ZigDownload, PrepareWithoutACompilerDownloadsItAndBuildsWithIt) {
    Place place;  // PATH: curl, xz and tar
    // Exits with 2 unless the first argument is "cc", which proves that the build passes it. The
    // argument is then dropped and a normal PATH restored, because gcc has to find its assembler
    // and linker there and the test's PATH does not hold them.
    const std::string zig = "#!/bin/sh\n[ \"$1\" = cc ] || exit 2\nshift\nPATH=/usr/bin:/bin exec '" +
                            real_program("gcc").string() + "' \"$@\"\n";
    const Archive archive = place.archive("cc", {{"zig-x86_64-linux-0.17.0/zig", zig}});
    place.server().fail(std::string(mirror_list_path), 404);
    place.server().serve(std::string(official_path), archive.bytes);
    testkit::TempDir dir;
    // The two folders are kept apart so that the checks at the end can tell them from each other:
    // the toolchain goes below LOCALAPPDATA and the built game below APPDATA.
    testkit::ScopedEnv app("APPDATA", (dir / "app").string());
    testkit::ScopedEnv local("LOCALAPPDATA", (dir / "local").string());
    testkit::ScopedEnv cc("CC", std::nullopt);
    const fs::path game = dir / "game.cxi";
    {
        const testkit::Bytes bytes = orvane_test::title();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the game is read.
        std::ofstream(game, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::FILE* out = std::tmpfile();
    const auto prepared = orvane::recompile::run_prepare(game, std::nullopt, place.job_download(place.release_of(archive)), out);
    EXPECT_TRUE(prepared) << prepared.error().message;
    std::rewind(out);
    std::vector<std::string> lines;
    // A line of more than 255 characters would be split here, and its second part would then fail
    // the "progress " check below.
    for (char line[256]; std::fgets(line, sizeof line, out) != nullptr;) lines.emplace_back(line);
    std::fclose(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("progress 0.") && lines.front().ends_with(" Downloading the compiler\n"))
        << lines.front();
    EXPECT_EQ(lines.back(), "progress 1.00 Ready\n");
    // The output holds nothing but progress lines, so a program reading it can parse every line
    // the same way; the compiler's own output must not get mixed in.
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("progress ")) << line;
    EXPECT_TRUE(fs::is_regular_file(dir / "local" / "orvane" / "tools" / "zig-0.17.0" / "zig"));
    // The library is named after the title's 64-bit id, written as 16 upper-case hexadecimal
    // digits.
    EXPECT_TRUE(fs::is_regular_file(dir / "app" / "vantrel" / "0004000000F1A200.so"));
}

}  // namespace

/*
 * Runs the compiler search against a made-up computer whose PATH, environment and data folder the
 * test controls, so the result does not depend on what the real machine has installed. Stub shell
 * scripts stand in for curl, wget and gcc, and only their presence and exit status matter. The
 * tests first cover the two lookups, which downloader works and whether a downloaded Zig is in
 * place, and then choose_compiler, which weighs those answers together with the user's permission.
 * For that last part both the returned choice and the changes left in the App are compared.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "orvane/zig/compiler.h"
#include "testkit/stub_program.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::write_program;
using orvane::zig::CompilerChoice;
using orvane::zig::DownloadZig;
using orvane::zig::NoCompiler;
using orvane::zig::UseCompiler;

constexpr std::string_view answers = "#!/bin/sh\nexit 0\n";
constexpr std::string_view refuses = "#!/bin/sh\nexit 1\n";

// A PATH of stub programs, "CC" unset and the local application-data folder
// at a temporary folder, or at none.
class Computer {
public:
    // With false, LOCALAPPDATA, XDG_CACHE_HOME and HOME are all unset, the state in which
    // tools_folder() is expected to find nothing. PATH names the bin folder before the body
    // creates it, which is harmless because nothing is looked up in between.
    explicit Computer(bool has_local_folder = true)
        : path_("PATH", (dir_ / "bin").string()),
          cc_("CC", std::nullopt),
          local_("LOCALAPPDATA", has_local_folder ? std::optional((dir_ / "local").string()) : std::nullopt),
          xdg_("XDG_CACHE_HOME", std::nullopt),
          home_("HOME", std::nullopt) {
        fs::create_directories(dir_ / "bin");
    }
    void program(const std::string& name, std::string_view text = answers) { write_program(dir_, "bin/" + name, text); }
    fs::path tools() const { return dir_ / "local" / "orvane" / "tools"; }
    fs::path zig() const { return tools() / "zig-0.17.0" / "zig"; }

private:
    // Must stay above the ScopedEnv members: members are initialised in declaration order, and
    // path_ and local_ take their values from this folder's path.
    testkit::TempDir dir_;
    testkit::ScopedEnv path_, cc_, local_, xdg_, home_;
};

TEST(OrvaneZig, DownloaderIsCurlThenWget) {
    struct Case {
        bool curl, wget;
        int expected;
    };
    for (const auto& c : std::vector<Case>{{true, true, 0}, {true, false, 0}, {false, true, 1}, {false, false, 2}}) {
        Computer computer;
        // A curl stub is present in every row, working or exiting with 1, so {false, true} shows
        // that a curl which fails when run is passed over for wget, giving 1. With wget absent too
        // the answer is 2.
        computer.program("curl", c.curl ? answers : refuses);
        if (c.wget) computer.program("wget");
        EXPECT_EQ(orvane::zig::probe_downloader(), c.expected) << c.curl << c.wget;
    }
}

TEST(OrvaneZig, ZigCompilerIsARegularFileOnly) {
    Computer computer;
    EXPECT_EQ(orvane::zig::tools_folder(), computer.tools());
    EXPECT_EQ(orvane::zig::zig_compiler(computer.tools()), std::nullopt);
    // Puts a folder where the program would be, and creates the tools and version folders above
    // it. The later steps rely on those parents, since fs::remove takes away only the empty last
    // folder.
    fs::create_directories(computer.zig());
    EXPECT_EQ(orvane::zig::zig_compiler(computer.tools()), std::nullopt);
    fs::remove(computer.zig());
    testkit::TempDir elsewhere;
    // The link leads to a real regular file, so a check that followed links would accept it;
    // nullopt here shows that the link itself is examined.
    fs::create_symlink(elsewhere.write("zig", "binary"), computer.zig());
    EXPECT_EQ(orvane::zig::zig_compiler(computer.tools()), std::nullopt);
    fs::remove(computer.zig());
    std::ofstream(computer.zig()) << "binary";
    // The same path is accepted once it holds a plain file. The extra argument "cc" is part of the
    // compiler, because Zig acts as a C compiler only through that subcommand.
    EXPECT_EQ(orvane::zig::zig_compiler(computer.tools()), (vantrel::Compiler{computer.zig(), {"cc"}}));

    Computer homeless(false);
    EXPECT_EQ(orvane::zig::tools_folder(), std::nullopt);
}

TEST(OrvaneZig, ChooseCompilerTable) {
    const std::string missing =
        "there is no C compiler (gcc), install gcc or clang with the system's package manager, or name it in CC";
    const std::string no_compiler = "Recompiling needs a C compiler: " + missing + ".";
    const std::string no_downloader =
        "Recompiling needs a C compiler, gcc or clang, or curl or wget for Fennix Clash Recomp to download one: " +
        missing + ".";
    // The two lists differ so that the prompt checked at the end tells whether it was replaced by
    // the queued games or left as it was.
    const std::vector<orvane::QueuedGame> games{{"/games/a.3ds", 0x0004000000F1A200}, {"/games/b.cia", 7}};
    const std::vector<orvane::QueuedGame> earlier{{"/games/old.3ds", 1}};

    enum class Expect { Gcc, Zig, Download, Nothing };
    struct Case {
        std::string name;
        bool gcc, local_folder, zig, permission, curl, wget;
        Expect expect;
        std::optional<std::string> notice;  // none: the earlier notice stays
        bool offered;
    };
    // The rows follow the order of precedence. An installed gcc wins outright; without a tools
    // folder nothing can be downloaded, even with permission and both downloaders; a Zig already
    // there needs no permission. Only then do permission and a downloader count: both give a
    // download, permission alone gives a notice, and a downloader alone gives a question to the
    // user.
    const std::vector<Case> cases = {
        {"installed compiler", true, true, false, false, true, false, Expect::Gcc, std::nullopt, false},
        {"no tools folder, downloaders", false, false, false, true, true, true, Expect::Nothing, no_compiler, false},
        {"no tools folder, no downloaders", false, false, false, false, false, false, Expect::Nothing, no_compiler,
         false},
        {"downloaded zig", false, true, true, false, false, false, Expect::Zig, std::nullopt, false},
        {"permission and curl", false, true, false, true, true, false, Expect::Download, std::nullopt, false},
        {"permission and wget", false, true, false, true, false, true, Expect::Download, std::nullopt, false},
        {"no downloader", false, true, false, true, false, false, Expect::Nothing, no_downloader, false},
        {"ask first", false, true, false, false, true, false, Expect::Nothing, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Computer computer(c.local_folder);
        if (c.gcc) computer.program("gcc");
        if (c.curl) computer.program("curl");
        if (c.wget) computer.program("wget");
        if (c.zig) {
            fs::create_directories(computer.zig().parent_path());
            std::ofstream(computer.zig()) << "binary";
        }
        orvane::App app;
        app.download_allowed = c.permission;
        app.menus.notice = "an earlier notice";
        app.menus.recompile_prompt = earlier;

        const CompilerChoice choice = orvane::zig::choose_compiler(app, games);
        switch (c.expect) {
            // gcc is kept as the bare name with no leading arguments, while the downloaded Zig is
            // given by its full path, as its folder is not on PATH.
            case Expect::Gcc: EXPECT_EQ(choice, CompilerChoice(UseCompiler{{"gcc", {}}})); break;
            case Expect::Zig: EXPECT_EQ(choice, CompilerChoice(UseCompiler{{computer.zig(), {"cc"}}})); break;
            case Expect::Download: EXPECT_EQ(choice, CompilerChoice(DownloadZig{computer.tools()})); break;
            case Expect::Nothing: EXPECT_EQ(choice, CompilerChoice(NoCompiler{})); break;
        }
        EXPECT_EQ(app.menus.notice, c.notice.value_or("an earlier notice"));
        // Only the "ask first" row replaces the prompt. It also returns NoCompiler, so a caller
        // sees the pending question in the menus and not in the returned choice.
        EXPECT_EQ(app.menus.recompile_prompt, c.offered ? games : earlier);
        // The permission is read but not used up by choosing.
        EXPECT_EQ(app.download_allowed, c.permission);
    }
}

}  // namespace

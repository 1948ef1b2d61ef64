/*
 * Checks how a C compiler is found, recognised as gcc or not, and run over a folder of sources to
 * build a shared library. Stub programs stand in for compilers and record their arguments, working
 * folder, niceness and the order of starts and ends, which the tests read back after the call.
 * Sources go into compile_units(), whose object paths feed link_library(); compile_and_link() does
 * both. The figures passed last are a processor count and an optional memory size, often {1,
 * nullopt}, since a single worker makes the order certain. The final test runs the installed gcc
 * and clang instead.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "platform/dylib.h"
#include "stub_compiler.h"
#include "testkit/testkit.h"
#include "vantrel/compile.h"

namespace {

namespace fs = std::filesystem;
using testkit::write_program;
using vantrel::Compiler;

using vantrel_test::gcc_mark;
using vantrel_test::lines_of;
using vantrel_test::read_text;
using vantrel_test::Stub;
using vantrel_test::StubPath;

const vantrel::CompileProgress go_on = [](std::size_t, std::size_t) { return true; };

// A work folder with the named sources, each `size` bytes of C comment.
struct Work {
    testkit::TempDir dir;
    std::vector<std::string> sources;
    // Blanks are enough for a source that a stub compiles. The size is what counts, as it drives
    // the estimates that order and limit the jobs.
    void add(const std::string& name, std::size_t size = 16) {
        dir.write(name, std::string(size, ' '));
        sources.push_back(name);
    }
};

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

// A usable CC wins without a check that its program exists: no stub is called fakecc. Otherwise
// the usual names are tried in order and the first that answers is taken.
TEST(VantrelCompiler, DetectFollowsCcAndTheUsualNames) {
    struct Case {
        std::string name;
        std::optional<std::string> cc;
        std::vector<std::string> programs;  // stubs that answer
        std::optional<Compiler> expected;
    };
    testkit::TempDir folders;
    // The blank lies in the folder's name, so splitting there would leave a program path ending in
    // "my"; the value has to be taken whole.
    const fs::path spaced = write_program(folders, "my cc/cc", "#!/bin/sh\nexit 0\n");
    // The doubled blank in the fakecc case must not become an empty argument. A CC of blanks, or
    // one that isn't UTF-8, leads to the usual names.
    const std::vector<Case> cases = {
        {"blank CC falls through in order", "   ", {"clang", "cc"}, Compiler{"clang", {}}},
        {"CC naming a path with blanks", spaced.string(), {"gcc"}, Compiler{spaced, {}}},
        {"CC split into program and arguments", "fakecc -m64  -O0", {"gcc"}, Compiler{"fakecc", {"-m64", "-O0"}}},
        {"CC that is not UTF-8 counts as unset", std::string("\xFF\xFE"), {"cc"}, Compiler{"cc", {}}},
        {"nothing installed", std::nullopt, {}, std::nullopt},
        {"only clang", std::nullopt, {"clang"}, Compiler{"clang", {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubPath stubs;
        fs::create_directories(stubs.bin());
        // A gcc that does not answer: the search goes on to the next name.
        stubs.add("gcc", Stub{.version_exit = 1});
        for (const auto& program : c.programs) stubs.add(program);
        testkit::ScopedEnv cc("CC", c.cc);
        EXPECT_EQ(vantrel::detect_compiler(), c.expected);
    }
}

// A compiler named in CC is a firm choice: when it is absent the message quotes the full text,
// arguments included, and gcc isn't even asked for its version though it is there. When the usual
// names give nothing, the message names gcc.
TEST(VantrelCompiler, FindNamesTheMissingCompilerAndTriesNoOther) {
    const std::string advice = "install gcc or clang with the system's package manager, or name it in CC";
    {
        StubPath stubs;
        stubs.add("gcc");
        testkit::ScopedEnv cc("CC", "nosuchcc -x");
        auto found = vantrel::find_compiler();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, "there is no C compiler (nosuchcc -x), " + advice);
        EXPECT_FALSE(stubs.versions_asked());
    }
    {
        StubPath stubs;
        fs::create_directories(stubs.bin());
        auto found = vantrel::find_compiler();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().message, "there is no C compiler (gcc), " + advice);
    }
    {
        StubPath stubs;
        stubs.add("clang");
        EXPECT_EQ(vantrel::find_compiler(), (Compiler{"clang", {}}));
        // A given compiler is tried as well.
        EXPECT_FALSE(vantrel::find_compiler(Compiler{"gcc", {"-m32"}}));
        EXPECT_EQ(vantrel::describe_compiler(Compiler{"gcc", {"-m32", "-O0"}}), "gcc -m32 -O0");
    }
}

// The mark may stand anywhere in the output, here on the second line, but has to come on standard
// output. A program that can't be started gives false, not an error. This differs from
// detect_compiler(), which passes over a gcc whose version call exits with 1.
TEST(VantrelCompiler, GccIsKnownByItsMarkOnStandardOutput) {
    StubPath stubs;
    stubs.add("realgcc", Stub{.version = fmt::format("gcc (Debian) 12\nCopyright {} Inc.", gcc_mark)});
    stubs.add("clang", Stub{.version = "Debian clang version 14"});
    stubs.add("sneaky", Stub{.version = std::string(gcc_mark), .version_on_stderr = true});
    // The exit code is not looked at.
    stubs.add("failing", Stub{.version = std::string(gcc_mark), .version_exit = 3});
    EXPECT_TRUE(vantrel::identify_compiler({"realgcc", {}}));
    EXPECT_TRUE(vantrel::identify_compiler({"failing", {}}));
    EXPECT_FALSE(vantrel::identify_compiler({"clang", {}}));
    EXPECT_FALSE(vantrel::identify_compiler({"sneaky", {}}));
    EXPECT_FALSE(vantrel::identify_compiler({"absent", {}}));
}

// CC is split at blanks and handed over as plain arguments, so "$(touch" is simply a program name
// that doesn't exist. Had a shell read it, a file "pwned" would appear in the folder where that
// shell ran, so three likely folders are searched. A compiler that can't start counts as a failed
// unit.
TEST(VantrelCompiler, CcIsNeverReadByAShell) {
    StubPath stubs;
    fs::create_directories(stubs.bin());
    testkit::ScopedEnv cc("CC", "$(touch pwned) -x");
    auto detected = vantrel::detect_compiler();
    ASSERT_TRUE(detected);
    EXPECT_EQ(detected->program, "$(touch");
    EXPECT_FALSE(vantrel::find_compiler());
    Work work;
    work.add("a.c");
    auto built = vantrel::compile_units(*detected, work.dir.path(), work.sources, go_on, false, {1, std::nullopt});
    EXPECT_EQ(built.error().message, "1 failed to compile, a.c");
    for (const fs::path& folder : {fs::current_path(), stubs.bin(), work.dir.path()}) {
        EXPECT_FALSE(fs::exists(folder / "pwned")) << folder;
    }
}

// The kind comes from the version output, not the program's name: the gcc stub prints the mark and
// gets the --param limits and -static-libgcc, the clang stub doesn't and gets neither. The
// compiler's own arguments come first in both steps.
TEST(VantrelCompile, CommandLinesFollowTheCompilerKind) {
    StubPath stubs;
    stubs.add("gcc", Stub{.version = std::string(gcc_mark)});
    stubs.add("clang");
    Work work;
    work.add("code000.c");
    const std::string w = work.dir.path().string();

    auto objects = vantrel::compile_units({"gcc", {"-m64"}}, work.dir.path(), work.sources, go_on, false,
                                          {1, std::nullopt});
    ASSERT_TRUE(objects) << objects.error().message;
    EXPECT_EQ(*objects, std::vector<fs::path>{work.dir / "code000.o"});
    EXPECT_EQ(stubs.args("code000.c"),
              (std::vector<std::string>{"-m64", "-O2", "-ffp-contract=off", "-fno-math-errno", "-w", "-fPIC",
                                        "--param", "ggc-min-expand=20", "--param", "ggc-min-heapsize=65536", "-I", w,
                                        "-c", w + "/code000.c", "-o", w + "/code000.o"}));
    ASSERT_TRUE(vantrel::link_library({"gcc", {"-m64"}}, *objects, work.dir / "out.so"));
    EXPECT_EQ(stubs.args("link"), (std::vector<std::string>{"-m64", "-static-libgcc", "-shared", "-o", w + "/out.so",
                                                            "code000.o"}));

    objects = vantrel::compile_units({"clang", {}}, work.dir.path(), work.sources, go_on, false, {1, std::nullopt});
    ASSERT_TRUE(objects);
    ASSERT_TRUE(vantrel::link_library({"clang", {}}, *objects, work.dir / "out.so"));
    // A record holds the latest run of its name, so by now these are clang's arguments.
    for (const char* name : {"code000.c", "link"}) {
        auto args = stubs.args(name);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--param"), 0) << name;
        EXPECT_EQ(std::count(args.begin(), args.end(), "-static-libgcc"), 0) << name;
    }
}

// With objects in one folder the linker runs there and gets bare file names. Objects from two
// folders are passed by full path and the linker stays in the caller's current folder.
TEST(VantrelCompile, LinkerRunsInTheObjectsFolderOnlyWhenThereIsOne) {
    StubPath stubs;
    stubs.add("cc");
    testkit::TempDir work;
    const fs::path library = work / "lib.so";
    ASSERT_TRUE(vantrel::link_library({"cc", {}}, std::vector<fs::path>{work / "a.o", work / "b.o"}, library));
    EXPECT_EQ(stubs.args("link"), (std::vector<std::string>{"-shared", "-o", library.string(), "a.o", "b.o"}));
    EXPECT_EQ(read_text(stubs.record("link", "cwd")), work.path().string() + "\n");

    ASSERT_TRUE(vantrel::link_library({"cc", {}}, std::vector<fs::path>{work / "a.o", work / "hand" / "x.o"}, library));
    EXPECT_EQ(stubs.args("link"), (std::vector<std::string>{"-shared", "-o", library.string(), (work / "a.o").string(),
                                                            (work / "hand" / "x.o").string()}));
    EXPECT_EQ(read_text(stubs.record("link", "cwd")), fs::current_path().string() + "\n");

    // A relative library path is made absolute first.
    ASSERT_TRUE(vantrel::link_library({"cc", {}}, std::vector<fs::path>{work / "a.o"}, "rel.so"));
    // Index 2 follows -shared and -o. A relative path would be resolved in the objects' folder,
    // where the linker runs, and not where the caller meant.
    EXPECT_EQ(stubs.args("link")[2], (fs::current_path() / "rel.so").string());
    fs::remove(fs::current_path() / "rel.so");
    EXPECT_EQ(vantrel::link_library({"cc", {}}, {}, "").error().message, "linking failed, the library path is empty");
}

TEST(VantrelCompile, BackgroundCompilersRunAtNiceness10) {
    StubPath stubs;
    stubs.add("cc", Stub{.sleep = "0.2"});
    Work work;
    work.add("a.c");
    ASSERT_TRUE(vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources, go_on, true, {2, std::nullopt}));
    // A process already nicer than 10 cannot be made less nice.
    const int expected = std::max(10, ::getpriority(PRIO_PROCESS, 0));
    // The expected value depends on how the tests were started: from niceness 0 it is 10, from 15
    // it stays 15.
    EXPECT_EQ(read_text(stubs.record("a.c", "nice")), fmt::format("{}\n", expected));
}

// After -c comes the full path, so the name's leading dash is never the first character of an
// argument. Handed over bare, "-shared.c" would be read as an option.
TEST(VantrelCompile, HandSourceNamedLikeAnOptionStaysAPath) {
    StubPath stubs;
    stubs.add("cc");
    Work work;
    work.add("hand/-shared.c");
    ASSERT_TRUE(vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources, go_on, false, {1, std::nullopt}));
    auto args = stubs.args("-shared.c");
    auto c = std::find(args.begin(), args.end(), "-c");
    ASSERT_NE(c, args.end());
    EXPECT_EQ(*(c + 1), (work.dir / "hand" / "-shared.c").string());
}

// Zero processors means the count is unknown and is taken as 4. Background work leaves one
// processor free but keeps at least one worker: 8 gives 7, 1 gives 1.
TEST(VantrelCompile, FiguresGiveWorkersAndBudget) {
    struct Case {
        unsigned processors;
        bool background;
        unsigned workers;
    };
    for (const auto& c : std::vector<Case>{{0, false, 4}, {0, true, 3}, {1, true, 1}, {1, false, 1}, {8, true, 7},
                                           {8, false, 8}}) {
        EXPECT_EQ(vantrel::compile_workers(c.processors, c.background), c.workers) << c.processors << c.background;
    }
    // The budget is the memory less 1 GiB, held at 0 instead of wrapping below it. A budget of 0
    // and no budget are opposites: the first runs one job at a time, the second sets no limit.
    EXPECT_EQ(vantrel::compile_budget(std::nullopt), std::nullopt);
    EXPECT_EQ(vantrel::compile_budget(gib / 2), 0u);
    EXPECT_EQ(vantrel::compile_budget(gib), 0u);
    EXPECT_EQ(vantrel::compile_budget(3 * gib), 2 * gib);

    Work work;
    work.add("a.c", 10);
    // The estimate is 600 bytes of memory for each source byte, so 10 gives 6000. A file that
    // can't be read counts as 0 and is no error at this stage.
    EXPECT_EQ(vantrel::unit_estimates(work.dir.path(), std::vector<std::string>{"a.c", "missing.c"}),
              (std::vector<std::uint64_t>{6000, 0}));
}

// One worker makes the order of starts the queue order. The three files of 100 bytes keep their
// order in the sources, and the removed file, estimated at 0, goes last. It is still handed to the
// compiler, which is where its failure is reported.
TEST(VantrelCompile, LargestFirstEqualSizesInSourceOrder) {
    StubPath stubs;
    stubs.add("cc");
    Work work;
    work.add("small.c", 10);
    work.add("big.c", 300);
    work.add("mid1.c", 100);
    work.add("mid2.c", 100);
    work.add("unreadable.c", 0);
    fs::remove(work.dir / "unreadable.c");
    work.add("mid3.c", 100);
    auto built = vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources, go_on, false, {1, std::nullopt});
    EXPECT_EQ(built.error().message, "1 failed to compile, unreadable.c");
    EXPECT_EQ(stubs.starts(),
              (std::vector<std::string>{"big.c", "mid1.c", "mid2.c", "mid3.c", "small.c", "unreadable.c"}));
}

// In the first case half a GiB gives budget 0, so four workers still run one job at a time. In the
// second, stubs wait until three have started, so the peak of 3 doesn't hang on timing. The third
// has one processor and is the case run in the background, by way of the `c.processors == 1`
// argument below.
TEST(VantrelCompile, BudgetDecidesWhatRunsTogether) {
    struct Case {
        std::string name;
        unsigned processors;
        std::optional<std::uint64_t> memory;
        std::vector<std::size_t> sizes;
        Stub stub;
        std::size_t most_at_once;
    };
    const std::vector<Case> cases = {
        {"budget 0 runs one at a time", 4, gib / 2, {10, 10, 10, 10}, Stub{.sleep = "0.05"}, 1},
        {"no memory figure runs every worker", 3, std::nullopt, {10, 10, 10}, Stub{.wait_for_starts = 3}, 3},
        {"one processor in the background", 1, std::nullopt, {10, 10}, Stub{}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubPath stubs;
        stubs.add("cc", c.stub);
        Work work;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) work.add(fmt::format("u{}.c", i), c.sizes[i]);
        auto built = vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources, go_on, c.processors == 1,
                                            {c.processors, c.memory});
        ASSERT_TRUE(built) << built.error().message;
        EXPECT_EQ(stubs.starts().size(), c.sizes.size());
        EXPECT_EQ(stubs.most_at_once(), c.most_at_once);
    }
}

// The budget is 60000 bytes, and huge.c is estimated at 200 * 600 = 120000. It must still run or
// the build could not finish, so it starts while nothing else does. Being the largest it comes
// first, and its end has to precede the other starts; the small ones need 6000 each.
TEST(VantrelCompile, SourceAboveTheBudgetRunsAlone) {
    StubPath stubs;
    stubs.add("cc", Stub{.sleep = "0.1"});
    Work work;
    work.add("s1.c", 10);
    work.add("huge.c", 200);  // 120000, above the budget
    work.add("s2.c", 10);
    work.add("s3.c", 10);
    auto built = vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources, go_on, false,
                                        {4, gib + 60000});
    ASSERT_TRUE(built) << built.error().message;
    auto events = stubs.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "start huge.c");
    EXPECT_EQ(events[1], "end huge.c");
    EXPECT_EQ(stubs.starts().size(), 4u);
}

// A failure doesn't end the build: ten units start, and progress is reported for failed ones too,
// up to (10, 10). Equal sizes and one worker make the order of failure that of the sources.
TEST(VantrelCompile, FailuresAreListedInTheOrderTheyFailed) {
    StubPath stubs;
    stubs.add("cc", Stub{.fail = {"c2.c", "c5.c", "c7.c"}});
    Work work;
    for (int i = 0; i < 10; ++i) work.add(fmt::format("c{}.c", i));
    std::mutex lock;
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    auto built = vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources,
                                        [&](std::size_t done, std::size_t all) {
                                            // Guards `calls` in case progress is reported from a
                                            // worker thread.
                                            std::lock_guard guard(lock);
                                            calls.emplace_back(done, all);
                                            return true;
                                        },
                                        false, {1, std::nullopt});
    EXPECT_EQ(built.error().message, "3 failed to compile, c2.c c5.c c7.c");
    EXPECT_EQ(stubs.starts().size(), 10u);
    ASSERT_EQ(calls.size(), 10u);
    EXPECT_EQ(calls.back(), (std::pair<std::size_t, std::size_t>{10, 10}));
}

// Progress is told 1 after c0.c and answers true, then 2 after c1.c and answers false, so c2.c to
// c4.c never start. The result is "stopped" and the failure of c0.c isn't listed.
TEST(VantrelCompile, ProgressAnsweringFalseStopsEvenWithFailures) {
    StubPath stubs;
    stubs.add("cc", Stub{.fail = {"c0.c"}});
    Work work;
    for (int i = 0; i < 5; ++i) work.add(fmt::format("c{}.c", i));
    auto built = vantrel::compile_units({"cc", {}}, work.dir.path(), work.sources,
                                        [](std::size_t done, std::size_t) { return done < 2; }, false,
                                        {1, std::nullopt});
    EXPECT_EQ(built.error().message, "stopped");
    EXPECT_EQ(stubs.starts(), (std::vector<std::string>{"c0.c", "c1.c"}));
}

// An empty source list is no error: the compile step starts nothing and the linker still runs,
// with no objects on its command line.
TEST(VantrelCompile, NoSourcesLinkNoObjects) {
    StubPath stubs;
    stubs.add("cc");
    testkit::TempDir work;
    ASSERT_TRUE(vantrel::compile_and_link({"cc", {}}, work.path(), {}, work / "lib.so", go_on, false,
                                          {4, std::nullopt}));
    EXPECT_EQ(stubs.starts(), std::vector<std::string>{"link"});
    EXPECT_EQ(stubs.args("link"), (std::vector<std::string>{"-shared", "-o", (work / "lib.so").string()}));
}

// Three ways to fail give three messages: an exit code, the system's reason when the linker can't
// be started, and the signal that ended it.
TEST(VantrelCompile, LinkFailuresSayHow) {
    StubPath stubs;
    stubs.add("cc", Stub{.link_exit = 1});
    testkit::TempDir work;
    const std::vector<fs::path> objects{work / "a.o"};
    EXPECT_EQ(vantrel::link_library({"cc", {}}, objects, work / "lib.so").error().message,
              "linking failed, exit code: 1");
    EXPECT_EQ(vantrel::link_library({"/nonexistent/cc", {}}, objects, work / "lib.so").error().message,
              "linking failed, No such file or directory");
    // The script kills its own shell, so the caller sees a death by signal and not an exit code.
    write_program(stubs.dir(), "bin/killed", "#!/bin/sh\nkill -9 $$\n");
    EXPECT_EQ(vantrel::link_library({"killed", {}}, objects, work / "lib.so").error().message,
              "linking failed, killed by signal 9");
}

// The real compilers build three units, one a hand-written file, into a
// library the platform loads.
TEST(VantrelCompile, GccAndClangBuildALoadableLibrary) {
    for (const char* compiler : {"gcc", "clang"}) {
        SCOPED_TRACE(compiler);
        testkit::TempDir work;
        // hand/h.c includes this header from a subfolder, so it builds only because the work
        // folder is passed with -I.
        work.write("unit.h", "int part_a(void);\nint part_b(void);\nint part_hand(void);\n");
        // answer() is given default visibility so that it can be looked up by name; the parts come
        // from three objects, and 40 + 1 + 1 makes 42.
        work.write("code000.c", "#include \"unit.h\"\nint part_a(void) { return 40; }\n"
                                "__attribute__((visibility(\"default\"))) int answer(void) {\n"
                                "    return part_a() + part_b() + part_hand();\n}\n");
        work.write("code001.c", "#include \"unit.h\"\nint part_b(void) { return 1; }\n");
        work.write("hand/h.c", "#include \"unit.h\"\nint part_hand(void) { return 1; }\n");
        const std::vector<std::string> sources{"code000.c", "code001.c", "hand/h.c"};
        const fs::path library = work / "0004000000F1A200.so";
        auto built = vantrel::compile_and_link({compiler, {}}, work.path(), sources, library, go_on, false);
        ASSERT_TRUE(built) << built.error().message;
        // The library has to stay open while the function is called, so `loaded` must outlive the
        // use of `symbol`.
        auto loaded = platform::DynamicLibrary::open(library);
        ASSERT_TRUE(loaded) << loaded.error().message;
        auto symbol = loaded->symbol("answer");
        ASSERT_TRUE(symbol);
        EXPECT_EQ(reinterpret_cast<int (*)()>(*symbol)(), 42);

        // A real syntax error next to a good source: the message may name the bad one only.
        work.write("bad.c", "int broken(void) { return }\n");
        EXPECT_EQ(vantrel::compile_units({compiler, {}}, work.path(), std::vector<std::string>{"code001.c", "bad.c"},
                                         go_on, false)
                      .error()
                      .message,
                  "1 failed to compile, bad.c");
    }
}

}  // namespace

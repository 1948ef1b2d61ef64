// The build driver with the real gcc over the guest titles: the library it
// installs loads, and the program runs each title on it as it runs it on
// the interpreter, line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "build_fixture.h"
#include "build_paths.h"
#include "vantrel/abi/hints.h"
#include "vantrel/abi/native_library.h"

namespace {

namespace fs = std::filesystem;
using vantrel_test::BuildFolders;
using vantrel_test::EventLog;
using vantrel_test::HeadlessRun;

const fs::path guest_dir = VANTREL_GUEST_DIR;

// The address of a symbol of a guest ELF, as arm-none-eabi-nm lists it.
std::optional<std::uint32_t> symbol_address(const fs::path& elf, std::string_view name) {
    platform::ProcessOptions options;
    options.argv = {"arm-none-eabi-nm", elf.string()};
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(30);
    auto ran = platform::run_process(options);
    if (!ran || !ran->success()) return std::nullopt;
    std::istringstream lines(ran->out);
    for (std::string value, kind, symbol; lines >> value >> kind >> symbol;) {
        if (symbol == name && (kind == "t" || kind == "T")) {
            return static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
        }
    }
    return std::nullopt;
}

fs::path installed(const BuildFolders& folders) { return folders.library_folder() / "0004000000F1A200.so"; }

// Builds the title with gcc and installs it; the events of the build.
EventLog build(const fs::path& title, const vantrel::BuildOptions& options = {}) {
    EventLog log;
    auto built = vantrel::build_library(title, options, log.callback());
    EXPECT_TRUE(built) << built.error().message;
    return log;
}

// The title run natively and on the interpreter, each with a data folder of
// its own: the native run uses the installed library, whose hashes match the
// code, and both print what the title's expected_output.txt holds. The
// native run comes back for the callers' own checks.
HeadlessRun expect_native_equals_interpreted(const BuildFolders& folders, const fs::path& title,
                                             const fs::path& expected, unsigned frames, const std::string& name) {
    const auto library = vantrel::abi::load_library_symbols(installed(folders));
    EXPECT_TRUE(library) << library.error();
    const std::uint32_t entries = library ? library->entry_count : 0;

    const HeadlessRun native = vantrel_test::run_headless(folders, folders.dir / (name + "-native"), title, frames);
    const HeadlessRun interpreted =
        vantrel_test::run_headless(folders, folders.dir / (name + "-interpreted"), title, frames, {"--interpreter"});
    EXPECT_EQ(native.status, 0) << native.err << native.out;
    EXPECT_EQ(interpreted.status, 0) << interpreted.err << interpreted.out;
    const std::string running = fmt::format("running recompiled code from {}, {} entry points, 0 modules",
                                            installed(folders).string(), entries);
    EXPECT_NE(native.log.find(running), std::string::npos) << native.log;
    EXPECT_EQ(native.log.find("functions changed since the game was recompiled"), std::string::npos) << native.log;
    EXPECT_EQ(native.guest, interpreted.guest);
    EXPECT_EQ(native.guest, vantrel_test::expected_lines(expected)) << native.log;
    return native;
}

TEST(BuildWithGcc, TheDemoIsBuiltInstalledAndRunsAsOnTheInterpreter) {
    BuildFolders folders;
    const EventLog log = build(VANTREL_TITLE_demo);
    // Generated, then compile progress up to the last unit, Built, Installed.
    const std::string kinds = log.kinds();
    EXPECT_TRUE(kinds.size() >= 4 && kinds.starts_with("GC") && kinds.ends_with("BI") &&
                kinds.find_first_not_of('C', 1) == kinds.size() - 2)
        << kinds;
    const auto progress = log.all<vantrel::Compiling>();
    ASSERT_FALSE(progress.empty());
    std::size_t most = 0;
    for (const auto& each : progress) most = std::max(most, each.done);
    EXPECT_EQ(most, progress.front().total);
    const auto done = log.all<vantrel::Installed>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].path, installed(folders));
    EXPECT_FALSE(fs::exists(folders.library_folder() / "0004000000F1A200.so.new"));

    for (const char* name : {"recomp.h", "functions.h", "entries.c", "code000.c", "entries.o", "code000.o"}) {
        EXPECT_TRUE(fs::is_regular_file(folders.work() / name)) << name;
    }
    const auto library = vantrel::abi::load_library_symbols(installed(folders));
    ASSERT_TRUE(library) << library.error();
    EXPECT_EQ(library->abi, 8u);
    EXPECT_EQ(library->generation, 6u);
    EXPECT_NE(library->origins, nullptr);

    const HeadlessRun native =
        expect_native_equals_interpreted(folders, VANTREL_TITLE_demo, guest_dir / "demo/expected_output.txt", 60, "demo");
    EXPECT_GE(vantrel_test::interpreted_share(native), 0.0) << native.out;
    EXPECT_LT(vantrel_test::interpreted_share(native), 1.0) << native.out;
}

struct Title {
    std::string name;
    fs::path container;
};

void PrintTo(const Title& title, std::ostream* out) { *out << title.name; }

class GuestTitleWithGcc : public testing::TestWithParam<Title> {};

TEST_P(GuestTitleWithGcc, RunsNativelyAsOnTheInterpreter) {
    const Title& title = GetParam();
    BuildFolders folders;
    build(title.container);
    const HeadlessRun native = expect_native_equals_interpreted(
        folders, title.container, guest_dir / title.name / "expected_output.txt", 3000, title.name);
    EXPECT_TRUE(native.out.starts_with("Exited after ")) << native.out;
    EXPECT_GE(vantrel_test::interpreted_share(native), 0.0) << native.out;
    EXPECT_LT(vantrel_test::interpreted_share(native), 1.0) << native.out;
}

INSTANTIATE_TEST_SUITE_P(Titles, GuestTitleWithGcc,
                         testing::Values(Title{"sort", VANTREL_TITLE_sort}, Title{"interwork", VANTREL_TITLE_interwork},
                                         Title{"float", VANTREL_TITLE_float},
                                         Title{"speed-small", VANTREL_TITLE_speed_small}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// The Thumb function only a computed pointer reaches runs in the
// interpreter; its address goes into the hints file, the next build makes it
// a function, and the run after it interprets less and adds nothing.
TEST(BuildWithGcc, InterpretedCodeBecomesAFunctionThroughTheHintsFile) {
    BuildFolders folders;
    const fs::path title = VANTREL_TITLE_hints;
    const auto hidden = symbol_address(VANTREL_ELF_hints, "hidden_sum");
    ASSERT_TRUE(hidden);
    const std::uint32_t thumb_address = *hidden | 1u;
    const fs::path hints_file = folders.library_folder() / "0004000000F1A200.hints";

    EXPECT_TRUE(build(title).notes().empty());
    const HeadlessRun first =
        expect_native_equals_interpreted(folders, title, guest_dir / "hints/expected_output.txt", 3000, "first");
    const std::string written = platform::read_text_file(hints_file).value_or("");
    const auto addresses = vantrel::abi::read_hint_lines(written);
    EXPECT_NE(std::ranges::find(addresses, thumb_address), addresses.end()) << written;

    EXPECT_EQ(build(title).notes(),
              std::vector<std::string>{"1 of the places Orvane interpreted start new functions"});
    const HeadlessRun second =
        expect_native_equals_interpreted(folders, title, guest_dir / "hints/expected_output.txt", 3000, "second");
    EXPECT_EQ(platform::read_text_file(hints_file).value_or(""), written);
    EXPECT_LT(vantrel_test::interpreted_share(second), vantrel_test::interpreted_share(first))
        << first.out << second.out;
    EXPECT_LT(vantrel_test::interpreted_share(second), 1.0) << second.out;
}

// A hand override of the runtime's print_hex (a unit of its own, so never
// inlined) puts its own value into the register the original prints.
TEST(BuildWithGcc, AHandOverrideReplacesAnArgumentAndRunsTheOriginal) {
    BuildFolders folders;
    const auto print_hex = symbol_address(VANTREL_ELF_demo, "print_hex");
    ASSERT_TRUE(print_hex);
    const std::string address = fmt::format("0x{:08X}", *print_hex);
    folders.dir.write("hand/print_hex.c", fmt::format("#include \"overrides.h\"\n\n"
                                                      "RECOMP_OVERRIDE({0}) {{\n"
                                                      "    ctx->r[1] = 0x600DF00Du;\n"
                                                      "    return RECOMP_ORIGINAL({0})(ctx);\n"
                                                      "}}\n",
                                                      address));
    vantrel::BuildOptions options;
    options.hand_path = folders.dir / "hand";
    const EventLog log = build(VANTREL_TITLE_demo, options);
    const auto generated = log.all<vantrel::Generated>();
    ASSERT_EQ(generated.size(), 1u);
    EXPECT_EQ(generated[0].overrides, 1u);
    EXPECT_TRUE(log.notes().empty());
    EXPECT_TRUE(fs::is_regular_file(folders.work() / "hand/print_hex.c"));
    EXPECT_TRUE(fs::is_regular_file(folders.work() / "hand/print_hex.o"));

    const HeadlessRun run = vantrel_test::run_headless(folders, folders.dir / "D", VANTREL_TITLE_demo, 60);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(std::ranges::find(run.guest, "demo: result 0x600DF00D"), run.guest.end()) << run.log;
}

}  // namespace

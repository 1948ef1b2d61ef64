// The folder and file choosers: what zenity is asked, how its answer is
// read, a missing zenity, and (under the virtual X server) the real dialog
// cancelled with Escape.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "orvane/menu_actions.h"
#include "orvane/menus/frame.h"
#include "orvane/pickers.h"
#include "orvane/shell_calls.h"
#include "orvane/window/gui.h"
#include "platform/process.h"
#include "shell_fixture.h"
#include "x_tools.h"

namespace {

using namespace std::chrono_literals;

TEST(Pickers, ZenityIsAskedWithAnArgumentVector) {
    EXPECT_EQ(orvane::folder_picker_arguments("Where your games are"),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=Where your games are", "--directory"}));
    const std::vector<std::string> extensions{"png", "jpg", "jpeg", "webp", "bmp"};
    EXPECT_EQ(orvane::file_picker_arguments("A picture for the library", "Pictures", extensions),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=A picture for the library",
                                        "--file-filter=Pictures | *.png *.jpg *.jpeg *.webp *.bmp"}));
    // A title is one argument whatever it holds.
    EXPECT_EQ(orvane::folder_picker_arguments("a; rm -rf ~ \"$(x)\"")[2], "--title=a; rm -rf ~ \"$(x)\"");
}

TEST(Pickers, TheAnswerIsTheOneLinePrinted) {
    struct Case {
        int exit_code;
        std::string out;
        std::optional<std::filesystem::path> answer;
    };
    const Case cases[] = {
        {0, "/home/ann/games\n", "/home/ann/games"},
        {0, "/home/ann/a picture.png\n", "/home/ann/a picture.png"},
        {0, "/home/ann/games", "/home/ann/games"},
        {0, "", std::nullopt},
        {0, "\n", std::nullopt},
        {1, "", std::nullopt},
        {1, "/home/ann/games\n", std::nullopt},
        {-1, "/home/ann/games\n", std::nullopt},
        {0, "/one\n/two\n", std::nullopt},
        {0, std::string("/a\0b\n", 5), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::picker_answer(c.exit_code, c.out), c.answer) << c.out;
}

TEST(Pickers, WithoutZenityTheChooserIsCancelledWithAWarning) {
    testkit::TempDir empty;
    testkit::ScopedEnv path("PATH", empty.path().string());
    testkit::LogCapture log("warn");
    EXPECT_EQ(orvane::pick_folder("Where your games are"), std::nullopt);
    const std::vector<std::string> extensions{"png"};
    EXPECT_EQ(orvane::pick_file("A picture for the library", "Pictures", extensions), std::nullopt);
    EXPECT_EQ(log.messages("orvane"), (std::vector<std::string>{orvane::no_chooser_warning, orvane::no_chooser_warning}));
}

using x_tools::tool;

// Run by the folder's CMakeLists under xvfb-run; a missing tool fails the
// test and names its package.
TEST(PickersXvfb, EscapeCancelsTheRealFolderChooser) {
    ASSERT_TRUE(x_tools::tools_present(
        {{"zenity", "zenity"}, {"xdotool", "xdotool"}, {"openbox", "openbox"}, {"wmctrl", "wmctrl"}}));
    // Without a window manager the keyboard follows the pointer, which need
    // not be over the dialog.
    x_tools::WindowManager manager;

    shell_test::Shell shell;
    shell.app.window.emplace();
    shell.app.gui = orvane::window::make_gui(orvane::window::Window{}, 1.0, nullptr);
    shell.app.calls.pick_folder = orvane::default_shell_calls().pick_folder;
    shell.app.calls.menu_frame = [](orvane::window::Gui&, orvane::menus::MenuInputs& inputs) {
        inputs.actions.emplace_back(orvane::menu_action::ChooseGamesFolder{});
    };
    int scans = 0;
    shell.app.calls.scan_library = [&](orvane::App&, const std::filesystem::path&) { scans += 1; };
    const auto settings_file = shell.dir / "settings.toml";
    shell.dir.write("settings.toml", "nickname = \"Ann\"\n");

    // The player's side: find the dialog, give it the keyboard, press Escape.
    platform::ProcessResult found;
    std::thread player([&] {
        found = tool({"xdotool", "search", "--sync", "--name", "Where your games are"}, 60s);
        std::string window = found.out.substr(0, found.out.find('\n'));
        if (window.empty()) return;
        tool({"xdotool", "windowactivate", "--sync", window});
        tool({"xdotool", "key", "Escape"});
    });
    orvane::run_menus(shell.app);
    player.join();
    EXPECT_TRUE(found.success()) << found.err;
    EXPECT_FALSE(shell.app.settings.games);
    EXPECT_EQ(scans, 0);
    auto text = platform::read_text_file(settings_file);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "nickname = \"Ann\"\n");
}

}  // namespace

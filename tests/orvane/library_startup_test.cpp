// The library from start-up to a booted game: the settings name a games
// folder, start-up scans it, the frame step takes the scan in, and the
// game picked from the list boots.
#include <gtest/gtest.h>

#include <fstream>

#include "build_paths.h"
#include "orvane/app.h"
#include "orvane/frame_step.h"
#include "orvane/menus/frame.h"
#include "orvane/run.h"
#include "orvane/window/gui.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

#ifdef ORVANE_DEMO_3DS

namespace fs = std::filesystem;

struct Seen {
    int passes_with_changed = 0;
    std::vector<orvane::library::LibraryEntry> entries;
    bool scan_was_pending = false;
    bool booted = false;
    int steps = 0;
};
Seen* seen = nullptr;  // set by the running test only

// Stands in for the window's loop: a GUI without a window of its own, the
// menus' pass scripted, one frame step after another.
class LibraryLoop final : public orvane::EventLoop {
public:
    orvane::Result<void> run(orvane::App& app) override {
        seen->scan_was_pending = app.library.pending_scan.has_value();
        app.window.emplace();
        app.gui = orvane::window::make_gui(orvane::window::Window{}, 1.0, nullptr);
        orvane::App* self = &app;
        app.calls.menu_frame = [self](orvane::window::Gui&, orvane::menus::MenuInputs& inputs) {
            auto& library = self->library;
            // The pass clears the flag once the menus have seen the new list.
            if (library.changed) {
                seen->passes_with_changed += 1;
                seen->entries = library.entries;
                if (!library.entries.empty()) {
                    inputs.actions.push_back(orvane::menu_action::OpenGame{library.entries[0].path});
                }
            }
        };
        for (; seen->steps < 3000; ++seen->steps) {
            orvane::frame_step(app);
            if (app.game) {
                seen->booted = true;
                // A few frames of the demo.
                for (int i = 0; i < 30; ++i) orvane::frame_step(app);
                break;
            }
        }
        return {};
    }
};
orvane::Result<std::unique_ptr<orvane::EventLoop>> library_loop() { return std::make_unique<LibraryLoop>(); }

TEST(LibraryStartup, TheScannedDemoIsListedOnceAndBootsFromTheList) {
    testkit::TempDir dir;
    fs::create_directories(dir / "games");
    fs::copy_file(ORVANE_DEMO_3DS, dir / "games" / "fennix-demo.3ds");
    dir.write("settings.toml", "games = \"" + (dir / "games").string() + "\"\nhardware_rasterizer = false\n");
    testkit::ScopedEnv settings_path{"FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string()};
    testkit::ScopedEnv app_data{"APPDATA", (dir / "app").string()};
    Seen state;
    seen = &state;
    const std::vector<std::string> args{"--data", (dir / "D").string(), "--renderer", "software", "--mute"};
    const int status = orvane::run(args, library_loop);
    seen = nullptr;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(state.scan_was_pending);
    EXPECT_EQ(state.passes_with_changed, 1);
    ASSERT_EQ(state.entries.size(), 1u);
    const auto& entry = state.entries[0];
    EXPECT_EQ(entry.path, dir / "games" / "fennix-demo.3ds");
    EXPECT_FALSE(entry.status);
    EXPECT_EQ(entry.title_id, 0x0004000000F1A200u);
    // The SMDH's title, not the file name.
    EXPECT_EQ(entry.title, "demo");
    EXPECT_TRUE(state.booted);
    const std::string log = platform::read_text_file(dir / "D" / "orvane.log").value_or("");
    EXPECT_NE(log.find("[guest] demo: start"), std::string::npos) << log;
}

#endif

}  // namespace

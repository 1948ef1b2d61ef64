// Closing a game, applying settings, sizing the window, the capture sources
// and the cheats file, and the enhancement lists by title.
#include <gtest/gtest.h>

#include <bit>
#include <climits>

#include <sys/stat.h>

#include <stb/stb_image_write.h>

#include "orvane/enhancements.h"
#include "orvane/game.h"
#include "orvane/lifecycle.h"
#include "orvane_core/config_pages.h"
#include "platform/file.h"
#include "shell_fixture.h"
#include "testkit/dump_builder.h"

namespace {

using orvane::settings::Layout;
using orvane::settings::Orientation;
using orvane::settings::TopShape;
using shell_test::Shell;
using shell_test::small_title;

TEST(EnhancementsByTitle, KeysTable) {
    // The keys are hexadecimal without a prefix, in either case, with at most one plus sign. The
    // value and not the length sets the limit: twenty digits that make 1 are fine, while a one and
    // sixteen zeros is 2^64 and doesn't fit. Signs alone, spaces and trailing characters give
    // nothing, and "-1" must not wrap round to the highest id.
    struct Case {
        std::string key;
        std::optional<std::uint64_t> title;
    };
    const Case cases[] = {
        {"0004000000F1A200", 0x0004000000F1A200}, {"4000000F1A200", 0x0004000000F1A200},
        {"+f1a200", 0xF1A200},                     {"F1A200", 0xF1A200},
        {"00000000000000000001", 1},               {"FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFF},
        {"", std::nullopt},                        {"+", std::nullopt},
        {"-", std::nullopt},                       {"-1", std::nullopt},
        {"++1", std::nullopt},                     {"0x10", std::nullopt},
        {"1g", std::nullopt},                      {" 1", std::nullopt},
        {"10000000000000000", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::title_id_from_key(c.key), c.title) << '"' << c.key << '"';

    // Key order: "0004..." sorts before "4000...", so the short key wins.
    std::map<std::string, std::vector<std::string>> settings{
        {"0004000000F1A200", {"first"}}, {"4000000F1A200", {"second"}}, {"f1a200", {"low"}},
        {"junk", {"x"}},                 {"10000000000000000", {"too long"}},
    };
    auto by_title = orvane::enhancements_by_title(settings);
    // The later key replaces the whole list instead of adding to it, so "first" is gone. The two
    // keys that give no title id are dropped without disturbing the rest.
    EXPECT_EQ(by_title, (std::map<std::uint64_t, std::vector<std::string>>{
                            {0xF1A200, {"low"}}, {0x0004000000F1A200, {"second"}}}));
    orvane::App app = orvane::make_app({}, [&] {
        auto s = orvane::settings::default_settings();
        s.enhancements = settings;
        return s;
    }(), std::nullopt, {});
    // The machine gets the same map, so the key rules hold for what a game is started with.
    EXPECT_EQ(orvane::machine_config_from_settings(app, app.settings).enhancements, by_title);
}

TEST(CloseGame, BackToTheLibraryWithThePlainSettings) {
    Shell shell;
    shell.with_audio();
    shell.pattern_game();
    // This and the lines below leave traces of play behind, so that each reset can be told from a
    // value that was never set.
    shell.app.advance_one_frame = true;
    shell.app.menus.menu_open = true;
    shell.app.input.buttons = 0x3;
    shell.app.input.circle = {true, false, false, false};
    // Only the effective settings differ, as they may while a game runs. Closing has to bring back
    // the plain ones, whose layout is Stacked.
    shell.app.effective_settings.layout = Layout::TopOnly;
    orvane::close_game(shell.app);
    EXPECT_FALSE(shell.app.game);
    EXPECT_FALSE(shell.app.advance_one_frame);
    EXPECT_EQ(shell.rec.clears, 1);
    EXPECT_FALSE(shell.app.menus.menu_open);
    // Buttons held at the moment of closing must be let go, or they would still be down in the
    // next game.
    EXPECT_EQ(shell.app.input.buttons, 0u);
    EXPECT_EQ(shell.app.input.circle, (std::array<bool, 4>{}));
    EXPECT_EQ(shell.app.effective_settings.layout, Layout::Stacked);
}

// Reads the slider as the guest would, a little-endian float at 0x80. 1.0 is 0x3F800000, so its
// bytes are 00 00 80 3F.
float slider_in(orvane_core::Machine& machine) {
    auto page = orvane_core::shared_page(machine.memory.physical);
    // The bytes promote to int, so the top one is made unsigned before it is shifted into the sign
    // bit.
    std::uint32_t bits = page[0x80] | page[0x81] << 8 | page[0x82] << 16 | static_cast<std::uint32_t>(page[0x83]) << 24;
    return std::bit_cast<float>(bits);
}

TEST(ApplySettings, TheSliderReachesTheSharedPageOnce) {
    Shell shell;
    auto& machine = shell.pattern_game();
    auto page = orvane_core::shared_page(machine.memory.physical);
    // A marker: writing the slider clears this byte, so its value tells whether apply_settings
    // touched the page.
    page[0x84] = 9;
    EXPECT_EQ(machine.depth_3d, 0.0f);
    // 150 percent is held to 1.0, in the page and in the machine alike.
    shell.app.settings.depth_3d = 150;
    shell.app.settings.stereo = orvane::settings::StereoMode::Anaglyph;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(slider_in(machine), 1.0f);
    EXPECT_EQ(page[0x84], 0);
    EXPECT_EQ(machine.depth_3d, 1.0f);
    EXPECT_TRUE(std::filesystem::is_regular_file(shell.dir / "settings.toml"));

    // The depth is the same as before, so the page must be left alone and the marker survives.
    page[0x84] = 7;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(page[0x84], 7);

    shell.app.settings.depth_3d = 40;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(slider_in(machine), 0.4f);
    // Turning stereo off sends zero, though the depth setting itself stays at 40.
    shell.app.settings.stereo = orvane::settings::StereoMode::Off;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(slider_in(machine), 0.0f);
}

TEST(ApplySettings, InputSoundAndControllers) {
    Shell shell;
    shell.with_audio();
    shell.app.settings.keys.a = *orvane::settings::keyboard_key_from_name("KeyQ");
    shell.app.settings.volume = 1.5f;
    // A button held while the keys change. Its old key may no longer be bound, so its release
    // could go unseen and the button would stick. Applying the settings lets go of it.
    shell.app.input.buttons = 0x1;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(shell.app.input.keys.a, shell.app.settings.keys.a);
    EXPECT_EQ(shell.app.input.buttons, 0u);
    EXPECT_EQ(shell.rec.binding_updates, 1);
    // The volume of 1.5 is held to 1.0 on its way to the sound output.
    EXPECT_EQ(shell.rec.volume, 1.0f);
    shell.app.settings.mute = true;
    orvane::apply_settings(shell.app);
    // Mute sends zero in place of the volume, so the chosen volume is still there when mute is
    // lifted.
    EXPECT_EQ(shell.rec.volume, 0.0f);
}

TEST(ApplySettings, CaptureSourcesAreMadeOnlyWhenTheChoiceChanges) {
    Shell shell;
    auto& machine = shell.pattern_game();
    shell.app.settings.camera = orvane::settings::CameraSetting::Webcam;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(shell.rec.webcams, 1);
    // Kept to see that the second call leaves the same source in place. Making it anew would
    // restart the capture for a setting that didn't change.
    const auto* camera = machine.camera.get();
    ASSERT_NE(camera, nullptr);
    // The first call attaches the microphone too, with the setting it has by default.
    EXPECT_EQ(shell.rec.microphones, 1);
    orvane::apply_settings(shell.app);
    EXPECT_EQ(shell.rec.webcams, 1);
    EXPECT_EQ(machine.camera.get(), camera);
    EXPECT_EQ(shell.rec.microphones, 1);

    shell.app.settings.microphone = orvane::settings::MicrophoneSetting::Computer;
    orvane::apply_settings(shell.app);
    // One entry for each source made, telling whether it was to use the computer's microphone. The
    // second entry is there because the choice changed.
    EXPECT_EQ(shell.rec.microphone_computer, (std::vector<bool>{false, true}));
    EXPECT_TRUE(machine.microphone);

    shell.app.settings.camera = orvane::settings::CameraSetting::Nothing;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(machine.camera, nullptr);
    // Choosing no camera is not a failure, so the source goes without a notice.
    EXPECT_FALSE(shell.app.menus.notice);
}

TEST(ApplySettings, ACameraPictureIsDecodedOrItsFailureNoticed) {
    Shell shell;
    auto& machine = shell.pattern_game();
    shell.app.settings.camera = orvane::settings::CameraSetting::Webcam;
    // A working source comes first, so that the null below shows the failed picture taking it
    // away.
    orvane::attach_camera(shell.app);
    ASSERT_NE(machine.camera, nullptr);
    // A pipe as the picture: opening it to read would block the test.
    const auto pipe = shell.dir / "picture.png";
    // Opening a pipe to read waits for a writer, and none ever comes. attach_camera has to turn it
    // down without waiting.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    shell.app.settings.camera = orvane::settings::CameraSetting::Picture;
    shell.app.settings.camera_picture = pipe;
    orvane::attach_camera(shell.app);
    ASSERT_TRUE(shell.app.menus.notice);
    EXPECT_TRUE(shell.app.menus.notice->starts_with("could not open " + pipe.string() + ", ")) << *shell.app.menus.notice;
    EXPECT_EQ(machine.camera, nullptr);

    // A picture that reads becomes the still picture, its alpha left out.
    const auto bmp = shell.dir / "still.bmp";
    // Two pixels of four channels. The second is fully transparent, yet its colour must come
    // through unchanged.
    const std::vector<std::uint8_t> pixels{10, 20, 30, 255, 40, 50, 60, 0};
    ASSERT_NE(stbi_write_bmp(bmp.c_str(), 2, 1, 4, pixels.data()), 0);
    // Cleared so that the failure above can't be taken for one of this picture.
    shell.app.menus.notice.reset();
    shell.app.settings.camera_picture = bmp;
    orvane::attach_camera(shell.app);
    EXPECT_FALSE(shell.app.menus.notice);
    ASSERT_NE(machine.camera, nullptr);
    const auto frame = machine.camera->frame();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->width, 2u);
    EXPECT_EQ(frame->height, 1u);
    EXPECT_EQ(frame->pixels, (std::vector<std::uint8_t>{10, 20, 30, 40, 50, 60}));

    // A Picture without a picture gives no source and no notice.
    shell.app.menus.notice.reset();
    shell.app.settings.camera_picture.reset();
    orvane::attach_camera(shell.app);
    EXPECT_FALSE(shell.app.menus.notice);
    EXPECT_EQ(machine.camera, nullptr);
    // The choice is recorded as attached even though it gave no source.
    EXPECT_EQ(shell.app.attached_camera, (orvane::AttachedCamera{orvane::settings::CameraSetting::Picture, {}}));
}

// The plain size is the layout's size times the scale: Stacked is 400 x 480, at scale 2 800 x 960.
// A wide top is 240 high, so 16:9 makes it 426.67 wide, and with the bottom's 320 that rounds to
// 747. 21:9 makes it 560, for 880 in all. East and West swap the sides, South doesn't. In LargeTop
// the bottom adds 160, half its width.
TEST(FitWindow, SizesTable) {
    struct Case {
        Layout layout;
        TopShape shape;
        Orientation orientation;
        std::uint32_t scale;
        // With integer_scale the display's factor is multiplied in and the flag in the size is
        // true. Scale 2 at 1.5 is 3, so 400 x 480 becomes 1200 x 1440. Scale 1 at 0.25 would
        // shrink the picture, so it is held at one.
        bool integer_scale;
        double factor;
        std::tuple<int, int, bool> size;
    };
    const Case cases[] = {
        {Layout::Stacked, TopShape::Console, Orientation::North, 2, false, 1.0, {800, 960, false}},
        {Layout::SideBySide, TopShape::Wide16x9, Orientation::North, 1, false, 1.0, {747, 240, false}},
        {Layout::SideBySide, TopShape::Wide21x9, Orientation::North, 1, false, 1.0, {880, 240, false}},
        {Layout::SideBySide, TopShape::Wide21x9, Orientation::East, 1, false, 1.0, {240, 880, false}},
        {Layout::TopOnly, TopShape::Console, Orientation::West, 1, false, 1.0, {240, 400, false}},
        {Layout::BottomOnly, TopShape::Wide21x9, Orientation::South, 3, false, 1.0, {960, 720, false}},
        {Layout::LargeTop, TopShape::Console, Orientation::North, 1, false, 1.0, {560, 240, false}},
        {Layout::Stacked, TopShape::Console, Orientation::North, 2, true, 1.5, {1200, 1440, true}},
        {Layout::Stacked, TopShape::Console, Orientation::North, 1, true, 0.25, {400, 480, true}},
    };
    for (const Case& c : cases) {
        Shell shell;
        shell.with_window();
        shell.with_presenter(true);
        // Matches none of the cases, so fit_window sees a change of scale and resizes even where
        // the layout is the default one.
        shell.app.applied_scale = 99;
        shell.rec.scale_factor = c.factor;
        auto& s = shell.app.effective_settings;
        s.layout = c.layout;
        s.top_shape = c.shape;
        s.orientation = c.orientation;
        s.scale = c.scale;
        s.integer_scale = c.integer_scale;
        orvane::fit_window(shell.app);
        ASSERT_EQ(shell.rec.sizes.size(), 1u);
        EXPECT_EQ(shell.rec.sizes[0], c.size) << static_cast<int>(c.layout) << " " << static_cast<int>(c.shape);
        // The presenter has to learn the layout along with the window, or it would draw the old
        // arrangement in the new size.
        EXPECT_EQ(shell.rec.options.layout, c.layout);
        EXPECT_EQ(shell.rec.options.orientation, c.orientation);
        EXPECT_EQ(shell.app.applied_scale, c.scale);
    }
}

TEST(FitWindow, OnlyTheFilterChangedHandsItOnWithoutResizing) {
    Shell shell;
    shell.with_window();
    shell.with_presenter(true);
    shell.app.settings.filter = orvane::settings::ScreenFilter::Pixels;
    // Set outright so that the top width handed on is known to be 400.
    shell.app.settings.top_shape = TopShape::Console;
    orvane::apply_settings(shell.app);
    EXPECT_EQ(shell.rec.options.filter, orvane::settings::ScreenFilter::Pixels);
    EXPECT_EQ(shell.rec.options.top_width, 400.0f);
    // Resizing here would throw away a size the user has given the window.
    EXPECT_TRUE(shell.rec.sizes.empty());
}

TEST(FitWindow, PinnedFullscreenAndMaximised) {
    {
        orvane::cli::CommandLine line;
        line.scale = 3;
        Shell shell(orvane::settings::default_settings(), line);
        shell.with_window();
        // The command line pins the scale to 3, so a scale of 5 in the settings changes nothing
        // and no resize follows.
        shell.app.effective_settings.scale = 5;
        orvane::fit_window(shell.app);
        EXPECT_TRUE(shell.rec.sizes.empty());
        shell.app.effective_settings.layout = Layout::TopOnly;
        orvane::fit_window(shell.app);
        // A new layout does resize, still at the pinned scale: 400 x 3 by 240 x 3. The first call
        // added no size, so this is the only one.
        EXPECT_EQ(shell.rec.sizes, (std::vector<std::tuple<int, int, bool>>{{1200, 720, false}}));
    }
    {
        // The largest command-line scale saturates instead of wrapping.
        orvane::cli::CommandLine line;
        line.scale = 4294967295u;
        Shell shell(orvane::settings::default_settings(), line);
        shell.with_window();
        shell.app.effective_settings.layout = Layout::TopOnly;
        orvane::fit_window(shell.app);
        EXPECT_EQ(shell.rec.sizes, (std::vector<std::tuple<int, int, bool>>{{INT_MAX, INT_MAX, false}}));
        shell.app.effective_settings.layout = Layout::Stacked;
        shell.app.effective_settings.integer_scale = true;
        // Far beyond what an int holds, and converting such a double to int is undefined. It has
        // to be limited before the conversion.
        shell.rec.scale_factor = 1e30;
        orvane::fit_window(shell.app);
        EXPECT_EQ(shell.rec.sizes.back(), (std::tuple<int, int, bool>{INT_MAX, INT_MAX, true}));
    }
    {
        Shell shell;
        shell.with_window();
        // A fullscreen window can't take the size now, so the resize is put off by a flag while
        // the layout already counts as applied.
        shell.rec.fullscreen = true;
        shell.app.effective_settings.layout = Layout::TopOnly;
        orvane::fit_window(shell.app);
        EXPECT_TRUE(shell.app.refit_after_fullscreen);
        EXPECT_TRUE(shell.rec.sizes.empty());
        EXPECT_EQ(shell.app.applied_layout, Layout::TopOnly);
    }
    {
        Shell shell;
        shell.with_window();
        // A maximised window keeps its size too, but nothing is put off: the flag stays clear.
        shell.rec.maximized = true;
        shell.app.effective_settings.layout = Layout::TopOnly;
        orvane::fit_window(shell.app);
        EXPECT_FALSE(shell.app.refit_after_fullscreen);
        EXPECT_TRUE(shell.rec.sizes.empty());
    }
}

TEST(SaveGameCheats, ACheatsFolderThatIsAFileGivesANotice) {
    Shell shell;
    ASSERT_TRUE(orvane::open_game(shell.app, small_title(shell.dir)));
    // A file where the folder should be makes creating the folder fail, whatever rights the tests
    // run with.
    shell.dir.write("cheats", "not a folder");
    // Opening the game may have left a notice, which would hide whether saving gives one.
    shell.app.menus.notice.reset();
    orvane::save_game_cheats(shell.app);
    ASSERT_TRUE(shell.app.menus.notice);
    EXPECT_TRUE(shell.app.menus.notice->starts_with("The cheats can't be saved: ")) << *shell.app.menus.notice;
    EXPECT_TRUE(shell.app.game);

    // With the file gone the same call creates the folder and writes a file named by the title id
    // in sixteen digits. The failure before must not have closed the game or spoilt a later save.
    std::filesystem::remove(shell.dir / "cheats");
    shell.app.menus.notice.reset();
    orvane::save_game_cheats(shell.app);
    EXPECT_FALSE(shell.app.menus.notice);
    EXPECT_TRUE(std::filesystem::is_regular_file(shell.dir / "cheats" / "0004000000F1A200.txt"));
}

TEST(OpenGame, EmptiesTheSoundAndFitsTheWindow) {
    Shell shell;
    shell.with_audio();
    shell.with_window();
    // Changed in the plain settings only, so the size below shows that opening a game brings them
    // into effect.
    shell.app.settings.layout = Layout::TopOnly;
    ASSERT_TRUE(orvane::open_game(shell.app, small_title(shell.dir)));
    EXPECT_EQ(shell.rec.clears, 1);
    // One resize, to the top screen's 400 x 240 at the default scale of 2.
    EXPECT_EQ(shell.rec.sizes, (std::vector<std::tuple<int, int, bool>>{{800, 480, false}}));
    EXPECT_EQ(shell.rec.webcams, 1);  // the default camera setting
    EXPECT_EQ(shell.rec.microphones, 1);
}

TEST(OpenGame, BootingClosesTheGameMenuAndBothSettingsWindows) {
    Shell shell;
    shell.app.menus.menu_open = true;
    shell.app.menus.settings_open = true;
    // This text belongs to another title id. Left open, it would show over the game that boots.
    shell.app.menus.menu_text = {{0x0004000000F1A300, "another game"}};
    shell.app.menus.multiplayer_open = true;
    ASSERT_TRUE(orvane::open_game(shell.app, small_title(shell.dir)));
    EXPECT_FALSE(shell.app.menus.menu_open);
    EXPECT_FALSE(shell.app.menus.settings_open);
    EXPECT_FALSE(shell.app.menus.menu_text);
    EXPECT_TRUE(shell.app.menus.multiplayer_open);  // the room outlives the game
}

}  // namespace

// The menus' frame from the shell's side: the snapshots, the GUI pass, and
// every action carried out after it, on a real GUI context without a window
// and with the choosers, the file manager and the rooms faked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <random>

#include <imgui.h>

#include "orvane/download_guest.h"
#include "orvane/game.h"
#include "orvane/menu_actions.h"
#include "orvane/menus/frame.h"
#include "orvane/settings/file.h"
#include "orvane/window/gui.h"
#include "orvane_core/cheats/cheat_list.h"
#include "orvane_core/machine.h"
#include "shell_fixture.h"

namespace {

namespace act = orvane::menu_action;
using orvane::MenuAction;
using shell_test::small_title;

// The fixture paths below spell this id as sixteen upper-case hex digits, as in
// states/0004000000F1A200 and cheats/0004000000F1A200.txt, so a changed id must change there too.
// It also has to be the id that small_title boots with, since the snapshot's title is compared
// with it.
constexpr std::uint64_t small_title_id = 0x0004000000F1A200;

// The arguments of one host_room call. The name and password arrive as string views, so they are
// copied into strings here to be compared after the pass has ended.
struct Hosted {
    std::uint16_t port = 0;
    std::string name;
    std::string password;
    std::size_t capacity = 0;
    // Lets EXPECT_EQ compare whole vectors of calls, so a wrong field and an extra call both fail
    // the same check.
    bool operator==(const Hosted&) const = default;
};

// The arguments of one pick_file call, with the span of extensions copied because the caller's
// array may be gone by the time a test looks.
struct PickedFile {
    std::string title;
    std::string filter;
    std::vector<std::string> extensions;
};

// A shell with a GUI context and a window whose menus append the script.
struct Menus : shell_test::Shell {
    // The lambdas below capture this, so an object must stay where it was built; copying or moving
    // it would leave the calls writing to the old one. Window and GUI are both put in place
    // because run_menus skips the pass when either is missing.
    Menus() {
        app.window.emplace();
        app.gui = orvane::window::make_gui(orvane::window::Window{}, 1.0, nullptr);
        auto& calls = app.calls;
        // Stands in for drawing the menus: it notes what the snapshot held, then hands over the
        // script as if the player had clicked those entries. The actions are not carried out here;
        // run_menus does that after the pass, so what is noted is the state before them.
        calls.menu_frame = [this](orvane::window::Gui&, orvane::menus::MenuInputs& inputs) {
            passes += 1;
            seen_slot_age = inputs.slot_age;
            seen_last_match = inputs.last_match_available;
            seen_title = inputs.title_id;
            seen_cheats = inputs.cheats;
            seen_running = inputs.running.has_value();
            for (const MenuAction& action : script) inputs.actions.push_back(action);
        };
        calls.open_folder = [this](const std::filesystem::path& folder) { opened.push_back(folder); };
        // An empty folder_answer, the default, plays the part of a chooser that was cancelled;
        // pick_file below does the same with file_answer.
        calls.pick_folder = [this](orvane::App&, const std::string& title) {
            folder_titles.push_back(title);
            return folder_answer;
        };
        calls.pick_file = [this](orvane::App&, const std::string& title, const std::string& filter,
                                 std::span<const std::string> extensions) {
            files.push_back({title, filter, {extensions.begin(), extensions.end()}});
            return file_answer;
        };
        // The call is noted before the error is considered, so a failed attempt still shows in
        // hosted. An empty RoomHost is enough for success, since the tests look at whether the app
        // holds one and not at what it does.
        calls.host_room = [this](std::uint16_t port, std::string_view name, std::string_view password,
                                 std::size_t capacity) -> orvane_core::Result<orvane_core::room::RoomHost> {
            hosted.push_back({port, std::string(name), std::string(password), capacity});
            if (host_error) return std::unexpected(orvane_core::Error{*host_error});
            return orvane_core::room::RoomHost{};
        };
        // A filled room is how the app learns that joining worked. With joining_works false the
        // room stays empty, and OpenRoom is then expected to give up the host it has just opened.
        calls.connect_to_room = [this](orvane::App& a, const std::string& address) {
            joined.push_back(address);
            if (joining_works) a.room.emplace();
        };
        calls.leave_room = [this](orvane::App&) { left += 1; };
        calls.scan_library = [this](orvane::App&, const std::filesystem::path& folder) { scans.push_back(folder); };
    }

    // One whole pass: snapshot, scripted menus, then the actions in order. The script is replaced
    // on each call, so actions from an earlier run don't come back; run({}) is a pass that just
    // takes the snapshot.
    orvane::present::OverlayFrame run(std::vector<MenuAction> actions) {
        script = std::move(actions);
        return orvane::run_menus(app);
    }
    // The reference points into app.game and is good until that game is closed or replaced. Files
    // the boot should read, such as the cheats, have to be written before this call.
    orvane_core::Machine& boot() {
        EXPECT_TRUE(orvane::open_game(app, small_title(dir)));
        // The boot's own word on the rasterizer is no concern here.
        app.menus.notice.reset();
        return *app.game->machine;
    }

    std::vector<MenuAction> script;
    int passes = 0;
    // The seen_ fields hold what the latest pass was given. A skipped pass leaves them as they
    // were, so passes is the field that tells whether the menus ran.
    std::optional<std::string> seen_slot_age;
    bool seen_last_match = false;
    std::optional<std::uint64_t> seen_title;
    std::optional<std::vector<orvane::menus::CheatView>> seen_cheats;
    bool seen_running = false;
    std::vector<std::filesystem::path> opened;
    std::vector<std::string> folder_titles;
    std::optional<std::filesystem::path> folder_answer;
    std::vector<PickedFile> files;
    std::optional<std::filesystem::path> file_answer;
    std::vector<Hosted> hosted;
    std::optional<std::string> host_error;
    std::vector<std::string> joined;
    bool joining_works = true;
    int left = 0;
    std::vector<std::filesystem::path> scans;
};

// Sets the file's modification time to `age` before `now`.
void age_file(const std::filesystem::path& file, std::chrono::system_clock::time_point now, std::chrono::seconds age) {
    // A negative age gives a time after now: with -3600 the file is dated one hour ahead. The
    // count is kept in nanoseconds so that no part of now is lost.
    const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
    timespec times[2];
    for (timespec& t : times) {
        t.tv_sec = static_cast<time_t>(when / 1'000'000'000);
        t.tv_nsec = static_cast<long>(when % 1'000'000'000);
        // Division and remainder round toward zero, so a time before 1970 leaves a negative
        // remainder, which utimensat does not take. For -1.5 s the loop first gets -1 s and
        // -500,000,000 ns, and this turns it into -2 s and 500,000,000 ns, the same instant.
        if (t.tv_nsec < 0) {
            t.tv_nsec += 1'000'000'000;
            t.tv_sec -= 1;
        }
    }
    // Both times are set, access and modification, to the same value. A failed ASSERT leaves this
    // helper but not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(SlotAge, TextByAgeFromTheFilesTime) {
    testkit::TempDir dir;
    const auto file = dir.write("1.state", "state");
    struct Case {
        std::int64_t seconds;
        std::string text;
    };
    // The cases stand on both sides of each change of wording, and counts are rounded down: 3599 /
    // 60 gives 59 minutes and 86399 / 3600 gives 23 hours. A file dated in the future, -3600,
    // reads as just saved and not as a negative age.
    const Case cases[] = {
        {0, "saved just now"},         {59, "saved just now"},         {60, "saved a minute ago"},
        {119, "saved a minute ago"},   {120, "saved 2 minutes ago"},   {3599, "saved 59 minutes ago"},
        {3600, "saved an hour ago"},   {7199, "saved an hour ago"},    {7200, "saved 2 hours ago"},
        {86399, "saved 23 hours ago"}, {86400, "saved yesterday"},     {172799, "saved yesterday"},
        {172800, "saved 2 days ago"},  {-3600, "saved just now"},      {864000, "saved 10 days ago"},
    };
    const auto now = std::chrono::system_clock::now();
    // The same instant on the clock that file times use. File and comparison both come from one
    // reading; with a second, later reading the 59 s case could slip over to 60 s and change its
    // text.
    const auto file_now = std::chrono::file_clock::from_sys(now);
    for (const Case& c : cases) {
        age_file(file, now, std::chrono::seconds(c.seconds));
        EXPECT_EQ(orvane::slot_age(file, file_now), c.text) << c.seconds << " s";
    }
    EXPECT_EQ(orvane::slot_age(dir / "2.state", file_now), std::nullopt);
    // A folder of that name is no state.
    std::filesystem::create_directories(dir / "3.state");
    EXPECT_EQ(orvane::slot_age(dir / "3.state", file_now), std::nullopt);
}

TEST(RunMenus, TheSelectedSlotsAgeOnlyWhileTheGameMenuIsOpen) {
    Menus menus;
    menus.boot();
    menus.app.menus.slot = 3;
    const auto state = menus.dir.write("states/0004000000F1A200/3.state", "state");
    // Here run_menus takes the time itself, so the age needs slack. 7300 s is 100 s past two hours
    // and 3500 s short of three, which a slow test run won't use up.
    age_file(state, std::chrono::system_clock::now(), std::chrono::seconds(7300));

    // The slot's file is there already, so an empty age in this pass can come only from the closed
    // menu.
    menus.run({});
    EXPECT_EQ(menus.seen_slot_age, std::nullopt);
    menus.app.menus.menu_open = true;
    menus.run({});
    EXPECT_EQ(menus.seen_slot_age, "saved 2 hours ago");
    EXPECT_EQ(menus.seen_title, small_title_id);
    // The menu stays open and the game runs, but slot 4 has no file. The age must go empty again
    // and not keep the text of slot 3.
    menus.app.menus.slot = 4;
    menus.run({});
    EXPECT_EQ(menus.seen_slot_age, std::nullopt);
}

TEST(RunMenus, TheLastMatchCountsOnlyAsAFile) {
    Menus menus;
    menus.boot();
    const auto replay = orvane::last_match_file(menus.dir.path(), small_title_id);
    menus.run({});
    EXPECT_FALSE(menus.seen_last_match);
    // A folder at the replay's path exists but is no regular file, so a plain existence test would
    // wrongly offer the replay. It is removed before the real file is written, which works because
    // it is empty.
    std::filesystem::create_directories(replay);
    menus.run({});
    EXPECT_FALSE(menus.seen_last_match);
    std::filesystem::remove(replay);
    // The helper takes paths below the temporary folder, while last_match_file gives the full
    // path, hence the relative one.
    menus.dir.write(std::filesystem::relative(replay, menus.dir.path()), "frames");
    menus.run({});
    EXPECT_TRUE(menus.seen_last_match);
}

TEST(RunMenus, WithoutTheGuiOrTheWindowNothingIsDrawnOrDone) {
    struct Case {
        const char* what;
        bool gui;
        bool context;
        bool window;
    };
    // Each row takes away one thing the pass needs. The scripted Resume would close the menu and
    // Quit would mark the exit, so an open menu and an unset exit show that the script was neither
    // collected nor carried out.
    const Case cases[] = {
        {"no GUI", false, false, true},
        {"a GUI without its context", true, false, true},
        {"no window", true, true, false},
    };
    for (const Case& c : cases) {
        Menus menus;
        if (!c.gui) menus.app.gui.reset();
        // Replaces the GUI made in the constructor with a default one, which holds no context. The
        // pass must test for the context too, not just for the GUI.
        if (c.gui && !c.context) menus.app.gui.emplace();
        if (!c.window) menus.app.window.reset();
        menus.app.menus.menu_open = true;
        const auto frame = menus.run({act::Resume{}, act::Quit{}});
        EXPECT_EQ(menus.passes, 0) << c.what;
        EXPECT_TRUE(frame.meshes.empty() && frame.texture_sets.empty() && frame.texture_frees.empty()) << c.what;
        EXPECT_TRUE(menus.app.menus.menu_open) << c.what;
        EXPECT_FALSE(menus.rec.exited) << c.what;
    }
}

TEST(RunMenus, APassGivesTheFontAtlasOnceAndTheMenusMeshes) {
    Menus menus;
    // Takes the place of the scripted frame, so this test draws a real window and has no actions.
    menus.app.calls.menu_frame = [](orvane::window::Gui&, orvane::menus::MenuInputs&) {
        ImGui::SetNextWindowPos(ImVec2(10, 10));
        ImGui::Begin("Test");
        ImGui::Text("text");
        ImGui::End();
    };
    const auto first = menus.run({});
    ASSERT_EQ(first.texture_sets.size(), 1u);
    EXPECT_EQ(first.texture_sets[0].id, 0u);
    // The atlas belongs to the first pass and must not be sent again. Meshes are checked here and
    // not in the first pass because Dear ImGui hides a new window without a given size for one
    // frame while it measures the contents.
    const auto second = menus.run({});
    EXPECT_TRUE(second.texture_sets.empty());
    EXPECT_FALSE(second.meshes.empty());
}

TEST(RunMenus, ActionsRunInTheOrderChosenAndTheLastNoticeStays) {
    {
        Menus menus;
        menus.pattern_game();
        menus.app.menus.menu_open = true;
        std::vector<bool> menu_open_at_switch;
        // Notes the menu's state at the moment of the switch. With Resume first the menu is
        // already closed, so a single false proves the order; had the toggle run first, true would
        // be noted.
        menus.app.calls.set_fullscreen = [&](orvane::App& app, bool) {
            menu_open_at_switch.push_back(app.menus.menu_open);
        };
        menus.run({act::Resume{}, act::ToggleFullscreen{}});
        EXPECT_FALSE(menus.app.menus.menu_open);
        EXPECT_EQ(menu_open_at_switch, std::vector<bool>{false});
    }
    const std::string no_data = "The application data folder isn't available on this system.";
    const auto missing = std::filesystem::path("/nonexistent/game.cxi");
    struct Case {
        std::vector<MenuAction> actions;
        bool later_is_data;
    };
    // Both actions fail and leave a notice, and the same pair runs in both orders. The later
    // failure's text must be the one that stays, so the data folder's notice is expected in the
    // first row and the missing game's in the second.
    const Case cases[] = {
        {{act::OpenGame{missing}, act::OpenDataFolder{}}, true},
        {{act::OpenDataFolder{}, act::OpenGame{missing}}, false},
    };
    for (const Case& c : cases) {
        Menus menus;
        menus.app.data_folder.reset();
        menus.run(c.actions);
        ASSERT_TRUE(menus.app.menus.notice);
        EXPECT_EQ(*menus.app.menus.notice == no_data, c.later_is_data) << *menus.app.menus.notice;
    }
}

TEST(RunMenus, FolderActionsMakeTheirFolderAndShowIt) {
    constexpr std::uint64_t title = 0x0004000000F1A300;
    struct Case {
        MenuAction action;
        std::filesystem::path folder;  // below the data folder
        std::string failure;
    };
    // The failure text is just the beginning of the notice; the reason is added after it. That is
    // why the check below uses starts_with and then wants the notice to be longer than this text.
    const Case cases[] = {
        {act::OpenSaveData{title}, "user/savedata/0004000000F1A300", "Fennix Clash's save-data folder can't be opened: "},
        {act::OpenSaveStates{title}, "states/0004000000F1A300", "Fennix Clash's save-state folder can't be opened: "},
        {act::OpenRecordingsFolder{title}, "replays/0004000000F1A300", "The recordings folder can't be opened: "},
        {act::OpenDataFolder{}, "data", "The data folder can't be opened: "},
    };
    for (const Case& c : cases) {
        const auto label = c.folder.string();
        {
            Menus menus;
            menus.app.data_folder = menus.dir / "data";
            // The word data marks the action that opens the data folder itself; the other rows
            // name a folder below it. Without this distinction the last row would look for
            // data/data.
            const auto folder = c.folder == "data" ? menus.dir / "data" : menus.dir / "data" / c.folder;
            menus.run({c.action});
            EXPECT_TRUE(std::filesystem::is_directory(folder)) << label;
            EXPECT_EQ(menus.opened, std::vector<std::filesystem::path>{folder}) << label;
            EXPECT_FALSE(menus.app.menus.notice) << label;
        }
        {
            Menus menus;
            menus.app.data_folder = menus.dir / "data";
            // A regular file where the folder should go makes creating it fail, even for a user
            // with full rights, which a test by permissions would not. For the last row the data
            // folder itself is blocked.
            menus.dir.write(c.folder == "data" ? "data" : ("data" / c.folder), "a file in the way");
            menus.run({c.action});
            EXPECT_TRUE(menus.opened.empty()) << label;
            ASSERT_TRUE(menus.app.menus.notice) << label;
            EXPECT_TRUE(menus.app.menus.notice->starts_with(c.failure)) << *menus.app.menus.notice;
            EXPECT_GT(menus.app.menus.notice->size(), c.failure.size()) << label;
        }
        {
            Menus menus;
            menus.app.data_folder.reset();
            menus.run({c.action});
            EXPECT_TRUE(menus.opened.empty()) << label;
            EXPECT_EQ(menus.app.menus.notice, "The application data folder isn't available on this system.") << label;
        }
    }
}

// Two folders are made below the title's own, and the title's folder is the one shown, once. In
// the blocked half a file named textures stops the work, and then nothing is shown, even though
// its parent folder exists.
TEST(RunMenus, TheModsFolderGetsItsRomfsAndTexturesFolders) {
    constexpr std::uint64_t title = 0x0004000000F1A400;
    Menus menus;
    menus.run({act::OpenModsFolder{title}});
    const auto folder = menus.dir / "mods" / "0004000000F1A400";
    EXPECT_TRUE(std::filesystem::is_directory(folder / "romfs"));
    EXPECT_TRUE(std::filesystem::is_directory(folder / "textures"));
    EXPECT_EQ(menus.opened, std::vector<std::filesystem::path>{folder});

    Menus blocked;
    blocked.dir.write("mods/0004000000F1A400/textures", "a file in the way");
    blocked.run({act::OpenModsFolder{title}});
    EXPECT_TRUE(blocked.opened.empty());
    ASSERT_TRUE(blocked.app.menus.notice);
    EXPECT_TRUE(blocked.app.menus.notice->starts_with("The mods folder can't be made: ")) << *blocked.app.menus.notice;

    // Without a data folder it says nothing.
    Menus none;
    none.app.data_folder.reset();
    none.run({act::OpenModsFolder{title}});
    EXPECT_TRUE(none.opened.empty());
    EXPECT_FALSE(none.app.menus.notice);
}

// The cheats file of the small title with three cheats, the second on.
void write_three_cheats(const testkit::TempDir& dir) {
    // A name in brackets begins a cheat and the lines under it are its codes. A starred line is no
    // code: *darar_enabled switches the cheat on, and other starred text becomes its note, here
    // "gives time".
    dir.write("cheats/0004000000F1A200.txt",
              "[First]\n00100000 00000001\n[Second]\n*darar_enabled\n*gives time\n00100004 00000002\n[Third]\n00100008 00000003\n");
}

// Reduces a list to its names, which is enough to check both which cheats are there and their
// order.
std::vector<std::string> names_of(const std::vector<orvane_core::cheats::Cheat>& cheats) {
    std::vector<std::string> names;
    for (const auto& cheat : cheats) names.push_back(cheat.name);
    return names;
}

// Parses the file anew from disk, so a test sees what was saved and not what the machine holds in
// memory.
std::vector<orvane_core::cheats::Cheat> file_cheats(const testkit::TempDir& dir) {
    return orvane_core::cheats::parse_cheats(dir / "cheats" / "0004000000F1A200.txt");
}

// A cheat marked as an enhancement. Such cheats sit in the machine's list beside the file's cheats
// but are saved by name in the settings, so they must not turn up in the cheats file. The two
// notes check how several lines are joined.
orvane_core::cheats::Cheat enhancement(std::string name, bool on) {
    auto cheat = orvane_core::cheats::new_cheat(std::move(name), {"00100010 00000004"}, {"a note", "its credit"});
    cheat.enhancement = true;
    cheat.on = on;
    return cheat;
}

TEST(RunMenus, AddCheatNamesAnUnnamedCheatAfterTheCountAndSavesTheFile) {
    Menus menus;
    write_three_cheats(menus.dir);
    auto& machine = menus.boot();
    machine.cheats.push_back(enhancement("Faster menus", false));
    ASSERT_EQ(names_of(machine.cheats), (std::vector<std::string>{"First", "Second", "Third", "Faster menus"}));

    // The name is blank once trimmed, so the cheat is named by its place, the fourth. It goes in
    // ahead of the enhancement, at index 3, which keeps the file's cheats together. The codes are
    // trimmed as well and the blank line between them is dropped.
    menus.run({act::AddCheat{"   ", "00100020 00000005\n\n  00100024 00000006  \n"}});
    EXPECT_EQ(names_of(machine.cheats),
              (std::vector<std::string>{"First", "Second", "Third", "Cheat 4", "Faster menus"}));
    EXPECT_EQ(machine.cheats[3].lines, (std::vector<std::string>{"00100020 00000005", "00100024 00000006"}));
    // The text after the check is evaluated only on failure, when there is a notice to read.
    EXPECT_FALSE(menus.app.menus.notice) << *menus.app.menus.notice;
    EXPECT_EQ(names_of(file_cheats(menus.dir)), (std::vector<std::string>{"First", "Second", "Third", "Cheat 4"}));

    // The second cheat lands at index 4, behind "Cheat 4" and still ahead of the enhancement, and
    // its given name loses the spaces around it.
    menus.run({act::AddCheat{"  Infinite time ", "00100028 00000007"}});
    EXPECT_EQ(machine.cheats[4].name, "Infinite time");
}

TEST(RunMenus, AddCheatStopsAtTheFirstLineThatIsNoCode) {
    const std::string skipped = "Some of those lines aren't codes like 00000000 00000000, the cheat skips them.";
    std::string many;
    // One line more than the limit of 10,000, so the last one must be dropped and the notice must
    // say so.
    for (int i = 0; i < 10'001; ++i) many += "00100000 00000001\n";
    struct Case {
        const char* what;
        std::string codes;
        std::size_t kept;
        bool notice;
    };
    // Reading ends at the first bad line: in the first row the valid third line is lost too and
    // one code is kept. A cheat is added even with no codes left. Carriage returns are no fault,
    // and empty text gives an empty cheat without a notice.
    const Case cases[] = {
        {"a word second", "00100000 00000001\nhello\n00100004 00000002", 1, true},
        {"a word first", "hello\n00100004 00000002", 0, true},
        {"a line too long", "00100000 00000001\n" + std::string(300, '0'), 1, true},
        {"too many lines", many, 10'000, true},
        {"carriage returns", "00100000 00000001\r\n00100004 00000002\r\n", 2, false},
        {"nothing", "", 0, false},
    };
    for (const Case& c : cases) {
        Menus menus;
        auto& machine = menus.boot();
        const std::size_t before = machine.cheats.size();
        menus.run({act::AddCheat{"Mine", c.codes}});
        ASSERT_EQ(machine.cheats.size(), before + 1) << c.what;
        const auto added = std::ranges::find(machine.cheats, std::string("Mine"), &orvane_core::cheats::Cheat::name);
        ASSERT_NE(added, machine.cheats.end()) << c.what;
        EXPECT_EQ(added->lines.size(), c.kept) << c.what;
        // An empty notice compares unequal to the text, so this also covers the rows that expect
        // none.
        EXPECT_EQ(menus.app.menus.notice == skipped, c.notice) << c.what;
    }

    // Without a game the notice still shows; nothing is added or written.
    Menus menus;
    menus.run({act::AddCheat{"Mine", "hello"}});
    EXPECT_EQ(menus.app.menus.notice, skipped);
    EXPECT_FALSE(std::filesystem::exists(menus.dir / "cheats"));
}

TEST(RunMenus, SetCheatKeepsTheEnhancementsInTheSettingsAndTheCheatsInTheirFile) {
    Menus menus;
    write_three_cheats(menus.dir);
    testkit::LogCapture log("info");
    auto& machine = menus.boot();
    machine.cheats.push_back(enhancement("Faster menus", false));
    machine.cheats.push_back(enhancement("Clear skies", true));
    // The name stands twice on purpose. Switching "Faster menus" on takes out its old entry and
    // appends it, giving Clear skies, Clear skies, Faster menus; switching "Clear skies" off must
    // then remove both of its entries.
    menus.app.settings.enhancements["0004000000F1A200"] = {"Clear skies", "Faster menus", "Clear skies"};

    // Indexes count through the machine's whole list: 0 to 2 are the file's cheats, 3 and 4 the
    // enhancements added above.
    menus.run({act::SetCheat{3, true}});
    EXPECT_TRUE(machine.cheats[3].on);
    EXPECT_EQ(menus.app.settings.enhancements["0004000000F1A200"],
              (std::vector<std::string>{"Clear skies", "Clear skies", "Faster menus"}));
    menus.run({act::SetCheat{4, false}});
    EXPECT_FALSE(machine.cheats[4].on);
    EXPECT_EQ(menus.app.settings.enhancements["0004000000F1A200"], std::vector<std::string>{"Faster menus"});
    EXPECT_EQ(orvane::settings::load_settings().enhancements, menus.app.settings.enhancements);

    // Two changes in one pass, both to the file's cheats. The saved file must still hold three
    // entries, without the enhancements.
    menus.run({act::SetCheat{0, true}, act::SetCheat{1, false}});
    const auto saved = file_cheats(menus.dir);
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_TRUE(saved[0].on);
    EXPECT_FALSE(saved[1].on);
    const auto lines = log.messages("orvane");
    EXPECT_NE(std::ranges::find(lines, "enhancement Faster menus on"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "enhancement Clear skies off"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "cheat First on"), lines.end());

    // An index past the list changes nothing.
    const auto before = machine.cheats;
    // The list has five entries, so 5 is the first index past the end; the largest 64-bit number
    // catches a bounds check that adds to the index and wraps round.
    menus.run({act::SetCheat{5, true}, act::SetCheat{~std::uint64_t{0}, true}});
    EXPECT_EQ(machine.cheats, before);
}

TEST(RunMenus, ReloadCheatsReadsTheFileAndKeepsTheEnhancements) {
    Menus menus;
    write_three_cheats(menus.dir);
    auto& machine = menus.boot();
    // The enhancement is put between the file's cheats, at index 1. After the reload the file's
    // cheats come first and the enhancements follow in their old order, with their on and off
    // states kept, so indexes taken before a reload no longer hold.
    machine.cheats.insert(machine.cheats.begin() + 1, enhancement("Faster menus", true));
    machine.cheats.push_back(enhancement("Clear skies", false));
    // The second cheat is taken out by hand.
    menus.dir.write("cheats/0004000000F1A200.txt", "[First]\n00100000 00000001\n[Third]\n00100008 00000003\n");
    menus.run({act::ReloadCheats{}});
    EXPECT_EQ(names_of(machine.cheats), (std::vector<std::string>{"First", "Third", "Faster menus", "Clear skies"}));
    EXPECT_TRUE(machine.cheats[2].on);
    EXPECT_FALSE(machine.cheats[3].on);
}

TEST(RunMenus, TheCheatsFolderIsMadeAndShown) {
    Menus menus;
    menus.boot();
    menus.run({act::OpenCheatsFolder{}});
    EXPECT_EQ(menus.opened, std::vector<std::filesystem::path>{menus.dir / "cheats"});

    Menus blocked;
    blocked.boot();
    // Written after the boot, so just the action meets the blocking file.
    blocked.dir.write("cheats", "a file in the way");
    blocked.run({act::OpenCheatsFolder{}});
    EXPECT_TRUE(blocked.opened.empty());
    ASSERT_TRUE(blocked.app.menus.notice);
    EXPECT_TRUE(blocked.app.menus.notice->starts_with("The cheats folder can't be made: "))
        << *blocked.app.menus.notice;

    // Without a game nothing happens.
    Menus idle;
    idle.run({act::OpenCheatsFolder{}, act::ReloadCheats{}});
    EXPECT_TRUE(idle.opened.empty());
    EXPECT_FALSE(idle.app.menus.notice);
}

TEST(RunMenus, TheCheatsSnapshotOnlyWhileTheCheatsWindowIsOpen) {
    Menus menus;
    write_three_cheats(menus.dir);
    auto& machine = menus.boot();
    machine.cheats.push_back(enhancement("Faster menus", true));
    menus.run({});
    EXPECT_FALSE(menus.seen_cheats);
    EXPECT_TRUE(menus.seen_running);
    menus.app.menus.cheats_open = true;
    menus.run({});
    ASSERT_TRUE(menus.seen_cheats);
    ASSERT_EQ(menus.seen_cheats->size(), 4u);
    // The view holds name, notes, whether it is on and whether it is an enhancement. Several notes
    // are joined by line breaks, as "a note\nits credit" shows for the last entry.
    EXPECT_EQ(menus.seen_cheats->at(1), (orvane::menus::CheatView{"Second", "gives time", true, false}));
    EXPECT_EQ(menus.seen_cheats->at(3), (orvane::menus::CheatView{"Faster menus", "a note\nits credit", true, true}));
}

TEST(RunMenus, OpenRoomNamesTheRoomAndJoinsIt) {
    struct Case {
        std::string room_name;
        std::string nickname;
        std::string hosted;
    };
    const Case cases[] = {
        {"", "  Fennimore Clashington  ", "Fennimore 's room"},
        {"", "", "Player's room"},
        {"", "   ", "Player's room"},
        {"  Den of clashes ", "Ann", "Den of clashes"},
        {"", "\u00C5sa\u00C5sa\u00C5sa\u00C5sa\u00C5", "\u00C5sa\u00C5sa\u00C5sa\u00C5's room"},
    };
    for (const Case& c : cases) {
        Menus menus;
        menus.app.settings.room_name = c.room_name;
        menus.app.settings.nickname = c.nickname;
        menus.app.settings.room_port = 5000;
        menus.app.menus.room_password = "secret";
        menus.run({act::OpenRoom{}});
        EXPECT_EQ(menus.hosted, (std::vector<Hosted>{{5000, c.hosted, "secret", 16}})) << c.nickname;
        // The host enters its own room like a guest, through the loopback address and the port it
        // has just opened.
        EXPECT_EQ(menus.joined, std::vector<std::string>{"127.0.0.1:5000"});
        EXPECT_TRUE(menus.app.room_host);
        EXPECT_FALSE(menus.app.menus.notice);
    }
}

TEST(RunMenus, ARoomThatCannotBeOpenedOrJoinedLeavesNoHost) {
    Menus failing;
    failing.app.settings.room_port = 5000;
    failing.host_error = "boom";
    failing.run({act::OpenRoom{}});
    EXPECT_EQ(failing.app.menus.notice, "The room could not be opened on port 5000, boom");
    EXPECT_TRUE(failing.joined.empty());
    EXPECT_FALSE(failing.app.room_host);

    // Here the room opens but joining fails. The host must then be dropped, or an open room would
    // stay behind that its owner isn't in.
    Menus lonely;
    lonely.joining_works = false;
    lonely.run({act::OpenRoom{}});
    EXPECT_EQ(lonely.hosted.size(), 1u);
    EXPECT_EQ(lonely.joined.size(), 1u);
    EXPECT_FALSE(lonely.app.room_host);
}

TEST(RunMenus, JoiningAndLeavingRoomsGoThroughTheRoomGlue) {
    Menus menus;
    menus.app.settings.room_address = "10.0.0.2:5000";
    menus.run({act::JoinRoom{}, act::LeaveRoom{}});
    EXPECT_EQ(menus.joined, std::vector<std::string>{"10.0.0.2:5000"});
    EXPECT_EQ(menus.left, 1);
}

TEST(RunMenus, ChoosingTheGamesFolderSavesItAndScansIt) {
    Menus menus;
    const auto settings_file = menus.dir / "settings.toml";
    // The chooser is cancelled first. It was shown, but settings, settings file and library scan
    // must all be left alone.
    menus.run({act::ChooseGamesFolder{}});
    EXPECT_EQ(menus.folder_titles, std::vector<std::string>{"Where your games are"});
    EXPECT_FALSE(menus.app.settings.games);
    EXPECT_FALSE(std::filesystem::exists(settings_file));
    EXPECT_TRUE(menus.scans.empty());

    menus.folder_answer = menus.dir / "games";
    menus.run({act::ChooseGamesFolder{}});
    EXPECT_EQ(menus.app.settings.games, menus.dir / "games");
    EXPECT_EQ(orvane::settings::load_settings().games, menus.dir / "games");
    EXPECT_EQ(menus.scans, std::vector<std::filesystem::path>{menus.dir / "games"});

    // A refresh scans the folder from the settings again without asking for it, bringing the count
    // to two. Once that folder is unset there is nothing to scan and the count stays.
    menus.run({act::RefreshLibrary{}});
    EXPECT_EQ(menus.scans.size(), 2u);
    menus.app.settings.games.reset();
    menus.run({act::RefreshLibrary{}});
    EXPECT_EQ(menus.scans.size(), 2u);
}

TEST(RunMenus, PicturesComeFromTheFileChooserWithThePictureFilter) {
    const std::vector<std::string> extensions{"png", "jpg", "jpeg", "webp", "bmp"};
    Menus menus;
    // Both choosers are cancelled in this pass, which still records their titles and filters while
    // the settings keep their empty values.
    menus.run({act::ChooseLibraryPicture{}, act::ChooseCameraPicture{}});
    ASSERT_EQ(menus.files.size(), 2u);
    EXPECT_EQ(menus.files[0].title, "A picture for the library");
    EXPECT_EQ(menus.files[1].title, "A picture for the cameras");
    for (const PickedFile& file : menus.files) {
        EXPECT_EQ(file.filter, "Pictures");
        EXPECT_EQ(file.extensions, extensions);
    }
    EXPECT_FALSE(menus.app.settings.background);
    EXPECT_FALSE(menus.app.settings.camera_picture);

    menus.file_answer = menus.dir / "picture.png";
    menus.run({act::ChooseLibraryPicture{}});
    EXPECT_EQ(menus.app.settings.background, menus.dir / "picture.png");
    EXPECT_EQ(orvane::settings::load_settings().background, menus.dir / "picture.png");
    // Choosing a camera picture does two things: it stores the path and switches the camera
    // setting to Picture, so the picture is used at once.
    menus.run({act::ChooseCameraPicture{}});
    EXPECT_EQ(menus.app.settings.camera, orvane::settings::CameraSetting::Picture);
    EXPECT_EQ(menus.app.settings.camera_picture, menus.dir / "picture.png");
    EXPECT_EQ(orvane::settings::load_settings().camera_picture, menus.dir / "picture.png");
}

TEST(RunMenus, TheRecompileQueueTakesNewGamesOnceAndCancelsByTitle) {
    Menus menus;
    int starts = 0;
    menus.app.calls.start_recompile = [&](orvane::App&) { starts += 1; };
    const orvane::QueuedGame first{"/games/a.3ds", 1};
    const orvane::QueuedGame second{"/games/b.3ds", 2};
    // The test keeps its own share of the flag, so it can still read it after the job has been
    // moved into the app.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    orvane::recompile::RecompileJob job;
    job.title_id = 2;
    job.cancel = cancel;
    job.status = std::make_shared<orvane::recompile::SharedStatus>(orvane::recompile::Reading{});
    menus.app.recompile_jobs.push_back(std::move(job));

    // Title 2 is already at work and is left out, and the second action finds title 1 queued and
    // doesn't add it again. The start is still asked for by both actions, hence two starts with
    // one queue entry.
    menus.run({act::Recompile{{first, second}}, act::DownloadCompilerAndRecompile{{first}}});
    EXPECT_EQ(starts, 2);
    EXPECT_TRUE(menus.app.download_allowed);
    // The second title's job is at work.
    EXPECT_EQ(menus.app.recompile_queue, std::vector<orvane::QueuedGame>{first});

    // Pushed in directly, past the check for running jobs, so that cancelling title 2 has both a
    // queue entry to remove and a running job to stop.
    menus.app.recompile_queue.push_back(second);
    menus.run({act::CancelRecompile{2}});
    EXPECT_EQ(menus.app.recompile_queue, std::vector<orvane::QueuedGame>{first});
    EXPECT_TRUE(cancel->load());
    menus.run({act::ClearRecompileQueue{}});
    EXPECT_TRUE(menus.app.recompile_queue.empty());
}

TEST(RunMenus, TheGameMenusActionsOnTheRunningGame) {
    Menus menus;
    auto& machine = menus.pattern_game();
    (void)machine;
    menus.app.menus.menu_open = true;
    // Moves the clock on by three seconds, so that a frame deadline equal to now must have been
    // set by the pass and can't be left from the start.
    menus.advance(std::chrono::seconds(3));
    menus.run({act::AdvanceFrame{}, act::SaveState{}, act::LoadState{}, act::ReplayLastMatch{}, act::StartRecording{},
               act::FinishRecording{}});
    EXPECT_TRUE(menus.app.paused);
    EXPECT_TRUE(menus.app.advance_one_frame);
    EXPECT_TRUE(menus.app.menus.menu_open);
    EXPECT_EQ(menus.app.frame_deadline, menus.now());
    // Finishing without a recording running does nothing.
    EXPECT_EQ(menus.rec.slot_calls, (std::vector<std::string>{"save", "load", "replay", "record"}));

    menus.run({act::ApplySettings{}, act::Quit{}});
    EXPECT_TRUE(menus.rec.exited);
    // Closing the game ends the machine that the reference above points to; it must not be used
    // from here on. Quit was just noted by the recorder, which is why the test can go on after it.
    menus.run({act::BackToLibrary{}});
    EXPECT_FALSE(menus.app.game);
    // Without a game these do nothing.
    menus.app.paused = false;
    menus.app.advance_one_frame = false;
    menus.run({act::AdvanceFrame{}, act::Reset{}, act::CopyReport{}, act::AnswerKeyboard{"hi", 0}});
    EXPECT_FALSE(menus.app.paused);
    EXPECT_FALSE(menus.app.advance_one_frame);
    EXPECT_FALSE(menus.app.menus.notice);
}

TEST(RunMenus, CopyReportPutsTheReportOnTheClipboard) {
    Menus menus;
    menus.pattern_game();
    menus.app.calls.report_text = [](orvane::App&) { return std::string("the report"); };
    menus.run({act::CopyReport{}});
    EXPECT_EQ(menus.app.menus.notice,
              "The game's details and the end of the log are copied. Paste them in your report and fill in what happens.");
    // Dear ImGui reads the clipboard through the current context, so the GUI's own has to be made
    // current before asking.
    ImGui::SetCurrentContext(menus.app.gui->context.get());
    EXPECT_STREQ(ImGui::GetClipboardText(), "the report");
}

TEST(RunMenus, JoinDownloadAsksTheOfferingHost) {
    Menus menus;
    menus.app.settings.nickname = "  Fennimore Clashington ";
    menus.app.settings.console_id = 0x1234;
    orvane_core::room::RoomLink link;
    auto channel = std::make_shared<orvane_core::room::SendChannel>();
    link.sender = orvane_core::room::RoomSender(channel);
    link.shared = std::make_shared<orvane_core::room::RoomShared>();
    menus.app.dlp_guest = orvane::new_download_guest(std::move(link), menus.clock);
    menus.app.dlp_local_child = "/old/child.cia";

    // There are no offers yet, so index 0 is already past the end. Neither a session may start nor
    // the remembered child's path change.
    menus.run({act::JoinDownload{0}});
    EXPECT_FALSE(menus.app.dlp_guest->session);
    EXPECT_EQ(menus.app.dlp_local_child, std::filesystem::path("/old/child.cia"));

    orvane::OfferEntry offer;
    offer.offer.child = 0x0004000100F1A200;
    offer.host = {2, 0x4F, 0x52, 0, 0, 7};
    menus.app.dlp_guest->offers.push_back(offer);
    // With one offer, index 1 is the first past the end; the valid index 0 follows.
    menus.run({act::JoinDownload{1}});
    EXPECT_FALSE(menus.app.dlp_guest->session);
    menus.run({act::JoinDownload{0}});
    ASSERT_TRUE(menus.app.dlp_guest->session);
    EXPECT_EQ(menus.app.dlp_guest->session->host, offer.host);
    // The library holds no dump of the offered child, so the old path must be cleared; kept, it
    // would pair this download with another title's file.
    EXPECT_FALSE(menus.app.dlp_local_child);
    EXPECT_EQ(orvane::download_status(*menus.app.dlp_guest),
              (orvane::DownloadStatus{"Asking the host to join.", std::nullopt}));

    menus.run({act::LeaveDownload{}});
    EXPECT_FALSE(menus.app.dlp_guest->session);

    // The library's dump of the offered child goes with the request.
    menus.app.library.children = {{"/games/other.cia", 0x0004000100F1A300, 0},
                                  {"/games/child.cia", 0x0004000100F1A200, 1}};
    // The offer outlives the session that was left, so index 0 can be joined again. The dump is
    // found by the child's id, not by position: the match is the second entry.
    menus.run({act::JoinDownload{0}});
    ASSERT_TRUE(menus.app.dlp_guest->session);
    EXPECT_EQ(menus.app.dlp_local_child, std::filesystem::path("/games/child.cia"));
}

TEST(RunMenus, ThePassClearsTheLibrarysChangedFlag) {
    Menus menus;
    bool seen = false;
    // Reads the flag during the pass. It must still be true there, or the menus would miss the
    // change, and false by the next pass, or they would act on it again.
    menus.app.calls.menu_frame = [&](orvane::window::Gui&, orvane::menus::MenuInputs&) { seen = menus.app.library.changed; };
    menus.app.library.changed = true;
    menus.run({});
    EXPECT_TRUE(seen);
    EXPECT_FALSE(menus.app.library.changed);
    menus.run({});
    EXPECT_FALSE(seen);
}

TEST(DownloadStatus, EachStateInWords) {
    using orvane::DownloadStatus;
    namespace download = orvane::download;
    struct Case {
        orvane::DownloadState state;
        DownloadStatus status;
    };
    // Progress is received over total with a divisor of at least one: 25 / 100 gives 0.25, 0 of 0
    // gives 0 and not NaN, and 3 of 0 gives 3. A failure shows its own text, and the states
    // without a measure give no number.
    const Case cases[] = {
        {download::Asking{}, {"Asking the host to join.", std::nullopt}},
        {download::Joined{}, {"Joined. The game downloads once the host starts it.", std::nullopt}},
        {download::Downloading{25, 100}, {"Downloading the game.", 0.25f}},
        {download::Downloading{0, 0}, {"Downloading the game.", 0.0f}},
        {download::Downloading{3, 0}, {"Downloading the game.", 3.0f}},
        {download::Ready{}, {"Ready. Waiting for the host to start the game.", std::nullopt}},
        {download::Starting{}, {"Starting the game.", std::nullopt}},
        {download::Failed{"the host ended the session"}, {"the host ended the session", std::nullopt}},
    };
    for (const Case& c : cases) {
        orvane::DownloadGuest guest;
        guest.session.emplace();
        guest.session->state = c.state;
        EXPECT_EQ(orvane::download_status(guest), c.status) << c.status.text;
    }
    EXPECT_EQ(orvane::download_status(orvane::DownloadGuest{}), std::nullopt);
}

// Any action with any payload, on no game or on the test pattern.
MenuAction random_action(std::mt19937_64& random) {
    const auto index = random() % std::variant_size_v<MenuAction>;
    // A quarter of the numbers span all 64 bits and the rest are 0 to 7, so indexes and titles hit
    // both real entries and values far out of range.
    const std::uint64_t number = random() % 4 == 0 ? random() : random() % 8;
    // A third of the texts run from 5000 to 9999 bytes, the others stay under 40. Filling them
    // with random bytes brings in zero bytes and broken UTF-8.
    std::string text(random() % 3 == 0 ? 5000 + random() % 5000 : random() % 40, 'x');
    for (char& c : text) c = static_cast<char>(random() % 256);
    if (random() % 3 == 0) {
        text.clear();
        // Up to 19,999 lines, with every seventh one nonsense. As a cheat's codes this is cut at
        // the first bad line, so six codes at most are kept.
        const auto lines = random() % 20'000;
        for (std::uint64_t i = 0; i < lines; ++i) text += i % 7 == 6 ? "nonsense\n" : "00100000 00000001\n";
    }
    const orvane::QueuedGame game{"/games/none.3ds", number};
    // An index without a case here is built with default values further down. A new action with a
    // payload needs its own case, or its payload is never varied, and the numbers must follow the
    // order of MenuAction when that changes.
    switch (index) {
        case 0: return act::OpenGame{text};
        case 1: return act::Recompile{{game}};
        case 2: return act::DownloadCompilerAndRecompile{{game, game}};
        case 3: return act::OpenModsFolder{number};
        case 5: return act::OpenSaveData{number};
        case 6: return act::OpenSaveStates{number};
        case 7: return act::CancelRecompile{number};
        case 17: return act::OpenRecordingsFolder{number};
        case 22: return act::JoinDownload{number};
        case 32: return act::AnswerKeyboard{text, number};
        case 33: return act::SetCheat{number, number % 2 == 0};
        case 34: return act::AddCheat{text, text};
        default: break;
    }
    // The payload-free ones, made by their index.
    MenuAction action;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (((I == index) ? void(action.emplace<I>()) : void()), ...);
    }(std::make_index_sequence<std::variant_size_v<MenuAction>>{});
    return action;
}

TEST(RunMenus, RandomActionListsAreCarriedOutSafely) {
    // Fixed seeds make a failure repeatable. Even seeds run a game and multiples of three lack the
    // data folder, so 6 and 12 have a game without one and 1, 5, 7 and 11 have neither change.
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        std::mt19937_64 random(seed);
        Menus menus;
        // The choosers answer here, so the actions behind them go on to save and scan instead of
        // stopping at a cancel.
        menus.folder_answer = menus.dir / "games";
        menus.file_answer = menus.dir / "picture.png";
        if (seed % 2 == 0) menus.pattern_game();
        if (seed % 3 == 0) menus.app.data_folder.reset();
        // The four frames share one shell, so later lists meet whatever the earlier ones left
        // behind, such as a closed game or changed settings.
        for (int frame = 0; frame < 4; ++frame) {
            std::vector<MenuAction> actions;
            const auto count = random() % 12;
            for (std::uint64_t i = 0; i < count; ++i) actions.push_back(random_action(random));
            menus.app.menus.menu_open = random() % 2 == 0;
            menus.app.menus.cheats_open = random() % 2 == 0;
            menus.app.menus.multiplayer_open = random() % 2 == 0;
            menus.run(std::move(actions));
        }
        // Four passes mean that no action took away the window or the GUI, since run_menus would
        // then have skipped the menus.
        EXPECT_EQ(menus.passes, 4) << seed;
    }
}

}  // namespace

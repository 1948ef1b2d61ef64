// The state slots and the match recording on the shell fixture's App with a
// booted release title: a fake save-state codec whose state is the frame
// counter, the boot's real input recording and a temporary data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "orvane/game.h"
#include "orvane/state_slots.h"
#include "orvane/window/events.h"
#include "orvane/window/keys.h"
#include "platform/file.h"
#include "shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using shell_test::release_title;

// Saves, loads, records and replays a booted game through the shell's own functions, by key press
// or direct call, and checks the files, messages and frame counter that result. The fixture puts
// the real slot and recording functions into the App's call table but replaces the state codec
// with these eight bytes, so the frame counter shows which state is live. Its clock moves when a
// test moves it, which lets a test see whether frame_deadline was set again. The last test stands
// apart and checks which title numbers may be opened.
Bytes frame_bytes(std::uint64_t frame) {
    Bytes bytes(8);
    std::memcpy(bytes.data(), &frame, 8);
    return bytes;
}

struct Slots : ::testing::Test, shell_test::Shell {
    Slots() {
        // These entries are what the key presses reach, so they are filled in before the game is
        // opened. Tests that call orvane::save_state_slot and the like directly pass by this table
        // for the outer call but still use its codec.
        app.calls.save_state_slot = orvane::save_state_slot;
        app.calls.load_state_slot = orvane::load_state_slot;
        app.calls.toggle_recording = orvane::toggle_recording;
        app.calls.play_last_match = orvane::play_last_match;
        app.calls.finish_input_recording = orvane::default_shell_calls().finish_input_recording;
        // The state is the frame counter.
        app.calls.save_state = [](orvane_core::Machine& machine) -> orvane::Result<Bytes> {
            return frame_bytes(machine.frame_count);
        };
        app.calls.load_state = [this](orvane_core::Machine& machine, std::span<const std::uint8_t> bytes) -> orvane::Result<void> {
            // Counted before any check, so the number means attempts to load, including the
            // refused ones.
            loads += 1;
            // The size is checked first because the copy below reads exactly eight bytes.
            if (bytes.size() != 8) return std::unexpected(orvane::Error{"not a state"});
            if (refuse) return std::unexpected(orvane::Error{"boom"});  // after reading it whole
            std::memcpy(&machine.frame_count, bytes.data(), 8);
            return {};
        };
        // The path is kept because one test compares it after a restart and another deletes the
        // file to make the restart fail.
        dump = release_title(dir);
        // EXPECT, since the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(orvane::open_game(app, dump));
    }
    // Needs an open game. Tests check app.game first where the step before could have closed it.
    orvane_core::Machine& machine() { return *app.game->machine; }
    fs::path data() const { return dir.path(); }  // the fixture's data folder, even once the App has none
    // Slots are kept apart by title: slot 3 of this game is states/0004000000F1A300/3.state.
    fs::path slot_file(int slot) const { return data() / "states" / "0004000000F1A300" / fmt::format("{}.state", slot); }
    fs::path recording() const { return data() / "replays" / "0004000000F1A300" / "latest.replay"; }
    // Gives an empty string when no toast is showing, so a test can compare without looking at the
    // optional first.
    std::string toast() const { return app.menus.toast ? app.menus.toast->first : ""; }
    std::string notice() const { return app.menus.notice.value_or(""); }
    void key(std::string_view name) {
        const auto k = orvane::settings::keyboard_key_from_name(name).value();
        // The press is followed by its release, so the same key can be pressed again later in a
        // test as a new press.
        orvane::window::window_event(app, {orvane::window::KeyInput{k, true, false}});
        orvane::window::window_event(app, {orvane::window::KeyInput{k, false, false}});
    }
    // Moves the fake clock on, so that a deadline set to now is told apart.
    void later() { advance(std::chrono::milliseconds(500)); }

    // Members are built before the constructor's body runs, so the capture is already in place
    // when the game boots.
    testkit::LogCapture log{"info"};
    fs::path dump;
    bool refuse = false;
    int loads = 0;
};

TEST_F(Slots, SavingMakesTheSlotsFolderAndASecondSaveReplacesTheFileWhole) {
    app.menus.slot = 3;
    // Checked beforehand, so that the file found below proves the save made the folders as well.
    ASSERT_FALSE(fs::exists(data() / "states"));
    machine().frame_count = 41;
    later();
    key("F5");
    EXPECT_EQ(platform::read_file(slot_file(3)).value(), frame_bytes(41));
    EXPECT_EQ(toast(), "Saved to slot 3");
    // The clock moved by 500 ms just before the key press, so the two are equal only if the save
    // set the deadline again.
    EXPECT_EQ(app.frame_deadline, now());
    EXPECT_TRUE(log.contains("saved the state to " + slot_file(3).string() + " in ")) << "with its duration";

    // A second name for the first file keeps its bytes: the new state is a
    // new file renamed over the slot, not the old one written over.
    const fs::path first = dir / "first.state";
    // This is a hard link, a second name for the same file. Writing into the slot in place would
    // change the bytes seen through both names.
    ASSERT_EQ(::link(slot_file(3).c_str(), first.c_str()), 0);
    machine().frame_count = 99;
    later();
    orvane::save_state_slot(app);
    EXPECT_EQ(platform::read_file(slot_file(3)).value(), frame_bytes(99));
    EXPECT_EQ(platform::read_file(first).value(), frame_bytes(41));
    EXPECT_FALSE(fs::exists(slot_file(3).parent_path() / "state.new"));
    EXPECT_EQ(app.frame_deadline, now());
    EXPECT_FALSE(app.menus.notice);
}

TEST_F(Slots, AWriteThatFailsKeepsTheOldSlotAndLeavesNoTemporaryFile) {
    orvane::save_state_slot(app);
    const Bytes old = platform::read_file(slot_file(1)).value();
    // Stands in for the sync of a failing disk, by the system call's convention: -1 returned and
    // the reason in errno.
    const auto failing_sync = [](int) {
        errno = EIO;
        return -1;
    };
    auto written = orvane::write_slot_file(slot_file(1), Bytes(1 << 20, 0xAB), failing_sync);
    ASSERT_FALSE(written);
    // The message names the temporary file, so the failure came before the slot itself was
    // touched.
    EXPECT_NE(written.error().message.find("state.new"), std::string::npos) << written.error().message;
    EXPECT_EQ(platform::read_file(slot_file(1)).value(), old);
    EXPECT_FALSE(fs::exists(slot_file(1).parent_path() / "state.new"));
}

TEST_F(Slots, LoadingRestoresTheSavedStateClosesTheMenuAndEmptiesTheSound) {
    with_audio();
    machine().frame_count = 5;
    key("F5");
    // The counter goes from 5, saved, to 9, live, so finding 5 after the load shows that the state
    // came from the file.
    machine().frame_count = 9;
    app.menus.menu_open = true;
    later();
    key("F8");
    EXPECT_EQ(machine().frame_count, 5u);
    EXPECT_EQ(toast(), "Loaded slot 1");
    EXPECT_FALSE(app.menus.menu_open);
    // Sound still waiting belongs to the moment that was left, so it is dropped, and once is
    // enough.
    EXPECT_EQ(rec.clears, 1);
    EXPECT_EQ(app.frame_deadline, now());
    EXPECT_TRUE(log.contains("loaded the state from " + slot_file(1).string()));
}

TEST_F(Slots, ALoadThatFailsSaysWhyAndLeavesTheGameRunning) {
    struct Case {
        const char* name;
        // Each row prepares its own fault on the fixture it is handed; the loop puts everything
        // back before the next row.
        std::function<void(Slots&)> arrange;
        std::string notice;
    };
    const Case cases[] = {
        {"an empty slot", [](Slots& s) { s.app.menus.slot = 4; }, "Slot 4 has no state saved."},
        {"a state the codec refuses",
         [](Slots& s) {
             // A good state is saved first, so the file can be read and the refusal comes from the
             // codec alone.
             orvane::save_state_slot(s.app);
             s.refuse = true;
         },
         "The state could not be loaded, boom."},
        {"a slot that is a folder",
         [](Slots& s) { fs::create_directories(s.slot_file(1)); },
         "The state could not be read, could not open " + slot_file(1).string() + ", Is a directory"},
        // Opened without blocking, so the load returns.
        {"a slot that is a FIFO",
         [](Slots& s) {
             fs::create_directories(s.slot_file(1).parent_path());
             ASSERT_EQ(::mkfifo(s.slot_file(1).c_str(), 0600), 0);
         },
         "The state could not be read, could not open " + slot_file(1).string() + ", not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data() / "states");
        refuse = false;
        app.menus.slot = 1;
        app.menus.notice.reset();
        app.menus.toast.reset();
        c.arrange(*this);
        // Cleared a second time because a row that saves in its preparation leaves a "Saved"
        // toast, which would be taken for the result of the load.
        app.menus.toast.reset();
        // A number that no row saves, so a load that changed the machine before failing would
        // show.
        machine().frame_count = 1234;
        later();
        orvane::load_state_slot(app);
        EXPECT_EQ(notice(), c.notice);
        EXPECT_EQ(toast(), "");
        ASSERT_TRUE(app.game);
        EXPECT_EQ(machine().frame_count, 1234u);
        EXPECT_EQ(app.frame_deadline, now());
    }
}

TEST_F(Slots, ASaveThatFailsSaysWhyAndLeavesNoFile) {
    struct Case {
        const char* name;
        std::function<void(Slots&)> arrange;
        std::string notice_start;
    };
    const Case cases[] = {
        {"a codec that fails",
         [](Slots& s) {
             s.app.calls.save_state = [](orvane_core::Machine&) -> orvane::Result<Bytes> {
                 return std::unexpected(orvane::Error{"boom"});
             };
         },
         "The state could not be saved, boom"},
        {"\"states\" is a file", [](Slots& s) { ASSERT_TRUE(platform::write_file_atomic(s.data() / "states", "x")); },
         "The state could not be saved, could not create "},
    };
    // The first row replaces the codec. It is put back for each row, or the second would fail for
    // the first one's reason.
    const auto codec = app.calls.save_state;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.menus.notice.reset();
        app.calls.save_state = codec;
        c.arrange(*this);
        later();
        key("F5");
        // rfind with position 0 tests the start of the text; the second row's notice goes on with
        // a path and a reason.
        EXPECT_EQ(notice().rfind(c.notice_start, 0), 0u) << notice();
        EXPECT_FALSE(app.menus.toast);
        EXPECT_FALSE(fs::is_regular_file(slot_file(1)));
        EXPECT_TRUE(app.game);
        EXPECT_EQ(app.frame_deadline, now());
    }
}

// The machine's own save-state images behind the slots: a slot cut short by
// one byte is refused whole and the game runs on as it was; the whole slot
// brings the saved frame back.
TEST_F(Slots, TheMachinesOwnStatesGoThroughTheSlots) {
    // Takes back the real codec in place of the fixture's eight-byte one.
    const orvane::ShellCalls real = orvane::default_shell_calls();
    app.calls.save_state = real.save_state;
    app.calls.load_state = real.load_state;
    machine().frame_count = 60;
    orvane::save_state_slot(app);
    ASSERT_EQ(toast(), "Saved to slot 1") << notice();
    const Bytes image = platform::read_file(slot_file(1)).value();

    // The shortened copy is written over the slot, so the load finds a file that can be read but
    // whose image lacks its last byte.
    ASSERT_TRUE(platform::write_file_atomic(slot_file(1), std::span(image).first(image.size() - 1)));
    machine().frame_count = 90;
    app.menus.toast.reset();
    orvane::load_state_slot(app);
    EXPECT_EQ(notice(), "The state could not be loaded, the state ends early.");
    ASSERT_TRUE(app.game);
    // Still 90, not 60: the image was refused before any of it reached the running machine.
    EXPECT_EQ(machine().frame_count, 90u);

    ASSERT_TRUE(platform::write_file_atomic(slot_file(1), image));
    app.menus.notice.reset();
    orvane::load_state_slot(app);
    EXPECT_EQ(toast(), "Loaded slot 1") << notice();
    EXPECT_EQ(machine().frame_count, 60u);
}

TEST_F(Slots, ALinkPlantedAsTheTemporaryFileIsReplacedNotWrittenThrough) {
    const fs::path other = dir / "precious";
    ASSERT_TRUE(platform::write_file_atomic(other, "keep me"));
    fs::create_directories(slot_file(1).parent_path());
    fs::create_symlink(other, slot_file(1).parent_path() / "state.new");
    machine().frame_count = 7;
    orvane::save_state_slot(app);
    EXPECT_EQ(platform::read_text_file(other).value(), "keep me");
    EXPECT_EQ(platform::read_file(slot_file(1)).value(), frame_bytes(7));
    // symlink_status looks at the link itself, where a plain exists would follow it to the file
    // behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(slot_file(1).parent_path() / "state.new")));
}

TEST_F(Slots, WithoutADataFolderSavingAndLoadingDoNothing) {
    app.data_folder.reset();
    // Taken before the clock moves, so that equality at the end means neither call touched the
    // deadline.
    const auto deadline = app.frame_deadline;
    later();
    orvane::save_state_slot(app);
    orvane::load_state_slot(app);
    EXPECT_FALSE(app.menus.notice);
    EXPECT_FALSE(app.menus.toast);
    // The load gave up before it reached the codec.
    EXPECT_EQ(loads, 0);
    EXPECT_EQ(app.frame_deadline, deadline);
    EXPECT_FALSE(orvane::state_slot_path(app, 1));
    EXPECT_FALSE(orvane::replay_path(app));
}

TEST_F(Slots, F6RecordsFromARestartAndF6AgainWritesTheRecording) {
    // Not zero, so that the counter at 0 after the key press shows a fresh boot.
    machine().frame_count = 300;
    key("F6");
    ASSERT_TRUE(app.game);
    EXPECT_EQ(machine().frame_count, 0u) << "the game started again";
    EXPECT_TRUE(app.game->recording);
    EXPECT_FALSE(app.record_to) << "the boot took it";
    EXPECT_EQ(toast(), "Recording match — F6 stops and saves");
    EXPECT_EQ(app.game->dump, dump);

    key("F6");
    EXPECT_FALSE(app.game->recording);
    EXPECT_EQ(toast(), "Match recording saved");
    const std::string text = platform::read_text_file(recording()).value();
    EXPECT_EQ(text.rfind("clock ", 0), 0u) << text;
    // No frame ran between the two presses, so the recording ends at frame 0.
    EXPECT_NE(text.find("end 0"), std::string::npos) << text;
}

TEST_F(Slots, ARecordingThatCannotStartOrFinishSaysWhy) {
    struct Case {
        const char* name;
        std::function<void(Slots&)> arrange;
        std::string notice;
    };
    const Case cases[] = {
        {"no data folder", [](Slots& s) { s.app.data_folder.reset(); },
         "Match recording needs the application's data folder."},
        {"the recording is a folder", [](Slots& s) { fs::create_directories(s.recording()); },
         "The recordings folder can't be created: " + recording().string() + " is not a regular file"},
        {"the recording is a FIFO",
         [](Slots& s) {
             fs::create_directories(s.recording().parent_path());
             ASSERT_EQ(::mkfifo(s.recording().c_str(), 0600), 0);
         },
         "The recordings folder can't be created: " + recording().string() + " is not a regular file"},
        {"the recording is a link",
         [](Slots& s) {
             fs::create_directories(s.recording().parent_path());
             fs::create_symlink(s.dir / "elsewhere", s.recording());
         },
         "The recordings folder can't be created: " + recording().string() + " is not a regular file"},
        // Last: the failed start closes the game.
        {"the game went away", [](Slots& s) { fs::remove(s.dump); }, "The match recording couldn't start: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Done before the row's preparation, so that what one row put in the recording's place
        // does not get in the way of the next.
        fs::remove_all(data() / "replays");
        app.menus.notice.reset();
        app.menus.toast.reset();
        c.arrange(*this);
        orvane::start_recording(app);
        // The start of the notice is compared, because in the last row the reason follows the
        // colon and is not fixed here.
        EXPECT_EQ(notice().substr(0, c.notice.size()), c.notice);
        // A request left behind would make a later boot start recording.
        EXPECT_FALSE(app.record_to);
        EXPECT_FALSE(app.menus.toast);
        // Not a plain exists, since the folder and the FIFO stay where they were put. For the link
        // this follows it, and so also shows that nothing was written through to "elsewhere".
        EXPECT_FALSE(fs::is_regular_file(recording()));
        // The first row takes the data folder away, and the other rows need it.
        app.data_folder = dir.path();
    }
}

TEST_F(Slots, FinishingWithoutARecordingOrWithAFailingOneSaysSo) {
    orvane::finish_recording(app);
    EXPECT_EQ(notice(), "There isn't a match being recorded.");

    orvane::start_recording(app);
    ASSERT_TRUE(app.game->recording);
    // Replaced after the recording has started, so the start is real and the finish alone fails.
    app.calls.finish_input_recording = [](orvane_core::loader::RunningGame&) -> orvane::Result<void> {
        return std::unexpected(orvane::Error{"the disk is full"});
    };
    orvane::toggle_recording(app);
    EXPECT_EQ(notice(), "The match recording couldn't be finished: the disk is full");
    EXPECT_FALSE(app.game->recording) << "closed all the same";
}

TEST_F(Slots, F7PlaysTheLastMatchBackAndF7AgainStopsIt) {
    key("F7");
    EXPECT_EQ(notice(), "There is no recorded match to replay yet.");
    EXPECT_FALSE(app.game->replay);

    app.menus.notice.reset();
    key("F6");
    ASSERT_TRUE(app.game->recording);
    machine().frame_count = 50;
    // F7 during a recording does three things in order: it finishes the recording, restarts the
    // game and plays back the file just written. The "end " line checked below shows that the file
    // was complete.
    key("F7");
    EXPECT_FALSE(app.menus.notice) << notice();
    ASSERT_TRUE(app.game);
    EXPECT_FALSE(app.game->recording) << "finished first";
    EXPECT_TRUE(app.game->replay);
    EXPECT_FALSE(app.replay_from) << "the boot took it";
    EXPECT_EQ(machine().frame_count, 0u);
    EXPECT_EQ(toast(), "Playing back the last match — F7 restarts it");
    EXPECT_NE(platform::read_text_file(recording()).value_or("").find("end "), std::string::npos);

    key("F7");
    EXPECT_FALSE(app.game->replay);
    EXPECT_TRUE(app.paused);
    EXPECT_TRUE(app.menus.menu_open);
    EXPECT_EQ(toast(), "Replay stopped");
}

TEST_F(Slots, ReplayingNeedsAPlainRecordingAndTheDataFolder) {
    // A folder at the recording's path exists but is not a regular file, and is treated the same
    // as no recording.
    fs::create_directories(recording());
    orvane::play_last_match(app);
    EXPECT_EQ(notice(), "There is no recorded match to replay yet.");
    app.data_folder.reset();
    orvane::play_last_match(app);
    EXPECT_EQ(notice(), "Replay playback needs the application's data folder.");
    EXPECT_FALSE(app.replay_from);
    EXPECT_FALSE(app.game->replay);
}

TEST(DownloadChildRelease, OnlyTheReleasesAndTheirChildrenWhileAHostWaits) {
    struct Case {
        std::uint64_t title;
        bool child;
        bool opens;
    };
    // The third and fourth rows are one title number with different answers: it opens as a child
    // and is refused otherwise. Being a child is not enough by itself, as the two rows after them
    // show, and the flag does no harm to a release in the second.
    const Case cases[] = {
        {0x0004000000F1A200, false, true},  {0x0004000000F1A400, true, true},
        {0x0004000100F1A300, true, true},   {0x0004000100F1A300, false, false},
        {0x0004000100ABCDEF, true, false},  {0x0004000E00F1A300, true, false},
        {0x0004000000ABCDEF, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::supported_title(c.title, c.child), c.opens) << fmt::format("{:016X} {}", c.title, c.child);
    }
}

}  // namespace

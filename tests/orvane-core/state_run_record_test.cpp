// The machine's saved run state: a machine before its first frame, the
// trail's fixed length and its next slot, an exit that the next frame
// reports, the enhancements' changed bytes by name, a debug output past the
// machine's limit, and the demo's run state after 30 frames through a
// freshly booted demo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/run_record.h"
#include "state_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;
using state::EncodingError;
using state::MachineRunState;
using state_test::Bytes;

// Runs the real writer over the run state, so tests can compare bytes or feed them back through
// the reader, which is how a value reaches a restore in the form a saved file would give it.
Bytes written(const MachineRunState& run) {
    return state_test::encoded([&](state::Encoder& e) { state::write_run_state(e, run); });
}

// The fake clock keeps host time out of the machine, so a saved clock start is repeatable.
Machine fresh_machine() { return new_machine(default_machine_config(), testkit::FakeClock{}); }

// The record up to the trail, all zero: the exit and fault flags, an empty
// text and list, force black, frames, the clock start and three deadlines.
Bytes before_trail() { return Bytes(10, 0x00); }

// Builds a whole record that differs from a valid one just in the trail's length and next slot.
// Count and next each go in as one raw byte, which equals their varint as long as they stay below
// 128; 63, 64, 65 and 70 all do.
Bytes with_trail(std::size_t count, std::uint8_t next) {
    Bytes bytes = before_trail();
    bytes.push_back(static_cast<std::uint8_t>(count));
    bytes.insert(bytes.end(), count, 0x00);
    bytes.insert(bytes.end(), {next, 0x00, 0x00, 0x00});  // next slot, two counters, no patches
    return bytes;
}

// An enhancement is an ordinary cheat with its flag set, and that flag decides whether the run
// state saves and restores its changed bytes.
cheats::Cheat enhancement(std::string name, state::ChangedBytes bytes) {
    cheats::Cheat cheat = cheats::new_cheat(std::move(name), {}, {});
    cheat.enhancement = true;
    cheat.undo_bytes = std::move(bytes);
    return cheat;
}

TEST(RunRecord, AMachineBeforeItsFirstFrameSavesItsBuiltDeadlines) {
    Machine machine = fresh_machine();
    const MachineRunState run = state::save_run_state(machine);
    EXPECT_EQ(run.frames, 0u);
    EXPECT_EQ(run.frame_deadline, frame_ticks);
    EXPECT_EQ(run.device_deadline, device_ticks);
    EXPECT_EQ(run.slice_deadline, slice_ticks);
    EXPECT_EQ(run.clock_start, machine.rtc_base_ms);
    EXPECT_TRUE(run.enhancement_patches.empty());
    const Bytes bytes = written(run);
    // The three deadlines after the clock start, the 64-item trail after them.
    const Bytes deadlines = state_test::encoded([&](state::Encoder& e) {
        e.write_u64(frame_ticks);
        e.write_u64(device_ticks);
        e.write_u64(slice_ticks);
        e.write_usize(64);
    });
    EXPECT_NE(state_test::offset_of(bytes, deadlines), 0u);
    state_test::expect_record_round_trip(run, state::write_run_state, state::read_run_state);
}

TEST(RunRecord, FieldsGoInTheirOrderAndChangedBytesAsOldThenNew) {
    MachineRunState run;
    run.exited = true;
    run.debug_output = "hi\n";
    run.fatal_reports = {"x"};
    run.force_black = true;
    // 0x80 is the smallest value that needs two varint bytes, 0x80 0x01. The trail's 0x101
    // likewise becomes 0x81 0x02: the low seven bits, 1, with the continue bit, then 2 for the
    // remaining 2 * 128.
    run.frames = 0x80;
    run.trail[0] = 0x101;
    run.trail_next = 1;
    run.interpreted = 2;
    run.native_ticks = 3;
    // Each changed byte is an address with a 16-bit pair, old value in the low half and new in the
    // high half. 0xAA11 is therefore written 0x11, 0xAA, and the address 0x100000 becomes the
    // varint 0x80 0x80 0x40, which is 0x40 shifted left by 14.
    run.enhancement_patches = {{"60 fps", {{0x100000, 0xAA11}, {0x100004, 0x0022}}}};
    // The trail is written with its length, 0x40 for 64, although that length is fixed. One slot
    // is set, so 63 single zero bytes fill the rest.
    Bytes trail{0x40, 0x81, 0x02};
    trail.insert(trail.end(), 63, 0x00);
    state_test::expect_golden({{"run", written(run),
                                state_test::cat({{0x01, 0x00}, state_test::text("hi\n"), {0x01},
                                                 state_test::text("x"), {0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00},
                                                 trail, {0x01, 0x02, 0x03, 0x01}, state_test::text("60 fps"),
                                                 {0x02, 0x80, 0x80, 0x40, 0x11, 0xAA, 0x84, 0x80, 0x40, 0x22, 0x00}})}});
    state_test::expect_record_round_trip(run, state::write_run_state, state::read_run_state);
}

TEST(RunRecord, BadBytesAreRefusedByKind) {
    struct Case {
        std::string label;
        Bytes bytes;
        EncodingError error;
    };
    // After the two flags comes a text of length 2. 0xC3 opens a two-byte sequence and 0x28 cannot
    // continue one. The record also stops there, so the expected kind shows that the text is
    // checked before the missing fields are noticed.
    Bytes bad_utf8 = {0x00, 0x00, 0x02, 0xC3, 0x28};
    Bytes exited_two = with_trail(64, 0);
    exited_two[0] = 0x02;
    Bytes cut = with_trail(64, 0);
    // The last byte is the count of patches, so dropping it leaves every earlier field whole.
    cut.pop_back();
    const std::vector<Case> cases = {
        {"a trail of 63", with_trail(63, 0), EncodingError::ReadRefused},
        {"a trail of 65", with_trail(65, 0), EncodingError::ReadRefused},
        {"an exit flag of 2", exited_two, EncodingError::InvalidBool},
        {"debug output that is not UTF-8", bad_utf8, EncodingError::InvalidUtf8},
        {"cut before the patches", cut, EncodingError::InputEnded},
    };
    // The unspoiled record must be readable, or the refusals below could come from the helper's
    // bytes and not from the one change each case makes.
    ASSERT_TRUE(state_test::decoded(with_trail(64, 0), state::read_run_state));
    for (const Case& c : cases) {
        auto read = state_test::decoded(c.bytes, state::read_run_state);
        ASSERT_FALSE(read) << c.label;
        EXPECT_EQ(read.error(), c.error) << c.label;
    }
}

TEST(RunRecord, ARestorePutsTheValuesBackAndTheTrailsNextSlotInRange) {
    Machine machine = fresh_machine();
    // Old values that the record does not hold, to show that a restore replaces the text and the
    // error list and does not append to them.
    machine.guest_output = "old\n";
    machine.fatal_errors = {"old"};
    // A next slot of 70 lies past the 64-item trail. It is accepted and ends up as 6, which is 70
    // - 64, so the machine cannot write its next trail item outside the array.
    auto read = state_test::decoded(with_trail(64, 70), state::read_run_state);
    ASSERT_TRUE(read);
    read->trail[5] = 0x00100041;
    read->fatal_reports = {"err:f said so"};
    read->frames = 9;
    read->clock_start = 123;
    read->frame_deadline = 11;
    read->device_deadline = 12;
    read->slice_deadline = 13;
    state::restore_run_state(machine, *read);
    EXPECT_EQ(machine.pc_history_position, 6u);
    EXPECT_EQ(machine.pc_history[5], 0x00100041u);
    EXPECT_EQ(machine.guest_output, "");
    EXPECT_EQ(machine.fatal_errors, std::vector<std::string>{"err:f said so"});
    EXPECT_EQ(machine.frame_count, 9u);
    EXPECT_EQ(machine.rtc_base_ms, 123u);
    EXPECT_EQ(machine.frame_deadline, 11u);
    EXPECT_EQ(machine.device_deadline, 12u);
    EXPECT_EQ(machine.slice_deadline, 13u);
}

TEST(RunRecord, ADebugOutputPastTheLimitKeepsItsNewestLines) {
    Machine machine = fresh_machine();
    MachineRunState run = state::save_run_state(machine);
    const std::string line(1023, 'a');
    // Each line is 1024 bytes with its newline, so the text is 2048 * 1024 + 5 = 2,097,157 bytes
    // once the short last line is added.
    for (int i = 0; i < 2048; ++i) run.debug_output += line + "\n";
    run.debug_output += "last\n";
    state::restore_run_state(machine, run);
    const std::string& kept = machine.guest_output;
    ASSERT_LE(kept.size(), kernel::guest_output_limit);
    // A lower bound as well as an upper one: dropping whole lines may cost up to one line more
    // than the limit asks for, but no more than that.
    EXPECT_GT(kept.size(), kernel::guest_output_limit - 1024 - 5);
    EXPECT_EQ(kept.substr(kept.size() - 5), "last\n");
    EXPECT_EQ(kept.front(), 'a');
    // With n full lines kept the size is 1024 * n + 5, the 5 being "last\n". A cut in the middle
    // of a line would give another remainder.
    EXPECT_EQ(kept.size() % 1024, 5u);  // whole lines only
}

TEST(RunRecord, EnhancementsTakeTheBytesSavedUnderTheirNames) {
    Machine machine = fresh_machine();
    machine.cheats.push_back(cheats::new_cheat("a cheat", {}, {}));
    machine.cheats.back().undo_bytes = {{0x10, 0x0102}};
    machine.cheats.push_back(enhancement("60 fps", {{0x20, 0x0304}}));
    machine.cheats.push_back(enhancement("wide", {{0x30, 0x0506}}));
    MachineRunState run = state::save_run_state(machine);
    // The three entries cover a name saved twice, where the later entry wins, and a name no
    // enhancement has, which is ignored. "wide" has no entry and so loses its bytes, while "a
    // cheat" keeps its own because it is not an enhancement.
    run.enhancement_patches = {
        {"60 fps", {{0x40, 0x0708}}},
        {"gone", {{0x50, 0x090A}}},
        {"60 fps", {{0x44, 0x0B0C}}},
    };
    auto read = state_test::decoded(written(run), state::read_run_state);
    ASSERT_TRUE(read);
    state::restore_run_state(machine, *read);
    EXPECT_EQ(machine.cheats[0].undo_bytes, (state::ChangedBytes{{0x10, 0x0102}}));
    EXPECT_EQ(machine.cheats[1].undo_bytes, (state::ChangedBytes{{0x44, 0x0B0C}}));
    EXPECT_TRUE(machine.cheats[2].undo_bytes.empty());

    // Saved again: only the enhancement with bytes, in list order.
    const MachineRunState again = state::save_run_state(machine);
    ASSERT_EQ(again.enhancement_patches.size(), 1u);
    EXPECT_EQ(again.enhancement_patches[0].name, "60 fps");
    // A map read with an address twice keeps the later pair.
    Bytes twice = state_test::cat({with_trail(64, 0)});
    // The helper's last byte is the patch count, so setting it to 1 lets one patch be appended.
    // Both of its pairs have address 5, and the later bytes 0x03, 0x04 read as 0x0403, low byte
    // first.
    twice.back() = 0x01;
    twice = state_test::cat({twice, state_test::text("x"), {0x02, 0x05, 0x01, 0x02, 0x05, 0x03, 0x04}});
    auto map = state_test::decoded(twice, state::read_run_state);
    ASSERT_TRUE(map) << state::encoding_error_message(map.error());
    EXPECT_EQ(map->enhancement_patches[0].bytes, (state::ChangedBytes{{0x05, 0x0403}}));
}

TEST(RunRecord, AfterAStateSavedOnceTheTitleExitedTheNextFrameReportsTheExit) {
    Machine machine = fresh_machine();
    MachineRunState run = state::save_run_state(machine);
    run.exited = true;
    auto read = state_test::decoded(written(run), state::read_run_state);
    ASSERT_TRUE(read);
    state::restore_run_state(machine, *read);
    // The exit was never made on this machine, so the outcome can come from nothing but the
    // restored flag.
    EXPECT_EQ(run_frame(machine), FrameOutcome::Exited);
}

#ifdef ORVANE_DEMO_3DS
struct BootedDemo {
    BootedDemo() {
        shell.config.data_folder = data.path();
        auto booted = loader::boot_title(shell, ORVANE_DEMO_3DS);
        // A constructor cannot use the fatal assertions, which return from the function. A failed
        // boot is recorded and construction goes on, so each test must check that the shell is
        // running before it asks for the machine.
        if (!booted) ADD_FAILURE() << booted.error().message;
    }
    // Declared before the shell so that it is destroyed after it: the folder outlives the shell
    // that was given its path.
    testkit::TempDir data;
    boot_test::FakeShell shell;
};

TEST(RunRecord, TheDemosRunStateAfterThirtyFramesComesBackThroughAFreshDemo) {
    BootedDemo demo;
    ASSERT_TRUE(demo.shell.running);
    Machine& source = demo.shell.machine();
    for (int frame = 0; frame < 30; ++frame) ASSERT_EQ(run_frame(source), FrameOutcome::Completed) << frame;
    const Bytes first = written(state::save_run_state(source));

    // A second boot with its own data folder. Nothing but the run state is carried over, so the
    // comparison below says nothing about memory or the kernel.
    BootedDemo fresh;
    ASSERT_TRUE(fresh.shell.running);
    auto read = state_test::decoded(first, state::read_run_state);
    ASSERT_TRUE(read) << state::encoding_error_message(read.error());
    state::restore_run_state(fresh.shell.machine(), std::move(*read));
    EXPECT_EQ(fresh.shell.machine().frame_count, 30u);
    // Compared as hex text so that a mismatch prints readable bytes.
    EXPECT_EQ(state_test::hex(written(state::save_run_state(fresh.shell.machine()))), state_test::hex(first));
}
#endif

}  // namespace

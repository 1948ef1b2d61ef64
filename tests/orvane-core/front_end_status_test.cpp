// The status line, hot spots, the flushing guest write, the GPU write-back
// hooks, the pass history and the in-place switch's rule.
#include <gtest/gtest.h>

#include "orvane_core/front_end.h"
#include "run_loop_fixture.h"

namespace {

using namespace run_test;
using namespace std::chrono_literals;

// Each case builds a fresh machine and compares the whole line, so the order of the fields and the
// " | " between them are checked along with the numbers.
TEST(StatusLine, CountsThenTheFieldsOfWhatTheMachineHas) {
    struct Case {
        const char* name;
        bool interpolator;
        // Unset means that the machine gets no runner at all, and the interpreted field then
        // disappears. A value is the count the fake runner reports as interpreted by itself.
        std::optional<std::uint64_t> runner_interpreted;
        std::uint64_t interpreted;
        std::uint64_t native;
        std::chrono::nanoseconds gpu;
        const char* expected;
    };
    // The unit of the GPU time is picked before rounding: 999'960'000ns is 999.96ms and prints as
    // 1000.0ms, not as 1.0s. The runner's own count joins the interpreted ticks but not the total:
    // (15 + 10) / (15 + 85) is 25.00%, where 25 / 110 would give 22.73%. With no ticks at all the
    // share is 0.00%, so the division by zero has to be caught.
    const Case cases[] = {
        {"bare", false, std::nullopt, 0, 0, 12'345'678ns,
         "frame 7 | 2 threads | 3 modules | 11 draws | 4 transfers | 5 fills | gpu 12.3ms"},
        {"rounding up a unit", false, std::nullopt, 0, 0, 999'960'000ns,
         "frame 7 | 2 threads | 3 modules | 11 draws | 4 transfers | 5 fills | gpu 1000.0ms"},
        {"with an interpolator", true, std::nullopt, 0, 0, 0ns,
         "frame 7 | 2 threads | 3 modules | 11 draws | 4 transfers | 5 fills | gpu 0.0ns | in between 6"},
        {"with a runner", false, 10, 15, 85, 0ns,
         "frame 7 | 2 threads | 3 modules | 11 draws | 4 transfers | 5 fills | gpu 0.0ns | interpreted 25.00%"},
        {"a runner that ran nothing", true, 0, 0, 0, 0ns,
         "frame 7 | 2 threads | 3 modules | 11 draws | 4 transfers | 5 fills | gpu 0.0ns | in between 6"
         " | interpreted 0.00%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunMachine m;
        RunnerRecord record;
        m.add_thread();
        m.add_thread();
        // A third thread that has already exited; the line still says "2 threads", so exited
        // threads are left out of the count.
        kernel::exit_thread(m.machine.kernel, m.add_thread());
        m.machine.devices.module_count = [](const core::Machine&) { return std::size_t{3}; };
        m.machine.frame_count = 7;
        // Draws, transfers and fills, in the order the line prints them, then the GPU time.
        m.machine.gpu.stats = {11, 4, 5, c.gpu};
        // Set in every case, so that the missing "in between" field of the bare machine depends on
        // the interpolator and not on a count of zero.
        m.machine.interpolated_frames = 6;
        if (c.interpolator) m.machine.gpu.interpolator = orvane_gpu::create_frame_interpolator();
        if (c.runner_interpreted) {
            m.machine.runner =
                std::make_unique<FakeRunner>(record, std::vector<std::uint32_t>{}, std::deque<ScriptedRun>{},
                                             *c.runner_interpreted);
        }
        m.machine.interpreted_count = c.interpreted;
        m.machine.native_ticks = c.native;
        EXPECT_EQ(core::status_line(m.machine), c.expected);
    }
}

TEST(ProfileHotspots, MostSampledFirstAndEqualCountsInThreadAndAddressOrder) {
    RunMachine m;
    m.add_thread(code_start, "main");
    m.add_thread(code_start, "audio");
    // No profile has been started yet, which gives an empty list and no failure.
    EXPECT_TRUE(core::profile_hotspots(m.machine, 10).empty());

    m.machine.profile.emplace();
    *m.machine.profile = {{{1, 0x200}, 3}, {{0, 0x300}, 3}, {{7, 0x100}, 9}, {{0, 0x100}, 3}, {{1, 0x100}, 1}};

    // Keys are thread and address. Count 9 leads; the three spots with count 3 follow as thread 0
    // at 0x100, thread 0 at 0x300, thread 1 at 0x200. Thread 7 is not among the machine's two
    // threads, so it gets a made-up name. The spot with count 1 falls to the limit of 4.
    std::vector<core::HotSpot> expected = {
        {"thread 7", 0x100, 9}, {"main", 0x100, 3}, {"main", 0x300, 3}, {"audio", 0x200, 3}};
    EXPECT_EQ(core::profile_hotspots(m.machine, 4), expected);
    // A limit above the number of spots returns all five, without padding.
    EXPECT_EQ(core::profile_hotspots(m.machine, 10).size(), 5u);
    EXPECT_TRUE(core::profile_hotspots(m.machine, 0).empty());
}

// Keeps a plain pointer to the fake after the machine has taken ownership, so that tests can read
// its records. The pointer holds only while the machine keeps this rasterizer.
struct RasterizedMachine : RunMachine {
    FakeRasterizer* rasterizer = nullptr;
    RasterizedMachine() {
        auto owned = std::make_unique<FakeRasterizer>();
        // Taken before the move, which leaves `owned` null.
        rasterizer = owned.get();
        machine.gpu.rasterizer = std::move(owned);
    }
};

TEST(WriteGuestFlush, TheGpusDrawingIsWrittenBackBeforeTheBytes) {
    RasterizedMachine m;
    std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    // An unaligned address and an odd length: the rasterizer is asked for exactly these five
    // bytes, with no rounding to words or pages. Bytes written before the write-back could be
    // overwritten by the GPU's older drawing.
    core::write_guest_flush(m.machine, globals + 6, bytes);
    EXPECT_EQ(m.rasterizer->writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{globals + 6, 5}}));
    std::vector<std::uint8_t> back(5);
    mem::read_bytes(m.machine.memory, globals + 6, back);
    EXPECT_EQ(back, bytes);

    // An empty write asks for no write-back, so the count stays at the one from above.
    core::write_guest_flush(m.machine, globals, {});
    EXPECT_EQ(m.rasterizer->writes.size(), 1u);
}

TEST(GpuHooks, GuestAccessesToDrawnRangesHaveTheRasterizerWriteThemBack) {
    testkit::LogCapture log;
    RasterizedMachine m;
    // Sets a read watch on 0x10 bytes, and the next line a write watch on another 0x10. They lie
    // apart, so each access below can set off only its own hook.
    mem::take_overlapping_ranges(m.machine.memory.read_watches, m.machine.memory.read_pages, globals + 0x100, 0x10);
    mem::take_overlapping_ranges(m.machine.memory.write_watches, m.machine.memory.write_pages, globals + 0x200, 0x10);
    m.machine.memory.watch_hooks = core::machine_watch_hooks(m.machine);

    // The access covers four bytes inside the watched range, but the hook receives the whole
    // range, 0x100 to 0x110, as the records below show.
    mem::interp_read32(m.machine.memory, globals + 0x104);
    mem::interp_write32(m.machine.memory, globals + 0x208, 1);

    EXPECT_EQ(m.rasterizer->reads, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{globals + 0x100, 0x10}}));
    EXPECT_EQ(m.rasterizer->writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{globals + 0x200, 0x10}}));
    // The end in the message is exclusive: 0x08000100 plus 0x10 bytes.
    EXPECT_TRUE(log.contains("the CPU reads 0x08000100..0x08000110, which the GPU drew, written back first"));
    EXPECT_TRUE(log.contains("the CPU writes 0x08000200..0x08000210, which the GPU drew, written back first"));
}

TEST(GpuHooks, AFailedWriteBackIsLoggedAndTheAccessGoesOn) {
    testkit::LogCapture log;
    RasterizedMachine m;
    m.rasterizer->failure = "the device was lost";
    mem::interp_write32(m.machine.memory, globals, 0x11223344);

    // The hooks are called directly, without watches. Each one logs the rasterizer's failure and
    // returns, which makes two equal errors, and the guest's word keeps its value.
    core::gpu_write_hook(&m.machine.gpu, m.machine.kernel.linear_base, m.machine.memory, globals, 4);
    core::gpu_read_hook(&m.machine.gpu, m.machine.kernel.linear_base, m.machine.memory, globals, 4);

    std::vector<std::string> errors = log.messages("orvane_gpu");
    EXPECT_EQ(errors, std::vector<std::string>(2, "the GPU could not write back a buffer, the device was lost"));
    EXPECT_EQ(mem::interp_read32(m.machine.memory, globals), 0x11223344u);
}

TEST(GpuHooks, WithoutARasterizerOnlyTheNoteIsLogged) {
    testkit::LogCapture log;
    RunMachine m;
    // The range ends exactly at the top of the address space. The end must be summed in more than
    // 32 bits, or the note would show 0 in place of 0x100000000.
    core::gpu_read_hook(&m.machine.gpu, 0, m.machine.memory, 0xFFFFFFF0, 0x10);
    EXPECT_TRUE(log.contains("the CPU reads 0xFFFFFFF0..0x100000000, which the GPU drew, written back first"));
    EXPECT_TRUE(log.messages("orvane_gpu").empty());
}

TEST(HistoryInOrder, OldestFirstWithoutEmptySlots) {
    RunMachine m;
    // The position is the oldest slot, and the walk wraps round from there: 62 gives 0x100, 63
    // holds 0 and is skipped, 0 gives 0x201, and 61 comes last with 0x300. An odd address keeps
    // its low bit.
    m.machine.pc_history_position = 62;
    m.machine.pc_history[62] = 0x100;
    m.machine.pc_history[63] = 0;
    m.machine.pc_history[0] = 0x201;
    m.machine.pc_history[61] = 0x300;
    EXPECT_EQ(core::history_in_order(m.machine), (std::vector<std::uint32_t>{0x100, 0x201, 0x300}));
}

TEST(SvcInPlace, OnlyTheExactTextZeroTurnsItOff) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The value is compared as text and not parsed as a number or a boolean, so "00", " 0" and
    // "false" all leave the switch on, as does an unset variable.
    for (const Case& c : {Case{std::nullopt, true}, Case{"0", false}, Case{"false", true}, Case{"00", true},
                          Case{"", true}, Case{" 0", true}}) {
        EXPECT_EQ(core::svc_in_place_from(c.value), c.on) << (c.value ? *c.value : "(unset)");
    }
}

}  // namespace

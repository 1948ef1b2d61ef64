// Plain interpreted passes fused into one inner loop change nothing: titles
// run frame by frame with the inner loop and with every pass going the whole
// way give the same state, output, log and device-tick times after every
// frame; and so do small hand-encoded programs that do what the inner loop
// must notice between two instructions: code written into its own page,
// code across a page end, watches firing and set again on the code page,
// the return to the exit address and a branch to unmapped code.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/interpreter.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/memory/watch.h"
#include "platform/file.h"
#include "run_loop_fixture.h"
#include "testkit/testkit.h"

namespace {

using namespace boot_test;
using namespace orvane_core;

// Every mapped byte, through the full read table.
std::uint64_t memory_checksum(const memory::Memory& memory) {
    std::uint64_t hash = 0xCBF29CE484222325;
    for (const auto& [start, mapping] : memory.mappings) {
        for (std::uint32_t offset = 0; offset < mapping.size; offset += memory::page_size) {
            const std::uint8_t* page = memory.full_read_pages[(start + offset) >> 12];
            if (page == nullptr) continue;
            for (std::uint32_t i = 0; i < memory::page_size; ++i) hash = (hash ^ page[i]) * 0x100000001B3;
        }
    }
    return hash;
}

void expect_same(Machine& fused, Machine& whole) {
    EXPECT_EQ(fused.ticks, whole.ticks);
    EXPECT_EQ(fused.interpreted_count, whole.interpreted_count);
    EXPECT_EQ(fused.cpu, whole.cpu);
    EXPECT_EQ(fused.guest_output, whole.guest_output);
    EXPECT_EQ(fused.pc_history, whole.pc_history);
    EXPECT_EQ(fused.pc_history_position, whole.pc_history_position);
    EXPECT_EQ(fused.profile, whole.profile);
    EXPECT_EQ(fused.profile_samples, whole.profile_samples);
    EXPECT_EQ(fused.frame_deadline, whole.frame_deadline);
    EXPECT_EQ(fused.device_deadline, whole.device_deadline);
    EXPECT_EQ(fused.slice_deadline, whole.slice_deadline);
    EXPECT_EQ(fused.spin_next_probe, whole.spin_next_probe);
    EXPECT_EQ(fused.spin_backoff, whole.spin_backoff);
    EXPECT_EQ(fused.spin_skipped_ticks, whole.spin_skipped_ticks);
    EXPECT_EQ(fused.spin_snapshot, whole.spin_snapshot);
    EXPECT_EQ(fused.kernel.current, whole.kernel.current);
    EXPECT_EQ(fused.kernel.reschedule, whole.kernel.reschedule);
    EXPECT_EQ(fused.unmapped_seen, whole.unmapped_seen);
    EXPECT_EQ(fused.undefined_seen, whole.undefined_seen);
    EXPECT_EQ(fused.fatal_errors, whole.fatal_errors);
    EXPECT_EQ(memory_checksum(fused.memory), memory_checksum(whole.memory));
}

#if defined(ORVANE_DEMO_3DS) && defined(ORVANE_SORT_TITLE)

// A booted title with sampling on and its device ticks' times kept.
struct TitleRun {
    explicit TitleRun(const char* dump, bool fused) {
        shell.config.data_folder = data.path();
        auto booted = loader::boot_title(shell, dump);
        if (!booted) {
            ADD_FAILURE() << booted.error().message;
            return;
        }
        Machine& m = machine();
        m.fuse_plain_passes = fused;
        m.profile.emplace();
        auto csnd_tick = m.devices.csnd_tick;
        m.devices.csnd_tick = [this, csnd_tick](Machine& machine) {
            device_ticks.push_back(machine.ticks);
            if (csnd_tick) csnd_tick(machine);
        };
    }
    Machine& machine() { return shell.machine(); }

    testkit::TempDir data;
    FakeShell shell;
    std::vector<std::uint64_t> device_ticks;
};

// The lines logged since the last call, each run's own data folder named
// alike.
std::vector<std::string> take_log(testkit::LogCapture& log, const std::filesystem::path& data_folder) {
    const std::string folder = data_folder.string();
    std::vector<std::string> lines;
    for (const auto& record : log.records()) {
        std::string line = record.target + " " + record.message;
        for (std::size_t at = line.find(folder); at != std::string::npos; at = line.find(folder, at)) {
            line.replace(at, folder.size(), "<data>");
        }
        lines.push_back(std::move(line));
    }
    log.clear();
    return lines;
}

std::string expected_output(const char* title) {
    auto text = platform::read_file(std::filesystem::path{ORVANE_GUEST_SOURCES} / title / "expected_output.txt");
    return text ? std::string(text->begin(), text->end()) : std::string{};
}

TEST(PlainPasses, TitlesRunTheSameWithAndWithoutTheInnerLoop) {
    struct Case {
        const char* name;
        const char* dump;
        int frames;
        bool polls;  // loop detection skips time in it
    };
    const Case cases[] = {
        {"demo", ORVANE_DEMO_3DS, 40, false},
        {"sort", ORVANE_SORT_TITLE, 200, false},
        {"sort-thumb", ORVANE_SORT_THUMB_TITLE, 200, false},
        {"threads", ORVANE_THREADS_TITLE, 200, true},
    };
    // The generated shared font is drawn once a process and logs its making
    // only then: a first demo run draws it, so the compared runs log alike.
    {
        TitleRun warm(ORVANE_DEMO_3DS, false);
        ASSERT_TRUE(warm.shell.running);
        for (int frame = 0; frame < 40; ++frame) {
            if (run_frame(warm.machine()) != FrameOutcome::Completed) break;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("info");
        TitleRun fused(c.dump, true);
        TitleRun whole(c.dump, false);
        ASSERT_TRUE(fused.shell.running && whole.shell.running);
        log.clear();

        FrameOutcome outcome = FrameOutcome::Completed;
        for (int frame = 0; frame < c.frames && outcome == FrameOutcome::Completed; ++frame) {
            SCOPED_TRACE(frame);
            outcome = run_frame(fused.machine());
            std::vector<std::string> fused_log = take_log(log, fused.data.path());
            EXPECT_EQ(run_frame(whole.machine()), outcome);
            EXPECT_EQ(take_log(log, whole.data.path()), fused_log);
            EXPECT_EQ(fused.device_ticks, whole.device_ticks);
            expect_same(fused.machine(), whole.machine());
            if (testing::Test::HasFailure()) return;
        }
        Machine& m = fused.machine();
        if (c.name == std::string_view{"demo"}) {
            EXPECT_EQ(outcome, FrameOutcome::Completed);
        } else {
            EXPECT_EQ(outcome, FrameOutcome::Exited);
            EXPECT_EQ(m.guest_output, expected_output(c.name));
        }
        EXPECT_EQ(m.spin_skipped_ticks != 0, c.polls);
    }
}

#endif

// The programs below run at the fixture's code start, which is writable
// here, with r4 pointing at its page of globals.
struct Program {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint32_t offset = 0;  // of the entry from the code start
    bool thumb = false;
    bool watches = false;  // a write-back sets read watches again, on the globals and on the code
};

// A program on the CPU library's executors with a rasterizer whose
// write-backs are recorded with the r15 they came at.
struct ProgramRun {
    ProgramRun(const Program& program, bool fused) {
        namespace mem = orvane_core::memory;
        Machine& m = run.machine;
        m.fuse_plain_passes = fused;
        m.profile.emplace();
        m.interpreter = cpu_interpreter();
        mem::map_range(m.memory, run_test::code_start, 0x20100000, run_test::code_size, 7, mem::MemoryState::Code);
        EXPECT_TRUE(mem::write_physical(m.memory, 0x20100000 + program.offset, program.code));
        std::uint32_t entry = run_test::code_start + program.offset + (program.thumb ? 1 : 0);
        std::uint32_t thread = run.add_thread(entry);
        m.kernel.threads[thread].regs[4] = run_test::globals;

        auto owned = std::make_unique<run_test::FakeRasterizer>();
        rasterizer = owned.get();
        m.gpu.rasterizer = std::move(owned);
        if (!program.watches) return;
        const std::uint32_t code_page = (entry & ~0xFFFu);
        auto watch = [&m](std::uint32_t start, std::uint32_t length) {
            mem::take_overlapping_ranges(m.memory.read_watches, m.memory.read_pages, start, length);
        };
        watch(run_test::globals, 4);
        mem::take_overlapping_ranges(m.memory.write_watches, m.memory.write_pages, run_test::globals + 0x100, 4);
        rasterizer->on_write_back = [this, &m, watch, code_page] {
            write_back_r15.push_back(m.cpu.regs[15]);
            if (write_back_r15.size() > 40) return;
            watch(write_back_r15.size() % 2 != 0 ? code_page : run_test::globals, mem::page_size);
        };
    }

    run_test::RunMachine run;
    run_test::FakeRasterizer* rasterizer = nullptr;
    std::vector<std::uint32_t> write_back_r15;
};

TEST(PlainPasses, ProgramsRunTheSameWithAndWithoutTheInnerLoop) {
    const Program programs[] = {
        {"code written into its own page",
         run_test::arm_words({
             0xE3A00000,  // mov r0, #0
             0xE3A02000,  // mov r2, #0
             0xE3A03003,  // mov r3, #3
             0xE59F1020,  // ldr r1, [pc, #0x20]: the word at 0x34
             0xE0211003,  // loop: eor r1, r1, r3 (add #1 and add #2 in turn)
             0xE58F1000,  // str r1, [pc]: over the add at 0x1C
             0xE1A00000,  // nop
             0xE2800001,  // add r0, r0, #1, rewritten before it runs
             0xE2822001,  // add r2, r2, #1
             0xE3520C01,  // cmp r2, #0x100
             0x1AFFFFF8,  // bne loop
             0xEAFFFFFE,  // b .
             0xEAFFFFFE,  // b .
             0xE2800001,  // add r0, r0, #1
         })},
        {"ARM across a page end",
         run_test::arm_words({
             0xE2800001,  // loop: add r0, r0, #1
             0xE2811001,  // add r1, r1, #1
             0xE2822001,  // add r2, r2, #1
             0xE2833001,  // add r3, r3, #1
             0xE3500C01,  // cmp r0, #0x100 (the next page)
             0x1AFFFFF9,  // bne loop
             0xEAFFFFFE,  // b .
         }),
         0xFF0},
        {"Thumb across a page end",
         run_test::thumb_halves({
             0x3001,  // loop: adds r0, #1
             0x3101,  // adds r1, #1
             0x3201,  // adds r2, #1
             0x2880,  // cmp r0, #0x80
             0xD1FA,  // bne loop (the next page)
             0xE7FE,  // b .
         }),
         0x1FF8, true},
        {"watches firing and set again",
         run_test::arm_words({
             0xE3A02000,  // mov r2, #0
             0xE5941000,  // loop: ldr r1, [r4] (read-watched)
             0xE2811001,  // add r1, r1, #1
             0xE5841100,  // str r1, [r4, #0x100] (write-watched once)
             0xE5841000,  // str r1, [r4]
             0xE2822001,  // add r2, r2, #1
             0xE3520040,  // cmp r2, #64
             0x1AFFFFF8,  // bne loop
             0xEAFFFFFE,  // b .
         }),
         0, false, true},
        {"return to the exit address",
         run_test::arm_words({
             0xE2800001,  // add r0, r0, #1
             0xE2800001,  // add r0, r0, #1
             0xE12FFF1E,  // bx lr
         })},
        {"branch to unmapped code",
         run_test::arm_words({
             0xE2800001,  // add r0, r0, #1
             0xE3A0F602,  // mov pc, #0x200000
         })},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        testkit::LogCapture log("info");
        ProgramRun fused(program, true);
        ProgramRun whole(program, false);
        for (int frame = 0; frame < 3; ++frame) {
            SCOPED_TRACE(frame);
            FrameOutcome outcome = run_frame(fused.run.machine);
            EXPECT_EQ(run_frame(whole.run.machine), outcome);
            expect_same(fused.run.machine, whole.run.machine);
            EXPECT_EQ(fused.rasterizer->reads, whole.rasterizer->reads);
            EXPECT_EQ(fused.rasterizer->writes, whole.rasterizer->writes);
            EXPECT_EQ(fused.write_back_r15, whole.write_back_r15);
            EXPECT_EQ(fused.run.machine.memory.read_watches, whole.run.machine.memory.read_watches);
            if (testing::Test::HasFailure()) return;
        }
        const auto& cpu = fused.run.machine.cpu;
        if (program.name == std::string_view{"code written into its own page"}) EXPECT_EQ(cpu.regs[0], 384u);
        if (program.watches) EXPECT_GT(fused.write_back_r15.size(), 40u);
    }
}

}  // namespace

// Building a machine: the default configuration, the construction values,
// the clock start, the spin switches and the hints saved on drop.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "testkit/testkit.h"

namespace {

using namespace orvane_core;

// The spin table expects this value in a field whose check is switched off, and 0 in one left on.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

TEST(DefaultMachineConfig, GivesTheConsoleDefaults) {
    MachineConfig c = default_machine_config();
    EXPECT_EQ(c.user_name, "Orvane");
    EXPECT_EQ(c.console_id, 0x4F52000000000001u);
    EXPECT_EQ(c.region, 1);
    EXPECT_EQ(c.language, 1);
    EXPECT_TRUE(c.spin_detection);
    EXPECT_TRUE(c.mods_enabled);
    EXPECT_TRUE(c.plugins_3gx_enabled);
    EXPECT_TRUE(c.texture_packs);
    EXPECT_EQ(c.depth_3d, 0.0f);
    EXPECT_EQ(c.resolution, 1u);
    EXPECT_FALSE(c.hardware_rasterizer);
    EXPECT_FALSE(c.frame_interpolation);
    EXPECT_FALSE(c.recompiled);
    EXPECT_FALSE(c.new_3ds);
    EXPECT_FALSE(c.report_new_3ds);
    EXPECT_FALSE(c.linked_code);
    // The field is an optional, so this checks that no fixed clock is set at all; a stored time of
    // 0 would fail here.
    EXPECT_FALSE(c.fixed_clock_ms);
    EXPECT_FALSE(c.recompiled_path);
    EXPECT_FALSE(c.data_folder);
    EXPECT_FALSE(c.update_path);
    EXPECT_FALSE(c.dlp_child_path);
    EXPECT_FALSE(c.shared_device);
    EXPECT_FALSE(c.launch_parameter);
    EXPECT_TRUE(c.dlc_paths.empty());
    EXPECT_TRUE(c.enhancements.empty());
}

TEST(NewMachine, StartsWithNothingMappedAndItsInitialValues) {
    testkit::FakeClock clock;
    Machine m = new_machine(default_machine_config(), clock);

    EXPECT_EQ(m.ticks, 0u);
    // All three deadlines already lie ahead of tick 0. The slice one comes first, at 560,142, then
    // the device one at 1,310,720 and the frame one last.
    EXPECT_EQ(m.frame_deadline, 4'481'136u);
    EXPECT_EQ(m.device_deadline, 1'310'720u);
    EXPECT_EQ(m.slice_deadline, 560'142u);
    EXPECT_FALSE(m.exited);
    EXPECT_FALSE(m.faulted);
    EXPECT_TRUE(m.kernel.threads.empty());
    EXPECT_FALSE(m.kernel.current);
    EXPECT_TRUE(m.memory.mappings.empty());
    // The page tables are indexed by guest address divided by 0x1000, so this entry stands for
    // 0x1FF80000. An empty mapping list alone would not show that the table holds no host pointer
    // there.
    EXPECT_EQ(m.memory.full_read_pages[0x1FF80], nullptr);
    // 0x8000000 bytes in pages of 0x1000 make 32,768 pages, or 128 MiB. The first region checked
    // below takes half of them, 16,384.
    EXPECT_EQ(m.memory.physical.fcram_pages.size(), 0x8000000u / 0x1000);
    EXPECT_EQ(m.memory.physical.regions[0].page_count, 0x4000000u / 0x1000);

    EXPECT_EQ(m.kernel.handles.next_handle, 0x10000u);
    EXPECT_EQ(m.kernel.process_id, 34u);
    EXPECT_EQ(m.kernel.heap_end, 0x08000000u);
    // The end equals the base on the next line, so the linear span starts out empty.
    EXPECT_EQ(m.kernel.linear_end, 0x14000000u);
    EXPECT_EQ(m.kernel.linear_base, 0x14000000u);
    EXPECT_EQ(m.kernel.program_id, 0u);
    EXPECT_TRUE(m.kernel.objects.slots.empty());

    EXPECT_EQ(m.cpu, orvane_cpu::CpuState{});
    EXPECT_EQ(m.emulation_speed, 100);
    EXPECT_TRUE(m.guest_output.empty());
    EXPECT_FALSE(m.gsp_force_black);
    EXPECT_EQ(m.pc_history, (std::array<std::uint32_t, 64>{}));
    EXPECT_FALSE(m.spin_snapshot);
    EXPECT_FALSE(m.profile);
    EXPECT_EQ(m.last_top_framebuffer.format, 0xFF);
    EXPECT_FALSE(m.hints);
    EXPECT_EQ(m.gpu.rasterizer, nullptr);
    EXPECT_EQ(m.gpu.stats, CommandStats{});

    // ASSERT stops the test on a null pointer, because the lines below dereference it.
    ASSERT_NE(m.gpu_hooks, nullptr);
    EXPECT_EQ(m.gpu_hooks->name(), "software");
    std::array<std::uint32_t, 768> registers{};
    m.gpu_hooks->draw(registers, false);
    m.gpu_hooks->draw(registers, true);
    m.gpu_hooks->program_word(1);
    m.gpu_hooks->frame_end();
    // Both draws count, whatever their flag, while program_word and frame_end add nothing. The
    // cast is to a reference, so hooks of another type would throw std::bad_cast instead of giving
    // a null pointer.
    EXPECT_EQ(dynamic_cast<SoftwareGpuHooks&>(*m.gpu_hooks).draws, 2u);
}

TEST(NewMachine, New3dsHas256MibOfFcramAndKeepsTheConfig) {
    MachineConfig c = default_machine_config();
    c.new_3ds = true;
    c.user_name = "Kit";
    testkit::FakeClock clock;
    Machine m = new_machine(c, clock);
    // 0x10000000 / 0x1000 is 65,536 pages, twice the default. The size follows new_3ds alone here,
    // since the region arguments stay at their defaults.
    EXPECT_EQ(m.memory.physical.fcram_pages.size(), 0x10000000u / 0x1000);
    EXPECT_EQ(m.config.user_name, "Kit");
    EXPECT_TRUE(m.config.new_3ds);
}

TEST(NewMachine, SaveRootFollowsTheDataFolder) {
    testkit::FakeClock clock;
    // With no data folder set, the save root is a relative path, so it depends on the working
    // directory.
    EXPECT_EQ(new_machine(default_machine_config(), clock).fs.user_folder, std::filesystem::path{"user"});
    MachineConfig c = default_machine_config();
    c.data_folder = "/srv/orvane data";
    EXPECT_EQ(new_machine(c, clock).fs.user_folder, std::filesystem::path{"/srv/orvane data/user"});
}

// Held as a 64-bit value because the products in the table need it: 1,700,000,000 seconds become
// 1.7e18 ns, which still fits a signed 64-bit integer.
constexpr std::int64_t ns_per_second = 1'000'000'000;

// The result is in milliseconds, and 1970 at UTC gives 2,208,988,800,000. Host time is added after
// dividing nanoseconds by 1,000,000, so 1,999,999 ns adds 1, and the zone offset is added after
// multiplying seconds by 1000. Ten seconds past the epoch at -18,000 s therefore gives
// 2,208,988,810,000 - 18,000,000.
TEST(MachineClockStart, Table) {
    struct Case {
        const char* what;
        // A value here is returned as it is; neither the host time nor the zone offset is applied
        // to it.
        std::optional<std::uint64_t> fixed;
        std::int64_t utc_ns;
        std::int32_t offset;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"fixed clock whatever the host", 3'786'825'600'000, 1'700'000'000 * ns_per_second, 7200,
         3'786'825'600'000},
        {"epoch at UTC+1", std::nullopt, 0, 3600, 2'208'988'800'000 + 3'600'000},
        {"epoch at UTC", std::nullopt, 0, 0, 2'208'988'800'000},
        {"before 1970 counts as 1970", std::nullopt, -86'400 * ns_per_second, 0, 2'208'988'800'000},
        {"sub-millisecond parts are dropped", std::nullopt, 1'999'999, 0, 2'208'988'800'001},
        {"a zone west of UTC", std::nullopt, 10 * ns_per_second, -18'000, 2'208'988'810'000 - 18'000'000},
    };
    for (const Case& c : cases) {
        testkit::FakeClock clock;
        clock.utc = c.utc_ns;
        clock.offset = c.offset;
        MachineConfig config = default_machine_config();
        config.fixed_clock_ms = c.fixed;
        EXPECT_EQ(machine_clock_start(config, clock), c.expected) << c.what;
        // The same start must also reach the machine itself, so a constructor that worked out its
        // own time would fail on this line.
        EXPECT_EQ(new_machine(config, clock).rtc_base_ms, c.expected) << c.what;
    }
}

// Just the exact string 0 in the variable switches the check off. An empty value, 00, a space
// before the 0 and a byte that is not valid UTF-8 all leave it on. The variable moves
// spin_check_tick alone, while a false spin_detection sets both fields to the maximum, with or
// without the variable.
TEST(NewMachine, SpinSwitchesTable) {
    struct Case {
        // An empty optional stands for an unset variable, which is a different case from one set
        // to an empty string.
        std::optional<std::string> env;
        bool spin_detection;
        std::uint64_t check_tick;
        std::uint64_t next_probe;
    };
    const Case cases[] = {
        {"0", true, u64_max, 0},   {std::nullopt, true, 0, 0},  {"", true, 0, 0},
        {"00", true, 0, 0},        {"1", true, 0, 0},           {" 0", true, 0, 0},
        {"\xFF", true, 0, 0},      {std::nullopt, false, u64_max, u64_max},
        {"0", false, u64_max, u64_max},
    };
    testkit::FakeClock clock;
    for (const Case& c : cases) {
        // The variable has to be in place before new_machine runs, and its guard lives for one row
        // so that the next row can set its own value.
        testkit::ScopedEnv env("ORVANE_SPIN", c.env);
        MachineConfig config = default_machine_config();
        config.spin_detection = c.spin_detection;
        Machine m = new_machine(config, clock);
        std::string what = c.env ? "\"" + *c.env + "\"" : std::string{"unset"};
        EXPECT_EQ(m.spin_check_tick, c.check_tick) << what << " detection " << c.spin_detection;
        EXPECT_EQ(m.spin_next_probe, c.next_probe) << what << " detection " << c.spin_detection;
    }
}

// A recorder that only counts what it was asked.
struct RecorderLog {
    std::vector<std::string> calls;
};

// The machine owns the recorder and destroys it, so what it was asked is kept in a log outside.
// The log is held by reference and must be declared before the machine, because the last save
// arrives while the machine is being destroyed.
class FakeRecorder final : public InterpretedHints {
public:
    FakeRecorder(RecorderLog& log, std::string name) : log_(log), name_(std::move(name)) {}
    void note(std::uint32_t address, std::uint32_t thumb) override {
        // The address is padded to eight hex digits, so address 0x100000 with thumb 1 on recorder
        // a becomes "a note 00100000 1".
        log_.calls.push_back(fmt::format("{} note {:08X} {}", name_, address, thumb));
    }
    void set_fallback(bool on) override { log_.calls.push_back(fmt::format("{} fallback {}", name_, on)); }
    void save() override { log_.calls.push_back(name_ + " save"); }

private:
    RecorderLog& log_;
    std::string name_;
};

TEST(MachineDrop, SavesTheHintsRecorderOnce) {
    RecorderLog log;
    testkit::FakeClock clock;
    {
        Machine m = new_machine(default_machine_config(), clock);
        m.hints.replace(std::make_unique<FakeRecorder>(log, "a"));
        note_interpreted_address(*m.hints.get(), 0x100000, 1);
        // Moving the machine carries the recorder; the moved-from one saves nothing.
        Machine moved = std::move(m);
        // Both machines are still alive here, so neither the note nor the move may have saved
        // anything.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"a note 00100000 1"}));
    }
    // At the end of the block moved is destroyed first and saves, then the emptied m. A second
    // save entry would mean that both still held the recorder.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a note 00100000 1", "a save"}));
}

TEST(MachineDrop, ReplacingTheRecorderSavesTheOldOneFirst) {
    RecorderLog log;
    testkit::FakeClock clock;
    {
        Machine m = new_machine(default_machine_config(), clock);
        m.hints.replace(std::make_unique<FakeRecorder>(log, "a"));
        m.hints.replace(std::make_unique<FakeRecorder>(log, "b"));
        // The first replace found no recorder and saved nothing. The second saved a before b took
        // its place, and b itself is not saved yet.
        EXPECT_EQ(log.calls, (std::vector<std::string>{"a save"}));
        // Move assignment must save the recorder it overwrites, or the hints gathered by b would
        // be lost without a trace.
        m = new_machine(default_machine_config(), clock);  // a machine rebuilt in place
        EXPECT_EQ(log.calls, (std::vector<std::string>{"a save", "b save"}));
    }
    // The rebuilt machine has no recorder, so its own end adds no entry.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"a save", "b save"}));
}

}  // namespace

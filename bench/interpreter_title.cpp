// Guest instructions per second of the interpreter as a title runs it: the
// sort-and-checksum program booted as a title, in ARM and in Thumb, and
// run_frame called until the title exits, so that every instruction takes
// its whole road through the run loop and guest memory. Beside it, in the
// same run, the same program in the bare executor loop over a paged bus and
// under qemu-arm; the run ends with the three rates and their ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "../tests/orvane-cpu/program/compiled_program.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/loader/boot_shell.h"
#include "orvane_core/machine.h"
#include "program_rates.h"

namespace {

// The boot's view of a shell that only runs the title.
class TitleShell final : public orvane_core::loader::BootShell {
public:
    explicit TitleShell(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}
    orvane_core::MachineConfig machine_config_from_settings() override {
        orvane_core::MachineConfig config = orvane_core::default_machine_config();
        config.fixed_clock_ms = 3'786'825'600'000;
        config.data_folder = data_folder_;
        return config;
    }
    std::vector<orvane_core::loader::BootLibraryEntry> library_entries() override { return {}; }
    std::optional<orvane_core::loader::CompanionDumps> find_companion_dumps(const std::filesystem::path&) override {
        return std::nullopt;
    }
    std::optional<orvane_core::loader::SmdhTitles> read_smdh(std::span<const std::uint8_t>) override {
        return std::nullopt;
    }
    std::optional<std::filesystem::path> take_pending_recording() override { return std::nullopt; }
    std::optional<std::filesystem::path> take_pending_replay() override { return std::nullopt; }
    std::optional<std::array<std::uint8_t, 16>> take_launch_parameter() override { return std::nullopt; }
    void set_notice(std::string) override {}
    void install_running_game(orvane_core::loader::RunningGame game) override { running = std::move(game); }
    void forget_capture_sources() override {}
    void attach_camera(orvane_core::Machine&) override {}
    void attach_microphone(orvane_core::Machine&) override {}
    void attach_room(orvane_core::Machine&) override {}
    void reset_play_state() override {}

    std::optional<orvane_core::loader::RunningGame> running;

private:
    std::filesystem::path data_folder_;
};

// A temporary folder for the run's files, removed at the end.
const std::filesystem::path& scratch_folder() {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / fmt::format("interpreter_title-{}", ::getpid());
        std::error_code ignored;
        std::filesystem::create_directories(path / "data", ignored);
        return path;
    }();
    return folder;
}

// Boots the title afresh for each iteration (not timed) and times run_frame
// until it exits. `fused` off runs every pass the whole way, for the inner
// loop's share of the figure.
void machine_path(benchmark::State& state, const char* dump, bool fused) {
    std::uint64_t executed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        TitleShell shell(scratch_folder() / "data");
        auto booted = orvane_core::loader::boot_title(shell, dump);
        if (!booted || !shell.running) {
            state.SkipWithError(booted ? "the boot installed no game" : booted.error().message.c_str());
            return;
        }
        orvane_core::Machine& machine = *shell.running->machine;
        machine.fuse_plain_passes = fused;
        state.ResumeTiming();
        orvane_core::FrameOutcome outcome = orvane_core::FrameOutcome::Completed;
        for (int frame = 0; frame < 100'000 && outcome == orvane_core::FrameOutcome::Completed; ++frame) {
            outcome = orvane_core::run_frame(machine);
        }
        state.PauseTiming();
        if (outcome != orvane_core::FrameOutcome::Exited) {
            state.SkipWithError("the title did not exit");
            return;
        }
        executed += machine.interpreted_count;
        shell.running.reset();
        state.ResumeTiming();
    }
    state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

// The title's rounds, so the bare loop and qemu run as much of the program.
constexpr std::uint32_t title_rounds = 2;

const orvane_cpu_program::Variant& variant(bool thumb) {
    return thumb ? orvane_cpu_program::variants()[1] : orvane_cpu_program::arm_variant;
}

void bare_loop(benchmark::State& state, bool thumb) {
    program_rates::run_bare_loop(state, program_rates::compiled_program(scratch_folder(), variant(thumb)), title_rounds);
}

#if defined(ORVANE_SORT_TITLE) && defined(ORVANE_SORT_THUMB_TITLE)
BENCHMARK_CAPTURE(machine_path, arm, ORVANE_SORT_TITLE, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(machine_path, thumb, ORVANE_SORT_THUMB_TITLE, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(machine_path, arm_whole_passes, ORVANE_SORT_TITLE, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(machine_path, thumb_whole_passes, ORVANE_SORT_THUMB_TITLE, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
#endif
BENCHMARK_CAPTURE(bare_loop, arm, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(bare_loop, thumb, true)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_figures(const program_rates::Reporter& reporter, const char* name, bool thumb) {
    std::optional<double> machine = reporter.rate(fmt::format("machine_path/{}", name));
    std::optional<double> bare = reporter.rate(fmt::format("bare_loop/{}", name));
    std::optional<double> qemu;
    if (auto& program = program_rates::compiled_program(scratch_folder(), variant(thumb))) {
        qemu = program_rates::qemu_program_rate(*program);
    }
    auto figure = [](std::optional<double> rate) {
        return rate ? fmt::format("{:.1f} M/s", *rate / 1e6) : std::string{"-"};
    };
    auto ratio = [](std::optional<double> a, std::optional<double> b) {
        return a && b ? fmt::format("{:.3f}", *a / *b) : std::string{"-"};
    };
    std::printf("%s program:\n", name);
    std::optional<double> whole = reporter.rate(fmt::format("machine_path/{}_whole_passes", name));
    std::printf("  machine path:   %s (every pass the whole way: %s)\n", figure(machine).c_str(),
                figure(whole).c_str());
    std::printf("  bare loop:      %s\n", figure(bare).c_str());
    std::printf("  qemu-arm:       %s\n", figure(qemu).c_str());
    std::printf("  machine / bare: %s\n", ratio(machine, bare).c_str());
    std::printf("  machine / qemu: %s\n", ratio(machine, qemu).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    program_rates::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!reporter.empty()) {
        print_figures(reporter, "arm", false);
        print_figures(reporter, "thumb", true);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
    benchmark::Shutdown();
    return 0;
}

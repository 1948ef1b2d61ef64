// Saving and loading a whole machine: the demo booted on a console with
// 128 MiB of FCRAM and run for a second, then saved and loaded in place. The
// run ends with the times and rates beside the lz4 tool's own (lz4 -1 to
// compress and lz4 -d to decompress the same four memories), as ratios.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/loader/boot.h"
#include "orvane_core/loader/boot_shell.h"
#include "orvane_core/machine.h"
#include "orvane_core/state/save_state.h"

namespace {

namespace core = orvane_core;
using Clock = std::chrono::steady_clock;

// Answers the boot's questions with empty results and ignores its notices and attachments; the two
// overrides that do work supply the machine's configuration and keep the game the boot hands over.
class DemoShell final : public core::loader::BootShell {
public:
    explicit DemoShell(std::filesystem::path data_folder) : data_folder_(std::move(data_folder)) {}
    core::MachineConfig machine_config_from_settings() override {
        core::MachineConfig config = core::default_machine_config();
        config.fixed_clock_ms = 3'786'825'600'000;
        config.data_folder = data_folder_;
        return config;
    }
    std::vector<core::loader::BootLibraryEntry> library_entries() override { return {}; }
    std::optional<core::loader::CompanionDumps> find_companion_dumps(const std::filesystem::path&) override {
        return std::nullopt;
    }
    std::optional<core::loader::SmdhTitles> read_smdh(std::span<const std::uint8_t>) override { return std::nullopt; }
    std::optional<std::filesystem::path> take_pending_recording() override { return std::nullopt; }
    std::optional<std::filesystem::path> take_pending_replay() override { return std::nullopt; }
    std::optional<std::array<std::uint8_t, 16>> take_launch_parameter() override { return std::nullopt; }
    void set_notice(std::string) override {}
    // The shell takes ownership of the game here, so the machine lives as long as the shell. The
    // optional being filled is also how booted() tells that a game was really installed.
    void install_running_game(core::loader::RunningGame game) override { running = std::move(game); }
    void forget_capture_sources() override {}
    void attach_camera(core::Machine&) override {}
    void attach_microphone(core::Machine&) override {}
    void attach_room(core::Machine&) override {}
    void reset_play_state() override {}

    std::optional<core::loader::RunningGame> running;

private:
    std::filesystem::path data_folder_;
};

const std::filesystem::path& scratch_folder() {
    // The static's initialiser runs on the first call alone, so every caller gets the same folder.
    // The process id in its name keeps two runs at once from sharing files.
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() / fmt::format("save_state-{}", ::getpid());
        // With an error code the call does not throw; a folder that could not be made shows up
        // later, when something tries to use it.
        std::error_code ignored;
        std::filesystem::create_directories(path / "data", ignored);
        return path;
    }();
    return folder;
}

// The booted demo, made on first use and kept for the run.
struct Booted {
    DemoShell shell{scratch_folder() / "data"};
    std::optional<std::string> error;
    std::vector<std::uint8_t> image;
    std::size_t memory_bytes = 0;

    // Valid only while error is empty: it dereferences the optional without a check.
    core::Machine& machine() { return *shell.running->machine; }
};

#ifdef ORVANE_DEMO_3DS
Booted& booted() {
    // A failed boot is kept as well, so later callers see the same error and the boot is not tried
    // again.
    static Booted b = [] {
        Booted made;
        auto result = core::loader::boot_title(made.shell, ORVANE_DEMO_3DS);
        if (!result || !made.shell.running) {
            made.error = result ? "the boot installed no game" : result.error().message;
            return made;
        }
        for (int frame = 0; frame < 60; ++frame) core::run_frame(made.machine());
        const auto& physical = made.machine().memory.physical;
        // The same four blocks that print_figures writes out for lz4, so both sides' rates are
        // over the same number of bytes.
        made.memory_bytes = physical.fcram.size() + physical.vram.size() + physical.dsp_ram.size() +
                            physical.axi_wram.size();
        return made;
    }();
    return b;
}
#endif

// Totals over every call of a benchmark function. The library may call one several times while it
// settles on an iteration count, and those runs count towards the mean too.
struct Timing {
    double seconds = 0;
    std::uint64_t runs = 0;
    double mean() const { return runs == 0 ? 0 : seconds / static_cast<double>(runs); }
};
Timing save_timing;
Timing load_timing;

#ifdef ORVANE_DEMO_3DS
void save(benchmark::State& state) {
    Booted& b = booted();
    if (b.error) {
        state.SkipWithError(b.error->c_str());
        return;
    }
    for (auto _ : state) {
        // The clock is read right around the save, so moving the image into place below stays out
        // of save_timing, though it is inside the library's own measurement.
        const auto start = Clock::now();
        auto image = core::state::save_state(b.machine());
        save_timing.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        save_timing.runs += 1;
        if (!image) {
            state.SkipWithError(image.error().message.c_str());
            return;
        }
        // The last image outlives the benchmark: load reads it and print_figures reports its size.
        b.image = std::move(*image);
    }
    // Counts the memories' uncompressed bytes, not the image's, so the rate does not depend on how
    // well they pack.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.memory_bytes));
    state.counters["image_bytes"] = static_cast<double>(b.image.size());
}

void load(benchmark::State& state) {
    Booted& b = booted();
    // Relies on save having run earlier in this process; a filter that selects load alone ends
    // here with "nothing was saved".
    if (b.error || b.image.empty()) {
        state.SkipWithError(b.error ? b.error->c_str() : "nothing was saved");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        auto loaded = core::state::load_state(b.machine(), b.image);
        load_timing.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        load_timing.runs += 1;
        if (!loaded) {
            state.SkipWithError(loaded.error().message.c_str());
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.memory_bytes));
}

// The registration order matters, as the library runs save first and load needs its image.
BENCHMARK(save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(load)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The lz4 tool over the same four memories, one file after another, the
// best of three runs; none when the tool is missing.
std::optional<double> lz4_seconds(const std::string& arguments, const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    std::optional<double> best;
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        // -f lets the second and third runs overwrite the first one's output. The measured time
        // covers the whole command, including starting the process and its file reads and writes.
        const std::string command = fmt::format("lz4 {} -q -f '{}' '{}'", arguments, from.string(), to.string());
        // One failing run discards any earlier times, so the result is either the best of three or
        // none.
        if (std::system(command.c_str()) != 0) return std::nullopt;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!best || seconds < *best) best = seconds;
    }
    return best;
}

void print_figures() {
    Booted& b = booted();
    if (b.error || save_timing.runs == 0 || load_timing.runs == 0) return;
    const auto& physical = b.machine().memory.physical;
    const std::filesystem::path raw = scratch_folder() / "memories.bin";
    {
        // The inner scope closes the stream, which flushes it before lz4 opens the file.
        std::ofstream out(raw, std::ios::binary);
        for (const auto* block : {&physical.fcram, &physical.vram, &physical.dsp_ram, &physical.axi_wram}) {
            out.write(reinterpret_cast<const char*>(block->data()), static_cast<std::streamsize>(block->size()));
        }
    }
    const std::filesystem::path packed = scratch_folder() / "memories.lz4";
    // Has to come before the decompression, whose input is the file this leaves behind; if it
    // fails, decompression is not attempted.
    const std::optional<double> compress = lz4_seconds("-1", raw, packed);
    const std::optional<double> decompress =
        compress ? lz4_seconds("-d", packed, scratch_folder() / "memories.out") : std::nullopt;

    const double megabytes = static_cast<double>(b.memory_bytes) / 1e6;
    auto line = [&](const char* what, double ours, std::optional<double> tool) {
        std::printf("%s: %.1f ms, %.0f MB/s", what, ours * 1e3, megabytes / ours);
        if (tool) {
            // A ratio of rates, so above 1 means ours is faster: 100 MB in 0.05 s against 0.1 s is
            // 2000 / 1000 = 2.00.
            std::printf("; lz4 %.1f ms, %.0f MB/s; ours / lz4 %.2f", *tool * 1e3, megabytes / *tool,
                        (megabytes / ours) / (megabytes / *tool));
        } else {
            std::printf("; lz4 not run");
        }
        std::printf("\n");
    };
    std::printf("four memories: %.1f MB, image %.1f MB\n", megabytes, static_cast<double>(b.image.size()) / 1e6);
    line("save", save_timing.mean(), compress);
    line("load", load_timing.mean(), decompress);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
#ifdef ORVANE_DEMO_3DS
    // Comes before the folder is removed, since it writes its files there.
    print_figures();
#endif
    std::error_code ignored;
    std::filesystem::remove_all(scratch_folder(), ignored);
    benchmark::Shutdown();
    return 0;
}

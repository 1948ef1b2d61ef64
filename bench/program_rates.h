#pragma once
// What the interpreter benchmarks share: the compiled sort-and-checksum
// program built once per variant, qemu-arm's rate on it, and a reporter that
// keeps each benchmark's rate for the comparisons printed at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "../tests/orvane-cpu/program/compiled_program.h"
#include "build_paths.h"

namespace program_rates {

// Keeps each benchmark's guest_ips: the median when the run was repeated,
// else the one run.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto found = run.counters.find("guest_ips");
            if (found == run.counters.end() || run.error_occurred) continue;
            auto& rates = rates_[run.run_name.function_name];
            if (run.run_type == Run::RT_Iteration) {
                rates.single = found->second.value;
            } else if (run.aggregate_name == "median") {
                rates.median = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> rate(const std::string& name) const {
        auto found = rates_.find(name);
        if (found == rates_.end()) return std::nullopt;
        return found->second.median ? found->second.median : found->second.single;
    }
    bool empty() const { return rates_.empty(); }

private:
    struct Rates {
        std::optional<double> single;
        std::optional<double> median;
    };
    std::map<std::string, Rates> rates_;
};

// The variant built into a folder of its own under `folder` on first use;
// the caller removes `folder` at the end.
inline platform::Result<orvane_cpu_program::Built>& compiled_program(
    const std::filesystem::path& folder, const orvane_cpu_program::Variant& variant = orvane_cpu_program::arm_variant) {
    static std::map<std::string, platform::Result<orvane_cpu_program::Built>> built;
    auto found = built.find(variant.name);
    if (found == built.end()) {
        auto out = folder / variant.name;
        std::error_code ignored;
        std::filesystem::create_directories(out, ignored);
        auto sources = std::filesystem::path(ORVANE_CPU_PROGRAM_SOURCES);
        found = built.emplace(variant.name, orvane_cpu_program::build(sources, out, variant)).first;
    }
    return found->second;
}

// Times `rounds` of the program in the bare executor loop per iteration,
// from a fresh CPU state each time; Thumb programs run the loop that follows
// switches between the instruction sets.
inline void run_bare_loop(benchmark::State& state, const platform::Result<orvane_cpu_program::Built>& program,
                          std::uint32_t rounds) {
    if (!program) {
        state.SkipWithError(program.error().message.c_str());
        return;
    }
    orvane_cpu_program::Machine machine(program->image);
    std::uint64_t executed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            orvane_cpu_program::run_on_interpreter(machine, rounds, executed, program->thumb, program->thumb));
    }
    state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}

// qemu-arm's guest instructions per second on the program: every round runs
// the same instructions, so the interpreter's counts for one and two rounds
// give the count of any number of rounds, and qemu's times for two round
// counts give its rate with its start-up cancelled out. None when qemu-arm
// cannot run it.
inline std::optional<double> qemu_program_rate(const orvane_cpu_program::Built& program) {
    orvane_cpu_program::Machine machine(program.image);
    std::uint64_t one = 0, two = 0;
    orvane_cpu_program::run_on_interpreter(machine, 1, one, program.thumb, program.thumb);
    orvane_cpu_program::run_on_interpreter(machine, 2, two, program.thumb, program.thumb);
    const double per_round = static_cast<double>(two - one);
    constexpr std::uint32_t short_run = 200, long_run = 4200;
    std::optional<double> times[2];
    for (int k = 0; k < 2; ++k) {
        auto start = std::chrono::steady_clock::now();
        auto ran = orvane_cpu_program::run_on_qemu(program.qemu_executable, k == 0 ? short_run : long_run);
        if (ran) times[k] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!times[0] || !times[1] || *times[1] <= *times[0]) return std::nullopt;
    return per_round * (long_run - short_run) / (*times[1] - *times[0]);
}

}  // namespace program_rates

// Guest instructions per second of the ARM interpreter on a loop of data
// processing, MLA and conditional branches, over a bus that resolves every
// access through a table of 4 KiB host pages. When qemu-arm is on the PATH the
// run ends with qemu's rate on the same loop and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "../tests/orvane-cpu/ips_workload.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

using namespace orvane_cpu_workload;

constexpr std::uint32_t iterations = 1'000'000;

void interpreter_loop(benchmark::State& state) {
    const std::vector<std::uint32_t> code = workload_code(iterations);
    std::vector<std::uint8_t> memory(0x1000);
    std::memcpy(memory.data(), code.data(), 4 * code.size());
    PagedBus bus;
    bus.map(code_base, memory);
    const std::uint32_t end = code_base + static_cast<std::uint32_t>(4 * code.size());

    std::uint64_t executed = 0;
    for (auto _ : state) {
        orvane_cpu::CpuState cpu;
        cpu.regs[15] = code_base;
        executed += run_until(cpu, bus, end);
        benchmark::DoNotOptimize(cpu.regs[4]);
    }
    state.counters["guest_ips"] = benchmark::Counter(static_cast<double>(executed), benchmark::Counter::kIsRate);
}
BENCHMARK(interpreter_loop)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps the interpreter's rate for the closing comparison: the median when
// the run was repeated, else the one run.
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            auto found = run.counters.find("guest_ips");
            if (found == run.counters.end()) continue;
            if (run.run_type == Run::RT_Iteration) {
                single = found->second.value;
            } else if (run.aggregate_name == "median") {
                median = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::optional<double> rate() const { return median ? median : single; }

private:
    std::optional<double> single;
    std::optional<double> median;
};

void put_u32(std::string& out, std::uint32_t value) {
    for (unsigned k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

// A static Linux ARM executable of one loadable segment: the loop, then
// exit(0). Built by hand so the comparison needs no cross compiler.
std::string loop_executable(std::uint32_t loop_iterations) {
    const std::vector<std::uint32_t> code = workload_code(loop_iterations, {
        0xE3A00000,  // mov r0, #0
        0xE3A07001,  // mov r7, #1 (exit)
        0xEF000000,  // svc #0
    });
    constexpr std::uint32_t headers = 52 + 32;
    const auto size = static_cast<std::uint32_t>(headers + 4 * code.size());
    std::string elf = {'\x7F', 'E', 'L', 'F', 1, 1, 1, 0};
    elf.resize(16, '\0');
    put_u16(elf, 2);                    // executable
    put_u16(elf, 40);                   // ARM
    put_u32(elf, 1);
    put_u32(elf, code_base + headers);  // entry
    put_u32(elf, 52);                   // program headers
    put_u32(elf, 0);                    // no sections
    put_u32(elf, 0x05000000);           // EABI version 5
    put_u16(elf, 52);
    put_u16(elf, 32);
    put_u16(elf, 1);
    put_u16(elf, 40);
    put_u16(elf, 0);
    put_u16(elf, 0);
    put_u32(elf, 1);                    // PT_LOAD
    put_u32(elf, 0);
    put_u32(elf, code_base);
    put_u32(elf, code_base);
    put_u32(elf, size);
    put_u32(elf, size);
    put_u32(elf, 5);                    // read, execute
    put_u32(elf, 0x1000);
    for (std::uint32_t word : code) put_u32(elf, word);
    return elf;
}

// Seconds qemu-arm takes for the loop, start-up included; none when it
// cannot run.
std::optional<double> time_on_qemu(const std::filesystem::path& program) {
    platform::ProcessOptions options;
    options.argv = {"qemu-arm", "-cpu", "arm11mpcore", program.string()};
    options.stdout_mode = platform::Stream::Null;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(120);
    auto start = std::chrono::steady_clock::now();
    auto ran = platform::run_process(options);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ran || !ran->success()) return std::nullopt;
    return seconds;
}

// qemu's rate from two loop lengths, so that its start-up cancels out.
void compare_with_qemu(double interpreter_rate) {
    constexpr std::uint32_t short_loop = 10'000'000, long_loop = 110'000'000;
    auto folder = std::filesystem::temp_directory_path() / fmt::format("cpu_ips-{}", ::getpid());
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    std::optional<double> short_time, long_time;
    for (auto [length, slot] : {std::pair{short_loop, &short_time}, std::pair{long_loop, &long_time}}) {
        auto path = folder / fmt::format("loop-{}", length);
        if (!platform::write_file_atomic(path, loop_executable(length))) break;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        *slot = time_on_qemu(path);
    }
    std::filesystem::remove_all(folder, ignored);
    if (!short_time || !long_time || *long_time <= *short_time) {
        std::printf("qemu-arm: not available, no comparison\n");
        return;
    }
    const double guest = static_cast<double>(workload_instructions(long_loop) - workload_instructions(short_loop));
    const double qemu_rate = guest / (*long_time - *short_time);
    std::printf("interpreter: %.1f million ARM instructions per second\n", interpreter_rate / 1e6);
    std::printf("qemu-arm:    %.1f million ARM instructions per second\n", qemu_rate / 1e6);
    std::printf("ratio:       the interpreter runs at %.3f of qemu's rate\n", interpreter_rate / qemu_rate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (auto rate = reporter.rate()) compare_with_qemu(*rate);
    benchmark::Shutdown();
    return 0;
}

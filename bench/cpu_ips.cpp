// Guest instructions per second of the ARM interpreter on two workloads, over
// a bus that resolves every access through a table of 4 KiB host pages: a
// hand-written loop of data processing, MLA and conditional branches, and a
// compiled C program (a heap sort and a checksum over 8 KiB, built with
// arm-none-eabi-gcc at startup). When qemu-arm is on the PATH the run ends
// with qemu's rate on the same code and the ratio of the two.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include <fmt/format.h>

#include "../tests/orvane-cpu/ips_workload.h"
#include "../tests/orvane-cpu/program/compiled_program.h"
#include "platform/file.h"
#include "platform/process.h"
#include "program_rates.h"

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

// The folder the compiled program is built in; main removes it at the end.
const std::filesystem::path& program_folder() {
    static const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / fmt::format("cpu_ips-program-{}", ::getpid());
    return folder;
}

constexpr std::uint32_t program_rounds = 20;

void interpreter_program(benchmark::State& state) {
    program_rates::run_bare_loop(state, program_rates::compiled_program(program_folder()), program_rounds);
}
BENCHMARK(interpreter_program)->Unit(benchmark::kMillisecond)->MinTime(1.0);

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

void print_comparison(const char* workload, double interpreter_rate, double qemu_rate) {
    std::printf("%s:\n", workload);
    std::printf("  interpreter: %.1f million ARM instructions per second\n", interpreter_rate / 1e6);
    std::printf("  qemu-arm:    %.1f million ARM instructions per second\n", qemu_rate / 1e6);
    std::printf("  ratio:       the interpreter runs at %.3f of qemu's rate\n", interpreter_rate / qemu_rate);
}

// qemu's rate from two loop lengths, so that its start-up cancels out.
void compare_loop_with_qemu(double interpreter_rate) {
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
    print_comparison("loop", interpreter_rate, guest / (*long_time - *short_time));
}

// The same for the compiled program.
void compare_program_with_qemu(double interpreter_rate) {
    auto& program = program_rates::compiled_program(program_folder());
    if (!program) return;
    std::optional<double> qemu_rate = program_rates::qemu_program_rate(*program);
    if (!qemu_rate) {
        std::printf("qemu-arm: not available for the compiled program, no comparison\n");
        return;
    }
    print_comparison("compiled program", interpreter_rate, *qemu_rate);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    program_rates::Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (auto rate = reporter.rate("interpreter_loop")) compare_loop_with_qemu(*rate);
    if (auto rate = reporter.rate("interpreter_program")) compare_program_with_qemu(*rate);
    std::error_code ignored;
    std::filesystem::remove_all(program_folder(), ignored);
    benchmark::Shutdown();
    return 0;
}

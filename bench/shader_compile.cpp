// Time and peak resident memory (above what was resident before) of compile_program at both tiers, on a
// straight program, on one with nested loops and masked regions, and on the
// largest plan the planner accepts (a routine called from many places).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/jit/plan.h"
#include "orvane_gpu/shader/unit.h"

namespace {

using namespace orvane_gpu::shader;

// Normal format: opcode 26-31, dest 21-25, source 1 (7 bits) 12-18, source 2
// (5 bits) 7-11, descriptor 0-6. Flow: opcode, selector 22-25, dst 10-21, num 0-7.
constexpr std::uint32_t normal(std::uint32_t opcode, std::uint32_t dest, std::uint32_t src1, std::uint32_t src2) {
    return opcode << 26 | dest << 21 | src1 << 12 | src2 << 7;
}
constexpr std::uint32_t flow(std::uint32_t opcode, std::uint32_t select, std::uint32_t dst, std::uint32_t num) {
    return opcode << 26 | select << 22 | dst << 10 | num;
}
constexpr std::uint32_t add = 0x00, dp4 = 0x02, mul = 0x08, mov = 0x13, end = 0x22, call = 0x24, ifc = 0x28,
                        loop = 0x29, cmp = 0x2E;
constexpr std::uint32_t identity = 0x1B;

ShaderUnit unit_of(const std::vector<std::uint32_t>& words) {
    ShaderUnit unit = create_shader_unit();
    unit.descriptors[0] = 0xF | identity << 5 | identity << 14 | identity << 23;
    unit.program.fill(end << 26);
    std::copy(words.begin(), words.end(), unit.program.begin());
    prepare_program(unit);
    return unit;
}

ShaderUnit straight_program() {
    std::vector<std::uint32_t> w;
    for (unsigned i = 0; i < 96; ++i) w.push_back(normal(i % 3 == 0 ? dp4 : i % 3 == 1 ? mul : add, 16 + i % 16, 32 + i, i % 16));
    for (unsigned o = 0; o < 8; ++o) w.push_back(normal(mov, o, 16 + o, 0));
    return unit_of(w);
}

// Two nested loops around IFC regions over arithmetic.
ShaderUnit loops_and_regions() {
    std::vector<std::uint32_t> w;
    w.push_back(flow(loop, 0, 20, 0));     // 0: outer loop to 20
    w.push_back(flow(loop, 1, 18, 0));     // 1: inner loop to 18
    w.push_back(cmp << 26 | 2u << 24 | 2u << 21 | 32u << 12 | 1u << 7);  // 2: cmp c0 < v1
    w.push_back(flow(ifc, 0x8, 8, 4));     // 3: IFC x: then 4-7, else 8-11
    for (unsigned i = 0; i < 8; ++i) w.push_back(normal(i % 2 ? mul : add, 16 + i % 4, 33 + i, i % 4));
    w.push_back(flow(ifc, 0x4, 15, 3));    // 12: IFC y: then 13-14, else 15-17
    for (unsigned i = 0; i < 6; ++i) w.push_back(normal(add, 17, 40 + i, 17 - 16 + i % 2));
    w.push_back(normal(add, 0, 32, 16));   // 19
    w.push_back(normal(mov, 1, 33, 17));   // 20
    return unit_of(w);
}

// A routine of `routine` Adds called from `sites` places, with `padding`
// Nops after the calls: the plan grows by `sites` per routine instruction.
ShaderUnit call_sites(unsigned sites, unsigned routine, unsigned padding) {
    std::vector<std::uint32_t> w;
    std::uint32_t start = sites + padding + 1;
    for (unsigned i = 0; i < sites; ++i) w.push_back(flow(call, 0, start, routine));
    for (unsigned i = 0; i < padding; ++i) w.push_back(0x21u << 26);  // Nop
    w.push_back(end << 26);
    for (unsigned i = 0; i < routine; ++i) w.push_back(normal(add, 16 + i % 8, 32 + i % 96, 16 + (i + 1) % 8));
    w.push_back(normal(mov, 0, 16, 0));
    return unit_of(w);
}

std::size_t plan_size(const ShaderUnit& unit) {
    auto plan = orvane_gpu::shader::jit::plan_program(*unit.prepared, unit.entry_point);
    return plan ? plan->states.size() : 0;
}

ShaderUnit largest_plan() {
    constexpr unsigned sites = 70;
    std::size_t base = plan_size(call_sites(sites, 100, 0));
    std::size_t per = plan_size(call_sites(sites, 101, 0)) - base;
    auto routine = static_cast<unsigned>(100 + (orvane_gpu::shader::jit::max_plan_states - base) / per);
    auto padding = static_cast<unsigned>(orvane_gpu::shader::jit::max_plan_states - plan_size(call_sites(sites, routine, 0)));
    return call_sites(sites, routine, padding);
}

// A field of /proc/self/status in MiB: VmRSS now, VmHWM the peak since the
// last reset.
double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0.0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void compile(benchmark::State& state, ShaderUnit (*make)()) {
    ShaderUnit unit = make();
    bool full = state.range(0) != 0;
    double peak = 0;
    for (auto _ : state) {
        reset_peak();
        double before = status_mib("VmRSS");
        auto compiled = compile_program(*unit.prepared, unit.entry_point, full);
        peak = std::max(peak, status_mib("VmHWM") - before);
        if (!compiled) state.SkipWithError("not compiled");
        benchmark::DoNotOptimize(compiled);
    }
    state.counters["plan_states"] = static_cast<double>(plan_size(unit));
    state.counters["peak_MiB"] = peak;  // above the resident memory before the compile
}

BENCHMARK_CAPTURE(compile, straight, straight_program)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compile, loops_and_regions, loops_and_regions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(compile, largest_plan, largest_plan)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

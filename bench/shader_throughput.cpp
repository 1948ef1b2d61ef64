// Vertices per second of the shader executors on a vertex program shaped like
// a game's: position through a 4 x 4 uniform matrix, a normalised normal,
// two light terms, colour and texture coordinate, over 4,096 vertices. The
// compiled rows compile ahead of the timed loop. After the runs every row's
// rate is printed with its ratio to the reference interpreter.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>

#include "orvane_gpu/shader/compiled.h"
#include "orvane_gpu/shader/interpreter.h"
#include "orvane_gpu/shader/jit/compile.h"
#include "orvane_gpu/shader/shade.h"

namespace {

using namespace orvane_gpu::shader;

constexpr std::size_t vertex_count = 4096;

// Normal format: opcode 26-31, dest 21-25, source 1 (7 bits) 12-18, source 2
// (5 bits) 7-11, descriptor 0-6.
constexpr std::uint32_t normal(std::uint32_t opcode, std::uint32_t dest, std::uint32_t src1, std::uint32_t src2,
                               std::uint32_t descriptor) {
    return opcode << 26 | dest << 21 | src1 << 12 | src2 << 7 | descriptor;
}
// MAD format: dest 24-28, source 1 (5 bits) 17-21, source 2 (7 bits) 10-16,
// source 3 (5 bits) 5-9, descriptor 0-4.
constexpr std::uint32_t mad(std::uint32_t dest, std::uint32_t src1, std::uint32_t src2, std::uint32_t src3,
                            std::uint32_t descriptor) {
    return 0x38u << 26 | dest << 24 | src1 << 17 | src2 << 10 | src3 << 5 | descriptor;
}

constexpr std::uint32_t add = 0x00, dp3 = 0x01, dp4 = 0x02, mul = 0x08, max = 0x0C, rsq = 0x0F, mov = 0x13;
constexpr std::uint32_t v(unsigned n) { return n; }
constexpr std::uint32_t r(unsigned n) { return 16 + n; }
constexpr std::uint32_t c(unsigned n) { return 32 + n; }
constexpr std::uint32_t identity = 0x1B;

ShaderUnit game_like_unit() {
    ShaderUnit unit = create_shader_unit();
    // Descriptors: 0 all components, 1-4 one component each, 5 source 2 as xxxx.
    unit.descriptors[0] = 0xF | identity << 5 | identity << 14 | identity << 23;
    for (unsigned i = 0; i < 4; ++i) unit.descriptors[1 + i] = (8u >> i) | identity << 5 | identity << 14 | identity << 23;
    unit.descriptors[5] = 0xF | identity << 5 | 0x00u << 14 | identity << 23;
    const std::uint32_t words[] = {
        normal(dp4, 0, c(0), v(0), 1),  // o0.x = c0 . v0
        normal(dp4, 0, c(1), v(0), 2),
        normal(dp4, 0, c(2), v(0), 3),
        normal(dp4, 0, c(3), v(0), 4),
        normal(dp3, r(1), v(1), v(1), 0),  // |n|^2
        normal(rsq, r(1), r(1), r(1), 0),
        normal(mul, r(2), v(1), r(1), 5),  // n / |n|
        normal(mov, r(6), c(12), v(0), 0),  // ambient
        normal(dp3, r(3), c(8), r(2), 0),   // first light
        normal(max, r(3), c(10), r(3), 0),
        mad(r(4), r(3), c(9), r(6), 0),
        normal(dp3, r(5), c(13), r(2), 0),  // second light
        normal(max, r(5), c(10), r(5), 0),
        mad(r(4), r(5), c(11), r(4), 0),
        normal(mul, 1, c(14), r(4), 0),  // o1 = material colour * light
        normal(mov, 2, v(2), v(0), 0),   // o2 = texture coordinate
        normal(add, 3, c(15), v(3), 0),  // o3 = vertex colour + bias
        0x22u << 26,                     // End
    };
    std::copy(std::begin(words), std::end(words), unit.program.begin());
    for (std::size_t i = 0; i < float_uniform_count; ++i)
        unit.float_uniforms[i] = {0.25f * float(i % 7), 0.5f, -0.125f * float(i % 5), 1.0f};
    unit.float_uniforms[10] = {0, 0, 0, 0};
    prepare_program(unit);
    return unit;
}

std::vector<Registers> vertices() {
    std::vector<Registers> records(vertex_count);
    for (std::size_t i = 0; i < vertex_count; ++i) {
        float t = float(i) * 0.01f;
        records[i][0] = {std::sin(t), std::cos(t), t, 1.0f};
        records[i][1] = {std::cos(t), 0.5f, std::sin(t), 0.0f};
        records[i][2] = {t, 1.0f - t, 0.0f, 1.0f};
        records[i][3] = {0.5f, 0.25f, 0.75f, 1.0f};
    }
    return records;
}

void count_vertices(benchmark::State& state) {
    state.counters["vertices_per_second"] =
        benchmark::Counter(double(vertex_count), benchmark::Counter::kIsIterationInvariantRate);
}

void interpreter_per_vertex(benchmark::State& state) {
    ShaderUnit unit = game_like_unit();
    auto records = vertices();
    std::vector<Registers> outputs(vertex_count);
    InvocationState invocation;
    for (auto _ : state) {
        for (std::size_t i = 0; i < vertex_count; ++i) {
            invocation.inputs = records[i];
            run_interpreter(unit, unit.prepared->instructions, invocation);
            outputs[i] = invocation.outputs;
        }
        benchmark::DoNotOptimize(outputs.data());
    }
    count_vertices(state);
}
BENCHMARK(interpreter_per_vertex);

// The batched interpreter as shading runs it, in groups of eight with the
// uniforms built once per call (shade_vertices itself would switch to
// compiled code once the compile service has it).
void batched_interpreter(benchmark::State& state) {
    ShaderUnit unit = game_like_unit();
    auto records = vertices();
    std::vector<Registers> outputs(vertex_count);
    std::vector<BlockEntry> block_stack;
    std::vector<PathResult> results;
    BatchUniforms uniforms;
    for (auto _ : state) {
        build_batch_uniforms(unit, uniforms);
        for (std::size_t first = 0; first < vertex_count; first += batch_lanes)
            shade_batch(unit, uniforms, *unit.prepared, std::span(records).subspan(first, batch_lanes),
                        std::span(outputs).subspan(first, batch_lanes), block_stack, results);
        benchmark::DoNotOptimize(outputs.data());
    }
    count_vertices(state);
}
BENCHMARK(batched_interpreter);

void compiled_vertices(benchmark::State& state, bool full) {
    ShaderUnit unit = game_like_unit();
    auto records = vertices();
    auto compiled = compile_program(*unit.prepared, unit.entry_point, full);
    if (!compiled) {
        state.SkipWithError("the program did not compile");
        return;
    }
    std::vector<Registers> outputs(vertex_count);
    for (auto _ : state) {
        BatchContext context;
        context.unit = &unit;
        context.program = unit.prepared.get();
        run_compiled_vertices(*compiled, unit, *unit.prepared, records, outputs, context);
        benchmark::DoNotOptimize(outputs.data());
    }
    count_vertices(state);
}
BENCHMARK_CAPTURE(compiled_vertices, first_tier, false);
BENCHMARK_CAPTURE(compiled_vertices, full_tier, true);

// The console's report, remembering each row's rate.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("vertices_per_second");
            if (it != run.counters.end() && !run.error_occurred) rates.emplace_back(run.benchmark_name(), it->second.value);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::vector<std::pair<std::string, double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double reference = 0;
    for (const auto& [name, rate] : reporter.rates)
        if (name == "interpreter_per_vertex") reference = rate;
    for (const auto& [name, rate] : reporter.rates) {
        if (reference > 0)
            fmt::print("{}: {:.0f} vertices per second, {:.2f}x the interpreter\n", name, rate, rate / reference);
        else
            fmt::print("{}: {:.0f} vertices per second\n", name, rate);
    }
    return 0;
}

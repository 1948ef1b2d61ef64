#pragma once
// The differential test: seeded programs, inputs and uniforms shaded by an
// executor and by run_interpreter, compared component by component (equal
// bits, or both NaN). Each executor adds a row to its test's table.
//
// SHADER_DIFF_SEED and SHADER_DIFF_COUNT override a run's first seed and its
// number of cases; case i uses seed + i, so a seed and a count reproduce a run
// and a larger count lengthens it.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generator.h"

namespace shader_test {

using VertexExecutor = std::function<std::vector<orvane_gpu::shader::Registers>(
    const orvane_gpu::shader::ShaderUnit&, std::span<const orvane_gpu::shader::Registers>)>;
using GeometryExecutor = std::function<std::vector<std::vector<orvane_gpu::shader::Triangle>>(
    const orvane_gpu::shader::ShaderUnit&, std::span<const orvane_gpu::shader::Registers>)>;

struct Executor {
    std::string_view name;
    VertexExecutor vertex;      // may be empty
    GeometryExecutor geometry;  // may be empty
};

struct DifferentialOptions {
    std::uint64_t seed = 1;
    std::uint32_t count = 100;
    std::uint32_t inputs = 9;  // records per case, or 1 to `inputs` with `vary_inputs`
    bool vary_inputs = false;
    bool denormals = true;
    GeneratorOptions generator;
};

// The reference: run_interpreter per record, on the unit's prepared program.
std::vector<orvane_gpu::shader::Registers> reference_vertices(const orvane_gpu::shader::ShaderUnit& unit,
                                                              std::span<const orvane_gpu::shader::Registers> inputs);
std::vector<std::vector<orvane_gpu::shader::Triangle>> reference_geometry(
    const orvane_gpu::shader::ShaderUnit& unit, std::span<const orvane_gpu::shader::Registers> inputs);

// Runs the cases; every mismatch adds a test failure with the seed, the
// listing, the inputs, the uniforms and both results (at most a few per run).
void run_differential(const Executor& executor, DifferentialOptions options);

// Equal bits, or both NaN, in every component.
bool same_registers(const orvane_gpu::shader::Registers& a, const orvane_gpu::shader::Registers& b);
bool same_triangle_lists(const std::vector<std::vector<orvane_gpu::shader::Triangle>>& a,
                         const std::vector<std::vector<orvane_gpu::shader::Triangle>>& b);

// Text of a case for failure reports.
std::string describe_unit(const orvane_gpu::shader::ShaderUnit& unit);
std::string describe_registers(const orvane_gpu::shader::Registers& registers);

}  // namespace shader_test

/*
 * Derives a shader unit and its input records from one seed, shades them with an executor and with
 * run_interpreter, and reports where the two disagree. run_differential drives each case:
 * generate, prepare, shade both ways, compare. The reference functions read the unit's prepared
 * instructions, so prepare_program has to come before them. One comparison helper serves vertex
 * outputs and triangle corners alike, and the describe functions turn a failing case into text
 * that can be studied without running it again.
 */
#include "differential.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "encoder.h"
#include "orvane_gpu/shader/arith.h"
#include "platform/text.h"
#include "values.h"

namespace shader_test {

using namespace orvane_gpu::shader;

namespace {

// An empty variable counts as unset, so setting it to nothing keeps the caller's option.
std::optional<std::uint64_t> env_number(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0) return std::nullopt;
    return platform::parse_u64(text);
}

bool first_difference(const Registers& a, const Registers& b, std::string* where) {
    for (unsigned r = 0; r < 16; ++r)
        for (unsigned k = 0; k < 4; ++k)
            if (!same_result(a[r][k], b[r][k])) {
                if (where) *where = fmt::format("o{}.{}", r, "xyzw"[k]);
                return false;
            }
    return true;
}

// Where the program lives: the regions the generator writes, up to their
// last non-End word.
std::string program_listing(const ShaderUnit& unit) {
    std::string out;
    std::uint32_t end_word = encode(Flow{Opcode::End});
    for (std::uint32_t base = 0; base < program_words; base += 1024) {
        std::uint32_t last = base;
        for (std::uint32_t pc = base; pc < base + 1024; ++pc)
            if (unit.program[pc] != end_word) last = pc + 1;
        // `last` is one past the final non-End word. With code at 0 to 4 it is 5, and the listing
        // covers 0 to 5, showing one word after the code. A region of End words alone keeps last
        // equal to base and is left out.
        if (last > base) out += listing(unit, base, last - base + 1);
    }
    return out;
}

}  // namespace

bool same_registers(const Registers& a, const Registers& b) { return first_difference(a, b, nullptr); }

// Order counts at both levels: lists are matched by record and triangles by position. Each size is
// checked before `b` is indexed.
bool same_triangle_lists(const std::vector<std::vector<Triangle>>& a, const std::vector<std::vector<Triangle>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (std::size_t t = 0; t < a[i].size(); ++t)
            for (unsigned corner = 0; corner < 3; ++corner)
                if (!same_registers(a[i][t][corner], b[i][t][corner])) return false;
    }
    return true;
}

std::string describe_registers(const Registers& registers) {
    std::string out;
    for (unsigned r = 0; r < 16; ++r) {
        const Vec4& v = registers[r];
        out += fmt::format("  {:2}: {} [{:08X} {:08X} {:08X} {:08X}]\n", r, vector_text(v), bits_of(v[0]), bits_of(v[1]),
                           bits_of(v[2]), bits_of(v[3]));
    }
    return out;
}

std::string describe_unit(const ShaderUnit& unit) {
    std::string out = fmt::format("entry {}, bools 0x{:04X}, ints [{:08X}, {:08X}, {:08X}, {:08X}]\nuniforms:\n", unit.entry_point,
                                  unit.bool_uniforms, unit.int_uniforms[0], unit.int_uniforms[1], unit.int_uniforms[2],
                                  unit.int_uniforms[3]);
    for (std::size_t i = 0; i < float_uniform_count; ++i) {
        const Vec4& v = unit.float_uniforms[i];
        out += fmt::format("  c{}: {}\n", i, vector_text(v));
    }
    out += "program:\n" + program_listing(unit);
    return out;
}

std::vector<Registers> reference_vertices(const ShaderUnit& unit, std::span<const Registers> inputs) {
    std::vector<Registers> out;
    // One state serves the whole batch and just its inputs are replaced here, so whatever else a
    // run leaves in it is still there when the next record starts.
    InvocationState state;
    for (const Registers& in : inputs) {
        state.inputs = in;
        run_interpreter(unit, unit.prepared->instructions, state);
        out.push_back(state.outputs);
    }
    return out;
}

std::vector<std::vector<Triangle>> reference_geometry(const ShaderUnit& unit, std::span<const Registers> inputs) {
    std::vector<std::vector<Triangle>> out;
    InvocationState state;
    for (const Registers& in : inputs) {
        // A new context for each record keeps its triangles apart from the previous record's and
        // lets the list be moved out afterwards.
        EmitContext emit;
        state.inputs = in;
        run_interpreter(unit, unit.prepared->instructions, state, &emit);
        out.push_back(std::move(emit.triangles));
    }
    return out;
}

void run_differential(const Executor& executor, DifferentialOptions options) {
    // `options` is a copy, so these overrides end with this call.
    if (auto seed = env_number("SHADER_DIFF_SEED")) options.seed = *seed;
    if (auto count = env_number("SHADER_DIFF_COUNT")) options.count = static_cast<std::uint32_t>(*count);
    int reported = 0;
    // A case reports at most once, because every report is followed by a break or continue, so
    // `reported` counts failing cases and the third one ends the run.
    for (std::uint32_t n = 0; n < options.count && reported < 3; ++n) {
        std::uint64_t seed = options.seed + n;
        // Program, uniforms, record count and inputs all draw from this one Rng in turn, so an
        // added or removed draw changes what existing seeds produce. A case needs nothing from
        // earlier ones: n = 7 of a run from seed 1 can be replayed with SHADER_DIFF_SEED=8 and
        // SHADER_DIFF_COUNT=1.
        Rng rng(seed);
        ShaderUnit unit = create_shader_unit();
        generate_program(rng, options.generator, unit);
        // generate_program resets the prepared form, which the reference dereferences.
        prepare_program(unit);
        std::vector<Registers> inputs;
        std::uint32_t records = options.vary_inputs ? 1 + rng.below(options.inputs) : options.inputs;
        for (std::uint32_t i = 0; i < records; ++i) inputs.push_back(generate_inputs(rng, options.denormals));
        auto report = [&](std::size_t record, const std::string& what, const std::string& want, const std::string& got) {
            ++reported;
            ADD_FAILURE() << executor.name << " differs from run_interpreter, seed " << seed << " (" << (options.generator.geometry ? "geometry" : "vertex")
                          << "), record " << record << ", " << what << "\ninputs:\n"
                          << describe_registers(inputs[record]) << describe_unit(unit) << "interpreter:\n"
                          << want << executor.name << ":\n"
                          << got;
        };
        // The generator options pick the stage. An executor without a function for that stage
        // skips the comparison.
        if (!options.generator.geometry && executor.vertex) {
            auto want = reference_vertices(unit, inputs);
            auto got = executor.vertex(unit, inputs);
            // The sizes must agree before indexing. No single record is to blame here, so record 0
            // stands in for the printed inputs.
            if (got.size() != want.size()) {
                report(0, fmt::format("{} records for {}", got.size(), want.size()), "", "");
                continue;
            }
            for (std::size_t i = 0; i < want.size(); ++i) {
                std::string where;
                if (!first_difference(want[i], got[i], &where)) {
                    report(i, where, describe_registers(want[i]), describe_registers(got[i]));
                    break;
                }
            }
        }
        if (options.generator.geometry && executor.geometry) {
            auto want = reference_geometry(unit, inputs);
            auto got = executor.geometry(unit, inputs);
            if (got.size() != want.size()) {
                report(0, fmt::format("{} triangle lists for {}", got.size(), want.size()), "", "");
                continue;
            }
            for (std::size_t i = 0; i < want.size(); ++i) {
                if (got[i].size() != want[i].size()) {
                    report(i, fmt::format("{} triangles for {}", got[i].size(), want[i].size()), "", "");
                    break;
                }
                // Carries the stop out of the two inner loops; the break after them then ends the
                // record loop.
                bool bad = false;
                for (std::size_t t = 0; t < want[i].size() && !bad; ++t)
                    for (unsigned corner = 0; corner < 3 && !bad; ++corner) {
                        std::string where;
                        if (!first_difference(want[i][t][corner], got[i][t][corner], &where)) {
                            report(i, fmt::format("triangle {} vertex {} {}", t, corner, where), describe_registers(want[i][t][corner]),
                                   describe_registers(got[i][t][corner]));
                            bad = true;
                        }
                    }
                if (bad) break;
            }
        }
    }
}

}  // namespace shader_test

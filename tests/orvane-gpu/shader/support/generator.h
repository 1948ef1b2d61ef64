#pragma once
// Seeded shader programs for the differential and bad-input tests: every
// arithmetic kind, Cmp, Mova feeding relative reads, bounded flow control
// (IfU and IfC with else parts, Call, CallC, CallU, Loop, Break, BreakC,
// forward and backward JmpC, JmpU, End), SetEmit and Emit for geometry,
// random entry points and integer and bool uniforms.
#include <cstdint>
#include <vector>

#include "orvane_gpu/shader/interpreter.h"
#include "random.h"

namespace shader_test {

struct GeneratorOptions {
    bool geometry = false;  // SetEmit and Emit
    bool flow = true;
    std::uint32_t statements = 24;               // of the main sequence
    std::vector<orvane_gpu::shader::Opcode> excluded;  // kinds never generated
    std::uint32_t max_open_blocks = 64;          // nesting of If, Loop and Call
    bool reserved_output = false;                // o15 is never written
    bool denormals = true;                       // in the float uniforms
};

// Fills program, descriptors, uniforms and entry point; `prepared` is stale.
void generate_program(Rng& rng, const GeneratorOptions& options, orvane_gpu::shader::ShaderUnit& unit);
// Float uniforms (awkward values, NaN payloads, small integers that relative
// reads land on), integer and bool uniforms.
void generate_uniforms(Rng& rng, orvane_gpu::shader::ShaderUnit& unit, bool denormals = true);
// Any program and descriptor words, with any entry point.
void generate_random_words(Rng& rng, orvane_gpu::shader::ShaderUnit& unit);

float generate_float(Rng& rng, bool denormals = true);
orvane_gpu::shader::Registers generate_inputs(Rng& rng, bool denormals = true);

}  // namespace shader_test

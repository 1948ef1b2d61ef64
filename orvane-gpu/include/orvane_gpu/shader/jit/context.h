#pragma once
// The record a compiled shader function works on (four lanes at once), the
// emit record of geometry groups, and the six host helpers the generated code
// calls. Registers are component-major: a row is one component of a register
// for the four lanes, lane 0 first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvane_gpu/shader/interpreter.h"

namespace orvane_gpu::shader {

inline constexpr unsigned jit_lanes = 4;

using JitRow = std::array<float, jit_lanes>;
using JitRegister = std::array<JitRow, 4>;  // x, y, z, w

struct JitEmitContext;

struct alignas(16) JitContext {
    alignas(16) std::array<JitRegister, 16> inputs{};
    alignas(16) std::array<JitRegister, 16> outputs{};
    alignas(16) std::array<JitRow, 4> scratch{};
    alignas(16) std::array<float, 4> zero{};
    const Vec4* float_uniforms = nullptr;  // the unit's 96 uniforms
    std::uint32_t bool_uniforms = 0;
    std::array<std::uint32_t, 4> int_uniforms{};
    JitEmitContext* emit = nullptr;  // geometry groups only
};

// The generated code addresses these fields at these positions.
static_assert(offsetof(JitContext, inputs) == 0);
static_assert(offsetof(JitContext, outputs) == 1024);
static_assert(offsetof(JitContext, scratch) == 2048);
static_assert(offsetof(JitContext, zero) == 2112);
static_assert(offsetof(JitContext, float_uniforms) == 2128);
static_assert(offsetof(JitContext, bool_uniforms) == 2136);
static_assert(offsetof(JitContext, int_uniforms) == 2140);
static_assert(offsetof(JitContext, emit) == 2160);
static_assert(sizeof(JitContext) == 2176);
static_assert(alignof(JitContext) == 16);

struct JitEmitContext {
    std::array<std::vector<Triangle>, jit_lanes> triangles;
    std::array<std::uint64_t, jit_lanes> slot{};
    std::array<std::array<Registers, 3>, jit_lanes> buffer{};
    std::array<std::uint8_t, jit_lanes> primitive{};
    std::uint16_t output_mask = 0;
    std::uint8_t dropped = 0;  // lanes that emitted past the triangle cap
};

}  // namespace orvane_gpu::shader

// The host helpers, registered with the JIT under these names. Each takes
// the context's address as a 64-bit integer; none can unwind.
extern "C" {
void orvane_floor(std::uint64_t context) noexcept;
void orvane_exp2(std::uint64_t context) noexcept;
void orvane_log2(std::uint64_t context) noexcept;
void orvane_lit(std::uint64_t context) noexcept;
void orvane_set_emit(std::uint64_t context, std::uint32_t slot, std::int32_t primitive) noexcept;
void orvane_emit(std::uint64_t context) noexcept;
}

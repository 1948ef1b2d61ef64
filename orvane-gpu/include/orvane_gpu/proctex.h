#pragma once
// The procedural texture unit: a colour made from the texture coordinates
// alone, optionally perturbed by value noise, folded into [0, 1], combined
// into one number and looked up through the unit's tables. All arithmetic is
// in f32 and every step that turns a float into an index saturates, so no
// register value or table entry can index outside a table.
#include <array>
#include <cstdint>

#include "orvane_gpu/blend.h"

namespace orvane_gpu {

struct LutEntry;
struct ProctexLuts;

// Registers 0xA8 to 0xAD as a draw hands them over.
using ProctexRegisters = std::array<std::uint32_t, 6>;

// The unit's 16-bit float: sign bit 15, exponent bits 10-14, mantissa bits
// 0-9. Exponent 0 is a subnormal, m * 2^-24; every other exponent (31 too)
// is the finite (1 + m / 1024) * 2^(e - 15).
float proctex_float16(std::uint16_t bits);

// Folds a coordinate into [0, 1] by a clamp mode (3 bits).
float proctex_clamp(std::uint32_t mode, float c);
// The combiner function (4 bits) of the clamped u and v.
float proctex_combine(std::uint32_t function, float u, float v);
// A 128-entry table at x: entry min(trunc(max(x * 128, 0)), 127) plus the
// fraction times its difference.
float proctex_lookup(const std::array<LutEntry, 128>& table, float x);
// The noise's gradient at the lattice point (a, b): -1 + 2q/15 with q 0-15.
float proctex_gradient(std::uint32_t a, std::uint32_t b);

// The unit's colour at (u, v), each channel in [0, 1].
Color4 procedural_texture(const ProctexRegisters& registers, const ProctexLuts& luts, float u, float v);

}  // namespace orvane_gpu

// The host helpers of compiled shader code: the same library functions and
// rules as the interpreters, so compiled code agrees with them bit for bit.
#include <cmath>

#include "orvane_gpu/shader/arith.h"
#include "orvane_gpu/shader/jit/context.h"

using orvane_gpu::shader::JitContext;
using orvane_gpu::shader::jit_lanes;

namespace {

JitContext& context_at(std::uint64_t address) { return *reinterpret_cast<JitContext*>(static_cast<std::uintptr_t>(address)); }

float positive_or_zero(float v) { return v > 0.0f ? v : 0.0f; }

}  // namespace

extern "C" {

void orvane_floor(std::uint64_t context) noexcept {
    for (auto& row : context_at(context).scratch)
        for (float& v : row) v = floorf(v);
}

void orvane_exp2(std::uint64_t context) noexcept {
    for (float& v : context_at(context).scratch[0]) v = exp2f(v);
}

void orvane_log2(std::uint64_t context) noexcept {
    for (float& v : context_at(context).scratch[0]) v = log2f(v);
}

void orvane_lit(std::uint64_t context) noexcept {
    auto& scratch = context_at(context).scratch;
    for (unsigned l = 0; l < jit_lanes; ++l) {
        scratch[0][l] = positive_or_zero(scratch[0][l]);
        scratch[1][l] = orvane_gpu::shader::litp_clamp(scratch[1][l]);
        scratch[2][l] = positive_or_zero(scratch[2][l]);
    }
}

void orvane_set_emit(std::uint64_t context, std::uint32_t slot, std::int32_t primitive) noexcept {
    auto* emit = context_at(context).emit;
    if (!emit) return;
    // The generated code limits the slot to 2 already (3 means 2); keeping
    // the limit here too means no slot value can index past the buffer.
    std::uint64_t limited = slot > 2 ? 2 : slot;
    for (unsigned l = 0; l < jit_lanes; ++l) {
        emit->slot[l] = limited;
        emit->primitive[l] = primitive != 0 ? 1 : 0;
    }
}

void orvane_emit(std::uint64_t context) noexcept {
    JitContext& c = context_at(context);
    auto* emit = c.emit;
    if (!emit) return;
    for (unsigned l = 0; l < jit_lanes; ++l) {
        auto& vertex = emit->buffer[l][emit->slot[l]];
        for (unsigned r = 0; r < 16; ++r)
            if ((emit->output_mask >> r) & 1)
                for (unsigned k = 0; k < 4; ++k) vertex[r][k] = c.outputs[r][k][l];
        if (!emit->primitive[l]) continue;
        // The reference's cap on triangles per invocation, per lane.
        if (emit->triangles[l].size() >= orvane_gpu::shader::max_triangles_per_invocation) {
            emit->dropped |= static_cast<std::uint8_t>(1u << l);
            continue;
        }
        emit->triangles[l].push_back(emit->buffer[l]);
    }
}

}  // extern "C"

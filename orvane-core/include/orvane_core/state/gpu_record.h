#pragma once
// The GPU snapshot's saved record: lists as a count and their items, floats
// as their four bytes so they come back bit for bit, and the fixed arrays
// without a count. The sizes the running GPU fixes are not looked at here:
// the GPU's own check refuses a snapshot that does not fit.
#include "orvane_core/state/encoding.h"
#include "orvane_gpu/gpu_state.h"

namespace orvane_core::state {

// Seven u32 varints, the registers in the order of their offsets: 0x68,
// 0x6C, 0x94, 0x98, the stride, the format and the shown buffer.
void write_framebuffer_config(Encoder& encoder, const orvane_gpu::FramebufferConfig& config);
Encoded<orvane_gpu::FramebufferConfig> read_framebuffer_config(Decoder& decoder);

void write_shader_unit_snapshot(Encoder& encoder, const orvane_gpu::ShaderUnitSnapshot& unit);
// InvalidBool for a 32-bit-upload byte other than 0 and 1; VarintTooLong for
// bool uniforms past 16 bits.
Encoded<orvane_gpu::ShaderUnitSnapshot> read_shader_unit_snapshot(Decoder& decoder);

void write_gpu_snapshot(Encoder& encoder, const orvane_gpu::GpuSnapshot& snapshot);
Encoded<orvane_gpu::GpuSnapshot> read_gpu_snapshot(Decoder& decoder);

}  // namespace orvane_core::state

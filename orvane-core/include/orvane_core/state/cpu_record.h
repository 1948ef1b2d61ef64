#pragma once
// The saved processor: the interpreter's registers, banks, status, VFP and
// CP15 state, the exclusive monitor and the machine's tick counter, in the
// compact encoding. The status and VFP records are also a saved thread's.
#include <array>
#include <cstdint>

#include "orvane_core/state/encoding.h"
#include "orvane_cpu/state.h"

namespace orvane_core::state {

// The VFP registers as they travel: s0-s31, then FPSCR and FPEXC. The
// processor and a thread keep them as three members of their own.
struct VfpState {
    std::array<std::uint32_t, 32> s{};
    std::uint32_t fpscr = 0;
    std::uint32_t fpexc = 0;
    bool operator==(const VfpState&) const = default;
};

// What the processor record holds: the machine's tick counter travels with
// the registers.
struct SavedCpu {
    orvane_cpu::CpuState cpu;
    std::uint64_t ticks = 0;
};

// Twelve bytes: the flags, GE as its whole byte, the masks, T and the mode's
// place among the seven (User, Fiq, Irq, Supervisor, Abort, Undefined,
// System). A mode past the seven is ReadRefused.
void write_psr(Encoder& encoder, const orvane_cpu::Psr& psr);
Encoded<orvane_cpu::Psr> read_psr(Decoder& decoder);

void write_vfp_state(Encoder& encoder, const VfpState& vfp);
Encoded<VfpState> read_vfp_state(Decoder& decoder);

// The three thread id registers, the control register, whether the whole
// instruction cache was invalidated, and the queued code ranges.
void write_cp15(Encoder& encoder, const orvane_cpu::Cp15& cp15);
Encoded<orvane_cpu::Cp15> read_cp15(Decoder& decoder);

// The count of instructions run is not saved: a read record holds 0 there.
void write_cpu_state(Encoder& encoder, const orvane_cpu::CpuState& cpu, std::uint64_t ticks);
Encoded<SavedCpu> read_cpu_state(Decoder& decoder);

// Puts a read record in place of the running one. The count of instructions
// run goes on from its running value.
void restore_cpu_state(SavedCpu saved, orvane_cpu::CpuState& cpu, std::uint64_t& ticks);

}  // namespace orvane_core::state

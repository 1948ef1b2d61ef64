#pragma once
// The VFPv2 coprocessors 10 (single precision) and 11 (double precision):
// data processing with short vectors and flush-to-zero, the register and
// system-register transfers, the two-register transfers, and the loads and
// stores. The registers are CpuState's vfp, fpscr and fpexc; double register
// dN is s(2N) low word and s(2N+1) high word.
//
// Arithmetic is the host's IEEE-754 single and double precision, rounded to
// nearest (the whole tree builds with -ffp-contract=off and no fast-math, so
// every multiply and addition rounds on its own). The ARM NaN rules, default
// NaN and exception flags are not modelled.
#include <cstdint>
#include <string_view>

#include "orvane_cpu/arm/loadstore.h"
#include "orvane_cpu/memory_bus.h"
#include "orvane_cpu/state.h"

namespace orvane_cpu::vfp {

// The arithmetic operations by name, for the NaN reports.
enum class VfpOp : std::uint8_t {
    MultiplyAccumulate,
    MultiplySubtract,
    NegateMultiplyAccumulate,
    NegateMultiplySubtract,
    Multiply,
    NegateMultiply,
    Add,
    Subtract,
    Divide,
};
std::string_view vfp_op_name(VfpOp op);

inline constexpr std::uint32_t fpsid_value = 0x41000000;

// CDP (class 7, bits 4 and 24 clear) and CDP2 for coprocessors 10 and 11.
// Returns false, with nothing changed, for another coprocessor and for the
// encodings the unit does not have.
bool execute_data_processing(CpuState& state, std::uint32_t word);

// MRC and MCR for coprocessor 10 or 11 (reached through the coprocessor
// dispatch): FMRS, FMSR, FMRDL, FMDLR, FMRDH, FMDHR, FMRX, FMXR and FMSTAT.
// Any other transfer does nothing and is logged at debug.
void execute_register_transfer(CpuState& state, std::uint32_t word);

// The warn line of a load or store for a coprocessor other than 10 and 11.
void log_other_coprocessor(const CpuState& state, std::uint32_t word);

namespace detail {

inline std::uint32_t single_d(std::uint32_t word) { return ((word >> 11) & 0x1E) | ((word >> 22) & 1); }

// FMRRS|FMSRR|FMRRD|FMDRR (bits 21-27 = 0x62): between Rt (bits 12-15), Rt2
// (bits 16-19) and Sm, S(m + 1) or Dm. Into r15 a value is written like any
// register, without marking a PC write.
inline void two_register_transfer(CpuState& state, std::uint32_t word) {
    const bool doubles = ((word >> 8) & 0xF) == 11;
    std::uint32_t low = 0;
    if (doubles) {
        low = 2 * (word & 0xF);
    } else {
        low = ((word & 0xF) << 1) | ((word >> 5) & 1);
    }
    const std::uint32_t high = (low + 1) & 31;
    const std::uint32_t t = (word >> 12) & 0xF;
    const std::uint32_t t2 = (word >> 16) & 0xF;
    if ((word & (1u << 20)) != 0) {
        state.regs[t] = state.vfp[low];
        state.regs[t2] = state.vfp[high];
    } else {
        const std::uint32_t first = state.regs[t];
        const std::uint32_t second = state.regs[t2];
        state.vfp[low] = first;
        state.vfp[high] = second;
    }
}

}  // namespace detail

// Class 6 (LDC, STC and the two-register transfers) and its unconditional
// form. For coprocessors 10 and 11: FLDS, FSTS, FLDD, FSTD (P set, W clear)
// and otherwise FLDM and FSTM with their X forms, registers at ascending
// addresses, register numbers wrapping at 32 singles or 16 doubles. Any
// other coprocessor is logged at warn and skipped.
template <MemoryBus Bus>
[[gnu::noinline]] void execute_coprocessor_transfer(CpuState& state, Bus& bus, std::uint32_t word) {
    const std::uint32_t coprocessor = (word >> 8) & 0xF;
    if (coprocessor != 10 && coprocessor != 11) {
        log_other_coprocessor(state, word);
        return;
    }
    if (((word >> 21) & 0x7F) == 0x62) {
        detail::two_register_transfer(state, word);
        return;
    }
    const bool doubles = coprocessor == 11;
    const bool pre = (word & (1u << 24)) != 0;
    const bool up = (word & (1u << 23)) != 0;
    const bool write_back = (word & (1u << 21)) != 0;
    const bool load = (word & (1u << 20)) != 0;
    const std::uint32_t imm8 = word & 0xFF;
    const std::uint32_t n = (word >> 16) & 0xF;
    const std::uint32_t base = state.regs[n];  // r15 reads A + 8
    const std::uint32_t offset = imm8 * 4;

    // In single registers: the first one and how many.
    std::uint32_t first = doubles ? 2 * ((word >> 12) & 0xF) : detail::single_d(word);
    std::uint32_t count = 0;
    std::uint32_t address = 0;
    if (pre && !write_back) {
        address = up ? base + offset : base - offset;
        count = doubles ? 2 : 1;
    } else {
        address = up ? base : base - offset;
        std::uint32_t registers = doubles ? imm8 / 2 : imm8;
        if (registers == 0) registers = 1;
        count = doubles ? 2 * registers : registers;
    }
    // Ascending addresses, low word first for a double; singles wrap at s31
    // and doubles at d15, which is the same walk over the 32 words.
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint32_t& reg = state.vfp[(first + k) & 31];
        if (load) {
            reg = bus.read32(address);
        } else {
            bus.write32(address, reg);
        }
        address += 4;
    }
    if (!(pre && !write_back) && write_back) arm::write_back(state, n, up ? base + offset : base - offset);
}

}  // namespace orvane_cpu::vfp

/*
 * Converts status fields to and from their word form, swaps banked registers on a mode change and
 * prints the state for reports. The current mode's registers live in regs and spsr, while the
 * banks hold the copies of the others. A switch therefore stores the outgoing mode's values before
 * it loads the incoming ones, and a bank entry for the current mode may be stale.
 */
#include "orvane_cpu/state.h"

#include <iterator>

#include <fmt/format.h>

namespace orvane_cpu {
namespace {

// The bank slot of a mode: Fiq 0, Irq 1, Supervisor 2, Abort 3, Undefined 4,
// User and System 5.
std::size_t bank_index(Mode mode) {
    switch (mode) {
    case Mode::Fiq: return 0;
    case Mode::Irq: return 1;
    case Mode::Supervisor: return 2;
    case Mode::Abort: return 3;
    case Mode::Undefined: return 4;
    case Mode::User:
    case Mode::System: break;
    }
    // A value outside the enumerators also lands here, which keeps the index below bank_count.
    return 5;
}

constexpr std::size_t shared_bank = 5;

}  // namespace

Mode mode_from_bits(std::uint32_t word) {
    switch (word & 0x1F) {
    case 0x11: return Mode::Fiq;
    case 0x12: return Mode::Irq;
    case 0x13: return Mode::Supervisor;
    case 0x17: return Mode::Abort;
    case 0x1B: return Mode::Undefined;
    case 0x1F: return Mode::System;
    default: return Mode::User;
    }
}

std::string_view mode_name(Mode mode) {
    switch (mode) {
    case Mode::User: return "User";
    case Mode::Fiq: return "Fiq";
    case Mode::Irq: return "Irq";
    case Mode::Supervisor: return "Supervisor";
    case Mode::Abort: return "Abort";
    case Mode::Undefined: return "Undefined";
    case Mode::System: return "System";
    }
    return "User";
}

std::uint32_t psr_word(const Psr& psr) {
    // The flag is widened to unsigned before the shift, so bit 31 is well defined. N, T and a ge
    // of 3 in User mode give 0x80030030.
    auto bit = [](bool flag, unsigned position) { return static_cast<std::uint32_t>(flag) << position; };
    return bit(psr.n, 31) | bit(psr.z, 30) | bit(psr.c, 29) | bit(psr.v, 28) | bit(psr.q, 27) |
           (static_cast<std::uint32_t>(psr.ge & 0xF) << 16) | bit(psr.e, 9) | bit(psr.a, 8) | bit(psr.i, 7) |
           bit(psr.f, 6) | bit(psr.t, 5) | static_cast<std::uint32_t>(psr.mode);
}

void switch_mode(CpuState& state, Mode mode) {
    Mode old = state.cpsr.mode;
    // Needed for correctness too: going from Fiq to Fiq would otherwise overwrite user_r8_r12 with
    // FIQ's own registers.
    if (mode == old) return;
    auto& r = state.regs;

    std::size_t old_bank = bank_index(old);
    // Between User and System both sides use slot 5, so r13 and r14 are stored and read straight
    // back unchanged.
    state.banked_sp_lr[old_bank] = {r[13], r[14]};
    if (old_bank != shared_bank) state.banked_spsr[old_bank] = state.spsr;
    if (old == Mode::Fiq) {
        for (std::size_t k = 0; k < 5; ++k) state.fiq_r8_r12[k] = r[8 + k];
    }

    std::size_t new_bank = bank_index(mode);
    r[13] = state.banked_sp_lr[new_bank].sp;
    r[14] = state.banked_sp_lr[new_bank].lr;
    // The bank's status replaces spsr here, so a caller that wants to set the new mode's saved
    // status must do so after the switch.
    if (new_bank != shared_bank) state.spsr = state.banked_spsr[new_bank];
    if (mode == Mode::Fiq) {
        for (std::size_t k = 0; k < 5; ++k) {
            // Each register is saved before it is replaced; old can't be Fiq here, so these are
            // the shared values.
            state.user_r8_r12[k] = r[8 + k];
            r[8 + k] = state.fiq_r8_r12[k];
        }
    } else if (old == Mode::Fiq) {
        for (std::size_t k = 0; k < 5; ++k) r[8 + k] = state.user_r8_r12[k];
    }
    state.cpsr.mode = mode;
}

std::string format_cpu_state(const CpuState& state) {
    // The heading shows the executing instruction, not r15: in ARM state an r15 of 0x00100008 is
    // headed pc=0x00100000.
    std::string text = fmt::format("CPU state (pc=0x{:08X}):\n", instruction_address(state));
    for (unsigned k = 0; k < 16; ++k) {
        fmt::format_to(std::back_inserter(text), "  r{:<2}=0x{:08X}", k, state.regs[k]);
        if (k % 4 == 3) text += '\n';
    }
    const Psr& p = state.cpsr;
    fmt::format_to(std::back_inserter(text), "  cpsr=0x{:08X} [{}{}{}{}{}] mode={} {}", psr_word(p),
                   p.n ? 'N' : '-', p.z ? 'Z' : '-', p.c ? 'C' : '-', p.v ? 'V' : '-', p.q ? 'Q' : '-',
                   mode_name(p.mode), p.t ? "Thumb" : "ARM");
    return text;
}

}  // namespace orvane_cpu

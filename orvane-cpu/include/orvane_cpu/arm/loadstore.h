#pragma once
// ARM loads and stores: single word and byte transfers, the halfword, signed
// and doubleword forms, LDM and STM with their user-bank and exception-return
// forms, SWP and SWPB, and the exclusive loads and stores.
//
// Every access is one bus call at whatever address the instruction computes:
// no alignment is forced and nothing is rotated (the bus splits accesses that
// cross a page). Addresses wrap modulo 2^32. Register numbers come from
// four-bit fields, and the doubleword forms whose second register would pass
// r15 are undefined, so no index here leaves r0-r15.
#include <bit>
#include <cstdint>

#include "orvane_cpu/arm/shifter.h"
#include "orvane_cpu/memory_bus.h"
#include "orvane_cpu/state.h"

namespace orvane_cpu::arm {

// A base register written back. r15 as a base goes through the PC-write rule
// (no interworking): the architecture leaves it unpredictable, and this keeps
// r15 an address of the current state.
inline void write_back(CpuState& state, std::uint32_t n, std::uint32_t value) {
    if (n == 15) {
        write_pc(state, value);
    } else {
        state.regs[n] = value;
    }
}

// A loaded value into Rd; r15 takes it by the PC-write rule, interworking or not.
inline void write_loaded(CpuState& state, std::uint32_t d, std::uint32_t value, bool interworking) {
    if (d != 15) {
        state.regs[d] = value;
    } else if (interworking) {
        write_pc_interworking(state, value);
    } else {
        write_pc(state, value);
    }
}

// LDR|STR{B}{T}{<cond>} Rd, [Rn, #+/-imm12 | +/-Rm, <shift> #n]{!} and the
// post-indexed forms [Rn], <offset>. Class 2 has the immediate offset, class 3
// (bit 4 clear) the shifted register; the T forms (post-indexed with W) act as
// the plain post-indexed ones.
template <MemoryBus Bus>
void execute_single_transfer(CpuState& state, Bus& bus, std::uint32_t word) {
    std::uint32_t offset = word & 0xFFF;
    if ((word & (1u << 25)) != 0) {
        // Rm shifted by an immediate; LSR #0 and ASR #0 mean 32, ROR #0 is RRX.
        // The flags never change, so the carry out is dropped.
        offset = shift_by_immediate(state.regs[word & 0xF], (word >> 5) & 3, (word >> 7) & 0x1F, state.cpsr.c).value;
    }
    const std::uint32_t n = (word >> 16) & 0xF;
    const std::uint32_t d = (word >> 12) & 0xF;
    const std::uint32_t base = state.regs[n];  // r15 reads A + 8, so literals see A + 8
    const bool pre = (word & (1u << 24)) != 0;
    const std::uint32_t new_base = (word & (1u << 23)) != 0 ? base + offset : base - offset;
    const std::uint32_t address = pre ? new_base : base;
    const bool writes_back = !pre || (word & (1u << 21)) != 0;
    const bool byte = (word & (1u << 22)) != 0;

    if ((word & (1u << 20)) != 0) {
        std::uint32_t value = byte ? bus.read8(address) : bus.read32(address);
        // A loaded base keeps the loaded value: no write-back when Rn = Rd.
        if (writes_back && n != d) write_back(state, n, new_base);
        write_loaded(state, d, value, true);
        return;
    }
    // STR of r15 stores A + 12, as the console's processor does.
    std::uint32_t value = d == 15 ? state.regs[15] + 4 : state.regs[d];
    if (byte) {
        bus.write8(address, static_cast<std::uint8_t>(value));
    } else {
        bus.write32(address, value);
    }
    if (writes_back) write_back(state, n, new_base);
}

// LDRH|STRH|LDRSB|LDRSH|LDRD|STRD{<cond>} Rd, [Rn, #+/-imm8 | +/-Rm]{!} and
// the post-indexed forms: class 0 with bits 7 and 4 set and SH (bits 5-6) not 0.
// Returns false for the encodings that are undefined, before anything changes.
template <MemoryBus Bus>
bool execute_extra_transfer(CpuState& state, Bus& bus, std::uint32_t word) {
    const std::uint32_t sh = (word >> 5) & 3;
    const bool load = (word & (1u << 20)) != 0;
    const std::uint32_t d = (word >> 12) & 0xF;
    // LDRD and STRD name Rd and Rd + 1; with Rd = r15 the second would not exist.
    if (sh == 0 || (!load && sh >= 2 && d == 15)) return false;

    const std::uint32_t offset =
        (word & (1u << 22)) != 0 ? ((word >> 4) & 0xF0) | (word & 0xF) : state.regs[word & 0xF];
    const std::uint32_t n = (word >> 16) & 0xF;
    const std::uint32_t base = state.regs[n];
    const bool pre = (word & (1u << 24)) != 0;
    const std::uint32_t new_base = (word & (1u << 23)) != 0 ? base + offset : base - offset;
    const std::uint32_t address = pre ? new_base : base;
    const bool writes_back = !pre || (word & (1u << 21)) != 0;

    if (load) {
        std::uint32_t value = 0;
        switch (sh) {
        case 1: value = bus.read16(address); break;                                      // LDRH
        case 2: value = platform::sign_extend32(bus.read8(address), 8); break;           // LDRSB
        default: value = platform::sign_extend32(bus.read16(address), 16); break;        // LDRSH
        }
        // Write-back first, so a loaded base keeps the loaded value.
        if (writes_back) write_back(state, n, new_base);
        write_loaded(state, d, value, false);
        return true;
    }
    switch (sh) {
    case 1:  // STRH: the low half of Rd; r15 reads A + 8 here
        bus.write16(address, static_cast<std::uint16_t>(state.regs[d]));
        if (writes_back) write_back(state, n, new_base);
        return true;
    case 2: {  // LDRD: Rd and Rd + 1, which may be odd; Rd = r14 puts the second word in r15
        std::uint32_t low = bus.read32(address);
        std::uint32_t high = bus.read32(address + 4);
        if (writes_back) write_back(state, n, new_base);
        state.regs[d] = low;
        write_loaded(state, d + 1, high, false);
        return true;
    }
    default:  // STRD: Rd at the address, Rd + 1 four bytes on; write-back after
        bus.write32(address, state.regs[d]);
        bus.write32(address + 4, state.regs[d + 1]);
        if (writes_back) write_back(state, n, new_base);
        return true;
    }
}

// The register that the user-bank forms of LDM and STM (S set, r15 not
// loaded) transfer for register k: in Fiq mode r8-r12 are the other modes'
// copies, and outside User and System r13 and r14 are the shared bank's.
inline std::uint32_t& user_register(CpuState& state, std::uint32_t k) {
    Mode mode = state.cpsr.mode;
    if (k >= 8 && k <= 12 && mode == Mode::Fiq) return state.user_r8_r12[k - 8];
    if (k >= 13 && k <= 14 && mode != Mode::User && mode != Mode::System) {
        SpLr& shared = state.banked_sp_lr[bank_count - 1];
        return k == 13 ? shared.sp : shared.lr;
    }
    return state.regs[k];
}

// LDM|STM{IA|IB|DA|DB}{<cond>} Rn{!}, <registers>{^}. An empty list moves r15
// alone over a 64-byte span.
template <MemoryBus Bus>
void execute_block_transfer(CpuState& state, Bus& bus, std::uint32_t word) {
    std::uint32_t list = word & 0xFFFF;
    std::uint32_t size = 4 * static_cast<std::uint32_t>(std::popcount(list));
    if (list == 0) {
        list = 1u << 15;
        size = 64;
    }
    const std::uint32_t n = (word >> 16) & 0xF;
    const std::uint32_t base = state.regs[n];
    const bool up = (word & (1u << 23)) != 0;
    const bool before = (word & (1u << 24)) != 0;
    std::uint32_t address = 0;
    if (up) {
        address = before ? base + 4 : base;
    } else {
        address = before ? base - size : base - size + 4;
    }
    const std::uint32_t new_base = up ? base + size : base - size;
    const bool writes_back = (word & (1u << 21)) != 0;
    const bool user_bank = (word & (1u << 22)) != 0;
    const bool base_listed = (list & (1u << n)) != 0;

    if ((word & (1u << 20)) == 0) {
        // STM. Rn listed with write-back stores its old value when it is the
        // lowest register and the new base otherwise; the user-bank form
        // stores the user registers, Rn included, as they are.
        const bool base_lowest = (list & ((1u << n) - 1)) == 0;
        for (std::uint32_t k = 0; k < 16; ++k) {
            if ((list & (1u << k)) == 0) continue;
            std::uint32_t value = 0;
            if (k == 15) {
                value = state.regs[15] + 4;  // A + 12
            } else if (user_bank) {
                value = user_register(state, k);
            } else if (k == n && writes_back && !base_lowest) {
                value = new_base;
            } else {
                value = state.regs[k];
            }
            bus.write32(address, value);
            address += 4;
        }
        if (writes_back) write_back(state, n, new_base);
        return;
    }

    // LDM: write-back first and only when Rn is not loaded, so a loaded base
    // keeps the loaded value.
    if (writes_back && !base_listed) write_back(state, n, new_base);
    const bool exception_return = user_bank && (list & (1u << 15)) != 0;
    for (std::uint32_t k = 0; k < 15; ++k) {
        if ((list & (1u << k)) == 0) continue;
        std::uint32_t value = bus.read32(address);
        address += 4;
        if (user_bank && !exception_return) {
            user_register(state, k) = value;
        } else {
            state.regs[k] = value;
        }
    }
    if ((list & (1u << 15)) == 0) return;
    std::uint32_t value = bus.read32(address);
    if (exception_return) {
        // The saved status comes back whole, then bit 0 of the loaded value
        // decides the state.
        Psr saved = state.spsr;
        switch_mode(state, saved.mode);
        state.cpsr = saved;
        state.cpsr.t = (value & 1) != 0;
        write_pc(state, value);
        return;
    }
    write_pc_interworking(state, value);
}

// SWP{B}{<cond>} Rd, Rm, [Rn]: Rm is read before Rd changes, so Rd = Rm
// swaps. The exclusive monitor is left alone.
template <MemoryBus Bus>
void execute_swap(CpuState& state, Bus& bus, std::uint32_t word) {
    const std::uint32_t address = state.regs[(word >> 16) & 0xF];
    const std::uint32_t stored = state.regs[word & 0xF];
    std::uint32_t old = 0;
    if ((word & (1u << 22)) != 0) {
        old = bus.read8(address);
        bus.write8(address, static_cast<std::uint8_t>(stored));
    } else {
        old = bus.read32(address);
        bus.write32(address, stored);
    }
    write_loaded(state, (word >> 12) & 0xF, old, false);
}

// LDREX{B|H|D}{<cond>} Rd, [Rn] and STREX{B|H|D}{<cond>} Rd, Rt, [Rn]; size
// by bits 21-22: 0 word, 1 doubleword, 2 byte, 3 halfword. The monitor holds
// one address and no size: a store-exclusive succeeds exactly at the reserved
// address. Returns false for the undefined r15 forms of the doubleword pair.
template <MemoryBus Bus>
bool execute_exclusive(CpuState& state, Bus& bus, std::uint32_t word) {
    const std::uint32_t size = (word >> 21) & 3;
    const std::uint32_t d = (word >> 12) & 0xF;
    const std::uint32_t t = word & 0xF;
    const bool load = (word & (1u << 20)) != 0;
    if (size == 1 && (load ? d : t) == 15) return false;
    const std::uint32_t address = state.regs[(word >> 16) & 0xF];

    if (load) {
        state.exclusive = address;
        switch (size) {
        case 0: write_loaded(state, d, bus.read32(address), false); break;
        case 1: {
            std::uint32_t low = bus.read32(address);
            std::uint32_t high = bus.read32(address + 4);
            state.regs[d] = low;
            write_loaded(state, d + 1, high, false);
            break;
        }
        case 2: write_loaded(state, d, bus.read8(address), false); break;
        default: write_loaded(state, d, bus.read16(address), false); break;
        }
        return true;
    }

    // A failed store writes nothing and keeps whatever reservation there is.
    const bool success = state.exclusive == address;
    if (success) {
        const std::uint32_t value = state.regs[t];
        switch (size) {
        case 0: bus.write32(address, value); break;
        case 1:
            bus.write32(address, value);
            bus.write32(address + 4, state.regs[t + 1]);
            break;
        case 2: bus.write8(address, static_cast<std::uint8_t>(value)); break;
        default: bus.write16(address, static_cast<std::uint16_t>(value)); break;
        }
        state.exclusive.reset();
    }
    // The status: 0 stored, 1 not; into r15 it leaves r15 = 0.
    write_loaded(state, d, success ? 0u : 1u, false);
    return true;
}

}  // namespace orvane_cpu::arm

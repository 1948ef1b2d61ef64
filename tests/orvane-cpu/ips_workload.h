#pragma once
// The interpreter's speed workload, shared by the cpu_ips benchmark and the
// test that checks its result: a guest loop of data processing, MLA and
// conditional branches, run on execute_arm over a bus that resolves every
// access through a table of 4 KiB host pages, as guest memory does.
//
// With N iterations (k counts down from N to 1) the loop leaves
//   r0 = 0, r1 = 3N, r2 = N(N + 1) / 2, r4 = N(N + 1)(2N + 1) / 6,
//   r5 = the odd k, ceil(N / 2), r6 = the multiples of 4, floor(N / 4),
//   r8 = -N(N + 1), all modulo 2^32, with Z and C set, N and V clear,
// after 10 + 10N + floor(N / 4) instructions.
#include <cstdint>
#include <cstring>
#include <vector>

#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"
#include "orvane_cpu/state.h"

namespace orvane_cpu_workload {

inline constexpr std::uint32_t code_base = 0x00100000;

// The loop, then the words `tail` (qemu's exit call, or nothing).
inline std::vector<std::uint32_t> workload_code(std::uint32_t iterations, const std::vector<std::uint32_t>& tail = {}) {
    std::vector<std::uint32_t> code = {
        0xE3A00000 | (iterations & 0xFF),                  // mov r0, #N & 0xFF
        0xE3800C00 | ((iterations >> 8) & 0xFF),           // orr r0, r0, #N & 0xFF00
        0xE3800800 | ((iterations >> 16) & 0xFF),          // orr r0, r0, #N & 0xFF0000
        0xE3800400 | ((iterations >> 24) & 0xFF),          // orr r0, r0, #N & 0xFF000000
        0xE3A01000,                                        // mov r1, #0
        0xE3A02000,                                        // mov r2, #0
        0xE3A04000,                                        // mov r4, #0
        0xE3A05000,                                        // mov r5, #0
        0xE3A06000,                                        // mov r6, #0
        0xE3A08000,                                        // mov r8, #0
        // loop:
        0xE2811003,                                        // add r1, r1, #3
        0xE0822000,                                        // add r2, r2, r0
        0xE0244090,                                        // mla r4, r0, r0, r4
        0xE3100001,                                        // tst r0, #1
        0x12855001,                                        // addne r5, r5, #1
        0xE3100003,                                        // tst r0, #3
        0x1A000000,                                        // bne skip
        0xE2866001,                                        // add r6, r6, #1
        // skip:
        0xE0488080,                                        // sub r8, r8, r0, lsl #1
        0xE2500001,                                        // subs r0, r0, #1
        0x1AFFFFF4,                                        // bne loop
    };
    code.insert(code.end(), tail.begin(), tail.end());
    return code;
}

inline constexpr std::uint64_t workload_instructions(std::uint64_t iterations) {
    return 10 + 10 * iterations + iterations / 4;
}

// Guest memory the way the machine keeps it: a table of host pointers per
// 4 KiB page; a null entry is unmapped, and an access that crosses a page end
// goes byte by byte.
class PagedBus {
public:
    PagedBus() : pages_(std::size_t{1} << 20, nullptr) {}

    // Maps whole pages of `memory` (its size a multiple of 4 KiB) at `base`.
    void map(std::uint32_t base, std::vector<std::uint8_t>& memory) {
        for (std::size_t offset = 0; offset + 0x1000 <= memory.size(); offset += 0x1000) {
            pages_[((base + offset) >> 12) & 0xFFFFF] = memory.data() + offset;
        }
    }

    std::uint8_t read8(std::uint32_t address) {
        const std::uint8_t* page = pages_[address >> 12];
        return page != nullptr ? page[address & 0xFFF] : 0;
    }
    std::uint16_t read16(std::uint32_t address) { return static_cast<std::uint16_t>(read(address, 2)); }
    std::uint32_t read32(std::uint32_t address) { return read(address, 4); }
    void write8(std::uint32_t address, std::uint8_t value) {
        if (std::uint8_t* page = pages_[address >> 12]) page[address & 0xFFF] = value;
    }
    void write16(std::uint32_t address, std::uint16_t value) { write(address, value, 2); }
    void write32(std::uint32_t address, std::uint32_t value) { write(address, value, 4); }

private:
    std::uint32_t read(std::uint32_t address, unsigned size) {
        const std::uint8_t* page = pages_[address >> 12];
        std::uint32_t offset = address & 0xFFF;
        if (page != nullptr && offset <= 0x1000 - size) {
            std::uint32_t value = 0;
            std::memcpy(&value, page + offset, size);  // the host is little-endian too
            return value;
        }
        std::uint32_t value = 0;
        for (unsigned k = 0; k < size; ++k) value |= std::uint32_t{read8(address + k)} << (8 * k);
        return value;
    }
    void write(std::uint32_t address, std::uint32_t value, unsigned size) {
        std::uint8_t* page = pages_[address >> 12];
        std::uint32_t offset = address & 0xFFF;
        if (page != nullptr && offset <= 0x1000 - size) {
            std::memcpy(page + offset, &value, size);
            return;
        }
        for (unsigned k = 0; k < size; ++k) write8(address + k, static_cast<std::uint8_t>(value >> (8 * k)));
    }

    std::vector<std::uint8_t*> pages_;
};

// Runs from r15 until it reaches `end`, as the run loop does: fetch the word,
// r15 = A + 8, execute, advance unless the instruction wrote r15. Returns the
// instructions run; stops early on any exit but Continue.
template <class Bus>
std::uint64_t run_until(orvane_cpu::CpuState& state, Bus& bus, std::uint32_t end) {
    std::uint64_t count = 0;
    while (state.regs[15] != end) {
        const std::uint32_t address = state.regs[15];
        const std::uint32_t word = bus.read32(address);
        state.regs[15] = address + 8;
        orvane_cpu::StepExit exit = orvane_cpu::execute_arm(state, bus, word);
        ++count;
        if (state.pc_written) {
            state.pc_written = false;
        } else {
            state.regs[15] = address + 4;
        }
        if (exit.kind != orvane_cpu::StepKind::Continue) break;
    }
    return count;
}

// The same in either instruction set, following BX and BLX between them
// (the compiled program's Thumb form); kept apart so the ARM loop above stays
// as the benchmark measures it.
template <class Bus>
std::uint64_t run_until_either(orvane_cpu::CpuState& state, Bus& bus, std::uint32_t end) {
    std::uint64_t count = 0;
    while (state.regs[15] != end) {
        const std::uint32_t address = state.regs[15];
        orvane_cpu::StepExit exit;
        std::uint32_t size = 4;
        if (state.cpsr.t) {
            const auto half = static_cast<std::uint16_t>(bus.read16(address));
            state.regs[15] = address + 4;
            exit = orvane_cpu::execute_thumb(state, bus, half);
            size = 2;
        } else {
            const std::uint32_t word = bus.read32(address);
            state.regs[15] = address + 8;
            exit = orvane_cpu::execute_arm(state, bus, word);
        }
        ++count;
        if (state.pc_written) {
            state.pc_written = false;
        } else {
            state.regs[15] = address + size;
        }
        if (exit.kind != orvane_cpu::StepKind::Continue) break;
    }
    return count;
}

}  // namespace orvane_cpu_workload

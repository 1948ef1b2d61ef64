// The coprocessor register transfers and the CP15 tables.
#include "orvane_cpu/cp15.h"

#include "orvane_cpu/vfp.h"
#include "platform/log.h"

namespace orvane_cpu::cp15 {
namespace {

constexpr std::string_view log_target = "orvane_cpu::cp15";
constexpr std::string_view misc_target = "orvane_cpu::arm::misc";

struct Register {
    std::uint32_t crn;
    std::uint32_t crm;
    std::uint32_t opc1;
    std::uint32_t opc2;
};

// Pulls the four selector fields out of an MRC or MCR word in the order Register declares them,
// since the braces fill it by position. For 0xEE1D0F70 it gives crn 13, crm 0, opc1 0 and opc2 3,
// which read() answers with tpidruro.
Register register_of(std::uint32_t word) {
    return {(word >> 16) & 0xF, word & 0xF, (word >> 21) & 7, (word >> 5) & 7};
}

// MRC p15, 0, Rt, <CRn>, <CRm>, <opc2>; unlisted registers read 0.
std::uint32_t read(const Cp15& cp15, Register r) {
    if (r.opc1 == 0 && r.crm == 0) {
        if (r.crn == 0 && r.opc2 == 0) return main_id;
        if (r.crn == 0 && r.opc2 == 1) return cache_type;
        if (r.crn == 1 && r.opc2 == 0) return cp15.control;
        if (r.crn == 13 && r.opc2 == 2) return cp15.tpidrurw;
        if (r.crn == 13 && r.opc2 == 3) return cp15.tpidruro;
        if (r.crn == 13 && r.opc2 == 4) return cp15.tpidrprw;
    }
    // Also reached by reads of c7, whose operations exist only as writes here.
    platform::log::debug(log_target, "CP15 read of unimplemented c{},c{},{},{}", r.crn, r.crm, r.opc1, r.opc2);
    return 0;
}

// Once the list holds max_invalidations entries, a further line sets the whole-cache flag instead,
// so a long run of line operations can't grow the list without bound. Entries already recorded
// stay.
void invalidate_line(Cp15& cp15, std::uint32_t value) {
    if (cp15.invalidations.size() >= max_invalidations) {
        cp15.icache_invalidated = true;
        return;
    }
    // The low five bits are dropped to name the whole 32-byte line: 0x00101234 is recorded as
    // address 0x00101220, length 32. Repeated lines are recorded again, not merged.
    cp15.invalidations.push_back({value & 0xFFFFFFE0, 32});
}

// MCR p15, 0, Rt, <CRn>, <CRm>, <opc2>. c7 holds the cache and barrier
// operations: the instruction-cache ones are recorded, the rest (data-cache
// cleaning, barriers) do nothing and say nothing.
void write(Cp15& cp15, Register r, std::uint32_t value) {
    if (r.opc1 == 0) {
        if (r.crn == 1 && r.crm == 0 && r.opc2 == 0) {
            cp15.control = value;
            return;
        }
        if (r.crn == 7) {
            // These forms ignore the written value and set one flag, so repeating them changes
            // nothing more.
            if ((r.crm == 5 && (r.opc2 == 0 || r.opc2 == 4)) || (r.crm == 7 && r.opc2 == 0)) {
                cp15.icache_invalidated = true;
            } else if ((r.crm == 5 || r.crm == 13) && r.opc2 == 1) {
                invalidate_line(cp15, value);
            }
            return;
        }
        if (r.crn == 13 && r.crm == 0) {
            switch (r.opc2) {
            case 2: cp15.tpidrurw = value; return;
            case 3: cp15.tpidruro = value; return;
            case 4: cp15.tpidrprw = value; return;
            // Other c13 registers leave the switch and reach the debug line below, with nothing
            // stored.
            default: break;
            }
        }
    }
    platform::log::debug(log_target, "CP15 write of unimplemented c{},c{},{},{} = 0x{:08X}", r.crn, r.crm, r.opc1,
                         r.opc2, value);
}

}  // namespace

void execute_mrc_mcr(CpuState& state, std::uint32_t word) {
    const std::uint32_t coprocessor = (word >> 8) & 0xF;
    if (coprocessor == 10 || coprocessor == 11) {
        vfp::execute_register_transfer(state, word);
        return;
    }
    if (coprocessor != 15) {
        // Corrupted code can loop over such a word: once per address.
        if (platform::log::first_time("coprocessor access", instruction_address(state)))
            platform::log::warn(misc_target, "access to unimplemented coprocessor p{} at 0x{:08X}", coprocessor,
                                instruction_address(state));
        // An MRC ends here with Rt and the flags unchanged, unlike one from an unlisted CP15
        // register, which delivers 0.
        return;
    }
    const std::uint32_t t = (word >> 12) & 0xF;
    if ((word & (1u << 20)) == 0) {
        write(state.cp15, register_of(word), state.regs[t]);  // r15 reads A + 8
        return;
    }
    const std::uint32_t value = read(state.cp15, register_of(word));
    // With r15 as target the top four bits go to the flags and r15 itself stays as it was, so no
    // PC write is marked. A value of 0x60000000 sets Z and C and clears N and V; an unlisted
    // register, reading 0, clears all four.
    if (t == 15) {
        state.cpsr.n = ((value >> 31) & 1) != 0;
        state.cpsr.z = ((value >> 30) & 1) != 0;
        state.cpsr.c = ((value >> 29) & 1) != 0;
        state.cpsr.v = ((value >> 28) & 1) != 0;
    } else {
        state.regs[t] = value;
    }
}

}  // namespace orvane_cpu::cp15

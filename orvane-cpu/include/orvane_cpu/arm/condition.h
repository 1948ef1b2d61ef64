#pragma once
// The condition field of an ARM instruction (bits 28-31), tested on the cpsr flags.
#include <cstdint>

#include "orvane_cpu/state.h"

namespace orvane_cpu::arm {

// Conditions 0 to 14; 14 is always. 15 is the unconditional space, which the
// dispatcher decodes before it gets here.
inline bool condition_passed(const Psr& p, std::uint32_t condition) {
    switch (condition) {
    case 0x0: return p.z;                      // EQ
    case 0x1: return !p.z;                     // NE
    case 0x2: return p.c;                      // CS
    case 0x3: return !p.c;                     // CC
    case 0x4: return p.n;                      // MI
    case 0x5: return !p.n;                     // PL
    case 0x6: return p.v;                      // VS
    case 0x7: return !p.v;                     // VC
    case 0x8: return p.c && !p.z;              // HI
    case 0x9: return !p.c || p.z;              // LS
    case 0xA: return p.n == p.v;               // GE
    case 0xB: return p.n != p.v;               // LT
    case 0xC: return !p.z && p.n == p.v;       // GT
    case 0xD: return p.z || p.n != p.v;        // LE
    default: return true;                      // AL
    }
}

}  // namespace orvane_cpu::arm

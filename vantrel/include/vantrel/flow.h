#pragma once
// What one instruction does to the flow of control, as discovery and the
// function writer need it. The classifier is coarse on purpose: it knows a
// few encodings of branches, returns, switch tables and literal loads, and
// calls everything else `Ordinary`, even words the translator will hand to
// the interpreter.
#include <cstdint>

namespace vantrel {

// Fixed values: discovery and the function writer compare them as numbers.
enum class FlowKind : std::uint8_t {
    Branch = 0,          // B or BL with an immediate target
    CallSwitch = 1,      // BLX with an immediate target: a call into the other set
    RegisterBranch = 2,  // BX or BLX to a register
    Return = 3,
    BranchTable = 4,     // ADD PC, PC, Rm, LSL #2 over a run of B words
    AddressTable = 5,    // LDR PC, [PC, Rm, LSL #2] over a table of addresses
    ComputedJump = 6,    // any other write of PC
    LiteralJump = 7,     // LDR PC from a PC-relative literal
    LiteralLoad = 8,     // a PC-relative literal into a general or VFP register
    Svc = 9,
    Undefined = 10,      // only the Thumb classifier reports it
    Ordinary = 11,
};

struct Flow {
    FlowKind kind = FlowKind::Ordinary;
    bool link = false;         // Branch and RegisterBranch: LR is written too
    std::uint32_t value = 0;   // target, literal address or register number
    std::uint32_t size = 0;    // LiteralLoad: bytes read (1, 4 or 8)
    std::uint32_t condition = 14;
    std::uint32_t length = 4;  // 4 for ARM, 2 or 4 for Thumb
    bool operator==(const Flow&) const = default;
};

// The ARM word at `address`. Pure; any word is accepted.
Flow decode_arm_flow(std::uint32_t word, std::uint32_t address);
// The Thumb instruction at `address`: its first halfword and, when it lies
// in the image, the one after it. Pure.
Flow decode_thumb_flow(std::uint16_t first, bool has_second, std::uint16_t second, std::uint32_t address);

}  // namespace vantrel

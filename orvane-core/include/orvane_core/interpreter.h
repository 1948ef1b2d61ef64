#pragma once
// The interpreter as the run loop calls it: one ARM or Thumb instruction on
// the machine's CPU state, its memory accesses through guest memory's
// interpreter accessors. A small table, so tests can run the loop on a
// scripted stand-in.
#include <cstdint>

#include "orvane_cpu/state.h"

namespace orvane_core {

namespace memory {
struct Memory;
}

// Both take the instruction with r15 already at its address + 8 (ARM) or
// + 4 (Thumb) and set the CPU state's pc-written mark when they write r15.
struct Interpreter {
    using ArmStep = orvane_cpu::StepExit (*)(void* context, orvane_cpu::CpuState& cpu, memory::Memory& memory,
                                             std::uint32_t instruction);
    using ThumbStep = orvane_cpu::StepExit (*)(void* context, orvane_cpu::CpuState& cpu, memory::Memory& memory,
                                               std::uint16_t instruction);
    ArmStep arm = nullptr;
    ThumbStep thumb = nullptr;
    void* context = nullptr;
};

// The CPU library's executors over the interpreter accessors.
Interpreter cpu_interpreter();

}  // namespace orvane_core

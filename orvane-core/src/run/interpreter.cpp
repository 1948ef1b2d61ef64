// The CPU library's executors as the machine's interpreter table.
#include "orvane_core/interpreter.h"

#include "orvane_core/memory/interpreter_bus.h"
#include "orvane_cpu/arm/execute_arm.h"
#include "orvane_cpu/arm/execute_thumb.h"

namespace orvane_core {

namespace {

// Adapts the CPU library's ARM and Thumb executors to the signatures of the interpreter table,
// with a bus built around the memory for each instruction. The context argument is ignored, so the
// table carries null for it.
orvane_cpu::StepExit arm_step(void*, orvane_cpu::CpuState& cpu, memory::Memory& memory, std::uint32_t instruction) {
    memory::InterpreterBus bus{memory};
    return orvane_cpu::execute_arm(cpu, bus, instruction);
}

orvane_cpu::StepExit thumb_step(void*, orvane_cpu::CpuState& cpu, memory::Memory& memory,
                                std::uint16_t instruction) {
    memory::InterpreterBus bus{memory};
    return orvane_cpu::execute_thumb(cpu, bus, instruction);
}

}  // namespace

// Each call gives the same two function pointers, so a table can be compared with this one.
Interpreter cpu_interpreter() { return Interpreter{arm_step, thumb_step, nullptr}; }

}  // namespace orvane_core

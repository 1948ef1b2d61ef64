#pragma once
// The interpreter's processor record, modelled on the console's ARM11 (ARMv6K
// with VFPv2): modes and their register banks, the status registers, the
// outcome of one instruction and the text form used in error reports.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_cpu {

// The architectural mode numbers. The declaration order is also the order in
// which saved states number the modes, so it must not change.
enum class Mode : std::uint8_t {
    User = 0x10,
    Fiq = 0x11,
    Irq = 0x12,
    Supervisor = 0x13,
    Abort = 0x17,
    Undefined = 0x1B,
    System = 0x1F,
};

// The mode named by the low five bits of `word`; an invalid mode field gives
// User, so no invalid mode ever reaches a state.
Mode mode_from_bits(std::uint32_t word);
std::string_view mode_name(Mode mode);

// A program status register, field by field.
struct Psr {
    bool n = false;
    bool z = false;
    bool c = false;
    bool v = false;
    bool q = false;
    std::uint8_t ge = 0;  // low four bits
    bool e = false;       // kept and shown; every access is little-endian regardless
    bool a = false;       // the three masks only travel with the status:
    bool i = false;       // nothing here delivers interrupts or aborts
    bool f = false;
    bool t = false;
    Mode mode = Mode::User;

    bool operator==(const Psr&) const = default;
};

// The word form: N Z C V Q in bits 31-27, GE in 19-16, E 9, A 8, I 7, F 6,
// T 5, the mode in 4-0; every other bit reads 0.
std::uint32_t psr_word(const Psr& psr);

// What CP15 keeps of the system control coprocessor.
struct CodeRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    bool operator==(const CodeRange&) const = default;
};

struct Cp15 {
    std::uint32_t tpidrurw = 0;  // user read/write thread ID (c13, c0, 2)
    std::uint32_t tpidruro = 0;  // user read-only thread ID (c13, c0, 3): the TLS pointer
    std::uint32_t tpidrprw = 0;  // privileged thread ID (c13, c0, 4)
    std::uint32_t control = 0;   // c1, c0, 0; stored and read back only
    bool icache_invalidated = false;
    std::vector<CodeRange> invalidations;

    bool operator==(const Cp15&) const = default;
};

// Bank slots of switch_mode; User and System share the last one.
inline constexpr std::size_t bank_count = 6;
struct SpLr {
    std::uint32_t sp = 0;
    std::uint32_t lr = 0;
    bool operator==(const SpLr&) const = default;
};

// The processor state. The fields are declared in the order in which a saved
// state records them.
struct CpuState {
    // r0-r15 of the current mode. While an instruction executes r15 holds its
    // address + 8 (ARM) or + 4 (Thumb); the caller sets it.
    std::array<std::uint32_t, 16> regs{};
    Psr cpsr{};
    // The current mode's saved status; in User and System whatever the last
    // mode left here.
    Psr spsr{};
    // r13 and r14 of the modes that are not current, in the order Fiq, Irq,
    // Supervisor, Abort, Undefined, User/System.
    std::array<SpLr, bank_count> banked_sp_lr{};
    // The saved status of the same banks; the User/System slot is never used.
    std::array<Psr, bank_count> banked_spsr{};
    std::array<std::uint32_t, 5> fiq_r8_r12{};   // FIQ's r8-r12 while not in Fiq
    std::array<std::uint32_t, 5> user_r8_r12{};  // everyone else's while in Fiq
    // s0-s31; dN is s(2N) low word and s(2N+1) high word. Native code points at
    // this array and at fpscr, so both stay plain members.
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
    std::uint32_t fpexc = 0;
    Cp15 cp15{};
    // The exclusive monitor: the reserved address, none without a reservation.
    std::optional<std::uint32_t> exclusive;
    // Set by every instruction that writes r15; its caller clears it.
    bool pc_written = false;
    // The machine core's hint flag, carried with the state; never touched here.
    std::uint8_t core_flag = 0;
    // Instructions executed on this state; counted by the callers.
    std::uint64_t instructions = 0;

    bool operator==(const CpuState&) const = default;
};

// The outcome of one instruction. Kinds 0 and 4 belong to the machine core
// (its run loop and native exits); the executors never produce them.
enum class StepKind : std::int32_t {
    Continue = -1,
    Handled = 0,  // nothing further for the run loop
    SupervisorCall = 1,
    UndefinedInstruction = 2,
    Breakpoint = 3,
    Hint = 4,  // the run loop clears the hint flag and reschedules
};

struct StepExit {
    StepKind kind = StepKind::Continue;
    std::uint32_t first = 0;   // call number, or the instruction's address
    std::uint32_t second = 0;  // the instruction, or the breakpoint's immediate

    bool operator==(const StepExit&) const = default;
};

inline constexpr StepExit step_continue{};

// The address of the executing instruction: r15 - 8 in ARM state, r15 - 4 in Thumb.
inline std::uint32_t instruction_address(const CpuState& state) {
    return state.regs[15] - (state.cpsr.t ? 4u : 8u);
}

inline StepExit undefined_instruction(const CpuState& state, std::uint32_t instruction) {
    return {StepKind::UndefinedInstruction, instruction_address(state), instruction};
}

// Every write of r15 goes through here: the low two bits are dropped in ARM
// state and the low bit in Thumb state, and the write is marked.
inline void write_pc(CpuState& state, std::uint32_t value) {
    state.regs[15] = value & (state.cpsr.t ? 0xFFFFFFFEu : 0xFFFFFFFCu);
    state.pc_written = true;
}

// An interworking write (BX, BLX, loads into r15): bit 0 picks the state first.
inline void write_pc_interworking(CpuState& state, std::uint32_t value) {
    state.cpsr.t = (value & 1) != 0;
    write_pc(state, value);
}

// Changes the mode with all register banking; to the current mode nothing
// happens. No cpsr field but the mode changes.
void switch_mode(CpuState& state, Mode mode);

// Six lines, no final line break:
//   CPU state (pc=0x00100000):
//     r0 =0x00000000  r1 =...            (four registers a line, r15 as stored)
//     cpsr=0x60000013 [-ZC--] mode=Supervisor ARM
std::string format_cpu_state(const CpuState& state);

}  // namespace orvane_cpu

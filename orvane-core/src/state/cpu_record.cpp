/*
 * Saves a processor's registers, status words, banked copies, floating-point and CP15 state
 * together with the tick count, and puts them back. Reading and restoring are two steps:
 * read_cpu_state decodes into a separate SavedCpu, and restore_cpu_state then moves that over the
 * running processor, so a record that fails to decode changes nothing. The small writers and
 * readers come in pairs that must agree on order and width. Modes are stored as positions in
 * saved_modes, not as the processor's own mode bits.
 */
#include "orvane_core/state/cpu_record.h"

#include <utility>

#include "record_fields.h"

namespace orvane_core::state {
namespace {

using orvane_cpu::CodeRange;
using orvane_cpu::Cp15;
using orvane_cpu::CpuState;
using orvane_cpu::Mode;
using orvane_cpu::Psr;
using orvane_cpu::SpLr;

// The modes in the order the record numbers them.
constexpr std::array<Mode, 7> saved_modes = {Mode::User,  Mode::Fiq,       Mode::Irq,    Mode::Supervisor,
                                             Mode::Abort, Mode::Undefined, Mode::System};

// Searches the table for the mode and returns its position: User gives 0, Supervisor 3 and System
// 6. Those positions are what records contain, so reordering the table would change the meaning of
// records already written.
std::uint32_t mode_index(Mode mode) {
    for (std::uint32_t i = 0; i < saved_modes.size(); ++i) {
        if (saved_modes[i] == mode) return i;
    }
    // Every mode a state can hold is one of the seven (mode_from_bits sees
    // to it), so this is never reached.
    return 0;
}

// The stack pointer comes before the link register. Both are 32-bit, so a mismatch with read_sp_lr
// would swap them without any decoding error.
void write_sp_lr(Encoder& encoder, const SpLr& bank) {
    encoder.write_u32(bank.sp);
    encoder.write_u32(bank.lr);
}

Encoded<SpLr> read_sp_lr(Decoder& decoder) {
    SpLr bank;
    EncodingError error{};
    if (!take(decoder.read_u32(), bank.sp, error) || !take(decoder.read_u32(), bank.lr, error)) {
        return std::unexpected(error);
    }
    return bank;
}

void write_code_range(Encoder& encoder, const CodeRange& range) {
    encoder.write_u32(range.address);
    encoder.write_u32(range.length);
}

Encoded<CodeRange> read_code_range(Decoder& decoder) {
    CodeRange range;
    EncodingError error{};
    if (!take(decoder.read_u32(), range.address, error) || !take(decoder.read_u32(), range.length, error)) {
        return std::unexpected(error);
    }
    return range;
}

}  // namespace

// Each flag is written as a separate bool instead of packing the status word, with ge as a byte
// among them and the mode last.
void write_psr(Encoder& encoder, const Psr& psr) {
    encoder.write_bool(psr.n);
    encoder.write_bool(psr.z);
    encoder.write_bool(psr.c);
    encoder.write_bool(psr.v);
    encoder.write_bool(psr.q);
    encoder.write_u8(psr.ge);
    encoder.write_bool(psr.e);
    encoder.write_bool(psr.a);
    encoder.write_bool(psr.i);
    encoder.write_bool(psr.f);
    encoder.write_bool(psr.t);
    encoder.write_variant(mode_index(psr.mode));
}

Encoded<Psr> read_psr(Decoder& decoder) {
    Psr psr;
    // The mode arrives as a number and has to be turned into a Mode, so it is held here until all
    // the reads have succeeded.
    std::uint32_t mode = 0;
    EncodingError error{};
    // GE is taken as its whole byte: the record keeps what the state held.
    bool read = take(decoder.read_bool(), psr.n, error) && take(decoder.read_bool(), psr.z, error) &&
                take(decoder.read_bool(), psr.c, error) && take(decoder.read_bool(), psr.v, error) &&
                take(decoder.read_bool(), psr.q, error) && take(decoder.read_u8(), psr.ge, error) &&
                take(decoder.read_bool(), psr.e, error) && take(decoder.read_bool(), psr.a, error) &&
                take(decoder.read_bool(), psr.i, error) && take(decoder.read_bool(), psr.f, error) &&
                take(decoder.read_bool(), psr.t, error) &&
                take(decoder.read_variant(static_cast<std::uint32_t>(saved_modes.size())), mode, error);
    if (!read) return std::unexpected(error);
    // This lookup has no bounds check of its own. It relies on read_variant keeping the number
    // below the count passed to it, which is the table's size, 7.
    psr.mode = saved_modes[mode];
    return psr;
}

// The register words are written without a length, since the reader always takes 32 of them. The
// two control words follow.
void write_vfp_state(Encoder& encoder, const VfpState& vfp) {
    for (std::uint32_t word : vfp.s) encoder.write_u32(word);
    encoder.write_u32(vfp.fpscr);
    encoder.write_u32(vfp.fpexc);
}

Encoded<VfpState> read_vfp_state(Decoder& decoder) {
    VfpState vfp;
    EncodingError error{};
    if (!take(read_u32_array32(decoder), vfp.s, error) || !take(decoder.read_u32(), vfp.fpscr, error) ||
        !take(decoder.read_u32(), vfp.fpexc, error)) {
        return std::unexpected(error);
    }
    return vfp;
}

// The list of invalidated code ranges is saved along with the registers, so ranges still recorded
// at the time of saving are there again after a restore.
void write_cp15(Encoder& encoder, const Cp15& cp15) {
    encoder.write_u32(cp15.tpidrurw);
    encoder.write_u32(cp15.tpidruro);
    encoder.write_u32(cp15.tpidrprw);
    encoder.write_u32(cp15.control);
    encoder.write_bool(cp15.icache_invalidated);
    (void)write_list(encoder, cp15.invalidations, write_code_range);
}

Encoded<Cp15> read_cp15(Decoder& decoder) {
    Cp15 cp15;
    EncodingError error{};
    bool read = take(decoder.read_u32(), cp15.tpidrurw, error) && take(decoder.read_u32(), cp15.tpidruro, error) &&
                take(decoder.read_u32(), cp15.tpidrprw, error) && take(decoder.read_u32(), cp15.control, error) &&
                take(decoder.read_bool(), cp15.icache_invalidated, error) &&
                take(read_list<CodeRange>(decoder, read_code_range), cp15.invalidations, error);
    if (!read) return std::unexpected(error);
    return cp15;
}

// The layout is fixed by this sequence, and read_cpu_state mirrors it. The instructions counter is
// not part of the record; restore_cpu_state deals with it.
void write_cpu_state(Encoder& encoder, const CpuState& cpu, std::uint64_t ticks) {
    for (std::uint32_t reg : cpu.regs) encoder.write_u32(reg);
    write_psr(encoder, cpu.cpsr);
    write_psr(encoder, cpu.spsr);
    for (const SpLr& bank : cpu.banked_sp_lr) write_sp_lr(encoder, bank);
    for (const Psr& spsr : cpu.banked_spsr) write_psr(encoder, spsr);
    // Five words are written with no count, which is why the reader can take them as a fixed array
    // of five.
    write_u32_quintet(encoder, cpu.fiq_r8_r12);
    write_u32_quintet(encoder, cpu.user_r8_r12);
    // The three floating-point members are gathered into a VfpState so that the CPU record uses
    // the same layout as write_vfp_state. The reader spreads them out again at its end.
    write_vfp_state(encoder, VfpState{cpu.vfp, cpu.fpscr, cpu.fpexc});
    write_cp15(encoder, cpu.cp15);
    write_optional_u32(encoder, cpu.exclusive);
    encoder.write_bool(cpu.pc_written);
    // The run loop's flag is a byte in the state and a bool in the record.
    encoder.write_bool(cpu.core_flag != 0);
    encoder.write_u64(ticks);
}

Encoded<SavedCpu> read_cpu_state(Decoder& decoder) {
    SavedCpu saved;
    // This is a reference into saved, so filling cpu fills the object that is returned.
    CpuState& cpu = saved.cpu;
    VfpState vfp;
    bool step_flag = false;
    EncodingError error{};
    bool read = take(read_fixed_array<std::uint32_t, 16>(decoder, read_u32_item), cpu.regs, error) &&
                take(read_psr(decoder), cpu.cpsr, error) && take(read_psr(decoder), cpu.spsr, error) &&
                take(read_fixed_array<SpLr, orvane_cpu::bank_count>(decoder, read_sp_lr), cpu.banked_sp_lr, error) &&
                take(read_fixed_array<Psr, orvane_cpu::bank_count>(decoder, read_psr), cpu.banked_spsr, error) &&
                take(read_fixed_array<std::uint32_t, 5>(decoder, read_u32_item), cpu.fiq_r8_r12, error) &&
                take(read_fixed_array<std::uint32_t, 5>(decoder, read_u32_item), cpu.user_r8_r12, error) &&
                take(read_vfp_state(decoder), vfp, error) && take(read_cp15(decoder), cpu.cp15, error) &&
                take(read_optional_u32(decoder), cpu.exclusive, error) &&
                take(decoder.read_bool(), cpu.pc_written, error) && take(decoder.read_bool(), step_flag, error) &&
                take(decoder.read_u64(), saved.ticks, error);
    if (!read) return std::unexpected(error);
    cpu.vfp = vfp.s;
    cpu.fpscr = vfp.fpscr;
    cpu.fpexc = vfp.fpexc;
    // Only zero or nonzero survives the record: a flag byte of 4 is written as true and comes back
    // as 1.
    cpu.core_flag = step_flag ? 1 : 0;
    return saved;
}

// Takes the saved state by value, so a caller can move it in and the register banks and lists need
// not be copied again.
void restore_cpu_state(SavedCpu saved, CpuState& cpu, std::uint64_t& ticks) {
    // The running instruction count is carried into the saved state before the assignment below
    // replaces the whole processor. Done afterwards, the count would already be lost.
    saved.cpu.instructions = cpu.instructions;
    cpu = std::move(saved.cpu);
    ticks = saved.ticks;
}

}  // namespace orvane_core::state

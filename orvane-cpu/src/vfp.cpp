// VFP data processing and register transfers.
#include "orvane_cpu/vfp.h"

#include <bit>
#include <cmath>
#include <iterator>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "platform/guest_math.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_cpu::vfp {
namespace {

constexpr std::string_view log_target = "orvane_cpu::vfp";
constexpr std::string_view nan_target = "orvane_cpu::vfp::nan";

constexpr std::uint32_t fz_bit = 1u << 24;

bool bit(std::uint32_t word, unsigned position) { return ((word >> position) & 1) != 0; }

// Single register numbers: the four-bit field times 2 plus the extra bit.
std::uint32_t single_n(std::uint32_t word) { return ((word >> 15) & 0x1E) | ((word >> 7) & 1); }
std::uint32_t single_m(std::uint32_t word) { return ((word << 1) & 0x1E) | ((word >> 5) & 1); }

// The two precisions: how a register is read and written, and the size of a
// short-vector bank. Double numbers are the four-bit field; the extra bit
// would name d16-d31, which this unit lacks, so it drops out (modulo 16).
struct Single {
    using Value = float;
    static constexpr std::uint32_t bank = 8;
    static std::uint32_t d(std::uint32_t word) { return detail::single_d(word); }
    static std::uint32_t n(std::uint32_t word) { return single_n(word); }
    static std::uint32_t m(std::uint32_t word) { return single_m(word); }
    static float read(const CpuState& state, std::uint32_t r) { return std::bit_cast<float>(state.vfp[r]); }
    static void write(CpuState& state, std::uint32_t r, float value) { state.vfp[r] = std::bit_cast<std::uint32_t>(value); }
};

struct Double {
    using Value = double;
    static constexpr std::uint32_t bank = 4;
    static std::uint32_t d(std::uint32_t word) { return (word >> 12) & 0xF; }
    static std::uint32_t n(std::uint32_t word) { return (word >> 16) & 0xF; }
    static std::uint32_t m(std::uint32_t word) { return word & 0xF; }
    static double read(const CpuState& state, std::uint32_t r) {
        return std::bit_cast<double>(std::uint64_t{state.vfp[2 * r]} | (std::uint64_t{state.vfp[2 * r + 1]} << 32));
    }
    static void write(CpuState& state, std::uint32_t r, double value) {
        auto bits = std::bit_cast<std::uint64_t>(value);
        state.vfp[2 * r] = static_cast<std::uint32_t>(bits);
        state.vfp[2 * r + 1] = static_cast<std::uint32_t>(bits >> 32);
    }
};

double read_double(const CpuState& state, std::uint32_t r) { return Double::read(state, r); }

// With FZ a nonzero denormal result becomes a zero of its sign; inputs are
// never flushed.
template <class T>
T flush(const CpuState& state, T value) {
    if ((state.fpscr & fz_bit) != 0 && std::fpclassify(value) == FP_SUBNORMAL) return std::copysign(T{0}, value);
    return value;
}

// The element registers of a short vector. A register in the first bank
// makes the operation scalar (for Fd) or keeps it the same for every element
// (for Fm); the others advance by the stride and wrap inside their bank.
struct Vector {
    std::uint32_t length;
    std::uint32_t stride;
};

template <class P>
Vector vector_of(const CpuState& state, std::uint32_t d) {
    if (d < P::bank) return {1, 1};
    return {((state.fpscr >> 16) & 7) + 1, ((state.fpscr >> 20) & 3) == 3 ? 2u : 1u};
}

template <class P>
std::uint32_t element(std::uint32_t r, std::uint32_t offset) {
    const std::uint32_t base = r & ~(P::bank - 1);
    return base + ((r - base + offset) & (P::bank - 1));
}

std::string operand_list(double n, double m, double d) {
    return fmt::format("[{}, {}, {}]", platform::format_f64(n), platform::format_f64(m), platform::format_f64(d));
}

[[gnu::cold]] void report_nan(const CpuState& state, std::uint32_t word, VfpOp op, double n, double m, double d) {
    if (std::isnan(n) || std::isnan(m) || std::isnan(d)) return;
    if (!platform::log::enabled(platform::log::Level::Trace, nan_target)) return;
    platform::log::trace(nan_target, "NaN from {} at 0x{:08X} (0x{:08X}): operands {}, fpscr 0x{:08X}, lr 0x{:08X}",
                         vfp_op_name(op), instruction_address(state), word, operand_list(n, m, d), state.fpscr,
                         state.regs[14]);
}

template <class P>
void arithmetic(CpuState& state, std::uint32_t word, VfpOp op) {
    using T = typename P::Value;
    const std::uint32_t d = P::d(word), n = P::n(word), m = P::m(word);
    const Vector vector = vector_of<P>(state, d);
    for (std::uint32_t i = 0; i < vector.length; ++i) {
        const std::uint32_t offset = i * vector.stride;
        const std::uint32_t di = element<P>(d, offset);
        const std::uint32_t ni = element<P>(n, offset);
        const std::uint32_t mi = m < P::bank ? m : element<P>(m, offset);
        const T a = P::read(state, ni);
        const T b = P::read(state, mi);
        const T old = P::read(state, di);
        T result{};
        // One host operation per step, in the order written.
        switch (op) {
        case VfpOp::MultiplyAccumulate: { T product = a * b; result = product + old; break; }
        case VfpOp::MultiplySubtract: { T product = a * b; result = old - product; break; }
        case VfpOp::NegateMultiplyAccumulate: { T product = a * b; result = -old - product; break; }
        case VfpOp::NegateMultiplySubtract: { T product = a * b; result = product - old; break; }
        case VfpOp::Multiply: result = a * b; break;
        case VfpOp::NegateMultiply: result = (-b) * a; break;
        case VfpOp::Add: result = a + b; break;
        case VfpOp::Subtract: result = a - b; break;
        case VfpOp::Divide: result = a / b; break;
        }
        result = flush(state, result);
        if (result != result) [[unlikely]] report_nan(state, word, op, a, b, old);
        P::write(state, di, result);
    }
}

// The word holding a register's sign: the single itself, or a double's high word.
template <class P>
std::uint32_t sign_word(std::uint32_t r) {
    return std::is_same_v<P, Double> ? 2 * r + 1 : r;
}

// FCPY, FABS and FNEG (on the bits, so NaN payloads survive) and FSQRT, over
// short vectors like the arithmetic.
template <class P>
void unary(CpuState& state, std::uint32_t word, std::uint32_t kind) {
    const std::uint32_t d = P::d(word), m = P::m(word);
    const Vector vector = vector_of<P>(state, d);
    for (std::uint32_t i = 0; i < vector.length; ++i) {
        const std::uint32_t offset = i * vector.stride;
        const std::uint32_t di = element<P>(d, offset);
        const std::uint32_t mi = m < P::bank ? m : element<P>(m, offset);
        if (kind == 3) {  // FSQRT
            const auto value = P::read(state, mi);
            if constexpr (std::is_same_v<P, Single>) {
                if (value < 0.0f && platform::log::enabled(platform::log::Level::Trace, nan_target)) {
                    platform::log::trace(nan_target, "NaN from VSQRT of {} at 0x{:08X}, lr 0x{:08X}", value,
                                         instruction_address(state), state.regs[14]);
                }
            }
            P::write(state, di, flush(state, std::sqrt(value)));
            continue;
        }
        if constexpr (std::is_same_v<P, Double>) state.vfp[2 * di] = state.vfp[2 * mi];
        std::uint32_t sign = state.vfp[sign_word<P>(mi)];
        if (kind == 1) sign &= 0x7FFFFFFF;   // FABS
        if (kind == 2) sign ^= 0x80000000;   // FNEG
        state.vfp[sign_word<P>(di)] = sign;
    }
}

// FCMP{E}{Z}: N Z C V in FPSCR bits 31-28; singles are compared as doubles.
void compare(CpuState& state, double a, double b) {
    std::uint32_t flags = 0;
    if (std::isnan(a) || std::isnan(b)) {
        flags = 0x3;  // unordered
    } else if (a == b) {
        flags = 0x6;
    } else if (a < b) {
        flags = 0x8;
    } else {
        flags = 0x2;
    }
    state.fpscr = (state.fpscr & 0x0FFFFFFF) | (flags << 28);
}

// Rounds to an integral value by RMode: 0 nearest with ties to even, 1
// towards plus infinity, 2 towards minus infinity, 3 towards zero. Done by
// hand so the host's rounding mode plays no part.
double round_by_mode(double value, std::uint32_t mode) {
    switch (mode) {
    case 0: {
        double floor = std::floor(value);
        double fraction = value - floor;  // exact for every double
        if (fraction > 0.5) return floor + 1.0;
        if (fraction < 0.5) return floor;
        return std::fmod(floor, 2.0) == 0.0 ? floor : floor + 1.0;
    }
    case 1: return std::ceil(value);
    case 2: return std::floor(value);
    default: return std::trunc(value);
    }
}

template <class P>
bool extension(CpuState& state, std::uint32_t word) {
    const bool modifier = bit(word, 7);
    const bool doubles = std::is_same_v<P, Double>;
    switch ((word >> 16) & 0xF) {
    case 0: unary<P>(state, word, modifier ? 1 : 0); return true;  // FCPY / FABS
    case 1: unary<P>(state, word, modifier ? 3 : 2); return true;  // FNEG / FSQRT
    case 4:                                                         // FCMP{E} Fd, Fm
        compare(state, P::read(state, P::d(word)), P::read(state, P::m(word)));
        return true;
    case 5:  // FCMP{E}Z Fd
        compare(state, P::read(state, P::d(word)), 0.0);
        return true;
    case 7:
        if (!modifier) return false;
        if (doubles) {  // FCVTSD Sd, Dm
            Single::write(state, detail::single_d(word), flush(state, static_cast<float>(read_double(state, word & 0xF))));
        } else {  // FCVTDS Dd, Sm
            Double::write(state, (word >> 12) & 0xF, flush(state, static_cast<double>(Single::read(state, single_m(word)))));
        }
        return true;
    case 8: {  // FUITO / FSITO Fd, Sm: exact in double, then one rounding to single
        const std::uint32_t source = state.vfp[single_m(word)];
        const double value = modifier ? static_cast<double>(static_cast<std::int32_t>(source)) : static_cast<double>(source);
        P::write(state, P::d(word), flush(state, static_cast<typename P::Value>(value)));
        return true;
    }
    case 12:    // FTOUI{Z} Sd, Fm
    case 13: {  // FTOSI{Z} Sd, Fm
        const double value = round_by_mode(P::read(state, P::m(word)), modifier ? 3 : (state.fpscr >> 22) & 3);
        const bool is_signed = ((word >> 16) & 0xF) == 13;
        state.vfp[detail::single_d(word)] = is_signed ? static_cast<std::uint32_t>(platform::saturate_to_i32(value))
                                                      : platform::saturate_to_u32(value);
        return true;
    }
    default: return false;
    }
}

// The operation by p q r (bits 23, 21, 20) and s (bit 6); p q r = 111 with s
// set are the extension operations.
template <class P>
bool data_processing(CpuState& state, std::uint32_t word) {
    const std::uint32_t pqr = ((word >> 21) & 4) | ((word >> 20) & 3);
    const bool s = bit(word, 6);
    static constexpr VfpOp ops[5][2] = {
        {VfpOp::MultiplyAccumulate, VfpOp::MultiplySubtract},
        {VfpOp::NegateMultiplySubtract, VfpOp::NegateMultiplyAccumulate},
        {VfpOp::Multiply, VfpOp::NegateMultiply},
        {VfpOp::Add, VfpOp::Subtract},
        {VfpOp::Divide, VfpOp::Divide},
    };
    if (pqr == 7) return s && extension<P>(state, word);
    if (pqr > 4 || (pqr == 4 && s)) return false;
    arithmetic<P>(state, word, ops[pqr][s ? 1 : 0]);
    return true;
}

}  // namespace

std::string_view vfp_op_name(VfpOp op) {
    switch (op) {
    case VfpOp::MultiplyAccumulate: return "MultiplyAccumulate";
    case VfpOp::MultiplySubtract: return "MultiplySubtract";
    case VfpOp::NegateMultiplyAccumulate: return "NegateMultiplyAccumulate";
    case VfpOp::NegateMultiplySubtract: return "NegateMultiplySubtract";
    case VfpOp::Multiply: return "Multiply";
    case VfpOp::NegateMultiply: return "NegateMultiply";
    case VfpOp::Add: return "Add";
    case VfpOp::Subtract: return "Subtract";
    case VfpOp::Divide: return "Divide";
    }
    return "Divide";
}

bool execute_data_processing(CpuState& state, std::uint32_t word) {
    switch ((word >> 8) & 0xF) {
    case 10: return data_processing<Single>(state, word);
    case 11: return data_processing<Double>(state, word);
    default: return false;
    }
}

void execute_register_transfer(CpuState& state, std::uint32_t word) {
    const bool doubles = ((word >> 8) & 0xF) == 11;
    const std::uint32_t opc1 = (word >> 21) & 7;
    const std::uint32_t t = (word >> 12) & 0xF;
    const bool to_arm = bit(word, 20);

    std::uint32_t single = 0;
    if (opc1 == 0) {
        single = single_n(word);  // FMRS|FMSR Sn, or FMRDL|FMDLR for the low word of Dn
    } else if (opc1 == 1 && doubles) {
        single = ((word >> 15) & 0x1E) | 1;  // FMRDH|FMDHR: the high word of Dn
    } else if (opc1 == 7) {
        // FMRX|FMXR and FMSTAT: the system registers by number.
        const std::uint32_t reg = (word >> 16) & 0xF;
        if (to_arm) {
            std::uint32_t value = reg == 0 ? fpsid_value : reg == 1 ? state.fpscr : reg == 8 ? state.fpexc : 0;
            if (t == 15) {
                state.cpsr.n = bit(value, 31);
                state.cpsr.z = bit(value, 30);
                state.cpsr.c = bit(value, 29);
                state.cpsr.v = bit(value, 28);
            } else {
                state.regs[t] = value;
            }
        } else if (reg == 1) {
            state.fpscr = state.regs[t];
        } else if (reg == 8) {
            state.fpexc = state.regs[t];
        }
        return;
    } else {
        platform::log::debug(log_target, "unimplemented VFP register transfer 0x{:08X} at 0x{:08X}", word,
                             instruction_address(state));
        return;
    }
    if (!to_arm) {
        state.vfp[single] = state.regs[t];  // r15 reads A + 8
    } else if (t == 15) {
        write_pc(state, state.vfp[single]);
    } else {
        state.regs[t] = state.vfp[single];
    }
}

void log_other_coprocessor(const CpuState& state, std::uint32_t word) {
    // Corrupted code can loop over such a word: once per address.
    if (platform::log::first_time("coprocessor load/store", instruction_address(state)))
        platform::log::warn(log_target, "LDC/STC for p{} at 0x{:08X}", (word >> 8) & 0xF, instruction_address(state));
}

}  // namespace orvane_cpu::vfp

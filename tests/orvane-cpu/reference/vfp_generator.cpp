// VFP code for the reference comparison. Each case is of one kind, so that
// its FPSCR and the way its registers are compared fit what it does:
// arithmetic in one precision (scalar or short vectors, compared with NaNs as
// equal), compares with FMSTAT and conditional moves, conversions, register
// and system-register transfers, and loads and stores over the window.
// deviations.md lists what stays out: RMode other than 0 except for
// conversions to integer, FZ, FPSCR bits other than N Z C V, RMode, STRIDE and
// LEN, vector lengths and strides the architecture forbids, partly
// overlapping vectors, register lists that wrap past s31 or d15, r15 as a
// transfer register, and FPSID and FPEXC.
#include <bit>

#include "generator.h"
#include "generator_support.h"

namespace orvane_cpu_test {
namespace {

constexpr std::uint32_t always = 0xEu << 28;

std::uint32_t condition(Random& random) { return (random.chance(75) ? 0xEu : random.below(15)) << 28; }

// Singles at the edges: signed zeros, ±1, halves and values just off them,
// the extreme normals, denormals, infinities, NaNs, and values near 2^31 and
// 2^32.
constexpr std::uint32_t single_edges[] = {
    0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x3F000000, 0xBF000000, 0x3FC00000, 0x40200000,
    0xC0200000, 0x40600000, 0x3EFFFFFF, 0x3F000001, 0x401FFFFF, 0x40200001, 0x7F7FFFFF, 0xFF7FFFFF,
    0x00800000, 0x80800000, 0x00000001, 0x807FFFFF, 0x00400000, 0x7F800000, 0xFF800000, 0x7FC00000,
    0xFFC00000, 0x7F800001, 0x4EFFFFFF, 0x4F000000, 0xCF000000, 0xCF000001, 0x4F7FFFFF, 0x4F800000,
};

// Doubles at the same edges, and halves near the integer limits.
constexpr std::uint64_t double_edges[] = {
    0x0000000000000000, 0x8000000000000000, 0x3FF0000000000000, 0xBFF0000000000000, 0x3FE0000000000000,
    0xBFE0000000000000, 0x3FF8000000000000, 0x4004000000000000, 0xC004000000000000, 0x400C000000000000,
    0x3FDFFFFFFFFFFFFF, 0x3FE0000000000001, 0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, 0x0010000000000000,
    0x0000000000000001, 0x800FFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000,
    0x7FF0000000000001, 0x41DFFFFFFFE00000, 0x41DFFFFFFFF00000, 0x41E0000000100000, 0xC1E0000000000000,
    0xC1E0000000100000, 0x41EFFFFFFFE00000, 0x41EFFFFFFFF00000, 0x41F0000000000000, 0x41E65A0BC0000000,
};

// Integers for the conversions from integer.
constexpr std::uint32_t integer_edges[] = {
    0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x01000001, 0x00FFFFFF, 0xFFFFFFFE, 3000000000u,
};

template <class T, std::size_t N>
T pick_from(Random& random, const T (&table)[N]) {
    return table[random.below(N)];
}

enum class Precision { Single, Double };

void fill_registers(Random& random, GuestCase& c, Precision precision, bool integers) {
    if (precision == Precision::Double) {
        for (unsigned k = 0; k < 16; ++k) {
            std::uint64_t bits = random.chance(70) ? pick_from(random, double_edges) : random.next();
            c.vfp[2 * k] = static_cast<std::uint32_t>(bits);
            c.vfp[2 * k + 1] = static_cast<std::uint32_t>(bits >> 32);
        }
    } else {
        for (auto& s : c.vfp) s = random.chance(70) ? pick_from(random, single_edges) : random.word();
    }
    if (integers) {
        for (auto& s : c.vfp) {
            if (random.chance(40)) s = random.chance(60) ? pick_from(random, integer_edges) : random.word();
        }
    }
}

// A start with N Z C V of FPSCR random and the given RMode and vector fields.
GuestCase vfp_start(Random& random, Precision precision, std::uint32_t fpscr_fields, bool integers = false) {
    GuestCase c = random_start(random);
    fill_registers(random, c, precision, integers);
    c.fpscr = (random.word() & 0xF0000000) | fpscr_fields;
    return c;
}

// The register number fields of a CDP: for singles the four-bit field and
// the extra bit, for doubles the four-bit field alone.
std::uint32_t cdp(std::uint32_t cond, bool doubles, std::uint32_t pqr, std::uint32_t s, std::uint32_t d,
                  std::uint32_t n, std::uint32_t m) {
    std::uint32_t word = cond | 0x0E000000 | ((pqr >> 2) << 23) | (((pqr >> 1) & 1) << 21) | ((pqr & 1) << 20) |
                         (doubles ? 0xB00u : 0xA00u) | (s << 6);
    if (doubles) return word | (n << 16) | (d << 12) | m;
    return word | ((n >> 1) << 16) | ((n & 1) << 7) | ((d >> 1) << 12) | ((d & 1) << 22) | ((m >> 1)) |
           ((m & 1) << 5);
}

// An extension operation: the operation in the Fn field, bit 7 its modifier.
// `d_single` and `m_single` say which operands use single numbering.
std::uint32_t extension(std::uint32_t cond, bool doubles, std::uint32_t op, std::uint32_t modifier, std::uint32_t d,
                        bool d_single, std::uint32_t m, bool m_single) {
    std::uint32_t word = cond | 0x0EB00A40 | (doubles ? 0x100u : 0u) | (op << 16) | (modifier << 7);
    word |= d_single ? ((d >> 1) << 12) | ((d & 1) << 22) : d << 12;
    word |= m_single ? (m >> 1) | ((m & 1) << 5) : m;
    return word;
}

// The vector shape of an arithmetic case: a LEN within the bank, stride 1.
// The reference steps by 4 registers for STRIDE = 11 where the architecture
// steps by 2 (deviations.md), so stride 2 is left to the table tests.
std::uint32_t vector_fields(Random& random, Precision precision) {
    if (random.chance(40)) return 0;
    std::uint32_t max_len = precision == Precision::Single ? 7 : 3;
    return random.below(max_len + 1) << 16;
}

// Registers for one operation: Fd scalar (first bank) or a vector; a vector
// Fd's bank is not shared with Fn, or with Fm unless Fm is scalar.
struct Operands {
    std::uint32_t d, n, m;
};
Operands operands(Random& random, Precision precision) {
    const std::uint32_t bank = precision == Precision::Single ? 8 : 4;
    const std::uint32_t count = 4 * bank;
    auto in_bank = [&](std::uint32_t b) { return b * bank + random.below(bank); };
    auto other_bank = [&](std::uint32_t not_this) {
        std::uint32_t b = random.below(4);
        while (b == not_this) b = random.below(4);
        return in_bank(b);
    };
    if (random.chance(40)) return {in_bank(0), random.below(count), random.below(count)};
    std::uint32_t d_bank = 1 + random.below(3);
    std::uint32_t d = in_bank(d_bank);
    std::uint32_t n = other_bank(d_bank);
    std::uint32_t m = random.chance(40) ? in_bank(0) : other_bank(d_bank);
    return {d, n, m};
}

GuestCase arithmetic_case(Random& random, Precision precision) {
    GuestCase c = vfp_start(random, precision, vector_fields(random, precision));
    c.float_compare = precision == Precision::Single ? FloatCompare::Singles : FloatCompare::Doubles;
    const bool doubles = precision == Precision::Double;
    std::size_t length = 1 + random.below(5);
    for (std::size_t i = 0; i < length; ++i) {
        Operands r = operands(random, precision);
        std::uint32_t cond = condition(random);
        std::uint32_t pick = random.below(12);
        if (pick < 8) {  // the eight pqr/s pairs of the arithmetic
            std::uint32_t pqr = pick / 2;
            c.code.push_back(cdp(cond, doubles, pqr, pick % 2, r.d, r.n, r.m));
        } else if (pick == 8) {
            c.code.push_back(cdp(cond, doubles, 4, 0, r.d, r.n, r.m));  // divide
        } else {  // FCPY, FABS, FNEG, FSQRT
            // The reference writes the later elements of a one-operand double
            // vector to the wrong registers (deviations.md): scalar there.
            if (doubles) r.d = random.below(4);
            std::uint32_t kind = random.below(4);
            c.code.push_back(extension(cond, doubles, kind / 2, kind % 2, r.d, !doubles, r.m, !doubles));
        }
    }
    return c;
}

// FCMP{E}{Z} then FMSTAT, and moves under conditions that read its flags.
GuestCase compare_case(Random& random) {
    Precision precision = random.chance(50) ? Precision::Single : Precision::Double;
    GuestCase c = vfp_start(random, precision, 0);
    const bool doubles = precision == Precision::Double;
    const std::uint32_t count = doubles ? 16 : 32;
    std::size_t length = 1 + random.below(3);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t op = 4 + random.below(2);  // with Fm, or with +0
        std::uint32_t d = random.below(count);
        std::uint32_t m = op == 4 ? random.below(count) : 0;
        c.code.push_back(extension(condition(random), doubles, op, random.below(2), d, !doubles, m, !doubles));
        if (random.chance(70)) c.code.push_back(always | 0x0EF1FA10);  // fmstat
        for (unsigned k = random.below(3); k > 0; --k) {
            // mov<cond> rX, #imm
            c.code.push_back((random.below(15) << 28) | 0x03A00000 | (random.below(15) << 12) | random.below(256));
        }
    }
    // No FMRX of FPSCR here: a compare of a NaN sets exception flags on the
    // reference, which this interpreter never sets.
    return c;
}

GuestCase conversion_case(Random& random) {
    Precision precision = random.chance(50) ? Precision::Single : Precision::Double;
    const bool doubles = precision == Precision::Double;
    const std::uint32_t count = doubles ? 16 : 32;
    switch (random.below(3)) {
    case 0: {  // to integer, under any RMode
        GuestCase c = vfp_start(random, precision, random.below(4) << 22);
        for (std::size_t i = 1 + random.below(4); i > 0; --i) {
            c.code.push_back(extension(condition(random), doubles, 12 + random.below(2), random.below(2),
                                       random.below(32), true, random.below(count), !doubles));
        }
        return c;
    }
    case 1: {  // from integer
        GuestCase c = vfp_start(random, precision, 0, true);
        c.float_compare = doubles ? FloatCompare::Doubles : FloatCompare::Singles;
        for (std::size_t i = 1 + random.below(4); i > 0; --i) {
            c.code.push_back(extension(condition(random), doubles, 8, random.below(2), random.below(count), !doubles,
                                       random.below(32), true));
        }
        return c;
    }
    default: {  // between precisions, in one direction per case
        // Coprocessor 10 widens Sm into Dd, 11 narrows Dm into Sd.
        GuestCase c = vfp_start(random, doubles ? Precision::Single : Precision::Double, 0);
        c.float_compare = doubles ? FloatCompare::Doubles : FloatCompare::Singles;
        for (std::size_t i = 1 + random.below(4); i > 0; --i) {
            if (doubles) {
                c.code.push_back(extension(condition(random), false, 7, 1, random.below(16), false, random.below(32), true));
            } else {
                c.code.push_back(extension(condition(random), true, 7, 1, random.below(32), true, random.below(16), false));
            }
        }
        return c;
    }
    }
}

// Register transfers: single words, the halves of doubles, the two-register
// forms, FPSCR through FMRX and FMXR (with a value made of the generated
// fields), and FMSTAT.
GuestCase transfer_case(Random& random) {
    GuestCase c = vfp_start(random, Precision::Single, 0, true);
    std::size_t length = 1 + random.below(6);
    for (std::size_t i = 0; i < length; ++i) {
        std::uint32_t cond = condition(random);
        std::uint32_t t = random.below(15);
        std::uint32_t t2 = random.below(15);
        std::uint32_t n = random.below(16);
        switch (random.below(8)) {
        case 0: c.code.push_back(cond | 0x0E000A10 | ((n) << 16) | (t << 12) | (random.below(2) << 7)); break;  // fmsr
        case 1: c.code.push_back(cond | 0x0E100A10 | ((n) << 16) | (t << 12) | (random.below(2) << 7)); break;  // fmrs
        case 2: c.code.push_back(cond | 0x0E000B10 | (random.below(2) << 20) | (n << 16) | (t << 12)); break;   // fmdlr, fmrdl
        case 3: c.code.push_back(cond | 0x0E200B10 | (random.below(2) << 20) | (n << 16) | (t << 12)); break;   // fmdhr, fmrdh
        case 4: {  // fmrrs, fmsrr (Sm, S(m + 1) up to s30, s31), fmrrd, fmdrr
            bool doubles = random.chance(50);
            bool to_arm = random.chance(50);
            while (to_arm && t2 == t) t2 = random.below(15);
            std::uint32_t m = doubles ? random.below(16) : random.below(31);
            std::uint32_t fields = doubles ? m | 0xB00 : (m >> 1) | ((m & 1) << 5) | 0xA00;
            c.code.push_back(cond | 0x0C400010 | (std::uint32_t{to_arm} << 20) | (t2 << 16) | (t << 12) | fields);
            break;
        }
        case 5: c.code.push_back(cond | 0x0EF10A10 | (t << 12)); break;  // fmrx rX, fpscr
        case 6:                                                          // fmxr fpscr, rX of generated fields
            c.code.push_back(always | 0x03A00000 | (t << 12) | (random.below(16) << 0) | (2u << 8));  // N Z C V
            c.code.push_back(always | 0x03800000 | (t << 16) | (t << 12) | (5u << 8) | (random.below(4) << 2));  // RMode
            c.code.push_back(always | 0x03800000 | (t << 16) | (t << 12) | (8u << 8) | (random.below(2) << 4) |
                             random.below(8));  // STRIDE 00 or 01, LEN
            c.code.push_back(cond | 0x0EE10A10 | (t << 12));
            break;
        default: c.code.push_back(cond | 0x0EF1FA10); break;  // fmstat
        }
    }
    return c;
}

// FLDS, FSTS, FLDD, FSTD with an offset, and FLDM, FSTM (IA with or without
// write-back, DB with it, the X forms) through one base that stays inside the
// window; now and then a single load from the code itself.
GuestCase load_store_case(Random& random) {
    GuestCase c = vfp_start(random, Precision::Single, 0, true);
    c.window.resize(transfer_window_size);
    for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
    const std::uint32_t rn = random.below(15);
    std::uint32_t base = generation::window_address(random, 4, 4);
    c.regs[rn] = base;
    std::size_t length = 1 + random.below(5);
    for (std::size_t i = 0; i < length; ++i) {
        const bool doubles = random.chance(50);
        const bool load = random.chance(50);
        const std::uint32_t d = random.below(doubles ? 16 : 32);
        std::uint32_t fields = 0x0C000000 | (std::uint32_t{load} << 20) | (doubles ? 0xB00u : 0xA00u);
        fields |= doubles ? d << 12 : ((d >> 1) << 12) | ((d & 1) << 22);
        if (random.chance(45)) {
            std::uint32_t size = doubles ? 8 : 4;
            if (load && random.chance(15)) {
                // flds|fldd from the code, index j, seen from instruction index i at A + 8
                std::uint32_t words = static_cast<std::uint32_t>(c.code.size()) + 1;
                std::uint32_t j = random.below(words);
                std::int32_t offset = static_cast<std::int32_t>(j) - static_cast<std::int32_t>(c.code.size()) - 2;
                if (doubles || j + 1 >= words) {
                    // keep to one word of code that exists: a single of the
                    // instruction before this one, or this one
                    fields = (fields & ~0xB00u & ~(0xFu << 12) & ~(1u << 22)) | 0xA00u | ((d >> 1) << 12) |
                             ((d & 1) << 22);
                    offset = -2 - static_cast<std::int32_t>(random.below(std::min<std::uint32_t>(2, words)));
                    if (c.code.empty()) offset = -2;
                }
                std::uint32_t magnitude = static_cast<std::uint32_t>(offset < 0 ? -offset : offset);
                c.code.push_back(always | fields | (1u << 24) | (offset >= 0 ? 1u << 23 : 0u) | (15u << 16) |
                                 magnitude);
                continue;
            }
            std::uint32_t target = generation::window_address(random, size, 4);
            std::uint32_t magnitude = (target > base ? target - base : base - target) / 4;
            c.code.push_back(condition(random) | fields | (1u << 24) | (target >= base ? 1u << 23 : 0u) | (rn << 16) |
                             magnitude);
            continue;
        }
        // A transfer of several registers: imm8 words, the X form one more;
        // the list ends at s31 or d15 at the latest.
        std::uint32_t registers = 1 + random.below(doubles ? 4 : 8);
        const std::uint32_t first = random.below((doubles ? 16 : 32) - registers + 1);
        fields &= ~((0xFu << 12) | (1u << 22));
        fields |= doubles ? first << 12 : ((first >> 1) << 12) | ((first & 1) << 22);
        std::uint32_t imm8 = doubles ? 2 * registers + (random.chance(30) ? 1 : 0) : registers;
        std::uint32_t bytes = 4 * imm8;
        const std::uint32_t end = reference_window_base + transfer_window_size;
        bool up_fits = base + bytes <= end;
        bool down_fits = base - bytes >= reference_window_base;
        bool up = up_fits && (!down_fits || random.chance(50));
        bool write_back = !up || random.chance(60);
        std::uint32_t cond = always;  // write-back changes the base only when it runs
        std::uint32_t form = up ? (1u << 23) : (1u << 24);  // IA, or DB
        c.code.push_back(cond | fields | form | (write_back ? 1u << 21 : 0u) | (rn << 16) | imm8);
        if (write_back) base = up ? base + bytes : base - bytes;
    }
    return c;
}

}  // namespace

std::vector<GuestCase> generate_vfp_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        switch (random.below(7)) {
        case 0:
        case 1: cases.push_back(arithmetic_case(random, Precision::Single)); break;
        case 2: cases.push_back(arithmetic_case(random, Precision::Double)); break;
        case 3: cases.push_back(compare_case(random)); break;
        case 4: cases.push_back(conversion_case(random)); break;
        case 5: cases.push_back(transfer_case(random)); break;
        default: cases.push_back(load_store_case(random)); break;
        }
    }
    return cases;
}

}  // namespace orvane_cpu_test

// Thumb sequences for the reference comparison: every 16-bit encoding group
// the interpreter executes, with the transfers' bases in the window and the
// branches (conditional, B, BL pairs) going forward inside the sequence. The
// generator follows register values across branches by keeping what the
// paths that meet agree on. It leaves out what deviations.md lists: BX, BLX,
// writes of r15, POP {pc}, high-register operations on two low registers,
// empty lists, SWI, BKPT, undefined halfwords, CPS, SETEND and the hints.
#include <bit>
#include <map>

#include "generator.h"
#include "generator_support.h"

namespace orvane_cpu_test {
namespace {

using generation::in_window;
using generation::Known;
using generation::pick;

const std::vector<unsigned> low_registers = {0, 1, 2, 3, 4, 5, 6, 7};

struct Context {
    Random& random;
    std::size_t index;   // of the halfword being made
    std::size_t length;  // of the sequence, in halfwords
    Known known;
    std::vector<std::uint16_t> code;
    // What each forward branch knew, by the index it lands on.
    std::multimap<std::size_t, Known> arriving;
    bool reachable = true;  // false after B until a branch lands

    std::uint32_t low() { return random.below(8); }
    std::uint32_t address_of(std::size_t k) const {
        return reference_code_base + 2 * static_cast<std::uint32_t>(k);
    }
    void branch_to(std::size_t target) { arriving.emplace(target, known); }
    void emit(std::uint32_t half) { code.push_back(static_cast<std::uint16_t>(half)); }
};

// LSL|LSR|ASR #imm5, ADD|SUB with a register or a 3-bit immediate, and the
// 8-bit immediate operations. MOV #imm8 leaves a known value.
void register_immediate(Context& ctx) {
    Random& random = ctx.random;
    const std::uint32_t d = ctx.low();
    switch (random.below(3)) {
    case 0: {
        std::uint32_t op = random.below(3);
        std::uint32_t amount = random.chance(30) ? (random.chance(50) ? 0 : 31) : random.below(32);
        ctx.emit((op << 11) | (amount << 6) | (ctx.low() << 3) | d);
        ctx.known.forget(d);
        break;
    }
    case 1: {
        std::uint32_t immediate = random.below(2);
        std::uint32_t subtract = random.below(2);
        ctx.emit(0x1800 | (immediate << 10) | (subtract << 9) | (ctx.low() << 6) | (ctx.low() << 3) | d);
        ctx.known.forget(d);
        break;
    }
    default: {
        std::uint32_t op = random.below(4);
        std::uint32_t imm = random.chance(30) ? (random.chance(50) ? 0 : 0xFF) : random.below(256);
        ctx.emit(0x2000 | (op << 11) | (d << 8) | imm);
        if (op == 0) {
            ctx.known.set(d, imm);
        } else if (op != 1) {
            ctx.known.forget(d);
        }
        break;
    }
    }
}

// The sixteen ALU operations; TST, CMP and CMN write nothing.
void alu(Context& ctx) {
    const std::uint32_t op = ctx.random.below(16);
    const std::uint32_t d = ctx.low();
    ctx.emit(0x4000 | (op << 6) | (ctx.low() << 3) | d);
    if (op != 0x8 && op != 0xA && op != 0xB) ctx.known.forget(d);
}

// ADD, CMP and MOV with at least one high register; never into r15, and CMP
// never reads it.
void high_register(Context& ctx) {
    Random& random = ctx.random;
    const std::uint32_t op = random.below(3);
    for (;;) {
        std::uint32_t d = random.below(15);
        std::uint32_t m = random.below(op == 1 ? 15 : 16);
        if (d < 8 && m < 8) continue;
        ctx.emit(0x4400 | (op << 8) | ((d & 8) << 4) | (m << 3) | (d & 7));
        if (op != 1) ctx.known.forget(d);
        return;
    }
}

// SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH; ADR and ADD Rd, sp; ADD and SUB sp.
void miscellaneous(Context& ctx) {
    Random& random = ctx.random;
    const std::uint32_t d = ctx.low();
    switch (random.below(4)) {
    case 0:
        ctx.emit(0xB200 | (random.below(4) << 6) | (ctx.low() << 3) | d);
        ctx.known.forget(d);
        break;
    case 1: {
        static constexpr std::uint32_t ops[] = {0, 1, 3};
        ctx.emit(0xBA00 | (ops[random.below(3)] << 6) | (ctx.low() << 3) | d);
        ctx.known.forget(d);
        break;
    }
    case 2: {
        const bool from_sp = random.chance(50);
        const std::uint32_t imm = random.below(256);
        ctx.emit(0xA000 | (std::uint32_t{from_sp} << 11) | (d << 8) | imm);
        std::optional<std::uint32_t> base = from_sp ? ctx.known.value[13]
                                                    : std::optional{(ctx.address_of(ctx.index) + 4) & ~3u};
        if (base) {
            ctx.known.set(d, *base + 4 * imm);
        } else {
            ctx.known.forget(d);
        }
        break;
    }
    default: {
        // Small steps, so the stack pointer stays near the window.
        const bool down = random.chance(50);
        const std::uint32_t imm = random.below(8);
        ctx.emit(0xB000 | (std::uint32_t{down} << 7) | imm);
        if (ctx.known.value[13]) ctx.known.set(13, down ? *ctx.known.value[13] - 4 * imm : *ctx.known.value[13] + 4 * imm);
        break;
    }
    }
}

// The transfers of one register: register offset, 5-bit immediate offset,
// sp-relative, and literal loads from the sequence itself.
void single_transfer(Context& ctx) {
    Random& random = ctx.random;
    const std::uint32_t d = ctx.low();
    const std::uint32_t form = random.below(6);  // register, word, byte, halfword, literal, sp
    if (form == 0) {
        // <op> Rd, [Rn, Rm] with both known and their sum in the window.
        std::uint32_t kind = random.below(8);
        std::uint32_t size = (kind == 0 || kind == 4) ? 4 : (kind == 1 || kind == 5 || kind == 7) ? 2 : 1;
        for (int attempt = 0; attempt < 16; ++attempt) {
            std::uint32_t n = ctx.low(), m = ctx.low();
            if (!ctx.known.value[n] || !ctx.known.value[m]) continue;
            if (!in_window(*ctx.known.value[n] + *ctx.known.value[m], size)) continue;
            ctx.emit(0x5000 | (kind << 9) | (m << 6) | (n << 3) | d);
            if (kind >= 3) ctx.known.forget(d);
            return;
        }
        return register_immediate(ctx);
    }
    if (form == 4) {
        // LDR Rd, [pc, #imm8 × 4] inside the sequence.
        const std::uint32_t literal = (ctx.address_of(ctx.index) + 4) & ~3u;
        const std::uint32_t code_end = ctx.address_of((ctx.length + 1) & ~std::size_t{1});
        if (literal + 4 > code_end) return register_immediate(ctx);
        ctx.emit(0x4800 | (d << 8) | random.below((code_end - literal) / 4));
        ctx.known.forget(d);
        return;
    }
    // Immediate offsets: word (imm5 × 4), byte (imm5), halfword (imm5 × 2),
    // or sp-relative word (imm8 × 4).
    const bool load = random.chance(55);
    const bool sp_relative = form == 5;
    static constexpr std::uint32_t scales[] = {0, 4, 1, 2, 0, 4};
    const std::uint32_t scale = scales[form];
    auto bases = sp_relative ? ctx.known.bases({13}, 1, 1) : ctx.known.bases(low_registers, 1, 1);
    if (bases.empty()) return register_immediate(ctx);
    const unsigned n = pick(random, bases);
    const std::uint32_t base = *ctx.known.value[n];
    std::vector<std::uint32_t> fitting;
    for (std::uint32_t k = 0; k < (sp_relative ? 256u : 32u); ++k) {
        if (in_window(base + k * scale, scale)) fitting.push_back(k);
    }
    if (fitting.empty()) return register_immediate(ctx);
    const std::uint32_t imm = fitting[random.below(static_cast<std::uint32_t>(fitting.size()))];
    const std::uint32_t l = load ? 1u << 11 : 0;
    switch (form) {
    case 1: ctx.emit(0x6000 | l | (imm << 6) | (n << 3) | d); break;
    case 2: ctx.emit(0x7000 | l | (imm << 6) | (n << 3) | d); break;
    case 3: ctx.emit(0x8000 | l | (imm << 6) | (n << 3) | d); break;
    default: ctx.emit(0x9000 | l | (d << 8) | imm); break;
    }
    if (load) ctx.known.forget(d);
}

void forget_list(Context& ctx, std::uint32_t list) {
    for (unsigned r = 0; r < 8; ++r) {
        if ((list & (1u << r)) != 0) ctx.known.forget(r);
    }
}

std::uint32_t random_list(Random& random) {
    std::uint32_t list = 0;
    while (list == 0) {
        for (unsigned r = 0; r < 8; ++r) {
            if (random.chance(30)) list |= 1u << r;
        }
    }
    return list;
}

// PUSH and POP (never the pc), LDMIA and STMIA at word-aligned spans in the window.
void block_transfer(Context& ctx) {
    Random& random = ctx.random;
    const std::uint32_t list = random_list(random);
    const auto words = static_cast<std::uint32_t>(std::popcount(list));
    switch (random.below(4)) {
    case 0: {
        const bool lr = random.chance(30);
        const std::uint32_t bytes = 4 * (words + (lr ? 1 : 0));
        auto sp = ctx.known.value[13];
        if (!sp || *sp % 4 != 0 || !in_window(*sp - bytes, bytes)) return register_immediate(ctx);
        ctx.emit(0xB400 | (lr ? 0x100u : 0u) | list);
        ctx.known.set(13, *sp - bytes);
        return;
    }
    case 1: {
        auto sp = ctx.known.value[13];
        if (!sp || *sp % 4 != 0 || !in_window(*sp, 4 * words)) return register_immediate(ctx);
        ctx.emit(0xBC00 | list);
        forget_list(ctx, list);
        ctx.known.set(13, *sp + 4 * words);
        return;
    }
    default: {
        const bool load = random.chance(50);
        auto bases = ctx.known.bases(low_registers, 4 * words, 4);
        if (bases.empty()) return register_immediate(ctx);
        const unsigned n = pick(random, bases);
        std::uint32_t used = list;
        // A stored base that is not the lowest register is left unpredictable.
        if (!load && (used & (1u << n)) != 0 && (used & ((1u << n) - 1)) != 0) used &= ~(1u << n);
        if (used == 0) used = 1u << n;
        const std::uint32_t base = *ctx.known.value[n];
        const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(std::popcount(used));
        ctx.emit(0xC000 | (load ? 0x800u : 0u) | (n << 8) | used);
        if (load) forget_list(ctx, used);
        if (!load || (used & (1u << n)) == 0) ctx.known.set(n, base + bytes);
        return;
    }
    }
}

// Forward branches inside the sequence: B<cond>, B, and the BL pair.
// `target` is a halfword index up to the end of the sequence.
void branch(Context& ctx) {
    Random& random = ctx.random;
    const std::size_t i = ctx.index;
    const std::uint32_t kind = random.below(3);
    // A branch that landed on the suffix would run it with any r14.
    if (kind == 2 && i + 1 < ctx.length && ctx.arriving.count(i + 1) == 0) {
        // Prefix, then suffix at i + 1: the target counts from the suffix's next.
        const std::size_t target = i + 2 + random.below(static_cast<std::uint32_t>(ctx.length - i - 1));
        const auto offset = static_cast<std::uint32_t>(2 * (target - i - 2));
        ctx.emit(0xF000);
        ctx.emit(0xF800 | (offset >> 1));
        ctx.known.forget(14);
        ++ctx.index;
        ctx.branch_to(target);
        ctx.reachable = false;
        return;
    }
    const std::size_t target = i + 1 + random.below(static_cast<std::uint32_t>(ctx.length - i));
    const auto offset = static_cast<std::uint32_t>(target - i - 2);  // halfwords from A + 4
    if (kind == 0) {
        ctx.emit(0xD000 | (random.below(14) << 8) | (offset & 0xFF));
        ctx.branch_to(target);
        return;
    }
    ctx.emit(0xE000 | (offset & 0x7FF));
    ctx.branch_to(target);
    ctx.reachable = false;
}

void thumb_instruction(Context& ctx) {
    // Where branches land, the paths meet.
    auto [first, last] = ctx.arriving.equal_range(ctx.index);
    if (first != last) {
        if (!ctx.reachable) ctx.known = first->second;
        for (auto it = first; it != last; ++it) ctx.known.merge(it->second);
        ctx.reachable = true;
    }
    const std::uint32_t pick_kind = ctx.random.below(100);
    if (pick_kind < 22) {
        register_immediate(ctx);
    } else if (pick_kind < 40) {
        alu(ctx);
    } else if (pick_kind < 48) {
        high_register(ctx);
    } else if (pick_kind < 58) {
        miscellaneous(ctx);
    } else if (pick_kind < 78) {
        single_transfer(ctx);
    } else if (pick_kind < 90) {
        block_transfer(ctx);
    } else {
        branch(ctx);
    }
}

}  // namespace

std::vector<GuestCase> generate_thumb_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        GuestCase c = generation::window_start(random, low_registers, 3, 2);
        c.thumb = true;
        c.regs[13] = reference_window_base + 0x40 + 4 * random.below(32);
        Context ctx{random, 0, 1 + random.below(12), {}, {}, {}};
        for (unsigned r = 0; r < 15; ++r) ctx.known.set(r, c.regs[r]);
        for (ctx.index = 0; ctx.index < ctx.length; ++ctx.index) thumb_instruction(ctx);
        c.code = pack_thumb(ctx.code);
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace orvane_cpu_test

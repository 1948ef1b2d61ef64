// ARM loads and stores for the reference comparison. The generator follows
// the register values its code leaves, so every base it names points into
// the window and every offset keeps the access inside it. It leaves out what
// deviations.md lists: r15 as a destination or a written-back base, stored
// r15, empty lists, the user-bank forms, the write-back forms the
// architecture leaves unpredictable, odd LDRD and STRD registers, unaligned
// multi-word accesses, and exclusive sequences other than one load-exclusive
// and one store-exclusive of its size with no store between.
#include <algorithm>
#include <bit>

#include "generator.h"
#include "generator_support.h"
#include "platform/guest_math.h"

namespace orvane_cpu_test {
namespace {

using generation::in_window;
using generation::Known;
using generation::pick;
using generation::window_address;

constexpr std::uint32_t always = 0xE;

const std::vector<unsigned> all_registers = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

// The exclusive monitor as both sides see it. After a store-exclusive that
// failed on a reservation the two differ (this interpreter keeps it), so only
// a new load-exclusive or CLREX may follow.
enum class Monitor { Clear, Held, Diverged };

struct Context {
    Random& random;
    std::size_t index;   // of the instruction being made
    std::size_t length;  // of the case, in instructions
    Known known;
    Monitor monitor = Monitor::Clear;
    std::uint32_t held_address = 0;
    std::uint32_t held_size = 0;
    bool stored_since = false;  // a store since the load-exclusive

    std::uint32_t condition() { return random.chance(75) ? always : random.below(15); }
    void note_store() { stored_since = true; }
    // A base after write-back: followed only when the write-back surely happens.
    void write_back(unsigned n, std::uint32_t condition, std::uint32_t new_base) {
        if (condition == always) {
            known.set(n, new_base);
        } else {
            known.forget(n);
        }
    }
    unsigned other_register(std::initializer_list<unsigned> excluded) {
        for (;;) {
            unsigned r = random.below(15);
            if (std::find(excluded.begin(), excluded.end(), r) == excluded.end()) return r;
        }
    }
};

// Rm shifted by an immediate as a single transfer's offset: LSR #0 and ASR #0
// mean 32; ROR never takes 0 here, which would be RRX on a carry the
// generator does not follow.
std::uint32_t shifted_offset(std::uint32_t rm, std::uint32_t type, std::uint32_t amount) {
    switch (type) {
    case 0: return rm << amount;
    case 1: return amount == 0 ? 0 : rm >> amount;
    case 2: return platform::asr32(rm, amount == 0 ? 32 : amount);
    default: return platform::ror32(rm, amount);
    }
}

// An offset that takes `base` to an address with room for `size` bytes,
// `align`-aligned: the offset's magnitude and whether it is added.
struct Offset {
    std::uint32_t magnitude;
    bool up;
};
Offset offset_to_window(Random& random, std::uint32_t base, std::uint32_t size, std::uint32_t align) {
    std::uint32_t target = window_address(random, size, align);
    if (target >= base) return {target - base, true};
    return {base - target, false};
}

// Indexing: 0 pre-indexed, 1 pre-indexed with write-back, 2 post-indexed,
// 3 post-indexed with W (the T forms for single transfers).
struct Indexing {
    bool pre;
    bool w;
    bool writes_back() const { return !pre || w; }
};
Indexing random_indexing(Random& random, bool t_forms) {
    std::uint32_t mode = random.below(t_forms ? 4 : 3);
    return {mode < 2, mode == 1 || mode == 3};
}

// LDR|STR{B}{T} with an immediate or a shifted register offset, and literal loads.
std::optional<std::uint32_t> single_transfer(Context& ctx) {
    Random& random = ctx.random;
    const bool load = random.chance(50);
    const bool byte = random.chance(30);
    const std::uint32_t size = byte ? 1 : 4;
    const std::uint32_t cond = ctx.condition();
    const std::uint32_t flags = (cond << 28) | 0x04000000 | (std::uint32_t{byte} << 22) | (std::uint32_t{load} << 20);

    if (load && random.chance(10)) {
        // LDR Rd, [pc, #+/-imm]: a word or byte of this case's own code.
        const auto address = static_cast<std::uint32_t>(reference_code_base + 4 * ctx.index);
        const std::uint32_t literal = address + 8;
        const std::uint32_t target = reference_code_base + random.below(static_cast<std::uint32_t>(4 * ctx.length) - size + 1);
        const bool up = target >= literal;
        const std::uint32_t magnitude = up ? target - literal : literal - target;
        const unsigned d = random.below(15);
        ctx.known.forget(d);
        return flags | (1u << 24) | (std::uint32_t{up} << 23) | (15u << 16) | (d << 12) | magnitude;
    }

    const Indexing indexing = random_indexing(random, true);
    auto bases = ctx.known.bases(all_registers, indexing.pre ? 1 : size, 1);
    if (bases.empty()) return std::nullopt;
    const unsigned n = pick(random, bases);
    const std::uint32_t base = *ctx.known.value[n];
    const unsigned d = indexing.writes_back() ? ctx.other_register({n}) : random.below(15);

    std::uint32_t offset_field = 0;
    std::optional<std::uint32_t> new_base;
    bool up = random.chance(50);
    bool register_offset = false;
    if (random.chance(40)) {
        // Rm, <shift> #n from a register with a known value, tried a few times.
        for (int attempt = 0; attempt < 12 && !register_offset; ++attempt) {
            unsigned m = random.below(15);
            if (!ctx.known.value[m] || (indexing.writes_back() && m == n)) continue;
            std::uint32_t type = random.below(4);
            std::uint32_t amount = type == 3 ? 1 + random.below(31) : (random.chance(50) ? 0 : random.below(32));
            std::uint32_t offset = shifted_offset(*ctx.known.value[m], type, amount);
            std::uint32_t reached = up ? base + offset : base - offset;
            if (indexing.pre && !in_window(reached, size)) continue;
            register_offset = true;
            offset_field = (amount << 7) | (type << 5) | m;
            new_base = reached;
        }
    }
    if (!register_offset) {
        Offset offset = indexing.pre ? offset_to_window(random, base, size, 1) : Offset{random.below(64), random.chance(50)};
        up = offset.up;
        offset_field = offset.magnitude;
        new_base = up ? base + offset.magnitude : base - offset.magnitude;
    }

    if (load) {
        ctx.known.forget(d);
    } else {
        ctx.note_store();
    }
    if (indexing.writes_back()) ctx.write_back(n, cond, *new_base);
    return flags | (std::uint32_t{register_offset} << 25) | (std::uint32_t{indexing.pre} << 24) |
           (std::uint32_t{up} << 23) | (std::uint32_t{indexing.w} << 21) | (n << 16) | (d << 12) | offset_field;
}

// LDRH|STRH|LDRSB|LDRSH and LDRD|STRD with an 8-bit immediate or a register offset.
std::optional<std::uint32_t> extra_transfer(Context& ctx) {
    Random& random = ctx.random;
    const bool doubleword = random.chance(35);
    const bool load = random.chance(55);
    std::uint32_t sh = 1;
    std::uint32_t size = 2;
    std::uint32_t align = 1;
    if (doubleword) {
        sh = load ? 2 : 3;
        size = 8;
        align = 4;
    } else if (load) {
        sh = 1 + random.below(3);
        size = sh == 2 ? 1 : 2;
    }
    const bool l_bit = load && !doubleword;
    const std::uint32_t cond = ctx.condition();
    const Indexing indexing = random_indexing(random, false);
    auto bases = ctx.known.bases(all_registers, indexing.pre ? 1 : size, indexing.pre ? 1 : align);
    if (bases.empty()) return std::nullopt;
    const unsigned n = pick(random, bases);
    const std::uint32_t base = *ctx.known.value[n];

    // LDRD and STRD name an even register and the next one, never r14 and r15.
    unsigned d = 0;
    if (doubleword) {
        do {
            d = 2 * random.below(7);
        } while (indexing.writes_back() && (d == n || d + 1 == n));
    } else {
        d = indexing.writes_back() ? ctx.other_register({n}) : random.below(15);
    }

    std::uint32_t offset_field = 0;
    bool immediate = true;
    bool up = random.chance(50);
    std::uint32_t new_base = 0;
    if (random.chance(40)) {
        for (int attempt = 0; attempt < 12 && immediate; ++attempt) {
            unsigned m = random.below(15);
            if (!ctx.known.value[m] || (indexing.writes_back() && m == n)) continue;
            if (doubleword && (m == d || m == d + 1)) continue;
            std::uint32_t offset = *ctx.known.value[m];
            std::uint32_t reached = up ? base + offset : base - offset;
            if (indexing.pre && (!in_window(reached, size) || reached % align != 0)) continue;
            immediate = false;
            offset_field = m;
            new_base = reached;
        }
    }
    if (immediate) {
        Offset offset = indexing.pre ? offset_to_window(random, base, size, align)
                                     : Offset{random.below(64) & ~(align - 1), random.chance(50)};
        up = offset.up;
        offset_field = ((offset.magnitude & 0xF0) << 4) | (offset.magnitude & 0xF);
        new_base = up ? base + offset.magnitude : base - offset.magnitude;
    }

    if (load) {
        ctx.known.forget(d);
        if (doubleword) ctx.known.forget(d + 1);
    } else {
        ctx.note_store();
    }
    if (indexing.writes_back()) ctx.write_back(n, cond, new_base);
    return (cond << 28) | (std::uint32_t{indexing.pre} << 24) | (std::uint32_t{up} << 23) |
           (std::uint32_t{immediate} << 22) | (std::uint32_t{indexing.w} << 21) | (std::uint32_t{l_bit} << 20) |
           (n << 16) | (d << 12) | 0x90 | (sh << 5) | offset_field;
}

// LDM|STM{IA|IB|DA|DB} Rn{!}, <registers> at a word-aligned span in the window.
std::optional<std::uint32_t> block_transfer(Context& ctx) {
    Random& random = ctx.random;
    auto bases = ctx.known.bases(all_registers, 4, 4);
    if (bases.empty()) return std::nullopt;
    const bool load = random.chance(50);
    const std::uint32_t cond = ctx.condition();
    for (int attempt = 0; attempt < 12; ++attempt) {
        const unsigned n = pick(random, bases);
        const std::uint32_t base = *ctx.known.value[n];
        const bool before = random.chance(50);
        const bool up = random.chance(50);
        bool w = random.chance(50);
        std::uint32_t list = 0;
        const std::uint32_t wanted = random.chance(85) ? 1 + random.below(6) : 1 + random.below(15);
        while (static_cast<std::uint32_t>(std::popcount(list)) < wanted) list |= 1u << random.below(15);
        // A loaded base with write-back, or a stored one that is not the
        // lowest, is left unpredictable by the architecture: drop the base
        // from the list, or the write-back when it is all there is.
        const bool lowest = (list & ((1u << n) - 1)) == 0;
        if ((list & (1u << n)) != 0 && w && (load || !lowest)) {
            if (list == (1u << n)) {
                w = false;
            } else {
                list &= ~(1u << n);
            }
        }
        const std::uint32_t bytes = 4 * static_cast<std::uint32_t>(std::popcount(list));
        std::uint32_t start = up ? (before ? base + 4 : base) : (before ? base - bytes : base - bytes + 4);
        if (!in_window(start, bytes)) continue;

        if (load) {
            for (unsigned r = 0; r < 15; ++r) {
                if ((list & (1u << r)) != 0) ctx.known.forget(r);
            }
        } else {
            ctx.note_store();
        }
        if (w) ctx.write_back(n, cond, up ? base + bytes : base - bytes);
        return (cond << 28) | 0x08000000 | (std::uint32_t{before} << 24) | (std::uint32_t{up} << 23) |
               (std::uint32_t{w} << 21) | (std::uint32_t{load} << 20) | (n << 16) | list;
    }
    return std::nullopt;
}

// SWP{B} Rd, Rm, [Rn] with Rd and Rm other than Rn.
std::optional<std::uint32_t> swap(Context& ctx) {
    Random& random = ctx.random;
    const bool byte = random.chance(40);
    auto bases = ctx.known.bases(all_registers, byte ? 1 : 4, byte ? 1 : 4);
    if (bases.empty()) return std::nullopt;
    const unsigned n = pick(random, bases);
    const unsigned d = ctx.other_register({n});
    const unsigned m = ctx.other_register({n});
    ctx.known.forget(d);
    ctx.note_store();
    return (ctx.condition() << 28) | 0x01000090 | (std::uint32_t{byte} << 22) | (n << 16) | (d << 12) | m;
}

// LDREX, STREX and CLREX as the monitor allows (see Monitor).
std::optional<std::uint32_t> exclusive(Context& ctx) {
    Random& random = ctx.random;
    static constexpr std::uint32_t sizes[] = {4, 8, 1, 2};  // by bits 21-22
    const bool may_store =
        ctx.monitor == Monitor::Clear || (ctx.monitor == Monitor::Held && !ctx.stored_since);
    const std::uint32_t pick_op = random.below(100);
    if (pick_op < 8) {
        ctx.monitor = Monitor::Clear;
        return 0xF57FF01F;  // CLREX
    }
    const bool store = may_store && (ctx.monitor == Monitor::Held ? pick_op < 80 : pick_op < 35);
    std::uint32_t code = store && ctx.monitor == Monitor::Held ? 0 : random.below(4);
    if (store && ctx.monitor == Monitor::Held) {
        for (std::uint32_t k = 0; k < 4; ++k) {
            if (sizes[k] == ctx.held_size) code = k;
        }
    }
    const std::uint32_t size = sizes[code];
    auto bases = ctx.known.bases(all_registers, size, size);
    if (bases.empty()) return std::nullopt;

    if (!store) {
        const unsigned n = pick(random, bases);
        const unsigned d = size == 8 ? 2 * random.below(7) : random.below(15);
        ctx.monitor = Monitor::Held;
        ctx.held_address = *ctx.known.value[n];
        ctx.held_size = size;
        ctx.stored_since = false;
        ctx.known.forget(d);
        if (size == 8) ctx.known.forget(d + 1);
        return 0xE1900F9F | (code << 21) | (n << 16) | (d << 12);
    }

    // To the reserved address most of the time, else elsewhere.
    unsigned n = pick(random, bases);
    if (ctx.monitor == Monitor::Held && random.chance(75)) {
        for (unsigned r : bases) {
            if (*ctx.known.value[r] == ctx.held_address) n = r;
        }
    }
    const unsigned t = size == 8 ? 2 * random.below(7) : random.below(15);
    unsigned status = 0;
    do {
        status = random.below(15);
    } while (status == n || status == t || (size == 8 && status == t + 1));
    if (ctx.monitor == Monitor::Held) {
        ctx.monitor = *ctx.known.value[n] == ctx.held_address ? Monitor::Clear : Monitor::Diverged;
    }
    ctx.known.forget(status);
    return 0xE1800F90 | (code << 21) | (n << 16) | (status << 12) | t;
}

std::uint32_t transfer_instruction(Context& ctx) {
    std::uint32_t kind = ctx.random.below(100);
    std::optional<std::uint32_t> word;
    if (kind < 30) {
        word = single_transfer(ctx);
    } else if (kind < 52) {
        word = extra_transfer(ctx);
    } else if (kind < 70) {
        word = block_transfer(ctx);
    } else if (kind < 77) {
        word = swap(ctx);
    } else if (kind < 88) {
        word = exclusive(ctx);
    }
    if (word) return *word;
    RegisterInstruction other = register_instruction(ctx.random);
    if (other.writes) ctx.known.forget(*other.writes);
    return other.word;
}

}  // namespace

std::vector<GuestCase> generate_transfer_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        GuestCase c = generation::window_start(random, all_registers, 4 + random.below(4), 3);
        Context ctx{random, 0, 1 + random.below(8), {}};
        for (unsigned r = 0; r < 15; ++r) ctx.known.set(r, c.regs[r]);
        for (ctx.index = 0; ctx.index < ctx.length; ++ctx.index) c.code.push_back(transfer_instruction(ctx));
        cases.push_back(std::move(c));
    }
    return cases;
}

}  // namespace orvane_cpu_test

#include "thumb_cases.h"

#include <functional>
#include <iterator>

#include <fmt/format.h>

#include "generator.h"

namespace vantrel_diff {
namespace {

using orvane_cpu_test::Random;

constexpr std::uint16_t padding = orvane_cpu_test::thumb_padding;  // mov r8, r8

std::uint32_t address_of(std::size_t index) { return code_base + 2 * static_cast<std::uint32_t>(index); }

std::uint32_t shift_amount(Random& random) {
    return random.chance(30) ? (random.chance(50) ? 0 : 31) : random.below(32);
}

// One halfword that reads no window memory and leaves r15 alone. With
// `anywhere` its destination may be any of r0-r14 and it may be a CPS;
// without, it never writes sp or lr.
std::uint16_t free_form(Random& random, bool anywhere) {
    const std::uint32_t d = random.below(8), m = random.below(8);
    std::uint32_t half = 0;
    switch (random.below(12)) {
    case 0: half = random.below(3) << 11 | shift_amount(random) << 6 | m << 3 | d; break;
    case 1: half = 0x1800 | random.below(4) << 9 | random.below(8) << 6 | m << 3 | d; break;
    case 2: {
        const std::uint32_t imm = random.chance(30) ? (random.chance(50) ? 0 : 0xFF) : random.below(256);
        half = 0x2000 | random.below(4) << 11 | d << 8 | imm;
        break;
    }
    case 3:
    case 4: half = 0x4000 | random.below(16) << 6 | m << 3 | d; break;
    case 5: {
        // ADD, CMP, MOV of any two registers, low ones too, reading pc.
        const std::uint32_t op = random.below(3);
        std::uint32_t rd = random.below(anywhere ? 15 : 13);
        if (!anywhere && rd >= 8) rd = 8 + random.below(5);
        half = 0x4400 | op << 8 | (rd & 8) << 4 | random.below(16) << 3 | (rd & 7);
        break;
    }
    case 6: half = 0x4800 | d << 8 | random.below(256); break;  // a literal inside the code area
    case 7: half = 0xA000 | random.below(2) << 11 | d << 8 | random.below(256); break;
    case 8: {
        static constexpr std::uint32_t reverses[] = {0, 1, 3};
        if (random.chance(50)) half = 0xB200 | random.below(4) << 6 | m << 3 | d;
        else half = 0xBA00 | reverses[random.below(3)] << 6 | m << 3 | d;
        break;
    }
    case 9:
        // ADD|SUB sp; CPS, whose interrupt masks the interpreter keeps and an
        // ARM MRS would show, only where no ARM code runs.
        if (anywhere && random.chance(50)) half = 0xB000 | random.below(256);
        else if (anywhere && random.chance(50)) half = 0xB660 | random.below(2) << 4 | random.below(8);
        else half = 0xBF00 | random.below(256);  // the hints
        break;
    case 10: {
        // Supervisor calls, the three with their own macros often.
        static constexpr std::uint32_t special[] = {0x28, 0x25, 0x14};
        half = 0xDF00 | (random.chance(40) ? special[random.below(3)] : random.below(256));
        break;
    }
    default: half = 0xC000 | random.below(2) << 11 | d << 8; break;  // an empty list: the base moves on
    }
    return static_cast<std::uint16_t>(half);
}

// A case's code; the forms that refer forward are placed as 0 and filled in
// once their targets are known.
struct Builder {
    std::vector<std::uint16_t> code;

    std::size_t here() const { return code.size(); }
    void emit(std::uint32_t half) { code.push_back(static_cast<std::uint16_t>(half)); }
    void arm(std::uint32_t word) {
        emit(word & 0xFFFF);
        emit(word >> 16);
    }
    void align() {
        if (code.size() % 2) emit(padding);
    }
    void free_run(Random& random, std::uint32_t most, bool anywhere) {
        for (std::uint32_t k = random.below(most + 1); k > 0; --k) emit(free_form(random, anywhere));
    }
    std::vector<std::uint32_t> finish() const { return orvane_cpu_test::pack_thumb(code); }
};

// The BL (suffix 11111) or BLX (11101) pair at `at` to the halfword `target`.
void place_long_branch(Builder& b, std::size_t at, std::size_t target, bool to_arm) {
    std::uint32_t base = address_of(at) + 4;
    if (to_arm) base &= ~3u;  // as the assembler counts it: the suffix's offset stays even
    const std::uint32_t offset = address_of(target) - base;
    b.code[at] = static_cast<std::uint16_t>(0xF000 | ((offset >> 12) & 0x7FF));
    b.code[at + 1] = static_cast<std::uint16_t>((to_arm ? 0xE800 : 0xF800) | ((offset >> 1) & 0x7FF));
}

// ADR r3 at `at` to the word-aligned halfword `target`.
void place_adr(Builder& b, std::size_t at, std::size_t target) {
    const std::uint32_t offset = address_of(target) - ((address_of(at) + 4) & ~3u);
    b.code[at] = static_cast<std::uint16_t>(0xA300 | (offset / 4));
}

void place_b(Builder& b, std::size_t at, std::size_t target) {
    const std::uint32_t offset = address_of(target) - (address_of(at) + 4);
    b.code[at] = static_cast<std::uint16_t>(0xE000 | ((offset >> 1) & 0x7FF));
}

// An ARM register instruction that leaves sp, lr, pc and the mode alone.
std::uint32_t arm_register_instruction(Random& random) {
    for (;;) {
        const auto instruction = orvane_cpu_test::register_instruction(random);
        GuestCase alone;
        alone.code = {instruction.word};
        if ((!instruction.writes || *instruction.writes < 13) && !writes_mode(alone)) return instruction.word;
    }
}

GuestCase start_state(Random& random) {
    GuestCase c = orvane_cpu_test::random_start(random);
    c.thumb = true;
    c.window.resize(orvane_cpu_test::transfer_window_size);
    for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
    // Room to push and pop in the middle of the window.
    c.regs[13] = window_base + 0x80;
    return c;
}

// A Thumb subroutine: a run, then BX lr or MOV pc, lr; or the run between
// PUSH {..., lr} and POP {..., pc} of the same registers from r4-r7.
void thumb_subroutine(Builder& b, Random& random) {
    switch (random.below(3)) {
    case 0:
        b.free_run(random, 4, false);
        b.emit(0x4770);  // bx lr
        break;
    case 1:
        b.free_run(random, 4, false);
        b.emit(0x46F7);  // mov pc, lr
        break;
    default: {
        const std::uint32_t saved = random.below(16) << 4;
        b.emit(0xB500 | saved);  // push {saved, lr}
        b.free_run(random, 4, false);
        b.emit(0xBD00 | saved);  // pop {saved, pc}
        break;
    }
    }
}

// An ARM subroutine: register instructions, then BX lr; or between
// STMDB sp!, {r4, lr} and LDMIA sp!, {r4, pc}.
void arm_subroutine(Builder& b, Random& random) {
    const bool stacked = random.chance(40);
    if (stacked) b.arm(0xE92D4010);
    for (std::uint32_t k = random.below(4); k > 0; --k) b.arm(arm_register_instruction(random));
    b.arm(stacked ? 0xE8BD8010 : 0xE12FFF1E);
}

// A call from here to a subroutine placed behind a B over it.
void call(Builder& b, Random& random) {
    const std::uint32_t kind = random.below(4);  // BL, BLX pair, BLX r3 to Thumb, BLX r3 to ARM
    const bool to_arm = kind == 1 || kind == 3;
    const std::size_t at = b.here();
    if (kind <= 1) {
        b.emit(0);
        b.emit(0);
    } else {
        b.emit(0);                  // adr r3, subroutine
        if (!to_arm) b.emit(0x3301);  // adds r3, #1
        b.emit(0x4798);             // blx r3
    }
    b.free_run(random, 3, false);
    const std::size_t over = b.here();
    b.emit(0);
    b.align();
    const std::size_t subroutine = b.here();
    if (to_arm) arm_subroutine(b, random);
    else thumb_subroutine(b, random);
    const std::size_t after = b.here();
    place_b(b, over, after);
    if (kind <= 1) place_long_branch(b, at, subroutine, to_arm);
    else place_adr(b, at, subroutine);
}

// A jump forward over a run: ADD pc, r2; MOV pc, r3 or BX r3 to Thumb code;
// BX r3 to ARM code that comes back to the Thumb code after it.
void jump(Builder& b, Random& random) {
    const std::size_t at = b.here();
    switch (random.below(4)) {
    case 0: {
        b.emit(0);       // movs r2, #distance
        b.emit(0x4497);  // add pc, r2: to its address + 4 at the nearest
        b.emit(free_form(random, false));
        b.free_run(random, 3, false);
        const std::size_t target = b.here();
        const std::uint32_t distance = address_of(target) - (address_of(at + 1) + 4);
        b.code[at] = static_cast<std::uint16_t>(0x2200 | distance);
        break;
    }
    case 1:
    case 2: {
        const bool bx = random.chance(50);
        b.emit(0);  // adr r3, target
        if (bx || random.chance(50)) b.emit(0x3301);
        b.emit(bx ? 0x4718 : 0x469F);  // bx r3 | mov pc, r3
        b.free_run(random, 3, false);
        b.align();
        place_adr(b, at, b.here());
        break;
    }
    default: {
        b.emit(0);       // adr r3, arm
        b.emit(0x4718);  // bx r3
        b.free_run(random, 2, false);
        b.align();
        place_adr(b, at, b.here());
        for (std::uint32_t k = random.below(3); k > 0; --k) b.arm(arm_register_instruction(random));
        b.arm(0xE28F3001);  // add r3, pc, #1: the Thumb code after the next word
        b.arm(0xE12FFF13);  // bx r3
        break;
    }
    }
}

// `count` cases from random starts, each one's code written by `write`.
std::vector<GuestCase> generate(std::uint64_t seed, std::size_t count,
                                const std::function<void(Builder&, Random&)>& write) {
    Random random(seed);
    std::vector<GuestCase> cases;
    for (std::size_t n = 0; n < count; ++n) {
        GuestCase c = start_state(random);
        Builder b;
        write(b, random);
        c.code = b.finish();
        cases.push_back(std::move(c));
    }
    return cases;
}

// Free forms with B<cond>, B and BL pairs between them, forward to the start
// of an instruction (never a suffix) or to the end.
void forms_with_branches(Builder& b, Random& random) {
    std::vector<std::size_t> starts;
    struct Branch {
        std::size_t at;
        unsigned kind;  // 0 B<cond>, 1 B, 2 BL
    };
    std::vector<Branch> branches;
    for (std::uint32_t k = 1 + random.below(12); k > 0; --k) {
        starts.push_back(b.here());
        if (!random.chance(20)) {
            b.emit(free_form(random, true));
            continue;
        }
        const unsigned kind = random.below(3);
        branches.push_back({b.here(), kind});
        b.emit(0);
        if (kind == 2) b.emit(0);
    }
    starts.push_back(b.here());  // the end: padding or the exit word
    for (const auto& branch : branches) {
        std::vector<std::size_t> later;
        for (std::size_t s : starts)
            if (s > branch.at + (branch.kind == 2 ? 1 : 0)) later.push_back(s);
        const std::size_t target = later[random.below(static_cast<std::uint32_t>(later.size()))];
        if (branch.kind == 2) {
            place_long_branch(b, branch.at, target, false);
        } else if (branch.kind == 1) {
            place_b(b, branch.at, target);
        } else {
            const std::uint32_t offset = address_of(target) - (address_of(branch.at) + 4);
            b.code[branch.at] = static_cast<std::uint16_t>(0xD000 | random.below(14) << 8 | ((offset >> 1) & 0xFF));
        }
    }
}

void calls_and_jumps(Builder& b, Random& random) {
    for (std::uint32_t k = 1 + random.below(3); k > 0; --k) {
        b.free_run(random, 3, false);
        if (random.chance(60)) call(b, random);
        else jump(b, random);
    }
    b.free_run(random, 2, false);
}

}  // namespace

std::vector<GuestCase> generate_thumb_form_cases(std::uint64_t seed, std::size_t count) {
    return generate(seed, count, forms_with_branches);
}

std::vector<GuestCase> generate_thumb_call_cases(std::uint64_t seed, std::size_t count) {
    return generate(seed, count, calls_and_jumps);
}

}  // namespace vantrel_diff

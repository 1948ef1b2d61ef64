// Branches that leave the sequence for the reference comparison: loads into
// r15 (LDR, LDM and POP), BX and BLX, in ARM and Thumb code, each jumping to
// an address in a pad of exits behind the sequence, in either instruction
// set. A pad slot is two words: "bx pc; mov r8, r8" (landed on in Thumb
// state, it goes on in ARM state at the next word), then an ARM branch to the
// end of the code. So the case ends wherever it lands, having changed nothing
// but what the branch itself wrote (r15, the link register, the base, the
// loaded registers and the T bit on the way).
#include <bit>

#include "generator.h"
#include "generator_support.h"

namespace orvane_cpu_test {
namespace {

constexpr std::uint32_t pad_slots = 4;

// B to `target` from an ARM instruction at `address`.
std::uint32_t arm_branch(std::uint32_t address, std::uint32_t target) {
    return 0xEA000000u | (((target - (address + 8)) >> 2) & 0x00FFFFFFu);
}

// A landing address in slot `slot` of the pad at `pad`: the Thumb entry with
// bit 0 set, or the ARM entry one word in.
std::uint32_t landing(std::uint32_t pad, std::uint32_t slot, bool thumb) {
    const std::uint32_t at = pad + 8 * slot;
    return thumb ? at | 1u : at + 4;
}

// Appends the pad; `end` is where its branches go.
void append_pad(std::vector<std::uint32_t>& code, std::uint32_t end) {
    for (std::uint32_t k = 0; k < pad_slots; ++k) {
        code.push_back(thumb_exit_word);
        code.push_back(arm_branch(reference_code_base + 4 * static_cast<std::uint32_t>(code.size()), end));
    }
}

// A register list of r0-r(limit - 1) without `excluded`, often small.
std::uint32_t register_list(Random& random, unsigned limit, std::optional<unsigned> excluded) {
    std::uint32_t list = 0;
    const unsigned wanted = random.chance(30) ? 0 : random.below(4) + 1;
    for (unsigned k = 0; k < wanted; ++k) list |= 1u << random.below(limit);
    if (excluded) list &= ~(1u << *excluded);
    return list;
}

// Makes `r` point into the window with room for `words` words; the address.
std::uint32_t point_into_window(Random& random, GuestCase& c, unsigned r, std::uint32_t words) {
    const std::uint32_t address = generation::window_address(random, 4 * words, 4);
    c.regs[r] = address;
    return address;
}

void put_window_word(GuestCase& c, std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - reference_window_base;
    for (unsigned k = 0; k < 4; ++k) c.window[offset + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

// ARM: a few register instructions, the branch (under any condition), a B to
// the end for when its condition fails, then the pad.
GuestCase arm_case(Random& random) {
    GuestCase c = generation::window_start(random, {}, 0, 0);
    std::vector<std::uint32_t>& code = c.code;
    enum Kind : std::uint32_t { Bx, Blx, Ldr, Ldm, Pop };
    const auto kind = static_cast<Kind>(random.below(5));
    std::uint32_t written = 0;  // registers the leading instructions change
    const unsigned leading = random.below(3);
    while (code.size() < leading) {
        RegisterInstruction instruction = register_instruction(random);
        // POP needs sp where the case put it.
        if (kind == Pop && instruction.writes == 13u) continue;
        code.push_back(instruction.word);
        if (instruction.writes) written |= 1u << *instruction.writes;
    }
    // A register the leading code leaves alone (at most two are written).
    auto untouched = [&] {
        unsigned r = 0;
        do {
            r = random.below(15);
        } while ((written >> r) & 1);
        return r;
    };

    const auto branch_index = static_cast<std::uint32_t>(code.size());
    const std::uint32_t pad = reference_code_base + 4 * (branch_index + 2);
    const std::uint32_t end = pad + 8 * pad_slots;
    const std::uint32_t target = landing(pad, random.below(pad_slots), random.chance(50));
    const std::uint32_t cond = random.chance(70) ? 0xEu : random.below(15);
    std::uint32_t word = 0;
    switch (kind) {
    case Bx: {  // BX Rm
        const unsigned m = untouched();
        c.regs[m] = target;
        word = 0x012FFF10u | m;
        break;
    }
    case Blx: {  // BLX Rm
        const unsigned m = untouched();
        c.regs[m] = target;
        word = 0x012FFF30u | m;
        break;
    }
    case Ldr: {  // LDR pc, [Rn, #imm]
        const unsigned n = untouched();
        const std::uint32_t base = point_into_window(random, c, n, 1);
        const std::uint32_t room = reference_window_base + transfer_window_size - 4 - base;
        const std::uint32_t offset = 4 * random.below(room / 4 + 1);
        put_window_word(c, base + offset, target);
        word = 0x0590F000u | (n << 16) | offset;
        break;
    }
    case Ldm: {  // LDMIA Rn{!}, {list, pc}
        const unsigned n = untouched();
        const bool writeback = random.chance(50);
        // With write-back the base stays out of the list.
        const std::uint32_t list = register_list(random, 15, writeback ? std::optional<unsigned>(n) : std::nullopt);
        const auto count = static_cast<std::uint32_t>(std::popcount(list));
        const std::uint32_t base = point_into_window(random, c, n, count + 1);
        put_window_word(c, base + 4 * count, target);
        word = 0x08908000u | (std::uint32_t{writeback} << 21) | (n << 16) | list;
        break;
    }
    case Pop: {  // POP {list, pc}
        const std::uint32_t list = register_list(random, 13, std::nullopt);
        const auto count = static_cast<std::uint32_t>(std::popcount(list));
        const std::uint32_t base = point_into_window(random, c, 13, count + 1);
        put_window_word(c, base + 4 * count, target);
        word = 0x08BD8000u | list;
        break;
    }
    }
    code.push_back((cond << 28) | word);
    code.push_back(arm_branch(reference_code_base + 4 * (branch_index + 1), end));
    append_pad(code, end);
    return c;
}

// Thumb: the branch as the first halfword, then the pad. The run appends
// the exit word after the code, so the pad's branches go one word further.
GuestCase thumb_case(Random& random) {
    GuestCase c = generation::window_start(random, {}, 0, 0);
    c.thumb = true;
    const std::uint32_t pad = reference_code_base + 4;
    const std::uint32_t end = pad + 8 * pad_slots + 4;
    const std::uint32_t target = landing(pad, random.below(pad_slots), random.chance(50));
    std::uint32_t half = 0;
    switch (random.below(3)) {
    case 0: {  // BX Rm
        const unsigned m = random.below(15);
        c.regs[m] = target;
        half = 0x4700u | (m << 3);
        break;
    }
    case 1: {  // BLX Rm
        const unsigned m = random.below(15);
        c.regs[m] = target;
        half = 0x4780u | (m << 3);
        break;
    }
    default: {  // POP {list, pc}
        const std::uint32_t list = register_list(random, 8, std::nullopt);
        const auto count = static_cast<std::uint32_t>(std::popcount(list));
        const std::uint32_t base = point_into_window(random, c, 13, count + 1);
        put_window_word(c, base + 4 * count, target);
        half = 0xBD00u | list;
        break;
    }
    }
    c.code = pack_thumb({static_cast<std::uint16_t>(half)});
    append_pad(c.code, end);
    return c;
}

}  // namespace

std::vector<GuestCase> generate_branch_cases(std::uint64_t seed, std::size_t count) {
    Random random(seed * 0x2545F4914F6CDD1Dull + 0xB5);
    std::vector<GuestCase> cases;
    cases.reserve(count);
    for (std::size_t k = 0; k < count; ++k) cases.push_back(random.chance(50) ? thumb_case(random) : arm_case(random));
    return cases;
}

}  // namespace orvane_cpu_test

// Differential runs of what the shared generators keep out for the
// reference CPU's sake but the interpreter defines: multiplies with S, the
// media forms the reference disagrees on, transfers in every addressing mode
// with and without write-back (single word and halfword ones also at
// unaligned addresses), swaps and exclusive pairs; and transfers whose bases
// lie near the top of the address space or at the window's ends.
#include <gtest/gtest.h>

#include <bit>
#include <span>

#include "diff_harness.h"
#include "generator.h"

namespace vantrel_diff {
namespace {

using namespace orvane_cpu_test;

constexpr std::uint32_t always = 0xE0000000u;
constexpr std::uint32_t window_size = transfer_window_size;

std::uint32_t condition(Random& random) { return random.chance(75) ? always : random.below(14) << 28; }

GuestCase window_case(Random& random) {
    GuestCase c = random_start(random);
    c.window.resize(window_size);
    for (auto& byte : c.window) byte = static_cast<std::uint8_t>(random.below(256));
    return c;
}

// A register from r0-r12 other than those in `used`.
std::uint32_t fresh(Random& random, std::uint32_t& used) {
    std::uint32_t r;
    do r = random.below(13);
    while (used >> r & 1);
    used |= 1u << r;
    return r;
}

// MULS, MLAS and the long multiplies with S, under any condition.
GuestCase multiply_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    const std::uint32_t a = fresh(random, used), b = fresh(random, used), m = random.below(13), s = random.below(13);
    constexpr std::uint32_t ops[] = {0, 1, 4, 5, 6, 7};
    const std::uint32_t op = ops[random.below(6)];
    c.code.push_back(condition(random) | op << 21 | 1u << 20 | a << 16 | b << 12 | s << 8 | 0x90u | m);
    return c;
}

// RBIT and the encodings the interpreter runs as SSAT and USAT.
GuestCase media_case(Random& random) {
    GuestCase c = window_case(random);
    const std::uint32_t d = random.below(13), m = random.below(13);
    if (random.chance(40)) {
        c.code.push_back(condition(random) | 0x06FF0F30u | d << 12 | m);  // RBIT
    } else {
        constexpr std::uint32_t op1s[] = {0b001, 0b100, 0b101};
        c.code.push_back(condition(random) | 0x06800010u | op1s[random.below(3)] << 20 | random.below(16) << 16 |
                         d << 12 | random.below(32) << 7 | random.below(2) << 6 | m);
    }
    return c;
}

struct Base {
    std::uint32_t reg;
    std::uint32_t address;
};

// A base register pointing into the window with room for `size` bytes on
// both sides of it within `reach`.
Base window_base_register(Random& random, GuestCase& c, std::uint32_t& used, std::uint32_t size, std::uint32_t reach,
                          std::uint32_t align) {
    const std::uint32_t reg = fresh(random, used);
    const std::uint32_t room = window_size - 2 * reach - size;
    const std::uint32_t address = window_base + reach + align * random.below(room / align + 1);
    c.regs[reg] = address;
    return {reg, address};
}

GuestCase single_transfer_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    const bool byte = random.chance(30), load = random.chance(50);
    const std::uint32_t size = byte ? 1 : 4;
    const std::uint32_t align = random.chance(30) ? 1 : size;  // unaligned words too
    const Base base = window_base_register(random, c, used, size, 64, align);
    const std::uint32_t t = random.chance(20) ? base.reg : fresh(random, used);
    const std::uint32_t p = random.below(2), u = random.below(2), w = p ? random.below(2) : 0;
    std::uint32_t word = always | 0x04000000u | p << 24 | u << 23 | (byte ? 1u : 0u) << 22 | w << 21 |
                         (load ? 1u : 0u) << 20 | base.reg << 16 | t << 12;
    if (random.chance(50)) {
        word |= align * random.below(64 / align);
    } else {
        // A register offset, small after its shift.
        const std::uint32_t m = fresh(random, used);
        const std::uint32_t type = random.below(4);
        std::uint32_t n = random.below(3);
        c.regs[m] = align * random.below(8);
        if (type == 1 || type == 2) n = 0;  // by 32: 0 for these small values
        if (type == 3) {
            // RRX of 0 with C clear
            n = 0;
            c.regs[m] = 0;
            c.status &= ~0x20000000u;
        }
        word |= 1u << 25 | n << 7 | type << 5 | m;
    }
    c.code.push_back(word);
    return c;
}

GuestCase extra_transfer_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    // LDRH, STRH, LDRSB, LDRSH, LDRD, STRD
    constexpr std::uint32_t forms[][2] = {{1, 1}, {1, 0}, {2, 1}, {3, 1}, {2, 0}, {3, 0}};
    const auto* form = forms[random.below(6)];
    const std::uint32_t sh = form[0], l = form[1];
    const bool doubleword = sh >= 2 && l == 0;
    const std::uint32_t size = doubleword ? 8 : sh == 2 ? 1 : 2;
    const std::uint32_t align = doubleword ? 4 : (sh != 2 && random.chance(30)) ? 1 : size;
    const Base base = window_base_register(random, c, used, size, 64, align);
    std::uint32_t t;
    if (doubleword) {
        do t = 2 * random.below(6);
        while (used >> t & 1 || used >> (t + 1) & 1);
        used |= 3u << t;
    } else {
        t = fresh(random, used);
    }
    const std::uint32_t p = random.below(2), u = random.below(2), w = p ? random.below(2) : 0;
    std::uint32_t word = always | p << 24 | u << 23 | w << 21 | l << 20 | base.reg << 16 | t << 12 | 0x90u | sh << 5;
    if (random.chance(60)) {
        const std::uint32_t offset = align * random.below(64 / align);
        word |= 1u << 22 | (offset >> 4) << 8 | (offset & 15);
    } else {
        const std::uint32_t m = fresh(random, used);
        c.regs[m] = align * random.below(16);
        word |= m;
    }
    c.code.push_back(word);
    return c;
}

GuestCase block_transfer_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    const Base base = window_base_register(random, c, used, 4, 68, 4);
    std::uint32_t list = 0;
    while (list == 0) list = random.word() & 0x1FFFu;  // r0-r12
    const std::uint32_t l = random.below(2), w = random.below(2);
    if (l && w) list &= ~(1u << base.reg);  // a loaded and written-back base is unpredictable
    if (!l && w && (list >> base.reg & 1) && std::countr_zero(list) != static_cast<int>(base.reg))
        list &= ~(1u << base.reg);  // a stored base that is not the lowest is unpredictable
    if (list == 0) list = base.reg == 0 ? 2 : 1;
    c.code.push_back(always | 0x08000000u | random.below(2) << 24 | random.below(2) << 23 | w << 21 | l << 20 |
                     base.reg << 16 | list);
    return c;
}

GuestCase swap_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    const bool byte = random.chance(50);
    const Base base = window_base_register(random, c, used, 4, 0, byte ? 1 : 4);
    const std::uint32_t t = fresh(random, used), m = random.chance(30) ? t : fresh(random, used);
    c.code.push_back(condition(random) | 0x01000090u | (byte ? 1u : 0u) << 22 | base.reg << 16 | t << 12 | m);
    return c;
}

// LDREX then STREX of one size, at the same address or another.
GuestCase exclusive_case(Random& random) {
    GuestCase c = window_case(random);
    std::uint32_t used = 0;
    const std::uint32_t size = random.below(4);  // word, doubleword, byte, halfword
    const std::uint32_t bytes = std::array{4u, 8u, 1u, 2u}[size];
    const Base base = window_base_register(random, c, used, bytes, 8, bytes == 8 ? 8 : bytes);
    Base other = base;
    if (random.chance(40)) {
        other.reg = fresh(random, used);
        other.address = base.address + (random.chance(50) ? 0 : 8);
        c.regs[other.reg] = other.address;
    }
    std::uint32_t d, t;
    if (size == 1) {
        do d = 2 * random.below(6);
        while (used >> d & 1 || used >> (d + 1) & 1);
        used |= 3u << d;
        do t = 2 * random.below(6);
        while (used >> t & 1 || used >> (t + 1) & 1);
        used |= 3u << t;
    } else {
        d = fresh(random, used);
        t = fresh(random, used);
    }
    const std::uint32_t status = fresh(random, used);
    c.code.push_back(always | 0x01900F9Fu | size << 21 | base.reg << 16 | d << 12);
    if (random.chance(30)) c.code.push_back(always | 0x01A00000u | random.below(13) << 12 | random.below(13));
    c.code.push_back(always | 0x01800F90u | size << 21 | other.reg << 16 | status << 12 | t);
    return c;
}

std::vector<GuestCase> generate(std::uint64_t seed, std::size_t count, GuestCase (*make)(Random&)) {
    Random random(seed);
    std::vector<GuestCase> cases;
    for (std::size_t i = 0; i < count; ++i) cases.push_back(make(random));
    return cases;
}

TEST(DifferentialMemory, WhatTheReferenceKeepsOutAgrees) {
    struct Family {
        const char* label;
        GuestCase (*make)(Random&);
        std::size_t count;
    };
    const Family families[] = {
        {"multiplies with S", multiply_case, 200},  {"media", media_case, 200},
        {"single transfers", single_transfer_case, 400}, {"extra transfers", extra_transfer_case, 400},
        {"block transfers", block_transfer_case, 300},   {"swaps", swap_case, 100},
        {"exclusives", exclusive_case, 200},
    };
    // One unit for all of them.
    std::vector<GuestCase> cases;
    std::vector<std::string> labels;
    std::uint64_t seed = 0x3E3;
    for (const auto& family : families) {
        auto made = generate(seed++, family.count, family.make);
        cases.insert(cases.end(), made.begin(), made.end());
    }
    auto reports = run_cases(cases, {.seed = 0x3E3, .label = "memory and multiplies"});
    EXPECT_TRUE(reports.empty()) << summary(reports);
}

TEST(DifferentialMemory, ExclusivePairs) {
    // ldrex r0, [r1]; strex r2, r3, [r4]
    GuestCase same;
    same.code = {0xE1910F9F, 0xE1842F93};
    same.window.assign(window_size, 0xAA);
    same.regs[1] = window_base + 0x10;
    same.regs[4] = window_base + 0x10;
    same.regs[2] = 7;
    same.regs[3] = 0x11223344;
    GuestCase other = same;
    other.regs[4] = window_base + 0x20;
    for (const GuestCase* c : {&same, &other}) {
        const auto result = run_on_interpreter(*c, 0x1F);
        ASSERT_TRUE(result.reached_end);
        const bool stored = c == &same;
        EXPECT_EQ(result.result.regs[2], stored ? 0u : 1u);
        EXPECT_EQ(result.result.window[stored ? 0x10 : 0x20], stored ? 0x44 : 0xAA);
        EXPECT_EQ(result.exclusive.has_value(), !stored);  // a failing STREX leaves the monitor
    }
    auto reports = run_cases({same, other}, {.seed = 0, .label = "exclusive pairs"});
    EXPECT_TRUE(reports.empty()) << summary(reports);
}

TEST(DifferentialMemory, BasesNearTheTopAndAtTheWindowsEnds) {
    Random random(0xE7D);
    std::vector<GuestCase> cases;
    const std::uint32_t top_bases[] = {0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFC, 0xFFFFFFF8, 0xFFFFF000};
    const std::uint32_t end_bases[] = {window_base, window_base + window_size - 1, window_base + window_size - 2,
                                       window_base + window_size - 4, window_base + window_size - 8};
    // ldr r0, [r1, #4]; ldrb r0, [r1, #1]; ldrh r0, [r1]; ldrd r2, [r1]; str r5, [r1];
    // ldmia r1, {r2-r5}; stmdb r1, {r2-r5}; ldr r0, [r1, #-4]; strh r5, [r1, #2]; swp r0, r5, [r1]
    const std::uint32_t words[] = {0xE5910004, 0xE5D10001, 0xE1D100B0, 0xE1C120D0, 0xE5815000,
                                   0xE891003C, 0xE901003C, 0xE5110004, 0xE1C150B2, 0xE1010095};
    for (std::size_t w = 0; w < std::size(words); ++w) {
        const std::uint32_t word = words[w];
        // LDRD, LDM, STM and SWP at word addresses only: unaligned, they
        // are not defined alike.
        const bool words_only = w == 3 || w == 5 || w == 6 || w == 9;
        for (const auto& bases : {std::span<const std::uint32_t>(top_bases), std::span<const std::uint32_t>(end_bases)}) {
            for (std::uint32_t base : bases) {
                if (words_only && base % 4 != 0) continue;
                GuestCase c = window_case(random);
                c.regs[1] = base;
                c.code = {word};
                cases.push_back(c);
            }
        }
    }
    auto reports = run_cases(cases, {.seed = 0xE7D, .label = "bases at the edges"});
    EXPECT_TRUE(reports.empty()) << summary(reports);
}

}  // namespace
}  // namespace vantrel_diff

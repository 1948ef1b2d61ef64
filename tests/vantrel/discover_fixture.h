#pragma once
// Small code images built from instruction words for the discovery tests.
// No assembler: each helper gives the encoding of one instruction.
#include <cstdint>
#include <utility>

#include "testkit/dump_bytes.h"
#include "vantrel/discover.h"
#include "vantrel/trace.h"

namespace vantrel_test {

constexpr std::uint32_t always = 14;

// ARM.
constexpr std::uint32_t arm_b(std::uint32_t from, std::uint32_t to, std::uint32_t cond = always) {
    return cond << 28 | 0x0A000000u | (((to - from - 8) >> 2) & 0xFFFFFF);
}
constexpr std::uint32_t arm_bl(std::uint32_t from, std::uint32_t to) { return arm_b(from, to) | 0x01000000u; }
constexpr std::uint32_t push(std::uint32_t mask) { return 0xE92D0000u | (mask & 0xFFFF); }
constexpr std::uint32_t pop(std::uint32_t mask) { return 0xE8BD0000u | (mask & 0xFFFF); }
constexpr std::uint32_t bx_lr(std::uint32_t cond = always) { return cond << 28 | 0x012FFF1Eu; }
constexpr std::uint32_t nop(std::uint32_t cond = always) { return cond << 28 | 0x01A00000u; }  // MOV R0, R0
constexpr std::uint32_t cmp_imm(std::uint32_t rn, std::uint32_t imm) { return 0xE3500000u | rn << 16 | imm; }
constexpr std::uint32_t ldr_pc_table(std::uint32_t rm) { return 0xE79FF100u | rm; }  // LDR PC, [PC, Rm, LSL #2]
constexpr std::uint32_t add_pc_table(std::uint32_t rm) { return 0xE08FF100u | rm; }  // ADD PC, PC, Rm, LSL #2
// LDR R0, [PC, #imm] (LDRB with `byte`), reading the literal at `literal`.
constexpr std::uint32_t ldr_literal(std::uint32_t from, std::uint32_t literal, bool byte = false) {
    const std::uint32_t pc = from + 8;
    const std::uint32_t word = byte ? 0xE55F0000u : 0xE51F0000u;
    return literal >= pc ? (word | 0x00800000u | (literal - pc)) : (word | (pc - literal));
}

// Thumb.
constexpr std::uint16_t thumb_b(std::uint32_t from, std::uint32_t to) {
    return static_cast<std::uint16_t>(0xE000u | (((to - from - 4) >> 1) & 0x7FF));
}
constexpr std::pair<std::uint16_t, std::uint16_t> thumb_bl(std::uint32_t from, std::uint32_t to) {
    const std::uint32_t offset = to - from - 4;
    return {static_cast<std::uint16_t>(0xF000u | ((offset >> 12) & 0x7FF)),
            static_cast<std::uint16_t>(0xF800u | ((offset >> 1) & 0x7FF))};
}
constexpr std::uint16_t thumb_push(std::uint16_t mask) { return static_cast<std::uint16_t>(0xB400u | (mask & 0x1FF)); }
constexpr std::uint16_t thumb_bx_lr = 0x4770;
constexpr std::uint16_t thumb_nop = 0x46C0;  // MOV R8, R8

// An image at `base` of `size` zero bytes (zero words are conditional
// ordinary ARM instructions, never gap candidates).
struct ImageBuilder {
    vantrel::CodeImage image;
    ImageBuilder(std::uint32_t base, std::size_t size) {
        image.name = "executable";
        image.base = base;
        image.code.assign(size, 0);
    }
    ImageBuilder& word(std::uint32_t at, std::uint32_t w) {
        testkit::put_u32le(image.code, at - image.base, w);
        return *this;
    }
    ImageBuilder& words(std::uint32_t at, std::initializer_list<std::uint32_t> ws) {
        for (std::uint32_t w : ws) word(at, w), at += 4;
        return *this;
    }
    ImageBuilder& half(std::uint32_t at, std::uint16_t h) {
        testkit::put_u16le(image.code, at - image.base, h);
        return *this;
    }
    ImageBuilder& bl(std::uint32_t at, std::uint32_t to) {
        auto [h, h2] = thumb_bl(at, to);
        return half(at, h).half(at + 2, h2);
    }
    ImageBuilder& start(std::uint32_t address, vantrel::StartKind kind) {
        image.starts.push_back({address, kind});
        return *this;
    }
    // `count` instructions from `at`: a conditional branch first (to
    // `branch_to`, when given), NOPs, and BX LR last.
    ImageBuilder& long_function(std::uint32_t at, std::size_t count, std::optional<std::uint32_t> branch_to = {}) {
        for (std::size_t i = 0; i + 1 < count; ++i) word(at + 4 * static_cast<std::uint32_t>(i), nop());
        if (branch_to) word(at, arm_b(at, *branch_to, 1));
        return word(at + 4 * static_cast<std::uint32_t>(count - 1), bx_lr());
    }
};

inline std::vector<std::uint32_t> range(std::uint32_t from, std::size_t count, std::uint32_t step = 4) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(from + step * static_cast<std::uint32_t>(i));
    return out;
}

}  // namespace vantrel_test

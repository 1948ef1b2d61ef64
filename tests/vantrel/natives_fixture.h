#pragma once
// The division natives' test table: the shipped uidivmod with a made-up
// idivmod, and the words of both.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testkit/dump_bytes.h"

#include "vantrel/natives.h"

namespace vantrel_test {

inline const std::uint32_t uidivmod_words[] = {0xE3B02000, 0xE0713120, 0x3AFFFFFE, 0xE07132A0, 0x3AFFFFFE, 0xE0713420,
                                        0x3AFFFFFE, 0xE0713620, 0x3AFFFFFE, 0xE0713820, 0x3AFFFFFE, 0xEAFFFFFE};

// A made-up idivmod of the right length: its four known first words, a BL at
// 548 and MOV r0, r0 everywhere else.
inline std::vector<std::uint32_t> idivmod_words() {
    std::vector<std::uint32_t> words(556 / 4, 0xE1A00000);
    words[0] = 0xE1903001;
    words[1] = 0x4A00004D;
    words[2] = 0xE07130A0;
    words[3] = 0x3A000044;
    words[548 / 4] = 0xEBFFFFFE;
    return words;
}

inline std::string hex_text(const std::vector<std::uint32_t>& words) {
    std::string text;
    for (std::uint32_t w : words) {
        for (int b = 0; b < 4; ++b) text += fmt::format("{:02X}", (w >> (8 * b)) & 0xFF);
    }
    return text;
}

inline const std::string idivmod_text = hex_text(idivmod_words());

// The shipped uidivmod with the made-up idivmod.
inline const std::array<vantrel::DivisionRoutine, 4> test_table{{
    vantrel::division_routines[0],
    {"idivmod", 556, idivmod_text, vantrel::idivmod_bl_offset},
    vantrel::division_routines[2],
    vantrel::division_routines[3],
}};

inline constexpr std::uint32_t base = 0x00100000;

// Code with uidivmod at `at + 0x40` and idivmod at `at + 0x200`; each of
// uidivmod's six branches lands at `target(i)`.
inline vantrel::CodeImage image_with(std::uint32_t at, std::size_t size,
                              const std::function<std::uint32_t(std::size_t)>& target) {
    vantrel::CodeImage image;
    image.base = base;
    image.code.assign(size, 0);
    auto put = [&](std::size_t offset, std::uint32_t word) {
        if (offset + 4 <= image.code.size()) testkit::put_u32le(image.code, offset, word);
    };
    const std::uint32_t u = at + 0x40;
    for (std::size_t i = 0; i < std::size(uidivmod_words); ++i) put(u + 4 * i, uidivmod_words[i]);
    for (std::size_t i = 0; i < 6; ++i) {
        const std::uint32_t offset = vantrel::uidivmod_branch_offsets[i];
        const std::uint32_t from = base + u + offset;
        put(u + offset, (uidivmod_words[offset / 4] & 0xFF000000u) | (((target(i) - from - 8) >> 2) & 0xFFFFFF));
    }
    const auto idiv = idivmod_words();
    for (std::size_t i = 0; i < idiv.size(); ++i) put(at + 0x200 + 4 * i, idiv[i]);
    put(at + 0x200 + 548, 0xEB000123);  // a BL somewhere: its offset is not compared
    return image;
}

}  // namespace vantrel_test

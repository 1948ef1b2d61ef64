#pragma once
// Translating one ARM word for the text tables: its lines without their four
// leading spaces, whether it falls through and what it left to the
// interpreter, and a table row's check of all three.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vantrel/codegen/arm.h"

namespace vantrel::codegen::text_tests {

constexpr std::uint32_t at = 0x00100000;
using Lines = std::vector<std::string>;

struct Translation {
    Lines lines;  // without the four leading spaces
    bool falls_through;
    std::vector<std::uint32_t> interpreted;
    std::vector<MemAccess> accesses;
};

// A translation's lines, each checked for and stripped of its indent.
inline Lines split_lines(const std::string& out) {
    Lines lines;
    std::size_t start = 0;
    while (start < out.size()) {
        auto end = out.find('\n', start);
        EXPECT_NE(end, std::string::npos) << out;
        if (end == std::string::npos) break;
        std::string line = out.substr(start, end - start);
        EXPECT_TRUE(line.starts_with("    ")) << line;
        lines.push_back(line.substr(4));
        start = end + 1;
    }
    return lines;
}

inline Translation translate(std::uint32_t opcode, std::uint32_t address = at, bool module = false,
                      const NameMap* names = nullptr, std::set<std::uint32_t> labels = {}) {
    TranslationContext context;
    context.module = module;
    context.names = names;
    context.labels = std::move(labels);
    std::string out;
    Translation t;
    t.falls_through = translate_arm_instruction(out, context, address, opcode);
    t.lines = split_lines(out);
    t.interpreted = context.interpreted;
    t.accesses = context.accesses;
    return t;
}

inline std::string interpret_line(std::uint32_t opcode, std::uint32_t address = at) {
    return fmt::format("INTERPRET(0x{:08X}u, 0x{:08X}u);", address, opcode);
}

struct Case {
    const char* name;
    std::uint32_t opcode;
    Lines lines;
    bool falls_through = true;
};

inline void check(const Case& c, std::uint32_t address = at) {
    SCOPED_TRACE(c.name);
    auto t = translate(c.opcode, address);
    EXPECT_EQ(t.lines, c.lines);
    EXPECT_EQ(t.falls_through, c.falls_through);
    bool interprets = !c.lines.empty() && c.lines.back().starts_with("INTERPRET(");
    EXPECT_EQ(t.interpreted.size(), interprets ? 1u : 0u);
}

}  // namespace vantrel::codegen::text_tests

// Register caching's dataflow: the prologue, the write-back sets in force at
// each line and the ways out of budget.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vantrel/codegen/locals.h"

namespace vantrel_tests {
namespace {

using namespace vantrel::codegen;

// Runs the scan and the rewrite as one step. An error is reported as a test failure and gives an
// empty string, so the caller's searches go on without touching a missing value.
std::string cache(std::string_view body) {
    const BodyScan scan = scan_body(body);
    auto cached = cache_locals(scan.lines, scan.used, body);
    EXPECT_TRUE(cached.has_value()) << (cached ? "" : cached.error().message);
    return cached.value_or("");
}

std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes one character after the last match, so overlapping matches would count
    // too.
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The SYNC_OUT definition in force at the first line holding `what`.
std::string sync_out_before(std::string_view text, std::string_view what) {
    const auto at = text.find(what);
    // Searches backwards from the match, which gives the nearest definition before it. If `what`
    // is absent, the search runs from the end of the text and may still find one, which is why
    // both positions are checked.
    const auto define = text.rfind("#define SYNC_OUT()", at);
    if (at == std::string_view::npos || define == std::string_view::npos) return "";
    const auto end = text.find('\n', define);
    // The newline is kept, so that the result can be compared directly with sync_out_line.
    return std::string(text.substr(define, end - define + 1));
}

// Drops the #undef line that format_sync_out puts first, leaving the definition as sync_out_before
// returns it.
std::string sync_out_line(std::uint64_t mask, bool budget) {
    const std::string text = format_sync_out(mask, budget);
    return text.substr(text.find("#define"));
}

TEST(FormatSyncOut, WritesBackTheMaskThenTheBudget) {
    EXPECT_EQ(format_sync_out(0, false), "#undef SYNC_OUT\n#define SYNC_OUT() do { } while (0)\n");
    // The bits are given out of order and come out in ascending order: 4 is r4, 17 is the z flag,
    // 21 is vfp[1] and 52 is fpscr. The budget comes after them and is chosen by the flag, not by
    // a bit.
    EXPECT_EQ(format_sync_out(local_bit(52) | local_bit(4) | local_bit(17) | local_bit(21), true),
              "#undef SYNC_OUT\n#define SYNC_OUT() do { ctx->r[4] = reg4_; ctx->z = flag_z_; ctx->vfp[1] = vfp1_; "
              "*ctx->fpscr = fpscr_; ctx->budget = budget_; } while (0)\n");
}

TEST(CacheLocals, AReadOnlyBodyNeverRedefinesSyncOut) {
    const std::string out = cache("    uint32_t x = ctx->r[0] + ctx->r[1];\n    SVC(0x00100004u, 0x1u);\n"
                                  "    x = ctx->r[1];\n    SVC(0x00100008u, 0x2u);\n");
    // Nothing is written, so the write-back set is empty at both calls and the one definition
    // after the prologue serves them both. SYNC_IN still reloads both registers, because the later
    // read uses reg1_ after the first call.
    EXPECT_EQ(out,
              "    uint32_t reg0_ = ctx->r[0];\n    uint32_t reg1_ = ctx->r[1];\n#undef SYNC_OUT\n#undef SYNC_IN\n"
              "#define SYNC_IN() do { reg0_ = ctx->r[0]; reg1_ = ctx->r[1]; } while (0)\n"
              "#undef SYNC_OUT\n#define SYNC_OUT() do { } while (0)\n"
              "    uint32_t x = reg0_ + reg1_;\n    SVC(0x00100004u, 0x1u);\n"
              "    x = reg1_;\n    SVC(0x00100008u, 0x2u);\n");
}

TEST(CacheLocals, AnEmptyReloadHasTwoSpaces) {
    // The two spaces are those on either side of the list of reloads, which is empty here as the
    // body names no register.
    EXPECT_EQ(cache("    SVC(0x00100004u, 0x1u);\n"),
              "#undef SYNC_OUT\n#undef SYNC_IN\n#define SYNC_IN() do {  } while (0)\n"
              "#undef SYNC_OUT\n#define SYNC_OUT() do { } while (0)\n    SVC(0x00100004u, 0x1u);\n");
}

TEST(CacheLocals, AStoreIsWrittenBackAtTheNextCallOnly) {
    const std::string out = cache(
        "L_00100000:\n    BLOCK(0x00100000u, 3);\n    ctx->r[4] = 1;\n    SVC(0x00100008u, 0x1u);\n"
        "    SVC(0x0010000Cu, 0x2u);\n    RETURN();\n    OUT_OF_BUDGET();\n");
    // The first call writes r4 back, which leaves the local equal to the context, so the set at
    // the second call is empty. The budget stays in both, since the body has a BLOCK.
    EXPECT_EQ(sync_out_before(out, "SVC(0x00100008u"), sync_out_line(local_bit(4), true));
    EXPECT_EQ(sync_out_before(out, "SVC(0x0010000Cu"), sync_out_line(0, true));
    EXPECT_NE(out.find("    int32_t budget_ = ctx->budget;\n#undef BUDGET_LEFT\n#define BUDGET_LEFT budget_\n"),
              std::string::npos);
    EXPECT_NE(out.find("budget_ = ctx->budget; } while (0)"), std::string::npos);  // SYNC_IN reloads it
}

TEST(CacheLocals, ConditionalCallsLeaveTheirStoresDirty) {
    // Up to the last call two definitions are expected: the one after the prologue, with nothing
    // to write back, and the one for r4 ahead of the first conditional call.
    const std::string out = cache(
        "    if (C_EQ) {\n    ctx->r[4] = 1;\n    SVC(0x00100008u, 0x1u);\n    SVC(0x0010000Cu, 0x2u);\n    }\n"
        "    SVC(0x00100010u, 0x3u);\n    RETURN();\n");
    // Both conditional calls share one write-back set, so one redefinition;
    // the unconditional call after them still writes r4 back.
    EXPECT_EQ(count(out.substr(0, out.find("SVC(0x00100010u")), "#define SYNC_OUT()"), 2u);
    EXPECT_EQ(sync_out_before(out, "SVC(0x00100008u"), sync_out_line(local_bit(4), false));
    // A call under a condition does not clear the set, so r4 counts as dirty here even on the path
    // where an earlier call has already written it back.
    EXPECT_EQ(sync_out_before(out, "SVC(0x00100010u"), sync_out_line(local_bit(4), false));
}

TEST(CacheLocals, PageTablesAreCachedOnlyWhereMemoryIsNamed) {
    EXPECT_EQ(cache("    ctx->r[0] = 1;\n    RETURN();\n").find("read_pages_"), std::string::npos);
    // The test is for the text "mem_" anywhere in the body. The second body has it only inside a
    // comment and still gets the page tables.
    for (const char* body : {"    ctx->r[0] = mem_read32(ctx, 0x10u);\n    RETURN();\n",
                             "    /* mem_ */ ctx->r[0] = 1;\n    RETURN();\n"}) {
        const std::string out = cache(body);
        EXPECT_NE(out.find("    uint8_t *const *read_pages_ = ctx->read_pages, *const *write_pages_ = "
                           "ctx->write_pages;\n#undef READ_PAGES\n#undef WRITE_PAGES\n"
                           "#define READ_PAGES(c) read_pages_\n#define WRITE_PAGES(c) write_pages_\n"),
                  std::string::npos)
            << body;
        // The tables are reloaded after a call together with the registers, so the locals do not
        // keep pointers from before it.
        EXPECT_NE(out.find("read_pages_ = ctx->read_pages; write_pages_ = ctx->write_pages; } while (0)"),
                  std::string::npos);
    }
}

TEST(CacheLocals, FpscrGetsItsOwnLocal) {
    // The body spells out neither ctx->vfp nor ctx->fpscr; the vfp_set_s call alone has to bring
    // in both locals.
    const std::string out = cache("    vfp_set_s(ctx, 0, 1.0f);\n    RETURN();\n");
    EXPECT_NE(out.find("    uint32_t vfp0_ = ctx->vfp[0];\n"), std::string::npos);
    EXPECT_NE(out.find("    uint32_t fpscr_ = *ctx->fpscr;\n#undef FPSCR\n#define FPSCR(c) fpscr_\n"),
              std::string::npos);
    EXPECT_NE(out.find("vfp0_ = ctx->vfp[0]; fpscr_ = *ctx->fpscr; }"), std::string::npos);
    // Bit 20 is vfp[0]. fpscr has a local but is not written here, so it is not in the set.
    EXPECT_EQ(sync_out_before(out, "RETURN();"), sync_out_line(local_bit(20), false));
}

TEST(CacheLocals, WithoutBlocksThereIsNoBudget) {
    const std::string out = cache("    ctx->r[0] = 1;\n    RETURN();\n    OUT_OF_BUDGET();\n");
    // With no BLOCK in the body there is no budget local, and the closing OUT_OF_BUDGET line is
    // dropped from the output.
    EXPECT_EQ(out.find("budget"), std::string::npos);
    EXPECT_EQ(out.find("OUT_OF_BUDGET"), std::string::npos);
}

// Twenty blocks, each after one more write: twenty distinct sets, each once.
std::string twenty_blocks(std::string_view before_last = "") {
    // Nineteen locals for the gaps between twenty blocks. 15 is left out because r15 is not
    // written back at a stop, so writing it would give two blocks the same set.
    const std::uint32_t written[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};
    std::string body;
    for (std::uint32_t k = 0; k < 20; ++k) {
        body += fmt::format("L_{:08X}:\n    BLOCK(0x{:08X}u, 1);\n", 0x100000 + 4 * k, 0x100000 + 4 * k);
        // The last block has no write after it, and stopping here also keeps written[k] within its
        // nineteen entries.
        if (k == 19) break;
        // The expression is the local's spelling in the context, so the scan sees an ordinary
        // store to it.
        const LocalDescription local = describe_local(written[k]);
        body += fmt::format("    {} = 1;\n", local.expression);
    }
    body += before_last;
    body += "    RETURN();\n    OUT_OF_BUDGET();\n";
    return body;
}

TEST(CacheLocals, TwentyBlockSetsShareSeventeenWays) {
    const std::string out = cache(twenty_blocks());
    // Sixteen sets keep a way of their own, numbered 0 to 15, and the remaining four share way 16.
    EXPECT_EQ(count(out, "OUT_OF_BUDGET_AT("), 17u);
    EXPECT_EQ(out.find("out_of_budget_17"), std::string::npos);
    // Equal counts go by the set's value: the sets grow, so block k is way k.
    for (std::uint32_t k = 0; k < 20; ++k) {
        const std::string check = fmt::format("BLOCK_TO(0x{:08X}u, 1, out_of_budget_{});\n", 0x100000 + 4 * k,
                                              std::min(k, 16u));
        EXPECT_NE(out.find(check), std::string::npos) << check;
    }
    // The shared way has to serve blocks 16 to 19, so it writes back the union of their sets: r0
    // to r14 as 0x7FFF, and locals 16 to 19. For the earlier of these blocks that includes locals
    // not yet written.
    const std::uint64_t union_set = 0x7FFF | local_bit(16) | local_bit(17) | local_bit(18) | local_bit(19);
    EXPECT_NE(out.find(format_sync_out(union_set, true) + "    OUT_OF_BUDGET_AT(out_of_budget_16);\n"),
              std::string::npos);
    // Block 3 follows the writes of r0, r1 and r2, so its set is 0x7.
    EXPECT_NE(out.find(format_sync_out(0x7, true) + "    OUT_OF_BUDGET_AT(out_of_budget_3);\n"), std::string::npos);
    EXPECT_EQ(out.find("    OUT_OF_BUDGET();"), std::string::npos);
}

TEST(CacheLocals, MoreUsedSetsComeFirst) {
    // Two blocks with r0 dirty and live, one with nothing dirty: {r0} is way 0.
    const std::string out = cache(
        "L_00100000:\n    BLOCK(0x00100000u, 1);\n    ctx->r[0] = 1;\n"
        "L_00100004:\n    BLOCK(0x00100004u, 1);\n    x = ctx->r[0];\n"
        "L_00100008:\n    BLOCK(0x00100008u, 1);\n    x = ctx->r[0];\n    RETURN();\n    OUT_OF_BUDGET();\n");
    // Ways are numbered by how many blocks use a set, not by the order of the text: the first
    // block's empty set has one user and comes after {r0}, which has two.
    EXPECT_NE(out.find("BLOCK_TO(0x00100000u, 1, out_of_budget_1);"), std::string::npos);
    EXPECT_NE(out.find("BLOCK_TO(0x00100004u, 1, out_of_budget_0);"), std::string::npos);
    EXPECT_NE(out.find("BLOCK_TO(0x00100008u, 1, out_of_budget_0);"), std::string::npos);
    EXPECT_EQ(count(out, "OUT_OF_BUDGET_AT("), 2u);
    EXPECT_NE(out.find(format_sync_out(local_bit(0), true) + "    OUT_OF_BUDGET_AT(out_of_budget_0);\n"),
              std::string::npos);
}

TEST(CacheLocals, ADeadDirtyLocalIsNotWrittenBackAtAStop) {
    // r0 is overwritten before anything can read it: the second block's way
    // does not write it back.
    const std::string out = cache(
        "L_00100000:\n    BLOCK(0x00100000u, 1);\n    ctx->r[0] = 1;\n"
        "L_00100004:\n    BLOCK(0x00100004u, 1);\n    ctx->r[0] = 2;\n    RETURN();\n    OUT_OF_BUDGET();\n");
    // The first block has nothing dirty and the second has only a dead r0, so both sets are empty
    // and one way serves them.
    EXPECT_EQ(count(out, "OUT_OF_BUDGET_AT("), 1u);
    EXPECT_NE(out.find("BLOCK_TO(0x00100004u, 1, out_of_budget_0);"), std::string::npos);
}

TEST(CacheLocals, R15IsInNoWay) {
    const std::string out = cache("    ctx->r[15] = 4;\nL_00100000:\n    BLOCK(0x00100000u, 1);\n    RETURN();\n"
                                  "    OUT_OF_BUDGET();\n");
    // r15 is written before the block, yet the way writes back nothing but the budget.
    EXPECT_NE(out.find(format_sync_out(0, true) + "    OUT_OF_BUDGET_AT(out_of_budget_0);\n"), std::string::npos);
}

TEST(CacheLocals, GotosCarryDirtySetsToTheirLabels) {
    // r2 is written on the way that jumps back to the loop's label, so the
    // loop's svc writes it back although nothing before it in text order writes it.
    const std::string out = cache(
        "L_00100000:\n    SVC(0x00100004u, 0x1u);\n    ctx->r[2] = 1;\n    if (C_NE) goto L_00100000;\n"
        "    RETURN();\n");
    // The set at the label is the union over the ways in: empty from the top, {r2} from the goto.
    // There is no BLOCK, hence no budget.
    EXPECT_EQ(sync_out_before(out, "SVC(0x00100004u"), sync_out_line(local_bit(2), false));
}

TEST(CacheLocals, ABlockCheckMustEndItsStatement) {
    // The check lacks its semicolon. The rewrite is called directly here, because cache() would
    // count the expected error as a failure.
    const std::string body = "L_00100000:\n    BLOCK(0x00100000u, 1)\n    OUT_OF_BUDGET();\n";
    const BodyScan scan = scan_body(body);
    auto cached = cache_locals(scan.lines, scan.used, body);
    // Fatal, since error() may be read only when there is no value.
    ASSERT_FALSE(cached.has_value());
    EXPECT_EQ(cached.error().message, "a block's check");
}

TEST(IndexLabels, TheLaterLineWins) {
    const BodyScan scan = scan_body("L_00000010:\n    x;\nL_00000010:\ndispatch:\n");
    const auto labels = index_labels(scan.lines);
    EXPECT_EQ(labels.size(), 2u);
    // Lines count from 0, so the repeated label is at 0 and 2, and the map keeps 2.
    EXPECT_EQ(labels.at("L_00000010"), 2u);
    EXPECT_EQ(labels.at("dispatch"), 3u);
}

}  // namespace
}  // namespace vantrel_tests

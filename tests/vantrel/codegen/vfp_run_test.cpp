// Translated VFP instructions compiled with the pipeline's flags and run on
// the C test host; and random words of every VFP space giving C that
// compiles.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "probe_unit.h"
#include "testkit/c_frame.h"
#include "vantrel/codegen/vfp.h"
#include "vfp_words.h"

namespace vantrel_tests {
namespace {

using namespace vfp_words;
using vantrel::codegen::TranslationContext;
using Fn = std::uint32_t(Context*);

// The address given to the translators for every word, also in sequences of several. It appears in
// the INTERPRET text that the last test expects.
constexpr std::uint32_t at = 0x00100000;
// The flush-to-zero bit of FPSCR.
constexpr std::uint32_t fz = 1u << 24;

enum class Space { DataProcessing, Transfer, Memory };

// Returns the C text for one word. Words left to the interpreter are also recorded in the context,
// so a caller that passes the same context again gets a growing list.
std::string translate(Space space, std::uint32_t word, TranslationContext& context) {
    std::string out;
    switch (space) {
    case Space::DataProcessing: vantrel::codegen::translate_vfp(out, context, at, word); break;
    case Space::Transfer: vantrel::codegen::translate_vfp_transfer(out, context, at, word); break;
    case Space::Memory: vantrel::codegen::translate_vfp_memory(out, context, at, word); break;
    }
    return out;
}

// Functions of translated words, each a sequence run once.
struct Program {
    // Both the name of the C function and the key that run() looks up, so the two must match.
    const char* name;
    std::vector<std::pair<Space, std::uint32_t>> words;
};

// The C library is compiled once for the whole suite, because that is the slow step. Each test
// still gets its own host, so registers, memory and FPSCR don't carry over from one test to the
// next.
class VfpRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const Program programs[] = {
            {"vmla_s0_s1_s2", {{Space::DataProcessing, vmla_f32(0, 1, 2)}}},
            {"vmul_s0_s1_s2", {{Space::DataProcessing, vmul_f32(0, 1, 2)}}},
            {"vmov_s3_s4", {{Space::DataProcessing, ext(false, 0b0000, 0, 3, 4)}}},
            {"vcvt_u32_s0_d1", {{Space::DataProcessing, ext(true, 0b1100, 1, 0, 1)}}},
            {"vcvt_s32_s0_d1", {{Space::DataProcessing, ext(true, 0b1101, 1, 0, 1)}}},
            {"vcmp_then_flags", {{Space::DataProcessing, ext(false, 0b0100, 0, 0, 1)}, {Space::Transfer, 0xEEF1FA10}}},
            {"vadd_s8_s1_s2", {{Space::DataProcessing, vadd_f32(8, 1, 2)}}},
            {"vpush_vpop", {{Space::Memory, 0xED2D8B04}, {Space::DataProcessing, ext(true, 0b0001, 0, 8, 8)},
                            {Space::Memory, 0xECBD8B04}}},
            {"vldr_d0_r1_minus8", {{Space::Memory, 0xED110B02}}},
            {"vmov_pair_and_back", {{Space::Memory, 0xEC510B15}, {Space::Memory, 0xEC410B16}}},
            {"vcvt_f32_u32_s2_s3", {{Space::DataProcessing, ext(false, 0b1000, 0, 2, 3)}}},
        };
        std::vector<testkit::CFunction> functions;
        for (const auto& program : programs) {
            // Each function starts with a fresh context, but the words of one function share it,
            // as in a real translation.
            TranslationContext context;
            std::string body;
            for (auto [space, word] : program.words) body += translate(space, word, context);
            functions.push_back({program.name, body});
        }
        dir_ = new testkit::TempDir;
        testkit::CBuild build;
        build.files = {recomp_header_file(), {"vfp.c", testkit::c_test_unit(functions)}};
        auto library = testkit::compile_c_library(*dir_, build);
        if (library) library_ = new testkit::CompiledLibrary(std::move(*library));
        else error_ = new std::string(library.error());
    }
    // The library goes before the folder that holds its files. The pointers are cleared because
    // the suite can be set up again in the same process, and SetUp judges success by library_
    // alone.
    static void TearDownTestSuite() {
        delete library_;
        delete dir_;
        delete error_;
        library_ = nullptr;
        dir_ = nullptr;
        error_ = nullptr;
    }
    void SetUp() override {
        if (!library_) GTEST_FAIL() << (error_ ? *error_ : "no library");
    }
    void run(const char* name) {
        auto* fn = library_->get<Fn>(name);
        ASSERT_NE(fn, nullptr) << name;
        // The value put in r[15] has to come back as the result, so a sequence that ends at some
        // other address is noticed.
        ctx.r[15] = 0x00100100;
        EXPECT_EQ(fn(&ctx), 0x00100100u);
        // Shows that the translated C did the work and no word was handed to the interpreter.
        EXPECT_TRUE(host.interprets.empty());
    }
    void set_s(std::uint32_t r, float v) { host.vfp[r] = std::bit_cast<std::uint32_t>(v); }
    float s(std::uint32_t r) { return std::bit_cast<float>(host.vfp[r]); }
    // A double register lies over two singles, with the low word first: d8 is vfp[16] and vfp[17].
    void set_d(std::uint32_t r, double v) {
        auto bits = std::bit_cast<std::uint64_t>(v);
        host.vfp[2 * r] = static_cast<std::uint32_t>(bits);
        host.vfp[2 * r + 1] = static_cast<std::uint32_t>(bits >> 32);
    }

    static testkit::TempDir* dir_;
    static testkit::CompiledLibrary* library_;
    static std::string* error_;
    testkit::CTestHost host;
    Context& ctx = host.context;
};

testkit::TempDir* VfpRun::dir_ = nullptr;
testkit::CompiledLibrary* VfpRun::library_ = nullptr;
std::string* VfpRun::error_ = nullptr;

TEST_F(VfpRun, MultiplyAccumulateRoundsTwice) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 as a float, so
    // acc = -(1 + 2^-11) gives 0 when rounded twice and 2^-24 when fused.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    set_s(1, a);
    set_s(2, a);
    set_s(0, -(1.0f + std::ldexp(1.0f, -11)));
    run("vmla_s0_s1_s2");
    // Compares bits, so a negative zero would fail as well.
    EXPECT_EQ(host.vfp[0], 0u);
    EXPECT_NE(std::fma(a, a, -(1.0f + std::ldexp(1.0f, -11))), 0.0f);  // the case really tells them apart
}

TEST_F(VfpRun, FlushToZeroFlushesResultsNotCopies) {
    host.fpscr = fz;
    // The product is 1e-40, below the smallest normal float of about 1.2e-38, so it is subnormal
    // and FZ turns it into zero.
    set_s(1, 1e-20f);
    set_s(2, 1e-20f);
    run("vmul_s0_s1_s2");
    EXPECT_EQ(host.vfp[0], 0u);  // +0.0, not the subnormal 1e-40
    host.fpscr = 0;
    // The operands are still in s1 and s2, as the first run wrote only s0. This run shows that the
    // zero came from FZ and not from the multiplication.
    run("vmul_s0_s1_s2");
    EXPECT_NE(host.vfp[0], 0u);

    host.fpscr = fz;
    host.vfp[4] = 0x00000123;  // a subnormal operand
    // A move is a copy of bits and not arithmetic, so FZ must leave the subnormal alone.
    run("vmov_s3_s4");
    EXPECT_EQ(host.vfp[3], 0x00000123u);
}

TEST_F(VfpRun, ConversionsToIntegersSaturate) {
    // In C, casting an out-of-range double to an integer is undefined, so the translation has to
    // clamp. -1.0 becomes 0 as unsigned, 3e9 becomes the largest signed value, and -2.5 is in
    // range and truncates to -2, which is 0xFFFFFFFE.
    set_d(1, -1.0);
    run("vcvt_u32_s0_d1");
    EXPECT_EQ(host.vfp[0], 0u);
    set_d(1, 3e9);
    run("vcvt_s32_s0_d1");
    EXPECT_EQ(host.vfp[0], 0x7FFFFFFFu);
    set_d(1, -2.5);
    run("vcvt_s32_s0_d1");
    EXPECT_EQ(host.vfp[0], 0xFFFFFFFEu);
    host.vfp[3] = 0xFFFFFFFF;  // as unsigned, through double, rounded to float once
    run("vcvt_f32_u32_s2_s3");
    // 4294967295 needs 32 significant bits and a float has 24, so it rounds up to 2^32.
    EXPECT_EQ(s(2), 4294967296.0f);
}

TEST_F(VfpRun, UnorderedCompareSetsCAndV) {
    set_s(0, std::numeric_limits<float>::quiet_NaN());
    set_s(1, 1.0f);
    // N and Z start out set, so the zeros below must have been written by this run.
    ctx.n = ctx.z = 1;
    run("vcmp_then_flags");
    EXPECT_EQ(ctx.n, 0);
    EXPECT_EQ(ctx.z, 0);
    EXPECT_EQ(ctx.c, 1);
    EXPECT_EQ(ctx.v, 1);
    // The same four flags in FPSCR, from N in bit 31 to V in bit 28: 0011. The compare sets them
    // there and the second word copies them to the context.
    EXPECT_EQ(host.fpscr >> 28, 0x3u);
    // 0.5 is less than 1.0, so now N is set and C is clear.
    set_s(0, 0.5f);
    run("vcmp_then_flags");
    EXPECT_EQ(ctx.n, 1);
    EXPECT_EQ(ctx.c, 0);
}

TEST_F(VfpRun, ShortVectorRunsOverLenWithAScalarOperand) {
    for (std::uint32_t r = 0; r < 32; ++r) set_s(r, static_cast<float>(r) + 0.5f);
    host.fpscr = 1u << 16;  // LEN 1: two steps, stride 1
    // s8 lies outside the first bank, so the operation is a vector. s2 lies in the first bank and
    // stays fixed, while s1 steps on to s2. The second sum is therefore 2.5 + 2.5, and s10 is not
    // touched.
    run("vadd_s8_s1_s2");
    EXPECT_EQ(s(8), 1.5f + 2.5f);
    EXPECT_EQ(s(9), 2.5f + 2.5f);
    EXPECT_EQ(s(10), 10.5f);
    host.fpscr = 0;
    // The first run overwrote s8 and s9, so the registers are filled again. With LEN 0 only s8 may
    // change and s9 must keep 9.5.
    for (std::uint32_t r = 0; r < 32; ++r) set_s(r, static_cast<float>(r) + 0.5f);
    run("vadd_s8_s1_s2");
    EXPECT_EQ(s(8), 4.0f);
    EXPECT_EQ(s(9), 9.5f);
}

TEST_F(VfpRun, PushAndPopThroughTheStack) {
    set_d(8, 1.25);
    set_d(9, -7.0);
    ctx.r[13] = 0x00200800;
    // The negation in the middle spoils d8, so reading 1.25 afterwards proves that the pop loaded
    // it from memory. Two doubles take 16 bytes, which puts the lowest word at 0x002007F0.
    run("vpush_vpop");  // vpush {d8, d9}; vneg d8, d8; vpop {d8, d9}
    EXPECT_EQ(ctx.r[13], 0x00200800u);
    EXPECT_EQ(host.peek(0x002007F0), host.vfp[16]);
    EXPECT_EQ(std::bit_cast<double>(std::uint64_t{host.vfp[17]} << 32 | host.vfp[16]), 1.25);
    EXPECT_EQ(std::bit_cast<double>(std::uint64_t{host.vfp[19]} << 32 | host.vfp[18]), -7.0);

    // the same through the host's callbacks
    host.set_direct(0x002007F0, false, false);
    // The stack pointer is back at 0x00200800, so this run uses the same addresses again.
    run("vpush_vpop");
    EXPECT_EQ(std::bit_cast<double>(std::uint64_t{host.vfp[17]} << 32 | host.vfp[16]), 1.25);
    // Two doubles are four words each way. The total is for both runs, so the first one went past
    // the callbacks.
    EXPECT_EQ(host.counts.write32, 4u);
    EXPECT_EQ(host.counts.read32, 4u);
}

TEST_F(VfpRun, LoadAndTwoRegisterMoves) {
    host.poke(0x002000F8, 0x11111111);
    host.poke(0x002000FC, 0x22222222);
    ctx.r[1] = 0x00200100;
    // The address is 0x00200100 - 8 = 0x002000F8, and the word at the lower address goes to the
    // low half of d0.
    run("vldr_d0_r1_minus8");
    EXPECT_EQ(host.vfp[0], 0x11111111u);
    EXPECT_EQ(host.vfp[1], 0x22222222u);

    // d5 is vfp[10] and vfp[11], and d6 is vfp[12] and vfp[13]. Different halves would reveal a
    // swap in either direction.
    host.vfp[10] = 0xAAAA0000;
    host.vfp[11] = 0xBBBB0000;
    run("vmov_pair_and_back");  // vmov r0, r1, d5; vmov d6, r0, r1
    EXPECT_EQ(ctx.r[0], 0xAAAA0000u);
    EXPECT_EQ(ctx.r[1], 0xBBBB0000u);
    EXPECT_EQ(host.vfp[12], 0xAAAA0000u);
    EXPECT_EQ(host.vfp[13], 0xBBBB0000u);
}

TEST(VfpBadInput, RandomWordsOfEverySpaceCompile) {
    // Seeded words of the three coprocessor spaces on coprocessors 10 and 11
    // and others; every one gives text, other coprocessors INTERPRET, and the
    // whole lot is C that gcc accepts.
    std::mt19937 random(0x5EED);
    struct SpaceBits {
        Space space;
        std::uint32_t mask, value;  // bits that fix the space (condition always)
    };
    const SpaceBits spaces[] = {
        {Space::DataProcessing, 0xFF000010, 0xEE000000},  // bit 4 clear
        {Space::Transfer, 0xFF000010, 0xEE000010},        // bit 4 set
        {Space::Memory, 0xFE000000, 0xEC000000},          // bits 27-25 = 110
    };
    std::string body;
    // One context serves all the words, so its interpreted list keeps growing and is compared with
    // its size before each word.
    TranslationContext context;
    std::size_t count = 0;
    for (const auto& space : spaces) {
        for (int i = 0; i < 2000; ++i) {
            // Two in three on coprocessors 10 and 11, the rest on any.
            const std::uint32_t coprocessor = i % 3 == 0 ? random() % 16 : 10 + random() % 2;
            // Random bits fill what the mask leaves free. Then bits 11 to 8 are cleared and take
            // the chosen coprocessor, for example 0xA00 for number 10.
            const std::uint32_t word = (((random() & ~space.mask) | space.value) & ~0xF00u) | coprocessor << 8;
            const std::size_t interpreted_before = context.interpreted.size();
            std::string text = translate(space.space, word, context);
            ASSERT_FALSE(text.empty()) << std::hex << word;
            // Tests the number itself and not the loop index, because a draw from all 16 can also
            // give 10 or 11.
            if (coprocessor != 10 && coprocessor != 11) {
                EXPECT_EQ(text, fmt::format("    INTERPRET(0x00100000u, 0x{:08X}u);\n", word));
                EXPECT_EQ(context.interpreted.size(), interpreted_before + 1);
            }
            body += text;
            ++count;
        }
    }
    EXPECT_EQ(count, 6000u);  // every word was translated
    testkit::TempDir dir;
    testkit::CBuild build;
    // All the text goes into one function, so the pieces must also compile next to each other,
    // without clashing local names.
    build.files = {recomp_header_file(), {"random.c", testkit::c_test_unit(std::vector<testkit::CFunction>{{"f", body}})}};
    auto result = testkit::check_c_syntax(dir, build);
    // The error is read only when the check fails, and is cut to 4000 characters because one bad
    // pattern can repeat over many words.
    EXPECT_TRUE(result.has_value()) << result.error().substr(0, 4000);
}

}  // namespace
}  // namespace vantrel_tests

// Reading 3GX plugin files, good and damaged.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "orvane_core/plugin_3gx.h"
#include "testkit/plugin_3gx_builder.h"

namespace {

using namespace orvane_core::plugin_3gx;
using testkit::Bytes;
using testkit::put_u32le;

// The message of the refusal, or "" when the file parses.
std::string refusal(const Bytes& bytes) {
    // An empty string stands for success, so files that parse and files that are refused fit in
    // one table with one comparison.
    auto parsed = parse_3gx(bytes);
    return parsed ? std::string{} : to_string(parsed.error());
}

Bytes built(const std::function<void(testkit::Plugin3gxSpec&)>& change = {}) {
    testkit::Plugin3gxSpec spec;
    // An empty std::function throws when it is called, so the default argument has to be tested
    // first and then gives the builder's plain file.
    if (change) change(spec);
    return testkit::build_3gx(spec).bytes;
}

// An author string of `length` bytes at the end of the file.
Bytes with_long_author(std::uint32_t length) {
    // The builder's own author is left out, and the length at 0x10 and the offset at 0x14 are then
    // written by hand. The string has no NUL, so its stated length alone ends it.
    Bytes bytes = built([](auto& s) { s.author.clear(); });
    const auto offset = static_cast<std::uint32_t>(bytes.size());
    bytes.resize(bytes.size() + length, 'a');
    put_u32le(bytes, 0x10, length);
    put_u32le(bytes, 0x14, offset);
    return bytes;
}

TEST(Plugin3gxFile, RefusalsAndLimits) {
    Bytes header_only(148, 0);
    // With the signature in place and zeros after it, the file passes the length and signature
    // checks and stops at the first rule that zeros break, the code section of size 0.
    std::copy_n("3GX$0002", 8, header_only.begin());
    Bytes bad_signature = built();
    // Turns "3GX$0002" into "3GX$0001", a difference in the last character only.
    bad_signature[7] = '1';
    Bytes targets_4000 = built([](auto& s) { s.targets.assign(0x4000, 0x1234); });
    Bytes targets_4001 = targets_4000;
    // Only the count at 0x80 is raised, by one. The message is about the size, so the limit is
    // tested before the table's place in the file.
    put_u32le(targets_4001, 0x80, 0x4001);
    Bytes targets_outside = built([](auto& s) { s.targets = {1, 2}; });
    // 0x3000 entries stay under the limit of 0x4000, so the refusal can only come from the bounds:
    // they need 0xC000 bytes and the file holds two entries.
    put_u32le(targets_outside, 0x80, 0x3000);
    Bytes empty_rodata_anywhere = built();
    // The offset of the read-only data is near 2^32, but its size is 0. An empty section's offset
    // is not checked, so the file must still parse.
    put_u32le(empty_rodata_anywhere, 0x5C, 0xFFFFFFF0);
    Bytes code_near_top = built();
    // A 32-bit sum of this offset and the code's size could wrap round to a small number and seem
    // to lie inside the file. The bounds check must not be fooled by that.
    put_u32le(code_near_top, 0x58, 0xFFFFFFF8);
    Bytes data_too_large = built();
    // One byte more than the limit of 0x5000000. The size is refused as such, before it is
    // compared with the length of the file.
    put_u32le(data_too_large, 0x6C, 0x5000001);
    Bytes bss_too_large = built([](auto& s) { s.bss_size = 0x5000001; });
    Bytes summary_outside = built([](auto& s) { s.summary = "short"; });
    // A length of 0x100 is allowed for a string, so it is the end of the file that makes this one
    // invalid.
    put_u32le(summary_outside, 0x20, 0x100);
    Bytes check_outside = built();
    // Two bytes are left after this offset, too few for even one 4-byte word of the routine.
    put_u32le(check_outside, 0x74, static_cast<std::uint32_t>(check_outside.size() - 2));

    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    const Case cases[] = {
        {"147 bytes", Bytes(147, 0), "the file is shorter than the fixed 3GX header"},
        {"signature and zeros", header_only, "the plugin has an empty code section"},
        {"wrong signature", bad_signature, "the file does not have the 3GX$0002 signature"},
        {"0x400-byte author", with_long_author(0x400), ""},
        {"0x401-byte author", with_long_author(0x401), "the author metadata string is larger than 0x400 bytes"},
        {"summary past the end", summary_outside, "the summary metadata string points outside the plugin file"},
        {"0x4000 targets", targets_4000, ""},
        {"0x4001 targets", targets_4001, "the target-title table is too large"},
        {"targets past the end", targets_outside, "the target-title table points outside the plugin file"},
        {"size-0 section at any offset", empty_rodata_anywhere, ""},
        {"code offset near 2^32", code_near_top, "the code section points outside the plugin file"},
        {"data too large", data_too_large, "the data section is larger than the supported limit"},
        {"BSS too large", bss_too_large, "the BSS section size is not valid"},
        {"check routine past the end", check_outside, "the executable-check section points outside the plugin file"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.name;
}

TEST(Plugin3gxFile, MemoryFitInTheTwoMebibyteRegion) {
    // 0x1FE000 bytes of code make 0x1FE100, which needs exactly 2 MiB with
    // the bootloader's page.
    auto two_mib = [](std::size_t code) {
        return built([code](auto& s) {
            s.memory_region_index = 1;
            s.code.assign(code, 0);
        });
    };
    // 0x1FE100 rounded up to whole pages is 0x1FF000, and the bootloader's page of 0x1000 brings
    // it to 0x200000, exactly the region's size.
    EXPECT_EQ(refusal(two_mib(0x1FE000)), "");
    // One page more of code: 0x1FF100 rounds up to 0x200000, and the bootloader's page then passes
    // the end of the region.
    EXPECT_EQ(refusal(two_mib(0x1FF000)), "plugin executable and bootloader do not fit its declared memory region");
    // The largest BSS sizes each pass alone but not together.
    EXPECT_EQ(refusal(built([](auto& s) { s.bss_size = 0x5000000; })),
              "plugin executable and bootloader do not fit its declared memory region");
}

TEST(Plugin3gxFile, FieldsAndStrings) {
    // The fields get values that are mostly different from each other, so that two fields read
    // from each other's place would show.
    testkit::Plugin3gxSpec spec;
    spec.version = 7;
    spec.author = "someone";
    spec.summary = "sum";
    spec.description = "about";
    spec.memory_region_index = 2;
    spec.compatibility = 2;
    spec.private_memory = true;
    spec.homebrew_allowed = true;
    spec.checksum = 0xCAFEF00D;
    spec.check_arguments = {1, 2, 3, 4};
    spec.code = {1, 2, 3, 4};
    spec.rodata = {5, 6};
    spec.data = {7};
    spec.bss_size = 0x40;
    spec.targets = {0xF1A200, 0x1234};
    spec.check_words = {0xE12FFF1E};
    auto file = testkit::build_3gx(spec);
    // A NUL in the middle of the title ("test plugin") cuts it there.
    file.bytes[file.title_offset + 5] = 0;
    auto parsed = parse_3gx(file.bytes);
    ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
    EXPECT_EQ(parsed->title, "test ");
    EXPECT_EQ(parsed->author, "someone");
    EXPECT_EQ(parsed->summary, "sum");
    EXPECT_EQ(parsed->description, "about");
    EXPECT_EQ(parsed->version, 7u);
    EXPECT_EQ(parsed->executable_checksum, 0xCAFEF00Du);
    EXPECT_EQ(parsed->check_arguments, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(parsed->code, (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(parsed->rodata, (Bytes{5, 6}));
    EXPECT_EQ(parsed->data, (Bytes{7}));
    EXPECT_EQ(parsed->bss_size, 0x40u);
    EXPECT_EQ(parsed->target_titles, (std::vector<std::uint32_t>{0xF1A200, 0x1234}));
    EXPECT_EQ(parsed->check_words, (std::vector<std::uint32_t>{0xE12FFF1E}));
    EXPECT_TRUE(parsed->has_check_routine);
    EXPECT_TRUE(parsed->homebrew_allowed);
    EXPECT_TRUE(parsed->private_memory);
    EXPECT_EQ(parsed->compatibility, 2);
    EXPECT_EQ(parsed->memory_region_index, 2);

    // The table holds 32-bit values that are compared with the low half of the title id:
    // 0x0004000000F1A200 gives 0x00F1A200, which is listed.
    EXPECT_TRUE(targets_title(*parsed, 0x0004000000F1A200));
    EXPECT_FALSE(targets_title(*parsed, 0x0004000000F1A201));
    // An empty table means the plugin is for every title, so the id refused just above is now
    // accepted.
    parsed->target_titles.clear();
    EXPECT_TRUE(targets_title(*parsed, 0x0004000000F1A201));
}

TEST(Plugin3gxFile, StringWithLengthButNoOffsetIsEmpty) {
    Bytes bytes = built([](auto& s) { s.author.clear(); });
    // The length says 0x20 but the offset stays 0. That is read as no string, not as text that
    // starts at the file's header and not as an error.
    put_u32le(bytes, 0x10, 0x20);
    auto parsed = parse_3gx(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->author, "");
}

TEST(Plugin3gxFile, CheckRoutineEndsAtNoOperationOrThirtyTwoWords) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> words;  // written after the routine's start, unterminated
        std::size_t kept;
    };
    // 0xE1A00000 has no effect on ARM either, but it is not taken as the end of the routine. The
    // end is marked by 0xE320F000, so these 40 words run into the limit and 32 are kept.
    std::vector<std::uint32_t> forty(40, 0xE1A00000);
    std::vector<std::uint32_t> nop_first{0xE320F000, 0xE12FFF1E};
    // The marker itself is not kept and neither is the 4 after it, which leaves 1 and 2.
    std::vector<std::uint32_t> three{1, 2, 0xE320F000, 4};
    const Case cases[] = {
        {"40 words without a no-operation", forty, 32},
        {"no-operation first", nop_first, 0},
        {"stops at the no-operation", three, 2},
    };
    for (const Case& c : cases) {
        Bytes bytes = built([](auto& s) { s.check_words.clear(); });
        const auto offset = static_cast<std::uint32_t>(bytes.size());
        // Each word is written at the current end, so the file grows by four bytes a time and the
        // routine is the last thing in it.
        for (std::uint32_t word : c.words) put_u32le(bytes, bytes.size(), word);
        // The builder was given no routine, so bit 0 of the flags at 0x30 has to be set by hand.
        // Without it the offset at 0x74 would be ignored.
        put_u32le(bytes, 0x30, testkit::get_u32le(bytes, 0x30) | 1);
        put_u32le(bytes, 0x74, offset);
        auto parsed = parse_3gx(bytes);
        ASSERT_TRUE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed->check_words.size(), c.kept) << c.name;
    }
    // Without flag bit 0 the routine is not read.
    Bytes unflagged = built();
    put_u32le(unflagged, 0x30, testkit::get_u32le(unflagged, 0x30) & ~1u);
    auto parsed = parse_3gx(unflagged);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->check_words.empty());
}

TEST(Plugin3gxFile, EveryPrefixIsAHeaderOrAnError) {
    testkit::Plugin3gxSpec spec;
    // Each section and table is given some content, so that the cuts below fall inside every kind
    // of data the parser reads.
    spec.rodata = Bytes(0x30, 1);
    spec.data = Bytes(0x20, 2);
    spec.targets = {1, 2, 3};
    spec.check_words = {0xE3A00000, 0xE12FFF1E};
    const Bytes whole = testkit::build_3gx(spec).bytes;
    // The end is included on purpose: the last round parses the whole file and shows that the
    // shorter ones failed for their length alone.
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        auto parsed = parse_3gx(std::span(whole).first(n));
        if (n == whole.size()) {
            EXPECT_TRUE(parsed.has_value());
        } else if (n < 148) {
            ASSERT_FALSE(parsed.has_value());
            // Below 148 bytes the fixed header is incomplete and the error must be TooShort. From
            // there up to the full length either result is accepted, and what counts is that the
            // parser returns without reading past the span.
            EXPECT_EQ(parsed.error().kind, PluginFileErrorKind::TooShort);
        }
    }
}

}  // namespace

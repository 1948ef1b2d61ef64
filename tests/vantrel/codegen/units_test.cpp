// The unit writer's preparation and tables: contained functions, override
// selection, output files, progress, and the text of "entries.c", the
// functions headers, "overrides.h" and the units.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vantrel/codegen/units.h"

namespace {

using vantrel::CodeImage;
using vantrel::Discovery;
using vantrel::FunctionInfo;
using vantrel::Override;
using vantrel::codegen::OutputFile;
using vantrel::codegen::UnitImage;
namespace fs = std::filesystem;

// This is MOV r0, r0. nop_image stores it lowest byte first, as 00 00 A0 E1, and the PieceHash
// test depends on that order.
constexpr std::uint32_t nop = 0xE1A00000;

// `count` instructions from `start` (4 bytes each in ARM, 2 in Thumb), the
// start and `extra` as labels.
FunctionInfo function_at(std::uint32_t start, std::size_t count, bool thumb = false,
                         std::vector<std::uint32_t> extra = {}) {
    // For example, function_at(0x1000, 3, true) holds 0x1000, 0x1002 and 0x1004, while in ARM
    // state the same call gives 0x1000, 0x1004 and 0x1008. The addresses are not checked against
    // an image, so each test must pick starts and counts that fit its own.
    FunctionInfo function;
    function.thumb = thumb;
    for (std::size_t k = 0; k < count; ++k) {
        function.instructions.push_back(start + static_cast<std::uint32_t>(k) * (thumb ? 2 : 4));
    }
    // With a count of 0 the start is not a label either. Tests use this for a start that was
    // discovered but has no code, which must give neither a function nor an entry.
    if (count > 0) function.labels.insert(start);
    function.labels.insert(extra.begin(), extra.end());
    return function;
}

// The size is in 4-byte words, so nop_image(0x100000, 4) covers 0x100000 up to but not including
// 0x100010.
CodeImage nop_image(std::uint32_t base, std::size_t words) {
    CodeImage image;
    image.base = base;
    for (std::size_t k = 0; k < words; ++k) {
        for (int b = 0; b < 4; ++b) image.code.push_back(static_cast<std::uint8_t>(nop >> (8 * b)));
    }
    return image;
}

// Builds both names from the address, and puts the module in front when there is one: 0x8 in
// "cro_a" gives override_cro_a_0x00000008 and original_cro_a_0x00000008. The tests search the
// generated text for exactly these spellings.
Override override_at(std::uint32_t address, std::optional<std::string> module = std::nullopt) {
    const std::string token = fmt::format("0x{:08X}", address);
    // The tail has to be complete before the return below moves the module name away.
    const std::string tail = module ? *module + "_" + token : token;
    return {"override_" + tail, "original_" + tail, std::move(module), address};
}

// The result points into the vector passed in, so it is valid only while that vector lives. A null
// result means no file has that name, which the last test uses to check that overrides.h is not
// written.
const OutputFile* file_named(const std::vector<OutputFile>& files, std::string_view name) {
    for (const OutputFile& file : files) {
        if (file.name == name) return &file;
    }
    return nullptr;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// ---- output files and progress ----

TEST(OutputFile, WritesTruncatesAndNamesTheFailure) {
    const fs::path folder = fs::path(testing::TempDir()) / "vantrel_output_file";
    fs::create_directories(folder);
    const fs::path path = folder / "a.c";
    ASSERT_TRUE(vantrel::codegen::write_output_file(path, "a longer first text"));
    // The second text is shorter on purpose. Without truncation the file would keep the end of the
    // first one and read "shortger first text".
    ASSERT_TRUE(vantrel::codegen::write_output_file(path, "short"));
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short");

    // The folder "missing" is never created, so the open fails. The writer has to report that
    // instead of making the folder, and the message must hold the path followed by the system's
    // reason.
    const fs::path missing = folder / "missing" / "b.c";
    const auto failed = vantrel::codegen::write_output_file(missing, "x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "could not write " + missing.string() + ", No such file or directory");
}

TEST(CompileProgress, ForwardsCountsAndStopsOnceCancelled) {
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    const vantrel::codegen::CompileCountSink sink = [&](std::size_t a, std::size_t b) { seen.emplace_back(a, b); };
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(vantrel::codegen::report_compile_progress(sink, &cancel, 1, 5));
    cancel = true;
    // Cancelling changes only the return value. The count still reaches the sink, which is why {2,
    // 5} is in the list checked at the end.
    EXPECT_FALSE(vantrel::codegen::report_compile_progress(sink, &cancel, 2, 5));
    // A null flag means the work can't be cancelled, so the answer is true even though the local
    // flag is still set.
    EXPECT_TRUE(vantrel::codegen::report_compile_progress(sink, nullptr, 3, 5));
    // An empty sink is allowed too. Nothing records this call, so {4, 5} must be absent from the
    // list.
    EXPECT_TRUE(vantrel::codegen::report_compile_progress({}, nullptr, 4, 5));
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 5}, {2, 5}, {3, 5}}));
}

// ---- contained functions ----

TEST(FindContainers, RedirectsOnlyLargeContainedFunctions) {
    using Redirects = std::map<std::uint32_t, std::uint32_t>;
    // Functions are keyed by their start. In the expected map the key is the start of a contained
    // function and the value is the start of the function that takes its place.
    struct Case {
        const char* what;
        std::map<std::uint32_t, FunctionInfo> functions;
        Redirects expected;
    };
    const std::uint32_t base = 0x00100000;
    // In every case the outer function has the inner start as a label. 500 ARM instructions reach
    // base + 0x7D0, which covers the 200 from base + 0x100, as those end at base + 0x420. An outer
    // function of 100 ends at base + 0x190, so part of the inner one lies outside and it stays.
    // The 128 case is wholly inside but still too small to be redirected.
    const Case cases[] = {
        {"200 inside 500",
         {{base, function_at(base, 500, false, {base + 0x100})}, {base + 0x100, function_at(base + 0x100, 200)}},
         {{base + 0x100, base}}},
        {"128 inside 500 stays",
         {{base, function_at(base, 500, false, {base + 0x100})}, {base + 0x100, function_at(base + 0x100, 128)}},
         {}},
        {"not every instruction inside",
         {{base, function_at(base, 100, false, {base + 0x100})}, {base + 0x100, function_at(base + 0x100, 200)}},
         {}},
        {"ARM inside Thumb",
         {{base, function_at(base, 500, true, {base + 0x100})}, {base + 0x100, function_at(base + 0x100, 200)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vantrel::codegen::find_containers(c.functions), c.expected);
    }
}

TEST(FindContainers, EqualFunctionsGoToTheLowerStart) {
    // The same 129 instructions, each start a label of the other.
    FunctionInfo a = function_at(0x1000, 200, false, {0x1010});
    // The copy has the same instruction list although it is keyed at 0x1010, so each function
    // contains the other. Only one of them may be redirected, otherwise the two would point at
    // each other and neither would be left to generate.
    FunctionInfo b = a;
    b.labels = {0x1000, 0x1010};
    a.labels = {0x1000, 0x1010};
    const std::map<std::uint32_t, FunctionInfo> functions{{0x1000, a}, {0x1010, b}};
    EXPECT_EQ(vantrel::codegen::find_containers(functions), (std::map<std::uint32_t, std::uint32_t>{{0x1010, 0x1000}}));
}

TEST(FindContainers, ChainsEndAtTheOutermost) {
    // The functions end at 0x1E10, 0x1A60 and 0x16B0, so the third lies inside both others. It
    // must map straight to 0x1000 and not to 0x1100, which is itself redirected. One lookup then
    // always gives a function that is really generated.
    const std::map<std::uint32_t, FunctionInfo> functions{
        {0x1000, function_at(0x1000, 900, false, {0x1100, 0x1200})},
        {0x1100, function_at(0x1100, 600, false, {0x1200})},
        {0x1200, function_at(0x1200, 300)},
    };
    EXPECT_EQ(vantrel::codegen::find_containers(functions),
              (std::map<std::uint32_t, std::uint32_t>{{0x1100, 0x1000}, {0x1200, 0x1000}}));
}

TEST(OverridesOfImage, MatchesTheModuleByteForByte) {
    const std::vector<Override> overrides{override_at(0x100000), override_at(0x20, "cro_a"), override_at(0x24, "Cro_a"),
                                          override_at(0x28, "missing")};
    // No module name selects the overrides of the executable, which are those without a module.
    // The result holds pointers into the input vector, so the tests compare addresses and the
    // vector must outlive the result.
    const auto executable = vantrel::codegen::overrides_of_image(overrides, std::nullopt);
    ASSERT_EQ(executable.size(), 1u);
    EXPECT_EQ(executable[0], &overrides[0]);
    // "Cro_a" differs only in case and must not match. The override for "missing" is left out
    // without an error.
    const auto module = vantrel::codegen::overrides_of_image(overrides, "cro_a");
    ASSERT_EQ(module.size(), 1u);
    EXPECT_EQ(module[0], &overrides[1]);
    EXPECT_TRUE(vantrel::codegen::overrides_of_image(overrides, "other").empty());
}

// ---- tables ----

TEST(PieceHash, IsFnv1aOfTheBytes) {
    // Two words, so the image ends at 0x100008.
    const CodeImage image = nop_image(0x100000, 2);
    // FNV-1a 64 of 00 00 A0 E1, byte by byte.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // FNV-1a mixes the byte in before it multiplies. The other order is FNV-1 and gives a
    // different hash.
    for (std::uint8_t b : {0x00, 0x00, 0xA0, 0xE1}) hash = (hash ^ b) * 0x100000001B3ull;
    EXPECT_EQ(vantrel::codegen::piece_hash(image, 0x100000, 0x100004), hash);
    // This range starts inside the image but ends at 0x10000C, past its end. The result is the
    // bare starting value, not a hash of the four bytes that do exist. The empty range below gives
    // the same value.
    EXPECT_EQ(vantrel::codegen::piece_hash(image, 0x100004, 0x10000C), 0xCBF29CE484222325ull);
    EXPECT_EQ(vantrel::codegen::piece_hash(image, 0x100004, 0x100004), 0xCBF29CE484222325ull);
}

TEST(CStringLiteral, EscapesWhatCouldEndTheString) {
    EXPECT_EQ(vantrel::codegen::c_string_literal("cro_a"), "\"cro_a\"");
    EXPECT_EQ(vantrel::codegen::c_string_literal("a\"b\\c"), "\"a\\\"b\\\\c\"");
    // Control characters become three octal digits. C reads at most three, so a digit that follows
    // in the name can't be taken into the escape, as it could after a hexadecimal one.
    EXPECT_EQ(vantrel::codegen::c_string_literal("x\nz"), "\"x\\012z\"");
    // Two question marks and an equals sign form a trigraph, which C may replace with a number
    // sign. The writer escapes each question mark to prevent this, and the test splits its own
    // literal for the same reason. The end of a block comment needs no escape inside a string.
    EXPECT_EQ(vantrel::codegen::c_string_literal("*/ ?" "?="), "\"*/ \\?\\?\x3D\"");
    // Bytes from 0x80 up are written in octal as well: 0x80 is 200 and 0xFF is 377. The generated
    // source therefore stays ASCII whatever bytes the name holds.
    EXPECT_EQ(vantrel::codegen::c_string_literal("\x80\xFF"), "\"\\200\\377\"");
}

// The inputs of write_units as three parallel vectors, where one index stands for one image. The
// tests add the executable first, without a module name, and a module after it gets the prefix
// m001_ from its position.
struct Title {
    std::vector<CodeImage> images;
    std::vector<std::optional<std::string>> modules;
    std::vector<Discovery> discoveries;

    void add(CodeImage image, std::optional<std::string> module, std::map<std::uint32_t, FunctionInfo> functions) {
        images.push_back(std::move(image));
        modules.push_back(std::move(module));
        discoveries.push_back(Discovery{std::move(functions)});
    }
    // Images and discoveries are passed by pointer, so the list is built anew for each call, when
    // the vectors no longer grow. A failure is recorded without stopping the test, and an empty
    // file list is returned. The method changes nothing in the title, so a test can call it again
    // with other overrides.
    std::vector<OutputFile> write(const std::vector<Override>& overrides = {}) const {
        std::vector<UnitImage> list;
        for (std::size_t k = 0; k < images.size(); ++k) list.push_back({&images[k], modules[k], &discoveries[k]});
        auto files = vantrel::codegen::write_units(list, overrides);
        EXPECT_TRUE(files) << (files ? "" : files.error().message);
        return files ? std::move(*files) : std::vector<OutputFile>{};
    }
};

// Keeps the order of the files, so comparing the names also checks the order in which they are
// written.
std::vector<std::string> names_of(const std::vector<OutputFile>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.name);
    return names;
}

TEST(WriteUnits, TitleWithoutModules) {
    Title title;
    title.add(nop_image(0x100000, 4), std::nullopt, {{0x100000, function_at(0x100000, 4)}});
    const auto files = title.write();
    // Without overrides there is no overrides.h, and without modules no m001_functions.h.
    EXPECT_EQ(names_of(files), (std::vector<std::string>{"recomp.h", "functions.h", "entries.c", "code000.c"}));
    const std::string& entries = file_named(files, "entries.c")->text;
    EXPECT_TRUE(contains(entries, "RECOMP_EXPORT const uint32_t recomp_module_count = 0;\n"));
    EXPECT_TRUE(contains(entries, "RECOMP_EXPORT const Module recomp_modules[] = {\n};\n"));
    EXPECT_TRUE(contains(entries,
                         "RECOMP_EXPORT const Origins recomp_origins[] = {\n    {1, 1, origin_pieces, origin_functions, "
                         "origin_runs, origin_owners, recomp_stale, recomp_starts},\n};\n"));
    // The piece runs from 0x100000 to 0x100010, the four words of the image. The check stops at
    // the start of the hash, which has its own test.
    EXPECT_TRUE(contains(entries, "    {0x00100000u, 0x00100010u, 0x"));
    // The same input must give the same files, byte for byte and in the same order.
    EXPECT_EQ(title.write(), files);
}

TEST(WriteUnits, ImageWithoutFunctions) {
    Title title;
    title.add(nop_image(0x100000, 4), std::nullopt, {{0x100000, function_at(0x100000, 4)}});
    // A start with no instructions: the module is present but has nothing to generate.
    title.add(nop_image(0, 4), "cro_a", {{0x0, function_at(0x0, 0)}});
    const auto files = title.write();
    EXPECT_EQ(file_named(files, "m001_functions.h")->text,
              "extern uint32_t m001_base;\nextern RECOMP_HIDDEN uint8_t m001_recomp_stale[];\n"
              "extern RECOMP_HIDDEN uint32_t m001_recomp_starts[];\n");
    const std::string& entries = file_named(files, "entries.c")->text;
    // The stale and starts arrays still get one element each, because the module's origins row
    // below refers to them by name.
    EXPECT_TRUE(contains(entries, "#include \"m001_functions.h\"\n\nuint32_t m001_base;\n"
                                  "static const Entry m001_entries[] = {\n};\n\n"
                                  "RECOMP_HIDDEN uint8_t m001_recomp_stale[1];\n"
                                  "RECOMP_HIDDEN uint32_t m001_recomp_starts[1] = {};\n"
                                  "RECOMP_EXPORT const uint32_t recomp_abi"));
    EXPECT_TRUE(contains(entries, "    {0, 0, 0, 0, 0, 0, m001_recomp_stale, m001_recomp_starts},\n"));
    // 0x10 is the size of the module in bytes, from its four words.
    EXPECT_TRUE(contains(entries, "    {\"cro_a\", &m001_base, 0x10u, 0, m001_entries},\n"));
    EXPECT_FALSE(contains(file_named(files, "code000.c")->text, "m001_"));

    // With an override but still no function: its entry, still the zero row.
    const auto with_override = title.write({override_at(0x8, "cro_a")});
    const std::string& text = file_named(with_override, "entries.c")->text;
    EXPECT_TRUE(contains(text, "static const Entry m001_entries[] = {\n    {0x00000008u, override_cro_a_0x00000008},\n};\n"));
    EXPECT_TRUE(contains(text, "    {0, 0, 0, 0, 0, 0, m001_recomp_stale, m001_recomp_starts},\n"));
    // The entry made by the override has no generated function behind it, so no owner table is
    // written and the origins row keeps its zeros.
    EXPECT_FALSE(contains(text, "m001_origin_owners"));
    EXPECT_TRUE(contains(file_named(with_override, "m001_functions.h")->text,
                         "uint32_t override_cro_a_0x00000008(Context *ctx);\n"));
}

TEST(WriteUnits, UnitsCloseAtFiveThousandInstructions) {
    Title title;
    // A unit closes after the function that brings it to 5000 instructions or more, and a function
    // is never split. The first fills code000.c alone. The next three add up to 2000, 4000 and
    // then 6000, so all of them go to code001.c, and the last ten instructions start code002.c.
    title.add(nop_image(0x100000, 12000), std::nullopt,
              {{0x100000, function_at(0x100000, 5000)},
               {0x105000, function_at(0x105000, 2000)},
               {0x107000, function_at(0x107000, 2000)},
               {0x109000, function_at(0x109000, 2000)},
               {0x10B000, function_at(0x10B000, 10)}});
    const auto files = title.write();
    EXPECT_EQ(names_of(files), (std::vector<std::string>{"recomp.h", "functions.h", "entries.c", "code000.c",
                                                         "code001.c", "code002.c"}));
    EXPECT_TRUE(contains(file_named(files, "code000.c")->text, "uint32_t f_00100000(Context *ctx) {"));
    // The opening brace in the search text matches a definition only, not a call or a declaration.
    EXPECT_FALSE(contains(file_named(files, "code000.c")->text, "f_00105000(Context *ctx) {"));
    EXPECT_TRUE(contains(file_named(files, "code001.c")->text, "uint32_t f_00109000(Context *ctx) {"));
    EXPECT_TRUE(file_named(files, "code002.c")->text.starts_with(
        "#include \"recomp.h\"\n#include \"functions.h\"\n\nuint32_t f_0010B000(Context *ctx) {"));
}

TEST(WriteUnits, EntriesBelongToTheFunctionStartingThere) {
    Title title;
    // The second function's start is an inner label of the first; 0x100008
    // is a label only the first has.
    title.add(nop_image(0x100000, 8), std::nullopt,
              {{0x100000, function_at(0x100000, 8, false, {0x100008, 0x100010})},
               {0x100010, function_at(0x100010, 4)},
               {0x100040, function_at(0x100040, 0)}});
    // The second function has only 4 instructions, so it is not redirected and owns its start. The
    // third has none and gets no entry. In origin_functions a row is the first run, the number of
    // runs and the start. A run is a first piece and an end that is not included, so {1, 2} is
    // piece 1 alone.
    const auto files = title.write();
    const std::string& entries = file_named(files, "entries.c")->text;
    EXPECT_TRUE(contains(entries, "RECOMP_EXPORT const uint32_t recomp_entry_count = 3;\n"
                                  "RECOMP_EXPORT const Entry recomp_entries[] = {\n"
                                  "    {0x00100000u, f_00100000},\n    {0x00100008u, f_00100000},\n"
                                  "    {0x00100010u, f_00100010},\n};\n"));
    // There is one owner for each entry, in entry order: the first two entries belong to function
    // 0 and the third to function 1.
    EXPECT_TRUE(contains(entries, "static const uint32_t origin_owners[] = {\n    0u,\n    0u,\n    1u,\n};\n"));
    EXPECT_TRUE(contains(entries, "recomp_starts[2] = {0x00100000u, 0x00100010u};\n"));
    EXPECT_FALSE(contains(file_named(files, "functions.h")->text, "f_00100040"));
    // Two pieces: [0, 0x10) and [0x10, 0x20), the second shared.
    EXPECT_TRUE(contains(entries, "static const Origin origin_functions[] = {\n    {0, 1, 0x00100000u},\n"
                                  "    {1, 1, 0x00100010u},\n};\nstatic const Run origin_runs[] = {\n"
                                  "    {0, 2},\n    {1, 2},\n};\n"));
}

TEST(WriteUnits, RedirectedFunctionsAreCalledThroughTheirContainer) {
    Title title;
    // The outer function ends at 0x1007D0 and the inner one at 0x100420, and 200 instructions are
    // enough for a redirect.
    title.add(nop_image(0x100000, 600), std::nullopt,
              {{0x100000, function_at(0x100000, 500, false, {0x100100})}, {0x100100, function_at(0x100100, 200)}});
    const auto files = title.write({override_at(0x100100)});
    // The whole header is compared, which also shows that f_00100100 is not declared. The wrapper
    // must therefore set r[15] to the inner start before it calls the container, or the container
    // would not know where to begin.
    EXPECT_EQ(file_named(files, "functions.h")->text,
              "extern RECOMP_HIDDEN uint8_t recomp_stale[];\nextern RECOMP_HIDDEN uint32_t recomp_starts[];\n"
              "uint32_t override_0x00100100(Context *ctx);\nuint32_t f_00100000(Context *ctx);\n");
    // The wrapper of an override at a redirected start runs the container.
    EXPECT_TRUE(contains(file_named(files, "overrides.h")->text,
                         "static inline uint32_t original_0x00100100(Context *ctx) {\n"
                         "    ctx->r[15] = 0x00100100u;\n    ctx->thumb = 0;\n    return f_00100000(ctx);\n}\n"));
    // A redirected function takes no slot of its own, so one element is enough for the two
    // functions.
    EXPECT_TRUE(contains(file_named(files, "entries.c")->text, "recomp_stale[1];\n"));
}

TEST(WriteUnits, OverrideWithoutGeneratedFunction) {
    Title title;
    title.add(nop_image(0x100000, 4), std::nullopt, {{0x100000, function_at(0x100000, 4)}});
    title.add(nop_image(0, 4), "cro_a", {{0x0, function_at(0x0, 4)}});
    // 0x100041 is the start of no function, while 0x0 in the module is the start of one. The two
    // overrides show both outcomes side by side.
    const auto files = title.write({override_at(0x100041), override_at(0x0, "cro_a")});
    const std::string& overrides = file_named(files, "overrides.h")->text;
    // The quote before the name keeps "m001_functions.h" from matching. The executable has no
    // wrapper here, so its header is not needed.
    EXPECT_FALSE(contains(overrides, "#include \"functions.h\""));
    EXPECT_TRUE(contains(overrides, "#include \"m001_functions.h\"\n"));
    EXPECT_FALSE(contains(overrides, "original_0x00100041"));
    // A module has no fixed address, so the wrapper adds the offset to m001_base at run time. For
    // the executable the address is written as a constant.
    EXPECT_TRUE(contains(overrides, "    ctx->r[15] = m001_base + 0x0u;\n    ctx->thumb = 0;\n    return m001_f_00000000(ctx);\n"));
    EXPECT_TRUE(contains(file_named(files, "functions.h")->text, "uint32_t override_0x00100041(Context *ctx);\n"));
    EXPECT_TRUE(contains(file_named(files, "entries.c")->text, "    {0x00100041u, override_0x00100041},\n"));
    // This is 0xFFFFFFFF, the owner of an entry that has an override but no generated function.
    EXPECT_TRUE(contains(file_named(files, "entries.c")->text, "    4294967295u,\n"));
    EXPECT_EQ(file_named(title.write(), "overrides.h"), nullptr);
}

}  // namespace

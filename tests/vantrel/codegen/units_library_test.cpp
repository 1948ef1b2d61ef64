// The unit writer's files compiled by gcc into a library that the runtime's
// loader accepts: entries ascending, origins well formed, module names read
// back byte for byte, and nothing of a crafted module name left as C.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "build_paths.h"
#include "function_runner.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/memory/physical.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "program/compiled_program.h"
#include "testkit/c_compile.h"
#include "testkit/c_test_host.h"
#include "units_fixture.h"
#include "vantrel/abi/native_library.h"
#include "vantrel/codegen/units.h"

namespace {

using vantrel::CodeImage;
using vantrel::Discovery;
using vantrel::FunctionInfo;
using vantrel::codegen::UnitImage;

using vantrel_tests::units::image_of;

// Builds a function of `count` consecutive ARM instructions, four bytes apart, with `start` as its
// only label. `arm_function(0x00100008, 3)` lists 0x00100008, 0x0010000C and 0x00100010. The count
// has to match the words laid out in the image, because the ranges are written by hand and not
// discovered.
FunctionInfo arm_function(std::uint32_t start, std::size_t count) {
    FunctionInfo function;
    for (std::size_t k = 0; k < count; ++k) function.instructions.push_back(start + 4 * static_cast<std::uint32_t>(k));
    function.labels.insert(start);
    return function;
}

constexpr std::uint32_t add_r0_1 = 0xE2800001;  // add r0, r0, #1
constexpr std::uint32_t bx_lr = 0xE12FFF1E;

// Holds one test's compiled library together with the directory it was built in. Members are
// destroyed in reverse order, so `library` goes before `dir`; keep them declared this way round.
struct Built {
    testkit::TempDir dir;
    // Starts as an error, so a `build` that stops early leaves a value the caller can test instead
    // of an empty success.
    std::expected<testkit::CompiledLibrary, std::string> library = std::unexpected("not built");
};

// Writes the units of the images and links them with a stub "natives.c".
void build(Built& built, const std::vector<UnitImage>& images) {
    auto files = vantrel::codegen::write_units(images, {});
    // A failed ASSERT only returns from this function, and it needs a void return type, which is
    // why the result goes out through `built`. Callers must check `built.library` themselves
    // before using it.
    ASSERT_TRUE(files) << files.error().message;
    testkit::CBuild c;
    for (const auto& file : *files) c.files.push_back({file.name, file.text});
    c.files.push_back({"natives.c", "#include \"recomp.h\"\nuint8_t recomp_natives = 1;\n"});
    built.library = testkit::compile_c_library(built.dir, c);
    ASSERT_TRUE(built.library) << built.library.error();
}

TEST(UnitsLibrary, LoadsAsTheRuntimeExpects) {
    // Nine words for three adjoining functions of 2, 3 and 4 instructions: they start at
    // 0x00100000, 0x00100008 and 0x00100014, and the last ends before 0x00100024.
    const CodeImage executable =
        image_of(0x00100000, {add_r0_1, bx_lr, add_r0_1, add_r0_1, bx_lr, add_r0_1, add_r0_1, add_r0_1, bx_lr});
    const Discovery discovery{{{0x00100000, arm_function(0x00100000, 2)},
                               {0x00100008, arm_function(0x00100008, 3)},
                               {0x00100014, arm_function(0x00100014, 4)}}};
    const CodeImage module = image_of(0, {add_r0_1, bx_lr});
    const Discovery module_discovery{{{0x0, arm_function(0x0, 2)}}};
    Built built;
    build(built, {{&executable, std::nullopt, &discovery}, {&module, "cro_a", &module_discovery}});
    ASSERT_TRUE(built.library);

    const auto loaded = vantrel::abi::load_library_symbols(built.library->path());
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->abi, 8u);
    EXPECT_EQ(loaded->generation, 6u);
    // The module's function is not among these entries; it is counted under its module below.
    ASSERT_EQ(loaded->entry_count, 3u);
    // Strictly less, so a repeated address fails as well as a misplaced one.
    for (std::uint32_t k = 1; k < loaded->entry_count; ++k) {
        EXPECT_LT(loaded->entries[k - 1].address, loaded->entries[k].address);
    }
    EXPECT_TRUE(vantrel::abi::origins_well_formed(*loaded));
    EXPECT_NE(vantrel::abi::code_for(*loaded, 0x00100008), nullptr);
    // 0x00100004 is an instruction of the first function but not one of its labels, so the lookup
    // must give no code for it.
    EXPECT_EQ(vantrel::abi::code_for(*loaded, 0x00100004), nullptr);
    ASSERT_EQ(loaded->module_count, 1u);
    EXPECT_STREQ(loaded->modules[0].name, "cro_a");
    // Two words of four bytes make the size 8; the count is of functions, here one.
    EXPECT_EQ(loaded->modules[0].size, 8u);
    EXPECT_EQ(loaded->modules[0].count, 1u);
}

// The runtime's stale checks read the pieces the writer hashed: nothing is
// stale over the code as it was recompiled, and one changed byte marks just
// the function that owns it, in the executable and in a placed module.
TEST(UnitsLibrary, OneChangedByteMarksTheFunctionOwningIt) {
    namespace mem = orvane_core::memory;
    namespace rec = orvane_core::recompiled;
    // The same lists fill both the images and the emulated memory, so the first check compares
    // identical bytes.
    const std::initializer_list<std::uint32_t> words{add_r0_1, bx_lr,    add_r0_1, add_r0_1, bx_lr,
                                                     add_r0_1, add_r0_1, add_r0_1, bx_lr};
    const std::initializer_list<std::uint32_t> module_words{add_r0_1, add_r0_1, bx_lr};
    const CodeImage executable = image_of(0x00100000, words);
    const Discovery discovery{{{0x00100000, arm_function(0x00100000, 2)},
                               {0x00100008, arm_function(0x00100008, 3)},
                               {0x00100014, arm_function(0x00100014, 4)}}};
    const CodeImage module = image_of(0, module_words);
    const Discovery module_discovery{{{0x0, arm_function(0x0, 3)}}};
    Built built;
    build(built, {{&executable, std::nullopt, &discovery}, {&module, "cro_a", &module_discovery}});
    ASSERT_TRUE(built.library);
    auto loaded = vantrel::abi::load_library_symbols(built.library->path());
    ASSERT_TRUE(loaded) << loaded.error();
    vantrel::abi::NativeLibrary& library = *loaded;
    ASSERT_NE(library.origins, nullptr);

    mem::Memory memory = mem::new_memory(0, 0x4000000);
    constexpr std::uint32_t read_write = mem::permission_read | mem::permission_write;
    // The executable sits at its own base, while the module, whose image starts at 0, is placed at
    // 0x00500000. Each gets its own page of backing memory, so a change in one cannot show up in
    // the other.
    mem::map_range(memory, 0x00100000, mem::fcram_base, 0x1000, read_write, mem::MemoryState::Private);
    mem::map_range(memory, 0x00500000, mem::fcram_base + 0x1000, 0x1000, read_write, mem::MemoryState::Private);
    // Writes each word low byte first, the same order as `image_of`; any other order would make
    // unchanged code look stale.
    auto put_words = [&](std::uint32_t address, std::initializer_list<std::uint32_t> code) {
        for (std::uint32_t w : code) {
            const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                           static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
            mem::write_bytes(memory, address, bytes);
            address += 4;
        }
    };
    auto poke = [&](std::uint32_t address, std::uint8_t value) {
        mem::write_bytes(memory, address, std::span<const std::uint8_t>(&value, 1));
    };
    put_words(0x00100000, words);
    put_words(0x00500000, module_words);

    rec::CodeCache cache;
    // The length 5 leaves out the terminating zero of the literal.
    const std::span<const std::uint8_t> name{reinterpret_cast<const std::uint8_t*>("cro_a"), 5};
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 0u);
    rec::mark_stale_functions(library, cache, name, 0x00500000, memory);
    // Origins follow the order of the images given to `build`: the executable first, then the
    // module. These are references, so the checks further down see the flags as later calls update
    // them.
    const auto& exe = library.origins[0];
    const auto& mod = library.origins[1];
    EXPECT_EQ(exe.stale[0] + exe.stale[1] + exe.stale[2], 0);
    EXPECT_EQ(mod.stale[0], 0);

    // The word here is 0xE2800001, whose lowest byte is 0x01, so writing 0x00 really changes it.
    // The owner covers 0x00100008 to 0x00100013 and has index 1; its neighbours on both sides must
    // stay unmarked.
    poke(0x0010000C, 0x00);  // inside the function at 0x00100008
    EXPECT_EQ(rec::hash_code_pieces(library, cache, memory), 1u);
    EXPECT_EQ(exe.stale[0], 0);
    EXPECT_EQ(exe.stale[1], 1);
    EXPECT_EQ(exe.stale[2], 0);

    // Offset 4 of the module at its placed address. Its staleness is refreshed by
    // `mark_stale_functions`, which takes the module's name and the address it was placed at.
    poke(0x00500004, 0x00);
    rec::mark_stale_functions(library, cache, name, 0x00500000, memory);
    EXPECT_EQ(mod.stale[0], 1);
}

TEST(UnitsLibrary, CraftedModuleNamesStayStrings) {
    // Each name holds something C treats specially: a quote and a backslash, a newline, a comment
    // end with a trigraph, bytes above 0x7F, and text that would close the string and define a
    // variable. The trigraph is split over two literals so that this source does not contain one
    // itself.
    const std::vector<std::string> names{"a\"b\\c", "x\nz", "*/ ?" "?=", std::string("\x80\x9F\xFF", 3),
                                         "m\"}; int evil = 1; //"};
    const CodeImage executable = image_of(0x00100000, {add_r0_1, bx_lr});
    const Discovery discovery{{{0x00100000, arm_function(0x00100000, 2)}}};
    const CodeImage module = image_of(0, {add_r0_1, bx_lr});
    const Discovery module_discovery{{{0x0, arm_function(0x0, 2)}}};
    // All the modules share one image and one discovery and differ only in name. The entries hold
    // pointers to these locals, which must outlive the call to `build`.
    std::vector<UnitImage> images{{&executable, std::nullopt, &discovery}};
    for (const auto& name : names) images.push_back({&module, name, &module_discovery});
    Built built;
    build(built, images);
    ASSERT_TRUE(built.library);

    // If the last name ended its string early, its text would define a global `evil` that this
    // lookup could find.
    EXPECT_EQ(built.library->find("evil"), nullptr);
    const auto loaded = vantrel::abi::load_library_symbols(built.library->path());
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->module_count, names.size());
    // Compares by index, so the modules must also come back in the order they were given. Reading
    // up to the terminating zero is enough because no name contains a zero byte.
    for (std::size_t k = 0; k < names.size(); ++k) EXPECT_EQ(std::string(loaded->modules[k].name), names[k]);
}

// Runs from the start state: each address through the library's `code_for`,
// what it has no code for on the interpreter; budgets renewed when spent.
vantrel_tests::function_runner::Outcome run_library(const vantrel::abi::NativeLibrary& loaded, const CodeImage& image,
                                                    const vantrel_tests::function_runner::Layout& layout,
                                                    const vantrel_tests::function_runner::Start& start,
                                                    std::size_t& host_steps) {
    namespace fr = vantrel_tests::function_runner;
    testkit::CTestHost host(layout.base, layout.size());
    host.window() = layout.memory;
    // The host is given the same addresses and code pointers that `code_for` searches below.
    for (std::uint32_t k = 0; k < loaded.entry_count; ++k) host.add_code(loaded.entries[k].address, loaded.entries[k].code);
    auto& ctx = host.context;
    fr::set_start(ctx, layout, start);
    std::size_t steps = 0;
    // Stops at the return address in ARM state, or when the limit is spent. A step is one pass of
    // the loop: one call into the library, however many instructions that runs, or one interpreted
    // instruction. Running out is not reported here; it shows only in the outcome.
    while (steps++ < layout.step_limit && !(ctx.r[15] == layout.host_return && !ctx.thumb)) {
        // `r[15]` holds the plain address and `ctx.thumb` the state, while the lookup wants the
        // state in bit 0: Thumb code at 0x00200018 is looked up as 0x00200019.
        const auto code = vantrel::abi::code_for(loaded, ctx.r[15] | (ctx.thumb ? 1u : 0u));
        if (code == nullptr) {
            // Added to the caller's counter, which is never reset here, so the caller must start
            // it at zero.
            ++host_steps;
            const std::uint32_t at = ctx.r[15];
            // Runs a single instruction, read from the image as 2 bytes in Thumb state and 4 in
            // ARM state, then goes back to looking for library code.
            fr::interpret_on(image, host, ctx, at, fr::word_at(image, at, ctx.thumb ? 2 : 4));
            continue;
        }
        // Both fields are set again before every call, so nothing left by the previous one carries
        // over. Code that returns before the program ends is resumed from wherever `r[15]` then
        // points.
        ctx.exit = 0;
        ctx.budget = 1'000'000;
        code(&ctx);
    }
    fr::Outcome got;
    for (std::size_t i = 0; i < 16; ++i) got.r[i] = ctx.r[i];
    got.flags = {ctx.n, ctx.z, ctx.c, ctx.v, ctx.q, ctx.ge, ctx.thumb};
    got.vfp = host.vfp;
    // The shift keeps only the top four bits, the N, Z, C and V flags, so the other FPSCR bits are
    // not compared.
    got.fpscr_flags = host.fpscr >> 28;
    got.memory = host.window();
    return got;
}

// Words through discovery and the writer, run from the entry on the C test
// host with the library's own entries, against the interpreter.
TEST(UnitsLibrary, EntryRunEndsInTheInterpretersState) {
    namespace fr = vantrel_tests::function_runner;
    fr::Layout layout;
    CodeImage image = image_of(layout.base, {
                                                0xE92D4010,  // push {r4, lr}
                                                0xE1A04000,  // mov r4, r0
                                                0xEB000002,  // bl 0x00200018
                                                0xE0800004,  // add r0, r0, r4
                                                0xE8BD8010,  // pop {r4, pc}
                                                0xE1A00000,  // nop
                                                0xE2800007,  // add r0, r0, #7
                                                0xE1A00080,  // lsl r0, r0, #1
                                                bx_lr,
                                            });
    // Only the entry is given as a start, so the function at offset 0x18 has to be found through
    // the `bl`.
    image.starts.push_back({layout.base, vantrel::StartKind::EntryPoint});
    // The code must also be in the run's memory, which starts at the same base as the image.
    std::copy(image.code.begin(), image.code.end(), layout.memory.begin());
    const Discovery discovery = vantrel::discover_functions(image);
    // Without this function the run could still end correctly by interpreting it, so its discovery
    // is checked by itself.
    ASSERT_TRUE(discovery.functions.contains(layout.base + 0x18));
    Built built;
    build(built, {{&image, std::nullopt, &discovery}});
    ASSERT_TRUE(built.library);
    const auto loaded = vantrel::abi::load_library_symbols(built.library->path());
    ASSERT_TRUE(loaded) << loaded.error();

    const fr::Start start{.entry = layout.base, .args = {5, 0, 0, 0}};
    const auto reference = fr::run_interpreter(layout, image, start);

    std::size_t host_steps = 0;
    const fr::Outcome got = run_library(*loaded, image, layout, start, host_steps);
    EXPECT_EQ(host_steps, 0u);  // every step ran in the library
    // A fixed value besides the comparison below, which would also pass if both runs were wrong in
    // the same way.
    EXPECT_EQ(got.r[0], 29u);  // (5 + 7) * 2 + 5
    EXPECT_TRUE(got == reference.end) << fr::difference(layout, reference.end, got);
}

// The differential harness's compiled programs, each through discovery and
// the writer, every unit compiled and linked, run from its entry.
TEST(UnitsLibrary, CompiledProgramsEndInTheInterpretersState) {
    namespace fr = vantrel_tests::function_runner;
    namespace program = orvane_cpu_program;
    for (const auto& variant : program::variants()) {
        SCOPED_TRACE(variant.name);
        testkit::TempDir folder;
        auto compiled = program::build(VANTREL_PROGRAM_SOURCES, folder.path(), variant);
        ASSERT_TRUE(compiled.has_value()) << compiled.error().message;
        CodeImage image;
        image.name = "executable";
        image.base = program::base;
        image.code = compiled->image;
        // Bit 0 of a start marks Thumb code, whereas the run's `Start` below takes the plain
        // address and a separate flag.
        image.starts.push_back({program::base | (compiled->thumb ? 1u : 0u), vantrel::StartKind::EntryPoint});
        fr::Layout layout;
        layout.base = program::base;
        layout.memory = compiled->image;
        // The resize extends the image with zeros up to the program's full memory, and the stack
        // top is set to the end of that range.
        layout.memory.resize(program::memory_size);
        layout.stack_top = program::base + program::memory_size;
        layout.host_return = program::return_address;
        layout.step_limit = 20'000'000;

        const Discovery discovery = vantrel::discover_functions(image);
        Built built;
        build(built, {{&image, std::nullopt, &discovery}});
        ASSERT_TRUE(built.library);
        const auto loaded = vantrel::abi::load_library_symbols(built.library->path());
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(vantrel::abi::origins_well_formed(*loaded));

        const fr::Start start{program::base, {1}, compiled->thumb};
        const auto want = fr::run_interpreter(layout, image, start);
        // Makes sure the reference run finished; otherwise two runs cut off part way could be
        // compared.
        ASSERT_EQ(want.end.r[15], program::return_address);
        std::size_t host_steps = 0;
        const fr::Outcome got = run_library(*loaded, image, layout, start, host_steps);
        // Interpreted steps would hide missing code, because the end state could still match.
        EXPECT_EQ(host_steps, 0u) << "addresses without code";
        EXPECT_TRUE(want.end == got) << fr::difference(layout, want.end, got);
    }
}

}  // namespace

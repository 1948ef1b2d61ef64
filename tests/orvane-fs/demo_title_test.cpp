// The demo title as the build makes it, read back with the container readers,
// and the pack-title tool's refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "build_paths.h"
#include "orvane_fs/exefs.h"
#include "orvane_fs/exheader.h"
#include "orvane_fs/ncch.h"
#include "orvane_fs/ncsd.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/text.h"
#include "testkit/dump_builder.h"
#include "testkit/testkit.h"

namespace {

using testkit::Bytes;

#ifdef ORVANE_DEMO_3DS
#define REQUIRE_GUEST() (void)0
#else
// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body. The
// bodies still need their own #ifdef, because the ORVANE_DEMO_3DS they name would not be defined.
#define REQUIRE_GUEST() GTEST_SKIP() << "arm-none-eabi-gcc not found"
#endif

// A failed read is recorded without stopping the test, and the caller goes on with empty bytes.
// ASSERT macros cannot be used here, as they need a function returning void.
Bytes read_or_fail(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().message);
    return bytes ? *bytes : Bytes{};
}

// Runs the tool with both output streams captured. Only a failure to run it counts against the
// test here; a nonzero exit code is returned for the caller to judge, since the refusal tests
// expect one.
platform::ProcessResult pack_title(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.argv = {ORVANE_PACK_TITLE};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(30);
    auto result = platform::run_process(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : platform::ProcessResult{};
}

// bytes is a view, so the image handed to open_ncch must outlive this struct and has to be kept in
// a variable by the test.
struct OpenedNcch {
    std::span<const std::uint8_t> bytes;
    orvane_fs::NcchHeader header;
    orvane_fs::Exheader exheader;
    std::vector<orvane_fs::ExefsEntry> exefs;

    std::span<const std::uint8_t> section(std::string_view name) const {
        // Entry offsets count from the end of the 0x200-byte ExeFS header, so an entry at 0 starts
        // at exefs_offset + 0x200. A missing name fails the test and gives an empty span, so check
        // the size before reading.
        for (const auto& e : exefs)
            if (e.name == name) return bytes.subspan(header.exefs_offset + 0x200 + e.offset, e.size);
        ADD_FAILURE() << "no ExeFS section " << name;
        return {};
    }
};

std::optional<OpenedNcch> open_ncch(std::span<const std::uint8_t> ncch) {
    auto header = orvane_fs::parse_ncch_header(ncch);
    if (!header) {
        ADD_FAILURE() << orvane_fs::to_string(header.error());
        return std::nullopt;
    }
    // The exheader starts right after the 0x200-byte NCCH header, which also gives its length, so
    // that header must be parsed first.
    auto exheader = orvane_fs::parse_exheader(ncch.subspan(0x200, header->exheader_size));
    auto exefs = orvane_fs::parse_exefs_header(ncch.subspan(header->exefs_offset));
    if (!exheader || !exefs) {
        ADD_FAILURE() << "exheader or ExeFS unreadable";
        return std::nullopt;
    }
    return OpenedNcch{ncch, *header, *exheader, *exefs};
}

TEST(DemoTitle, CartridgeImageReadsBack) {
    REQUIRE_GUEST();
#ifdef ORVANE_DEMO_3DS
    Bytes image = read_or_fail(ORVANE_DEMO_3DS);
    auto ncsd = orvane_fs::parse_ncsd_header(image);
    ASSERT_TRUE(ncsd) << orvane_fs::to_string(ncsd.error());
    const auto& p0 = ncsd->partitions[0];
    // subspan does not check its range, so a partition that is empty or runs past the image must
    // stop the test before the slice is taken.
    ASSERT_NE(p0.size, 0u);
    ASSERT_LE(p0.offset + p0.size, image.size());
    auto ncch = open_ncch(std::span(image).subspan(p0.offset, p0.size));
    ASSERT_TRUE(ncch);

    EXPECT_EQ(ncch->header.program_id, 0x0004000000F1A200u);
    EXPECT_EQ(ncch->header.product_code, "DEMO-J");
    EXPECT_EQ(ncch->header.ncch_version, 0);
    EXPECT_TRUE(ncch->header.no_crypto());

    const auto& ex = ncch->exheader;
    EXPECT_EQ(ex.title, "demo");
    EXPECT_TRUE(ex.code_compressed);
    EXPECT_EQ(ex.text_address, 0x00100000u);
    EXPECT_GT(ex.text_pages, 0u);
    EXPECT_GT(ex.rodata_pages, 0u);
    EXPECT_GT(ex.data_pages, 0u);
    EXPECT_GT(ex.bss_size, 0u);
    // Segments may not overlap: 3 pages of text at 0x00100000 end at 0x00103000, so rodata starts
    // there or later, and data likewise after rodata's pages.
    EXPECT_GE(ex.rodata_address, ex.text_address + ex.text_pages * 0x1000);
    EXPECT_GE(ex.data_address, ex.rodata_address + ex.rodata_pages * 0x1000);
    for (std::uint32_t address : {ex.text_address, ex.rodata_address, ex.data_address}) EXPECT_EQ(address % 0x1000, 0u);
    EXPECT_EQ(ex.stack_size, 0x4000u);
    EXPECT_EQ(ex.priority, 0x30);
    EXPECT_EQ(ex.memory_mode, 0);
    EXPECT_EQ(ex.kernel_version, 0x022C);
    EXPECT_EQ(ex.handle_table_size, 0x200u);
    for (unsigned call = 0; call < 192; ++call) EXPECT_TRUE(ex.svc_enabled(call)) << call;

    auto icon = ncch->section("icon");
    ASSERT_GE(icon.size(), 0x36C0u);
    EXPECT_EQ(std::string(icon.begin(), icon.begin() + 4), "SMDH");
    // The title field has room for 64 UTF-16 units (0x80 bytes), so a match with just "demo" needs
    // decoding to end at the first NUL.
    EXPECT_EQ(platform::utf16le_decode_lossy_nul(icon.subspan(8 + 0x200, 0x80)), "demo");
    EXPECT_FALSE(ncch->section(".code").empty());

    // The RomFS is there and holds the file's bytes (its reader comes later).
    ASSERT_FALSE(ncch->header.no_romfs());
    auto romfs = ncch->bytes.subspan(ncch->header.romfs_offset, ncch->header.romfs_size);
    EXPECT_EQ(std::string(romfs.begin(), romfs.begin() + 4), "IVFC");
    std::string needle = "hello from the demo";
    EXPECT_NE(std::search(romfs.begin(), romfs.end(), needle.begin(), needle.end()), romfs.end());
#endif
}

TEST(DemoTitle, UncompressedCodeIsTheSegmentsLaidOut) {
    REQUIRE_GUEST();
#ifdef ORVANE_DEMO_3DS
    testkit::TempDir dir;
    auto out = dir / "demo.cxi";
    // No compression option is passed, so .code holds the plain segments. The .cxi extension
    // selects a bare NCCH, which open_ncch reads with no NCSD around it.
    auto run = pack_title({"--product-code", "DEMO-J", ORVANE_DEMO_ELF, out.string()});
    ASSERT_TRUE(run.success()) << run.err;
    Bytes cxi = read_or_fail(out);
    auto ncch = open_ncch(cxi);
    ASSERT_TRUE(ncch);
    const auto& ex = ncch->exheader;
    EXPECT_FALSE(ex.code_compressed);
    auto code = ncch->section(".code");
    // Text and rodata fill whole pages, while data keeps its exact size and bss is not stored.
    // With 2 text pages, 1 rodata page and 0x120 data bytes, .code is 0x3120 long.
    EXPECT_EQ(code.size(), (ex.text_pages + ex.rodata_pages) * 0x1000u + ex.data_size);
    Bytes text = read_or_fail(ORVANE_DEMO_TEXT_BIN);
    ASSERT_FALSE(text.empty());
    ASSERT_LE(text.size(), code.size());
    EXPECT_TRUE(std::equal(text.begin(), text.end(), code.begin()));
#endif
}

// A minimal ARM ELF with one loadable segment of 16 bytes at 0x00100000.
Bytes tiny_elf(std::uint32_t flags) {
    // A 0x34-byte ELF header and one 0x20-byte program header put the segment's bytes at 0x54. In
    // flags, 5 is read and execute, and 7 adds write.
    Bytes elf(0x54 + 16, 0);
    // The literal is split because a hex escape takes in all the hex digits that follow and would
    // swallow the E.
    testkit::put_bytes(elf, 0, testkit::to_bytes("\x7F" "ELF"));
    elf[4] = 1;  // 32-bit
    elf[5] = 1;  // little-endian
    elf[6] = 1;
    testkit::put_u16le(elf, 0x10, 2);   // executable
    testkit::put_u16le(elf, 0x12, 40);  // ARM
    testkit::put_u32le(elf, 0x14, 1);
    testkit::put_u32le(elf, 0x18, 0x00100000);  // entry
    testkit::put_u32le(elf, 0x1C, 0x34);        // program headers
    testkit::put_u16le(elf, 0x28, 0x34);
    testkit::put_u16le(elf, 0x2A, 0x20);
    testkit::put_u16le(elf, 0x2C, 1);
    testkit::put_u32le(elf, 0x34 + 0x00, 1);  // PT_LOAD
    testkit::put_u32le(elf, 0x34 + 0x04, 0x54);
    testkit::put_u32le(elf, 0x34 + 0x08, 0x00100000);
    testkit::put_u32le(elf, 0x34 + 0x0C, 0x00100000);
    testkit::put_u32le(elf, 0x34 + 0x10, 16);
    testkit::put_u32le(elf, 0x34 + 0x14, 16);
    testkit::put_u32le(elf, 0x34 + 0x18, flags);
    return elf;
}

TEST(PackTitle, RefusesBadInputWithOneLineAndWritesNothing) {
    struct Case {
        const char* what;
        Bytes input;
        const char* problem;
    };
    // The patched variants each depart from a good file in one respect, so a refusal can be traced
    // to it. Here memory size rises with file size, since a segment larger in the file than in
    // memory would be a second fault.
    Bytes outside = tiny_elf(5);
    testkit::put_u32le(outside, 0x34 + 0x10, 0x1000);  // more bytes than the file has
    testkit::put_u32le(outside, 0x34 + 0x14, 0x1000);
    Bytes entry = tiny_elf(5);
    testkit::put_u32le(entry, 0x18, 0x00100004);
    Bytes table = tiny_elf(5);
    // 0x100 entries of 0x20 bytes from 0x34 would end at 0x2034, far past the file's 0x64 bytes.
    testkit::put_u16le(table, 0x2C, 0x100);
    Bytes other_machine = tiny_elf(5);
    testkit::put_u16le(other_machine, 0x12, 3);  // x86
    const Case cases[] = {
        {"text file", testkit::to_bytes("just some text\n"), "not an ELF file"},
        {"empty file", {}, "not an ELF file"},
        {"writable text", tiny_elf(7), "the text segment is writable"},
        {"segment outside the file", outside, "segment 0 lies outside the file"},
        {"entry elsewhere", entry, "entry point 0x00100004 is not the start of the text segment"},
        {"header table outside", table, "program header table lies outside the file"},
        {"other machine", other_machine, "not an ARM ELF file"},
    };
    testkit::TempDir dir;
    const char* const outputs[] = {"out.cxi", "out.3ds", "out.cia"};
    std::size_t i = 0;
    for (const auto& c : cases) {
        auto in = dir / "in.elf";
        ASSERT_TRUE(platform::write_file_atomic(in, c.input));
        // Seven inputs cycle through three extensions, so each kind of output is asked for at
        // least twice.
        auto out = dir / outputs[i++ % 3];
        auto run = pack_title({in.string(), out.string()});
        EXPECT_EQ(run.exit_code, 1) << c.what;
        EXPECT_NE(run.err.find(c.problem), std::string::npos) << c.what << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(out)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(out.string() + ".new")) << c.what;
    }
    // The smallest good input packs.
    auto in = dir / "good.elf";
    ASSERT_TRUE(platform::write_file_atomic(in, tiny_elf(5)));
    auto run = pack_title({in.string(), (dir / "good.3ds").string()});
    EXPECT_TRUE(run.success()) << run.err;
    auto image = read_or_fail(dir / "good.3ds");
    auto ncsd = orvane_fs::parse_ncsd_header(image);
    ASSERT_TRUE(ncsd);
    auto ncch = open_ncch(std::span(image).subspan(ncsd->partitions[0].offset, ncsd->partitions[0].size));
    ASSERT_TRUE(ncch);
    EXPECT_EQ(ncch->header.program_id, 0x0004000000F1A200u);
    // With no title option given, the input's file name without its extension becomes the title.
    EXPECT_EQ(ncch->exheader.title, "good");
    // The 16 bytes of text are padded to one page, and no rodata or data follows.
    EXPECT_EQ(ncch->section(".code").size(), 0x1000u);
}

TEST(PackTitle, MissingInputAndUsage) {
    testkit::TempDir dir;
    auto run = pack_title({(dir / "absent.elf").string(), (dir / "x.cxi").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    // Exit code 2 marks a bad command line, 1 a failure in the work itself. a.elf is not created
    // here, so getting 2 shows that the arguments are judged before the input is read.
    EXPECT_EQ(pack_title({"only-one"}).exit_code, 2);
    EXPECT_EQ(pack_title({"a.elf", (dir / "x.bin").string()}).exit_code, 2);
    EXPECT_EQ(pack_title({"--container", "zip", "a.elf", "x.cxi"}).exit_code, 2);
}

// Configures the fixture project with CMake in the given build directory. As in pack_title, a
// nonzero exit is not a test failure here; the caller checks it.
platform::ProcessResult configure_guest_fixture(const std::filesystem::path& build, std::vector<std::string> defines) {
    platform::ProcessOptions options;
    options.argv = {ORVANE_CMAKE_COMMAND, "-S", ORVANE_GUEST_CONFIG_FIXTURE, "-B", build.string(),
                    "-DORVANE_GUEST_CMAKE=" ORVANE_GUEST_CMAKE};
    options.argv.insert(options.argv.end(), defines.begin(), defines.end());
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.timeout = std::chrono::seconds(60);
    auto result = platform::run_process(options);
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    return result ? *result : platform::ProcessResult{};
}

TEST(GuestToolchain, MissingCrossCompilerStopsARequiredConfiguration) {
    testkit::TempDir dir;
    // The path lies in a fresh temporary directory and names no file, so the result does not
    // depend on whether the machine has a cross compiler.
    const std::string missing = "-DORVANE_GUEST_CC=" + (dir / "no-such-gcc").string();
    auto required = configure_guest_fixture(dir / "required", {"-DORVANE_REQUIRE_GUEST=ON", missing});
    EXPECT_NE(required.exit_code, 0);
    EXPECT_NE(required.err.find("gcc-arm-none-eabi"), std::string::npos) << required.err;

    // A separate build directory keeps the first run's CMake cache out of this one. CMake prints
    // status messages to standard output and errors to standard error, hence out here and err
    // above.
    auto optional = configure_guest_fixture(dir / "optional", {"-DORVANE_REQUIRE_GUEST=OFF", missing});
    EXPECT_EQ(optional.exit_code, 0) << optional.err;
    EXPECT_NE(optional.out.find("arm-none-eabi-gcc not found"), std::string::npos) << optional.out;
}

}  // namespace

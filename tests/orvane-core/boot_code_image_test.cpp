// Placing the code set, the BSS and the main stack in guest memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "boot_fixture.h"
#include "orvane_core/config_pages.h"
#include "orvane_core/loader/code_image.h"
#include "orvane_core/loader/companions.h"
#include "platform/text.h"

namespace {

using namespace boot_test;
using namespace orvane_core;
using orvane_core::loader::LoaderError;
namespace mem = orvane_core::memory;

// A missing mapping is recorded as a failure but yields a default Mapping, so the caller's field
// comparisons go on and report instead of reading an empty optional.
mem::Mapping mapping_at(Machine& machine, std::uint32_t address) {
    auto found = mem::find_mapping(machine.memory, address);
    EXPECT_TRUE(found.has_value()) << std::hex << address;
    return found.value_or(mem::Mapping{});
}

TEST(BootCodeImage, SegmentsGetTheirPermissionsAndStates) {
    auto image = open_title(small_title());
    Machine m = fresh_machine();
    auto code = numbered_code(0x3000);
    auto mapped = loader::map_code_bytes(m, image, code, false);
    ASSERT_TRUE(mapped.has_value()) << loader::to_string(mapped.error());
    // The value tells the caller what was passed as the last argument: false here, true in the
    // test that maps at log level warn.
    EXPECT_FALSE(*mapped);

    struct Expect {
        std::uint32_t address;
        std::uint32_t permissions;
        mem::MemoryState state;
        std::size_t code_offset;
    };
    // Offsets into the image follow the addresses page for page: 0x00102000 lies 0x2000 past the
    // start of .text and is filled from offset 0x2000.
    const Expect expects[] = {
        {0x00100000, 5, mem::MemoryState::Code, 0x0000},
        {0x00101000, 1, mem::MemoryState::Code, 0x1000},
        {0x00102000, 3, mem::MemoryState::Code, 0x2000},
    };
    for (const Expect& e : expects) {
        mem::Mapping mapping = mapping_at(m, e.address);
        EXPECT_EQ(mapping.start, e.address);
        EXPECT_EQ(mapping.size, 0x1000u);
        EXPECT_EQ(mapping.permissions, e.permissions) << std::hex << e.address;
        EXPECT_EQ(mapping.state, e.state);
        // The whole page is compared although .rodata and .data are shorter than a page (0x800 and
        // 0x900 bytes), so the bytes between a segment's size and its page end must come from the
        // image too.
        auto seen = guest_bytes(m, e.address, 0x1000);
        EXPECT_TRUE(std::equal(seen.begin(), seen.end(), code.begin() + e.code_offset)) << std::hex << e.address;
    }
    mem::Mapping bss = mapping_at(m, 0x00103000);
    EXPECT_EQ(bss.size, 0x1000u);
    EXPECT_EQ(bss.permissions, 3u);
    EXPECT_EQ(bss.state, mem::MemoryState::Private);
    // The three segments use up all 0x3000 bytes of the image, so no code is left to spill into
    // the BSS and it must read as zeros.
    EXPECT_EQ(guest_bytes(m, 0x00103000, 0x1000), Bytes(0x1000, 0));
}

TEST(BootCodeImage, VerificationLinesProveWhatTheGuestSees) {
    testkit::LogCapture log("info");
    auto image = open_title(small_title());
    Machine m = fresh_machine();
    auto code = numbered_code(0x3000);
    ASSERT_TRUE(loader::map_code_bytes(m, image, code, false));
    // The hash covers just the first 0x1000 bytes, the one page of .text. The expected and the
    // mapped hash in the log line must both equal it, which ties the line to what was copied and
    // not only to its own claim.
    const auto hash = platform::fnv1a64(std::span(code).subspan(0, 0x1000));
    const std::string hashes = fmt::format("{:016X} mapped_fnv1a64={:016X} identical=true", hash, hash);
    EXPECT_TRUE(logged(log, {"code map diagnostic: .text guest=0x00100000 physical=0x",
                             " source=0x0 segment_bytes=0x1000 mapped_bytes=0x1000 expected_fnv1a64=", hashes}));
    EXPECT_TRUE(logged(log, {"code map diagnostic: .data guest=0x00102000", "source=0x2000", "identical=true"}));
    EXPECT_FALSE(log.contains("differs"));
}

TEST(BootCodeImage, VerificationLinesAreSkippedBelowInfo) {
    testkit::LogCapture log("warn");
    auto image = open_title(small_title());
    Machine m = fresh_machine();
    // The log was opened at warn, so the info lines tested above must vanish, and a plain mapping
    // must also say nothing at warn or higher. value() throws if the mapping failed, so an error
    // can't pass for a silent success.
    ASSERT_TRUE(loader::map_code_bytes(m, image, numbered_code(0x3000), true).value());
    EXPECT_TRUE(log.messages().empty());
}

// How the layout of the image and the exheader decide what is copied where.
TEST(BootCodeImage, MappingTable) {
    // Each case edits the small title's exheader, maps an image of code_size numbered bytes and
    // then looks at guest memory and the log. Fields a case leaves alone keep the small title's
    // layout: one page each of .text, .rodata and .data from 0x00100000, then a BSS of 0x1000
    // bytes.
    struct Case {
        const char* name;
        std::function<void(testkit::ExheaderSpec&)> exheader;
        std::size_t code_size;
        std::function<void(Machine&, const Bytes& code, testkit::LogCapture&)> check;
    };
    const Case cases[] = {
        {"text of 0x1234 bytes in two pages copies both pages",
         [](testkit::ExheaderSpec& ex) {
             // 0x1234 bytes round up to two pages, so .rodata moves to 0x00102000 and is read from
             // image offset 0x2000, not 0x1234. The image is 0x4000 bytes long: two pages of text
             // and one for each of the others.
             ex.text_pages = 2;
             ex.text_size = 0x1234;
             ex.rodata_address = 0x00102000;
             ex.data_address = 0x00103000;
         },
         0x4000,
         [](Machine& m, const Bytes& code, testkit::LogCapture&) {
             EXPECT_EQ(guest_bytes(m, 0x00100000, 0x2000), Bytes(code.begin(), code.begin() + 0x2000));
             EXPECT_EQ(guest_bytes(m, 0x00102000, 0x1000), Bytes(code.begin() + 0x2000, code.begin() + 0x3000));
         }},
        {"a segment of zero pages is neither mapped nor measured",
         [](testkit::ExheaderSpec& ex) {
             // With no pages the huge size must be ignored; were it checked against the
             // 0x2000-byte image, the layout would be refused. .data closes the gap and is read
             // from offset 0x1000.
             ex.rodata_pages = 0;
             ex.rodata_size = 0x7FFFFFFF;
             ex.data_address = 0x00101000;
         },
         0x2000,
         [](Machine& m, const Bytes& code, testkit::LogCapture&) {
             // .text, .data and the BSS take one page each and end at 0x00103000, so this address
             // must stay free.
             EXPECT_FALSE(mem::find_mapping(m.memory, 0x00104000).has_value());
             EXPECT_EQ(guest_bytes(m, 0x00101000, 0x1000), Bytes(code.begin() + 0x1000, code.end()));
         }},
        {"bss of 0x10 bytes maps one page",
         [](testkit::ExheaderSpec& ex) { ex.bss_size = 0x10; }, 0x3000,
         [](Machine& m, const Bytes&, testkit::LogCapture& log) {
             // 0x10 bytes round up to a full page, and the next page must stay unmapped.
             EXPECT_EQ(mapping_at(m, 0x00103000).size, 0x1000u);
             EXPECT_FALSE(mem::find_mapping(m.memory, 0x00104000).has_value());
             EXPECT_TRUE(log.contains("mapped .bss at 0x00103000, 0x1000 bytes"));
         }},
        {"without a bss nothing past .data is placed",
         [](testkit::ExheaderSpec& ex) { ex.bss_size = 0; }, 0x5000,
         [](Machine& m, const Bytes&, testkit::LogCapture& log) {
             // The image runs 0x2000 bytes beyond the segments, but with no BSS to receive them
             // they are dropped without a mapping or a "past .data" message.
             EXPECT_FALSE(mem::find_mapping(m.memory, 0x00103000).has_value());
             EXPECT_FALSE(log.contains("past .data"));
         }},
        {"code past .data fills the bss and the rest is left out",
         [](testkit::ExheaderSpec& ex) { ex.bss_size = 0x2000; }, 0x6000,
         [](Machine& m, const Bytes& code, testkit::LogCapture& log) {
             // Of the 0x6000 bytes the segments take 0x3000, the BSS takes the next 0x2000, and
             // the last 0x1000 have no place. Both amounts must be logged.
             EXPECT_EQ(guest_bytes(m, 0x00103000, 0x2000), Bytes(code.begin() + 0x3000, code.begin() + 0x5000));
             EXPECT_TRUE(log.contains("0x2000 bytes of code past .data, from a mod, are in the BSS at 0x00103000"));
             EXPECT_TRUE(log.contains("0x1000 bytes of a mod's code reach past the BSS and are left out"));
         }},
        {"code past .data shorter than the bss leaves its end zero",
         [](testkit::ExheaderSpec& ex) { ex.bss_size = 0x2000; }, 0x3800,
         [](Machine& m, const Bytes& code, testkit::LogCapture& log) {
             // 0x3800 minus the segments' 0x3000 leaves 0x800 bytes for a BSS of 0x2000. Those
             // come first, and everything from offset 0x800 on must be zero.
             auto bss = guest_bytes(m, 0x00103000, 0x2000);
             EXPECT_TRUE(std::equal(code.begin() + 0x3000, code.end(), bss.begin()));
             EXPECT_TRUE(std::all_of(bss.begin() + 0x800, bss.end(), [](auto b) { return b == 0; }));
             EXPECT_TRUE(log.contains("0x800 bytes of code past .data"));
             EXPECT_FALSE(log.contains("left out"));
         }},
        {"an image ending inside .data's pages zero-fills the rest",
         [](testkit::ExheaderSpec& ex) { ex.data_size = 0x100; }, 0x2100,
         [](Machine& m, const Bytes& code, testkit::LogCapture&) {
             // .data starts at offset 0x2000 and needs 0x100 bytes, just what an image of 0x2100
             // holds, so the layout is accepted. The other 0xF00 bytes of its page have no source
             // and must read as zero.
             auto data = guest_bytes(m, 0x00102000, 0x1000);
             EXPECT_TRUE(std::equal(code.begin() + 0x2000, code.end(), data.begin()));
             EXPECT_TRUE(std::all_of(data.begin() + 0x100, data.end(), [](auto b) { return b == 0; }));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("debug");
        auto spec = small_title();
        // The exheader has to be edited before open_title builds the image from the spec.
        c.exheader(*spec.exheader);
        auto code = numbered_code(c.code_size);
        auto image = open_title(spec);
        Machine m = fresh_machine();
        auto mapped = loader::map_code_bytes(m, image, code, false);
        ASSERT_TRUE(mapped.has_value()) << loader::to_string(mapped.error());
        c.check(m, code, log);
        // Holds for every case, including those where the image is shorter than the mapped pages
        // or longer than all segments.
        EXPECT_FALSE(log.contains("differs"));
    }
}

TEST(BootCodeImage, RefusedLayouts) {
    struct Case {
        const char* name;
        std::function<void(testkit::ExheaderSpec&)> exheader;
        std::size_t code_size;
        const char* message;
    };
    // A segment fails when its bytes end past the image. .rodata starts at offset 0x1000, so
    // 0x100A bytes end at 0x200A, ten beyond 0x2000; in the next case .data would start at 0x2000
    // in an image of 0x1800.
    const Case cases[] = {
        {"rodata ends 10 bytes past the image",
         [](testkit::ExheaderSpec& ex) { ex.rodata_size = 0x100A; }, 0x2000,
         "the code image is too small for the segments the exheader describes"},
        {"data starts past the image", [](testkit::ExheaderSpec&) {}, 0x1800,
         "the code image is too small for the segments the exheader describes"},
        {"more text pages than the region has",
         [](testkit::ExheaderSpec& ex) { ex.text_pages = 0x10000; }, 0x3000,
         "there is no room in memory for .text"},
        {"text at the top of the address space",
         [](testkit::ExheaderSpec& ex) {
             // Two pages from 0xFFFFF000 end at 0x100001000, which a 32-bit sum would wrap to
             // 0x1000, so the end has to be judged without wrapping.
             ex.text_address = 0xFFFFF000;
             ex.text_pages = 2;
         },
         0x3000, "the exheader places .text outside the guest's address space"},
        {"a bss larger than the region",
         [](testkit::ExheaderSpec& ex) { ex.bss_size = 0x10000000; }, 0x3000, "there is no room in memory for the BSS"},
        {"a bss passing the top of the address space",
         [](testkit::ExheaderSpec& ex) {
             // The single .data page ends exactly at 0x100000000 and is accepted, as the message
             // blames the BSS. The BSS would begin at that end, which wraps to 0 in 32 bits.
             ex.data_address = 0xFFFFF000;
             ex.bss_size = 0x1000;
         },
         0x3000, "the exheader places the BSS outside the guest's address space"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = small_title();
        c.exheader(*spec.exheader);
        auto image = open_title(spec);
        Machine m = fresh_machine();
        auto mapped = loader::map_code_bytes(m, image, numbered_code(c.code_size), false);
        ASSERT_FALSE(mapped.has_value());
        EXPECT_EQ(loader::to_string(mapped.error()), c.message);
    }
}

TEST(BootCodeImage, SegmentsComeFromTheTopOfTheTitlesRegion) {
    auto image = open_title(small_title());
    Machine m = fresh_machine();
    auto& physical = m.memory.physical;
    const mem::Region app = physical.regions[mem::region_application];
    // app.first_page + app.page_count is one past the region's last page, so top - 1 is its
    // highest page. A nonzero entry in fcram_pages marks a page as taken.
    const std::uint32_t top = app.first_page + app.page_count;
    // The region's top two pages are taken, and a single page below them too,
    // so the free run at the top is one page and the next one starts lower.
    physical.fcram_pages[top - 1] = 1;
    physical.fcram_pages[top - 2] = 1;
    physical.fcram_pages[top - 4] = 1;

    ASSERT_TRUE(loader::map_code_bytes(m, image, numbered_code(0x3000), false));
    // Turns a guest address into the index of the FCRAM page behind it, the same count that top
    // uses.
    auto page_of = [&](std::uint32_t address) { return (mapping_at(m, address).physical - mem::fcram_base) / 0x1000; };
    // .text is placed first and gets the lone free page at top - 3. Page top - 4 is taken, so
    // .rodata goes to top - 5 and .data to top - 6, each as high as it can.
    EXPECT_EQ(page_of(0x00100000), top - 3);
    EXPECT_EQ(page_of(0x00101000), top - 5);
    EXPECT_EQ(page_of(0x00102000), top - 6);
}

TEST(BootCodeImage, ASegmentsPagesArePhysicallyContiguous) {
    auto spec = small_title();
    // Two more text pages push .rodata and .data up by 0x2000, and the image grows from 0x3000 to
    // 0x5000 bytes to match.
    spec.exheader->text_pages = 3;
    spec.exheader->text_size = 0x3000;
    spec.exheader->rodata_address = 0x00103000;
    spec.exheader->data_address = 0x00104000;
    auto image = open_title(spec);
    Machine m = fresh_machine();
    auto& physical = m.memory.physical;
    const mem::Region app = physical.regions[mem::region_application];
    const std::uint32_t top = app.first_page + app.page_count;
    physical.fcram_pages[top - 3] = 1;  // a two-page run above it is too short

    ASSERT_TRUE(loader::map_code_bytes(m, image, numbered_code(0x5000), false));
    mem::Mapping text = mapping_at(m, 0x00100000);
    // Pages top - 1 and top - 2 are free but too few for three in a row, so .text takes top - 6 to
    // top - 4, and its physical address is that of the lowest page. Splitting it across the taken
    // page would break the single 0x3000-byte mapping.
    EXPECT_EQ(text.physical, mem::fcram_base + (top - 6) * 0x1000);
    EXPECT_EQ(text.size, 0x3000u);
}

TEST(BootCodeImage, TheSystemRegionServesASystemTitle) {
    auto image = open_title(small_title());
    Machine m = fresh_machine();
    // The region is picked from the kernel's setting when the code is mapped, so it must be set
    // first. .text then gets the last page of the system region.
    m.kernel.memory_region = mem::region_system;
    ASSERT_TRUE(loader::map_code_bytes(m, image, numbered_code(0x3000), false));
    const mem::Region sys = m.memory.physical.regions[mem::region_system];
    EXPECT_EQ(mapping_at(m, 0x00100000).physical, mem::fcram_base + (sys.first_page + sys.page_count - 1) * 0x1000);
}

// An update CIA for the small title, with its own code.
std::filesystem::path write_update(const std::filesystem::path& path, const Bytes& code) {
    auto spec = small_title();
    // The update shares the low half of the title id, 00F1A200, with the base and differs in the
    // high half, 0004000E against 00040000. The NCCH and the CIA around it carry the same id.
    spec.program_id = 0x0004000E00F1A200;
    spec.partition_id = 0x0004000E00F1A200;
    spec.exheader->remaster_version = 3;
    spec.exefs = {{".code", code}};
    testkit::CiaSpec cia;
    cia.title_id = 0x0004000E00F1A200;
    // 0x0410 is 1040 in decimal, the form in which the diagnostics print it as cia_v.
    cia.title_version = 0x0410;
    cia.contents = {{0, 0, 0, testkit::build_ncch(spec).bytes, true}};
    EXPECT_TRUE(platform::write_file_atomic(path, testkit::build_cia(cia).bytes).has_value());
    return path;
}

TEST(BootCodeImage, DiagnosticsNameEverySource) {
    testkit::TempDir dir;
    Bytes update_code = numbered_code(0x3000);
    // One changed byte gives the update a hash of its own. It lies within the first 0x10 bytes,
    // which the loop below compares to tell whose code was mapped.
    update_code[5] ^= 0xFF;
    struct Case {
        const char* name;
        bool base_code;
        bool update;
        std::vector<std::string> lines;
    };
    // The byte count 12288 is 0x3000, and each segment is printed as address, size and pages. In
    // the second case the base's failure to supply code is only logged, because the update's code
    // can take its place.
    const Case cases[] = {
        {"the base alone", true, false,
         {fmt::format("code image diagnostic: base NCCH title=0004000000F1A200 product=CTR-P-TINY ncch_v=2 "
                      "decompressed_bytes=12288 fnv1a64={:016X}",
                      platform::fnv1a64(numbered_code(0x3000))),
          "code image diagnostic: no update is attached"}},
        {"an update over a base without code", false, true,
         {"code image diagnostic: could not read base NCCH .code: ExeFS has no .code section",
          fmt::format("code image diagnostic: update NCCH title=0004000E00F1A200 product=CTR-P-TINY ncch_v=2 "
                      "cia_v=1040 remaster_v=3 compressed=false bytes=12288 fnv1a64={:016X}",
                      platform::fnv1a64(update_code)),
          fmt::format("code image diagnostic: runtime .code bytes=12288 fnv1a64={:016X} text=0x00100000/0x1000/1p "
                      "rodata=0x00101000/0x800/1p data=0x00102000/0x900/1p bss=0x1000",
                      platform::fnv1a64(update_code))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = small_title();
        if (!c.base_code) spec.exefs.clear();
        auto image = open_title(spec);
        if (c.update) ASSERT_TRUE(loader::attach_update(image, write_update(dir / "update.cia", update_code)));
        // The capture starts after the update is attached, so the expected lines must come from
        // map_code_image itself.
        testkit::LogCapture log("info");
        Machine m = fresh_machine();
        auto mapped = loader::map_code_image(m, image);
        ASSERT_TRUE(mapped.has_value()) << loader::to_string(mapped.error());
        EXPECT_FALSE(*mapped);
        for (const auto& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
        const Bytes expected = c.update ? update_code : numbered_code(0x3000);
        EXPECT_EQ(guest_bytes(m, 0x00100000, 0x10), Bytes(expected.begin(), expected.begin() + 0x10));
    }
}

TEST(BootCodeImage, AGameWithoutCodeIsRefused) {
    // Here no update stands in for the missing code, so the error that was only logged in the case
    // above becomes the result.
    auto spec = small_title();
    spec.exefs.clear();
    auto image = open_title(spec);
    Machine m = fresh_machine();
    auto mapped = loader::map_code_image(m, image);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(loader::to_string(mapped.error()), "ExeFS has no .code section");
}

TEST(BootCodeImage, ModsAreReadOnlyWhenEnabled) {
    testkit::TempDir data;
    Bytes modded = numbered_code(0x3000);
    modded[0] ^= 0xFF;
    // The mod sits under the data folder in a directory named after the title id. It stays on disk
    // for both rounds, so only mods_enabled decides whether it is used.
    data.write("mods/0004000000F1A200/code.bin",
               std::string_view(reinterpret_cast<const char*>(modded.data()), modded.size()));
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        MachineConfig config = default_machine_config();
        config.data_folder = data.path();
        config.mods_enabled = enabled;
        Machine m = fresh_machine(config);
        auto image = open_title(small_title());
        auto mapped = loader::map_code_image(m, image);
        ASSERT_TRUE(mapped.has_value());
        // The result is true when the code came from a mod. The first byte confirms it, since that
        // is the one the mod changes.
        EXPECT_EQ(*mapped, enabled);
        EXPECT_EQ(guest_bytes(m, 0x00100000, 1)[0], (enabled ? modded : numbered_code(1))[0]);
    }
}

TEST(BootCodeImage, TheConfigurationPageShowsTheTitlesMemoryMode) {
    auto spec = small_title();
    // The guest must not see the raw 3 stored in the flag's upper four bits; the configuration
    // word reads 2.
    spec.exheader->flag0 = 3 << 4;  // 80 MiB, memory mode 2
    Machine m = fresh_machine();
    map_config_pages(m, 0x5000000);
    EXPECT_EQ(guest_u32(m, 0x1FF80030), 0u);
    m.title = open_title(spec);
    // The page is filled when it is mapped, so it has to be mapped again once the title is set.
    // The size argument, 80 MiB, is the same both times, which leaves the title as the only cause
    // of the change from 0 to 2.
    map_config_pages(m, 0x5000000);
    EXPECT_EQ(guest_u32(m, 0x1FF80030), 2u);
}

TEST(BootMainStack, SizesAndRefusals) {
    struct Case {
        std::uint32_t stack_size;
        std::uint32_t bottom;  // 0: refused
        std::uint32_t size;
        // The loop tells the cases apart by this field: null means the stack must be mapped, text
        // means it must be refused with exactly that message.
        const char* message;
    };
    // Every stack ends at 0x10000000. Sizes below 0x4000 are raised to 0x4000, and larger ones
    // round up to whole pages: 0x4001 becomes 0x5000, so the bottom drops to 0x0FFFB000.
    // 0x10000001 is larger than all the space below the top, and 0xFFFFFFFF would wrap to 0 if it
    // were rounded up in 32 bits, yet must still be refused.
    const Case cases[] = {
        {0x0, 0x0FFFC000, 0x4000, nullptr},
        {0x1000, 0x0FFFC000, 0x4000, nullptr},
        {0x4000, 0x0FFFC000, 0x4000, nullptr},
        {0x4001, 0x0FFFB000, 0x5000, nullptr},
        {0x20000000, 0, 0, "there is no room in memory for the main stack"},
        {0x10000001, 0, 0, "there is no room in memory for the main stack"},
        {0x0FFFFFFF, 0, 0, "there is no room in memory for the main stack"},  // fits below the top, not in FCRAM
        {0xFFFFFFFF, 0, 0, "there is no room in memory for the main stack"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.stack_size);
        testkit::LogCapture log("debug");
        Machine m = fresh_machine();
        auto mapped = loader::map_main_stack(m, c.stack_size);
        if (c.message != nullptr) {
            ASSERT_FALSE(mapped.has_value());
            EXPECT_EQ(loader::to_string(mapped.error()), c.message);
            continue;
        }
        ASSERT_TRUE(mapped.has_value());
        mem::Mapping stack = mapping_at(m, c.bottom);
        EXPECT_EQ(stack.start, c.bottom);
        EXPECT_EQ(stack.size, c.size);
        EXPECT_EQ(stack.permissions, 3u);
        EXPECT_EQ(stack.state, mem::MemoryState::Locked);
        // The byte just below the stack must be unmapped, so the mapping did not grow past the
        // rounded size.
        EXPECT_FALSE(mem::find_mapping(m.memory, c.bottom - 1).has_value());
        EXPECT_TRUE(log.contains(fmt::format("mapped the main stack at 0x{:08X}, 0x{:X} bytes", c.bottom, c.size)));
    }
}

TEST(BootMainStack, IsZeroedOverEarlierContents) {
    Machine m = fresh_machine();
    // Dirty the top of the region, where the stack's pages come from.
    const mem::Region app = m.memory.physical.regions[mem::region_application];
    // This is the physical address just past the region's last page. The stack is the first thing
    // mapped on a fresh machine, so its four pages are the highest 0x4000 bytes, exactly those
    // filled with 0xAB.
    const std::uint32_t top = mem::fcram_base + (app.first_page + app.page_count) * 0x1000;
    Bytes dirt(0x4000, 0xAB);
    ASSERT_TRUE(mem::write_physical(m.memory, top - 0x4000, dirt));
    ASSERT_TRUE(loader::map_main_stack(m, 0x4000));
    // Without clearing on mapping, the guest would read the 0xAB bytes left in those pages.
    EXPECT_EQ(guest_bytes(m, 0x0FFFC000, 0x4000), Bytes(0x4000, 0));
}

}  // namespace

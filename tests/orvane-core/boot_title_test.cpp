// Booting a title through a fake shell: the demo, values derived from the
// exheader, refused dumps and the parts this build does not have.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "boot_fixture.h"
#include "boot_shell_fake.h"
#include "build_paths.h"
#include "orvane_core/frame.h"
#include "orvane_core/front_end.h"
#include "orvane_core/gpu.h"
#include "orvane_core/kernel/thread.h"
#include "orvane_core/loader/boot.h"
#include "orvane_gpu/backend/vulkan/context.h"
#include "platform/file.h"
#include "platform/text.h"
#include "testkit/golden.h"
#include "testkit/vulkan_driver.h"

namespace {

using namespace boot_test;
using namespace orvane_core;
namespace mem = orvane_core::memory;

// A title written as a bare NCCH in its own temporary folder.
struct TitleOnDisk {
    // The path is computed from dir, so dir has to stay declared before path; members are
    // initialized in the order of their declaration.
    explicit TitleOnDisk(const testkit::NcchSpec& spec, const char* name = "tiny.cxi")
        : path(write_title(dir / name, spec)) {}
    testkit::TempDir dir;
    std::filesystem::path path;
};

// A shell whose data folder is a fresh temporary folder.
struct Booting {
    Booting() { shell.config.data_folder = data.path(); }
    // Declared before the shell and so destroyed after it, which keeps the data folder in place
    // for as long as the machine exists.
    testkit::TempDir data;
    FakeShell shell;
};

std::uint8_t shared_byte(Machine& m, std::uint32_t address) { return guest_bytes(m, address, 1)[0]; }

#ifdef ORVANE_DEMO_3DS
// Boots the demo without running a frame and checks the state the boot leaves: the log, the
// shell's calls, the mappings, the main thread and the shared pages. It is compiled only when the
// build names a demo dump.
TEST(BootTitle, TheDemoBoots) {
    testkit::LogCapture log("info");
    Booting b;
    auto booted = loader::boot_title(b.shell, ORVANE_DEMO_3DS);
    ASSERT_TRUE(booted.has_value()) << booted.error().message;

    EXPECT_TRUE(log.contains("loaded demo [DEMO-J] title=0004000000F1A200 v0"));
    EXPECT_TRUE(log.contains("entry 0x00100000, stack top 0x10000000, priority 48, 64 MiB app memory"));
    ASSERT_TRUE(b.shell.running.has_value());
    EXPECT_EQ(b.shell.running->display_name, "demo");
    EXPECT_EQ(b.shell.running->dump, std::filesystem::path{ORVANE_DEMO_3DS});
    // The order counts. The game is installed before the sources are attached, because FakeShell
    // checks that each goes to the installed machine, and the play state is reset last.
    EXPECT_EQ(b.shell.calls,
              (std::vector<std::string>{"config", "install", "forget", "camera", "microphone", "room", "reset"}));
    EXPECT_FALSE(b.shell.notice.has_value());

    Machine& m = b.shell.machine();
    auto text = platform::read_file(ORVANE_DEMO_TEXT_BIN);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(guest_bytes(m, 0x00100000, text->size()), *text);

    const orvane_fs::RomImage& title = *m.title;
    struct Expect {
        std::uint32_t address;
        std::uint32_t permissions;
        mem::MemoryState state;
    };
    // The permissions are bits, 1 to read, 2 to write and 4 to execute, so text is 5, rodata 1,
    // and data and stack 3. The stack starts at 0x10000000 - 0x4000 = 0x0FFFC000.
    std::vector<Expect> expects = {{title.text().address, 5, mem::MemoryState::Code},
                                   {title.rodata().address, 1, mem::MemoryState::Code},
                                   {title.data().address, 3, mem::MemoryState::Code},
                                   {0x0FFFC000, 3, mem::MemoryState::Locked}};
    // A title without BSS has no such mapping. Otherwise it begins right after the whole pages of
    // data, not after the last byte that data uses.
    if (title.bss_size() != 0) {
        expects.push_back({title.data().address + title.data().pages * 0x1000, 3, mem::MemoryState::Private});
    }
    for (const Expect& e : expects) {
        auto mapping = mem::find_mapping(m.memory, e.address);
        ASSERT_TRUE(mapping.has_value()) << std::hex << e.address;
        // The mapping has to start exactly here, so a segment that had been merged with its
        // neighbour would fail.
        EXPECT_EQ(mapping->start, e.address);
        EXPECT_EQ(mapping->permissions, e.permissions) << std::hex << e.address;
        EXPECT_EQ(mapping->state, e.state) << std::hex << e.address;
    }
    auto stack = mem::find_mapping(m.memory, 0x0FFFC000);
    EXPECT_EQ(stack->size, 0x4000u);

    ASSERT_EQ(m.kernel.threads.size(), 1u);
    const kernel::Thread& main = m.kernel.threads[0];
    EXPECT_EQ(main.name, "main");
    // Register 15 is the program counter and 13 the stack pointer. The stack grows down, so the
    // thread starts with the address just past its end.
    EXPECT_EQ(main.regs[15], 0x00100000u);
    EXPECT_FALSE(main.flags.t);
    EXPECT_EQ(main.regs[13], 0x10000000u);
    EXPECT_EQ(main.regs[14], 0xFFFFFFF0u);
    EXPECT_EQ(main.tls, 0x1FF82000u);
    EXPECT_EQ(main.priority, 48u);
    EXPECT_TRUE(m.kernel.reschedule);
    EXPECT_TRUE(mem::find_mapping(m.memory, 0x1FF82000).has_value());

    // 0x4000000 bytes are the 64 MiB that the log line above speaks of, here as the guest reads
    // them.
    EXPECT_EQ(guest_u32(m, 0x1FF80040), 0x4000000u);
    EXPECT_EQ(m.kernel.program_id, 0x0004000000F1A200u);
    EXPECT_EQ(m.kernel.process_id, 0x22u);
    // The product code ends in J, which gives region 0, as in the rows of DerivedValues.
    EXPECT_EQ(m.config.region, 0u);
    EXPECT_EQ(m.runner, nullptr);
}

TEST(BootTitle, TheBootedDemoRuns) {
    auto expected = platform::read_text_file(ORVANE_DEMO_EXPECTED);
    ASSERT_TRUE(expected.has_value());
    testkit::LogCapture log("info");
    Booting b;
    ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
    Machine& m = b.shell.machine();
    // The demo prints its lines within its first frames, then draws its
    // scene a frame at a time.
    for (int frame = 0; frame < 60 && m.guest_output != *expected; ++frame) {
        ASSERT_EQ(run_frame(m), FrameOutcome::Completed) << "frame " << frame;
    }
    // The loop ends as soon as the output matches, or after 60 frames, so a demo that prints
    // something else fails here with both texts shown instead of running on.
    EXPECT_EQ(m.guest_output, *expected);
    EXPECT_TRUE(log.contains("[guest] demo: start"));
    EXPECT_TRUE(log.contains("[guest] demo: result 0x0305024F"));
    EXPECT_EQ(m.fatal_errors, std::vector<std::string>{});
}

// After its start the demo draws one fixed scene a pass through gsp::Gpu
// (guest/demo/scene.c): two fills, one command list of five draws and a
// display transfer into the top screen's linear Rgb8 framebuffer.
TEST(BootTitle, TheBootedDemoDrawsItsScene) {
    testkit::LogCapture log("info");
    Booting b;
    ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
    Machine& m = b.shell.machine();
    ASSERT_EQ(m.runner, nullptr);  // the interpreter runs it
    // Before the first frame there is no framebuffer to show, so the one found further down was
    // set up by the demo itself.
    EXPECT_EQ(framebuffer_place(m, Screen::Top, false).physical, 0u);
    for (int frame = 0; frame < 60; ++frame) {
        ASSERT_EQ(run_frame(m), FrameOutcome::Completed) << "frame " << frame;
    }
    EXPECT_FALSE(log.contains("demo: gsp")) << m.guest_output;
    EXPECT_EQ(m.fatal_errors, std::vector<std::string>{});

    const CommandStats& stats = m.gpu.stats;
    // A pass of the scene ends in one display transfer, so of the 60 frames up to ten may go to
    // the demo's start.
    EXPECT_GE(stats.display_transfers, 50u);
    // Given as ratios, so the checks do not depend on how long the start took: 55 transfers, for
    // instance, call for 275 draws and 110 fills. They also require that no pass is half done when
    // the loop ends.
    EXPECT_EQ(stats.draws, 5 * stats.display_transfers);
    EXPECT_EQ(stats.memory_fills, 2 * stats.display_transfers);

    // The top screen shows the framebuffer the GSP block's information
    // names: linear memory, Rgb8, 240 pixels of 3 bytes a column.
    ASSERT_NE(m.gsp.shared_memory_address, 0u);
    // Reads the address that the guest published in the shared memory, so that what the emulator
    // shows can be compared with what the demo asked for.
    std::uint32_t published = guest_u32(m, m.gsp.shared_memory_address + 0x208);
    FramebufferPlace place = framebuffer_place(m, Screen::Top, false);
    MachineGpuMemory view(m);
    // The guest publishes a virtual address and the place holds a physical one, so it is
    // translated before the comparison.
    EXPECT_EQ(place.physical, orvane_gpu::gpu_physical_address(view, published));
    EXPECT_GE(place.physical, orvane_gpu::fcram_physical);
    EXPECT_EQ(place.address, published);
    EXPECT_EQ(place.format, 1u);
    EXPECT_EQ(place.stride, 720u);

    ScreenPicture shot = capture_screen(m, Screen::Top, false);
    ASSERT_NE(shot.pixels, nullptr);
    // The framebuffer is stored by columns of 240 pixels, but the captured picture is upright, 400
    // wide and 240 high.
    testkit::Picture picture{shot.width, shot.height, *shot.pixels};
    ASSERT_EQ(picture.width, 400u);
    ASSERT_EQ(picture.height, 240u);
    EXPECT_TRUE(testkit::matches_golden("demo-top", picture));
    // Pins the exact bytes in the source as well, so a wanted change of the picture needs both the
    // golden file and this number renewed.
    EXPECT_EQ(platform::fnv1a64(picture.rgba), 0x3F061A8A0E58B832u);

    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = picture.at(x, y);
        // Widened to int so that a failed comparison prints numbers and not characters.
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    // The corners keep the fill colour.
    EXPECT_EQ(pixel(0, 0), (std::array<int, 4>{0x20, 0x30, 0x50, 255}));
    EXPECT_EQ(pixel(399, 239), (std::array<int, 4>{0x20, 0x30, 0x50, 255}));
    // Where the two tested triangles overlap the orange one, nearer and
    // drawn first, stays: (1, 0.5, 0) is (255, 127, 0). Without the depth
    // test the cyan one, (0, 0.75, 1) = (0, 191, 255), drawn later, would.
    EXPECT_EQ(pixel(260, 110), (std::array<int, 4>{255, 127, 0, 255}));
    // Outside the overlap the cyan triangle is visible, so at the point before it was drawn and
    // hidden, not left out.
    EXPECT_EQ(pixel(340, 170), (std::array<int, 4>{0, 191, 255, 255}));
    // White at alpha 0.5 (byte 127) over the background, Add of SourceAlpha
    // and OneMinusSourceAlpha: c = 127/255 + d/255 * 128/255, so red
    // 0.4980 + 0.0630 = 0.5610 (143.06), green 0.4980 + 0.0945 = 0.5925
    // (151.09), blue 0.4980 + 0.1575 = 0.6555 (167.16); the Rgb8
    // framebuffer keeps no alpha.
    EXPECT_EQ(pixel(200, 225), (std::array<int, 4>{143, 151, 167, 255}));
    // The textured quad, four pixels a texel from (296, 212): at (301, 218)
    // the sample lies near texel (1.4, 1.6), and its four bilinear texels
    // all lie in the first red square of the checkerboard; at (321, 218),
    // near texel (6.4, 1.6), all four lie in the blue square beside it.
    EXPECT_EQ(pixel(301, 218), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(321, 218), (std::array<int, 4>{0, 0, 255, 255}));
}

// A step of the guest's GPU start-up that fails is a line and an exit, not
// a hang: with every FCRAM page taken no linear memory can be had.
TEST(BootTitle, TheDemoSaysWhichGpuStepFailed) {
    Booting b;
    ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
    Machine& m = b.shell.machine();
    // Done after the boot, which needs free pages itself for the segments and the stack.
    std::ranges::fill(m.memory.physical.fcram_pages, std::uint8_t{1});
    FrameOutcome outcome = FrameOutcome::Completed;
    // Stops at the first frame that does not complete. The limit of 60 turns a demo that hangs
    // into a failure of the next check.
    for (int frame = 0; frame < 60 && outcome == FrameOutcome::Completed; ++frame) outcome = run_frame(m);
    EXPECT_EQ(outcome, FrameOutcome::Exited) << m.guest_output;
    // ControlMemory's out-of-memory result.
    EXPECT_TRUE(m.guest_output.ends_with("demo: gsp memory failed 0xD86007F3\n")) << m.guest_output;
    EXPECT_EQ(m.gpu.stats.draws, 0u);
}
#endif

// Values the boot derives from the title, one case per row.
TEST(BootTitle, DerivedValues) {
    struct Case {
        const char* name;
        // Changes the small title before it is built and written.
        std::function<void(testkit::NcchSpec&)> adjust;
        // Looks at the machine after the boot; the log is passed along for values that are also
        // reported there.
        std::function<void(Machine&, const testkit::LogCapture&)> check;
    };
    auto system_mode = [](std::uint8_t mode) {
        // The system mode sits in the upper four bits of flag0, so mode 5 is stored as 0x50.
        return [mode](testkit::NcchSpec& s) { s.exheader->flag0 = static_cast<std::uint8_t>(mode << 4); };
    };
    auto memory_is = [](std::uint32_t size, std::uint32_t type, const char* line) {
        // Captures by copy, because the returned function is called long after the parameters are
        // gone.
        return [=](Machine& m, const testkit::LogCapture& log) {
            EXPECT_EQ(guest_u32(m, 0x1FF80040), size);
            // The type the guest sees is not the mode from the exheader: mode 2 becomes type 1
            // with 0x6000000 bytes, or 96 MiB, and mode 5 becomes type 4 with 32 MiB. Modes 1 and
            // 7 both end up as type 0 with 64 MiB.
            EXPECT_EQ(guest_u32(m, 0x1FF80030), type);
            EXPECT_TRUE(log.contains(line));
        };
    };
    auto product = [](const char* code) { return [code](testkit::NcchSpec& s) { s.product_code = code; }; };
    auto region_is = [](std::uint8_t region) {
        return [region](Machine& m, const testkit::LogCapture&) { EXPECT_EQ(m.config.region, region); };
    };
    auto kernel_version = [](std::uint16_t version) {
        return [version](testkit::NcchSpec& s) {
            // Assigning replaces the whole list, so the flags descriptor of the small title has to
            // be given again beside the new version.
            s.exheader->descriptors = {testkit::kernel_version_descriptor(version),
                                       testkit::kernel_flags_descriptor(1, false)};
        };
    };
    auto linear_is = [](std::uint32_t base) {
        return [base](Machine& m, const testkit::LogCapture&) {
            // The rows for 0x22B and 0x22C fix the border: up to the first the linear heap starts
            // at 0x14000000, from the second on at 0x30000000. The end equals the base, as nothing
            // has been allocated yet.
            EXPECT_EQ(m.kernel.linear_base, base);
            EXPECT_EQ(m.kernel.linear_end, base);
        };
    };
    const Case cases[] = {
        {"system mode 2", system_mode(2), memory_is(0x6000000, 1, "priority 48, 96 MiB app memory")},
        {"system mode 5", system_mode(5), memory_is(0x2000000, 4, "priority 48, 32 MiB app memory")},
        {"system mode 1", system_mode(1), memory_is(0x4000000, 0, "priority 48, 64 MiB app memory")},
        {"system mode 7", system_mode(7), memory_is(0x4000000, 0, "priority 48, 64 MiB app memory")},
        {"product code ending in J", product("CTR-P-AAAJ"), region_is(0)},
        {"product code ending in J and blanks", product("CTR-P-AAAJ  "), region_is(0)},
        {"product code ending in P", product("CTR-P-AAAP"), region_is(2)},
        {"product code ending in E", product("CTR-P-AAAE"), region_is(1)},
        {"empty product code", product(""), region_is(1)},
        {"kernel 0x22B", kernel_version(0x22B), linear_is(0x14000000)},
        {"kernel 0x22C", kernel_version(0x22C), linear_is(0x30000000)},
        {"kernel 0x230", kernel_version(0x230), linear_is(0x30000000)},
        {"priority 70", [](testkit::NcchSpec& s) { s.exheader->priority = 70; },
         [](Machine& m, const testkit::LogCapture& log) {
             // The thread gets 63, the highest number it may have, while both log lines keep the
             // 70 that the exheader asked for.
             EXPECT_EQ(m.kernel.threads[0].priority, 63u);
             EXPECT_TRUE(log.contains("created thread 0 'main' entry=0x00100000 sp=0x10000000 prio=70"));
             EXPECT_TRUE(log.contains("entry 0x00100000, stack top 0x10000000, priority 70, 64 MiB app memory"));
         }},
        {"a text address with bit 0 set", [](testkit::NcchSpec& s) { s.exheader->text_address = 0x00100001; },
         [](Machine& m, const testkit::LogCapture&) {
             // Bit 0 selects Thumb: it is taken out of the program counter and sets the T flag,
             // while the thread's entry keeps the address as it was given.
             EXPECT_EQ(m.kernel.threads[0].regs[15], 0x00100000u);
             EXPECT_TRUE(m.kernel.threads[0].flags.t);
             EXPECT_EQ(m.kernel.threads[0].entry, 0x00100001u);
         }},
        {"a New 3DS title",
         [](testkit::NcchSpec& s) {
             // Platform New 3DS, data and executable, no crypto, no RomFS.
             s.flags = std::uint64_t{2} << 32 | std::uint64_t{3} << 40 | std::uint64_t{1} << 58 |
                       std::uint64_t{1} << 57;
         },
         [](Machine& m, const testkit::LogCapture&) {
             // The shell's config does not ask for this; the title's platform flag is what the row
             // changes.
             EXPECT_TRUE(m.config.new_3ds);
             EXPECT_TRUE(m.config.report_new_3ds);
             // 0x10000000 bytes are 256 MiB, which makes 65536 pages of 0x1000.
             EXPECT_EQ(m.memory.physical.fcram_pages.size(), 0x10000000u / 0x1000);
             EXPECT_EQ(shared_byte(m, 0x1FF81005), 2);
         }},
        {"a system title",
         [](testkit::NcchSpec& s) {
             s.exheader->descriptors = {testkit::kernel_version_descriptor(0x22B),
                                        testkit::kernel_flags_descriptor(2, true)};
         },
         [](Machine& m, const testkit::LogCapture&) {
             EXPECT_EQ(m.kernel.memory_region, mem::region_system);
             EXPECT_TRUE(m.kernel.shared_device_memory);
             const mem::Region sys = m.memory.physical.regions[mem::region_system];
             auto text = mem::find_mapping(m.memory, 0x00100000);
             ASSERT_TRUE(text.has_value());
             // The first page of the system region is the lower bound, so code that had been
             // placed in a region before it would fail.
             EXPECT_GE(text->physical, mem::fcram_base + sys.first_page * 0x1000);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::LogCapture log("debug");
        auto spec = small_title();
        // Has to come before TitleOnDisk, whose constructor builds the spec and writes the file.
        c.adjust(spec);
        TitleOnDisk title(spec);
        Booting b;
        auto booted = loader::boot_title(b.shell, title.path);
        ASSERT_TRUE(booted.has_value()) << booted.error().message;
        c.check(b.shell.machine(), log);
    }
}

// Each row breaks one value of a title that otherwise boots, and expects the boot to end with the
// path and that single cause.
TEST(BootTitle, RefusedDumpsEndTheBoot) {
    struct Case {
        const char* name;
        std::function<void(testkit::NcchSpec&)> adjust;
        const char* cause;
    };
    // The numbers are chosen against the small title. 0x10000 pages are 256 MiB, more than its 64
    // MiB of application memory. Rodata starts one page into the 0x3000 bytes of code, so a size
    // of 0x200A ends at 0x300A, ten bytes past them.
    const Case cases[] = {
        {"text pages past the region", [](testkit::NcchSpec& s) { s.exheader->text_pages = 0x10000; },
         "there is no room in memory for .text"},
        {"a stack of 512 MiB", [](testkit::NcchSpec& s) { s.exheader->stack_size = 0x20000000; },
         "there is no room in memory for the main stack"},
        {"text at the top of the address space",
         [](testkit::NcchSpec& s) {
             // 0xFFFFF000 plus two pages is 0x100001000, which does not fit in 32 bits and would
             // wrap round to 0x1000. The page count has to be checked without that overflow.
             s.exheader->text_address = 0xFFFFF000;
             s.exheader->text_pages = 2;
         },
         "the exheader places .text outside the guest's address space"},
        {"rodata ending 10 bytes past the code", [](testkit::NcchSpec& s) { s.exheader->rodata_size = 0x200A; },
         "the code image is too small for the segments the exheader describes"},
        {"no code at all", [](testkit::NcchSpec& s) { s.exefs.clear(); }, "ExeFS has no .code section"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = small_title();
        c.adjust(spec);
        TitleOnDisk title(spec);
        Booting b;
        auto booted = loader::boot_title(b.shell, title.path);
        ASSERT_FALSE(booted.has_value());
        EXPECT_EQ(booted.error().message, fmt::format("could not open {}, {}", title.path.string(), c.cause));
        EXPECT_FALSE(b.shell.running.has_value());
        // Nothing after the request for the config was called, so a refused dump neither installs
        // a game nor drops the sources of the one before it.
        EXPECT_EQ(b.shell.calls, std::vector<std::string>{"config"});
    }
}

TEST(BootTitle, AMissingDumpIsAnIoError) {
    testkit::TempDir dir;
    Booting b;
    auto path = dir / "gone.3ds";
    auto booted = loader::boot_title(b.shell, path);
    ASSERT_FALSE(booted.has_value());
    // The path was named twice ("could not open X, i/o error: could not map X, ...").
    EXPECT_EQ(booted.error().message, fmt::format("could not open {}, i/o error: No such file or directory", path.string()));
    EXPECT_FALSE(b.shell.running.has_value());
}

// Both the replay and the dump are missing here. The message is about the replay, so it is read
// before the dump is opened.
TEST(BootTitle, PendingRequestsAreTakenEvenByAFailedBoot) {
    testkit::TempDir dir;
    Booting b;
    b.shell.recording = dir / "rec.txt";
    b.shell.replay = dir / "replay.txt";
    b.shell.launch_parameter = std::array<std::uint8_t, 16>{1, 2, 3};
    auto booted = loader::boot_title(b.shell, dir / "gone.3ds");
    ASSERT_FALSE(booted.has_value());
    EXPECT_EQ(booted.error().message,
              fmt::format("could not read {}, No such file or directory", (dir / "replay.txt").string()));
    // The failed boot has used up all three, so none of them can take effect on the next title
    // that is started.
    EXPECT_FALSE(b.shell.recording || b.shell.replay || b.shell.launch_parameter);
}

TEST(BootTitle, CompanionsAndDisplayName) {
    auto spec = small_title();
    TitleOnDisk title(spec, "Tiny Game.cxi");
    // The file is never created: the first block needs an update that is known but can't be read.
    const auto missing_update = title.dir / "update.cia";

    {
        SCOPED_TRACE("a library entry supplies the companions and the name");
        testkit::LogCapture log("info");
        Booting b;
        // The other entry stands first, so the right one has to be found by its path and not by
        // its position.
        b.shell.entries = {{title.dir / "other.cxi", "Other", {}},
                           {title.path, "Tiny From The Library", {missing_update, {}, title.dir / "child.cia"}}};
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        // An entry in the library settles the companions, and the folder is not searched.
        EXPECT_TRUE(b.shell.searched.empty());
        EXPECT_EQ(b.shell.running->display_name, "Tiny From The Library");
        const MachineConfig& config = b.shell.machine().config;
        // The path stays in the config even though the update could not be read, and the boot goes
        // on without it.
        EXPECT_EQ(config.update_path, missing_update);
        EXPECT_EQ(config.dlp_child_path, title.dir / "child.cia");
        EXPECT_TRUE(log.contains(fmt::format("the update {} can't be read", missing_update.string())));
    }
    {
        SCOPED_TRACE("without an entry the folder is searched; nothing found leaves all three empty");
        Booting b;
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        EXPECT_EQ(b.shell.searched, std::vector<std::filesystem::path>{title.path});
        const MachineConfig& config = b.shell.machine().config;
        EXPECT_FALSE(config.update_path || config.dlp_child_path);
        EXPECT_TRUE(config.dlc_paths.empty());
        // With neither an entry nor an icon the name is that of the file without its extension.
        EXPECT_EQ(b.shell.running->display_name, "Tiny Game");
    }
    {
        SCOPED_TRACE("the folder's downloadable content is attached");
        testkit::LogCapture log("info");
        Booting b;
        b.shell.companions = loader::CompanionDumps{std::nullopt, {title.dir / "dlc.cia"}, std::nullopt};
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        EXPECT_EQ(b.shell.machine().config.dlc_paths, std::vector<std::filesystem::path>{title.dir / "dlc.cia"});
        // The config names the file, but it does not exist, so no content was attached and the log
        // says so.
        EXPECT_TRUE(b.shell.machine().dlc.empty());
        EXPECT_TRUE(log.contains("the DLC"));
    }
}

TEST(BootTitle, DisplayNameFromTheIcon) {
    struct Case {
        std::optional<std::string> short_title;  // nothing: the icon does not read
        const char* name;
    };
    // The icon's short title is used when there is one. An empty title and an icon that does not
    // read both fall back to the file name, "tiny".
    const Case cases[] = {{"Tiny Icon", "Tiny Icon"}, {"", "tiny"}, {std::nullopt, "tiny"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = small_title();
        // The content does not matter, since FakeShell::read_smdh() notes the size and answers
        // with what the test put in smdh.
        spec.exefs.push_back({"icon", Bytes(0x36C0, 0)});
        TitleOnDisk title(spec);
        Booting b;
        if (c.short_title) b.shell.smdh = loader::SmdhTitles{*c.short_title, "", ""};
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        // Shows that the section was passed on whole, also in the row where it gives no title.
        EXPECT_EQ(b.shell.icon_size, 0x36C0u);
        EXPECT_EQ(b.shell.running->display_name, c.name);
    }
}

TEST(BootTitle, ConfigurationTakenFromTheShell) {
    TitleOnDisk title(small_title());
    testkit::LogCapture log("info");
    Booting b;
    b.shell.config.mods_enabled = false;
    // The thirteen bytes that are not named are zero, here and in the comparison below.
    b.shell.launch_parameter = std::array<std::uint8_t, 16>{9, 8, 7};
    ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
    EXPECT_TRUE(log.contains("game mods are disabled; using the unmodified title files"));
    EXPECT_EQ(b.shell.machine().config.launch_parameter, (std::array<std::uint8_t, 16>{9, 8, 7}));
    EXPECT_FALSE(b.shell.launch_parameter.has_value());
    // The shell's fixed clock reaches the machine when neither a replay nor a recording replaces
    // it.
    EXPECT_EQ(b.shell.machine().rtc_base_ms, fixed_rtc);
}

TEST(BootTitle, ACodeModIsMapped) {
    testkit::LogCapture log("info");
    TitleOnDisk title(small_title());
    Booting b;
    Bytes modded = numbered_code(0x3000);
    // One changed byte in the text page, with the size kept. That is enough to tell the two images
    // apart by their hashes.
    modded[0x10] ^= 0xFF;
    b.data.write("mods/0004000000F1A200/code.bin", std::string_view(reinterpret_cast<const char*>(modded.data()),
                                                                     modded.size()));
    ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
    // Only the first page of the image is text, so only that much is compared at this address.
    EXPECT_EQ(guest_bytes(b.shell.machine(), 0x00100000, 0x1000), Bytes(modded.begin(), modded.begin() + 0x1000));
    EXPECT_TRUE(log.contains("code image diagnostic: no update is attached"));
    // This line describes the title's own code and so carries the hash of the unmodified bytes.
    // The next one describes what was mapped and carries the hash of the mod. Both are 12288
    // bytes, or 0x3000.
    EXPECT_TRUE(log.contains(fmt::format("code image diagnostic: base NCCH title=0004000000F1A200 product=CTR-P-TINY "
                                         "ncch_v=2 decompressed_bytes=12288 fnv1a64={:016X}",
                                         platform::fnv1a64(numbered_code(0x3000)))));
    EXPECT_TRUE(log.contains(fmt::format("code image diagnostic: runtime .code bytes=12288 fnv1a64={:016X} "
                                         "text=0x00100000/0x1000/1p rodata=0x00101000/0x800/1p "
                                         "data=0x00102000/0x900/1p bss=0x1000",
                                         platform::fnv1a64(modded))));
}

// The demo as a player runs it with the 3D drawn on the GPU (lavapipe under
// the validation layer, in a CTest entry of its own): the same top screen,
// at scale 1 and 2. Its textured quad is drawn in software in its place.
TEST(BootTitleDevice, TheDemoDrawsOnTheGpu) {
    testkit::keep_vulkan_driver_loaded();
    // Filled by the pass at scale 1 and read by the one at scale 2, so the order of the scales in
    // the loop matters.
    testkit::Picture at_scale_one;
    for (std::uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(fmt::format("scale {}", scale));
        testkit::LogCapture log("info");
        Booting b;
        b.shell.config.hardware_rasterizer = true;
        b.shell.config.resolution = scale;
        ASSERT_TRUE(loader::boot_title(b.shell, ORVANE_DEMO_3DS).has_value());
        Machine& m = b.shell.machine();
        ASSERT_NE(m.gpu.rasterizer, nullptr);
        EXPECT_TRUE(log.contains("drawing on llvmpipe ("));
        EXPECT_TRUE(log.contains(fmt::format(") at {}x, vertices shaded on the CPU, through Vulkan", scale)));
        for (int frame = 0; frame < 60; ++frame) {
            ASSERT_EQ(run_frame(m), FrameOutcome::Completed) << "frame " << frame;
        }
        EXPECT_EQ(m.fatal_errors, std::vector<std::string>{});
        EXPECT_TRUE(log.contains("the GPU could not draw, textures are not drawn on the GPU yet, drawing in software"));
        if (scale == 1) {
            ScreenPicture shot = capture_screen(m, Screen::Top, false);
            ASSERT_NE(shot.pixels, nullptr);
            // One step of difference per channel is allowed here, where the software drawing has
            // to match the golden exactly.
            EXPECT_TRUE(testkit::matches_golden_within("demo-top", {shot.width, shot.height, *shot.pixels}, 1));
        }
        // The screen as the GPU's drawing left it in guest memory. At scale
        // 2 each pixel is sampled a quarter pixel off its centre, so only
        // pixels at an edge of the scale-1 picture may differ by more than 1.
        const testkit::Picture screen{400, 240, decode_screen(m, Screen::Top, false)};
        if (scale == 1) {
            EXPECT_TRUE(testkit::matches_golden_within("demo-top", screen, 1));
            at_scale_one = screen;
            continue;
        }
        // Counts the pixels that differ away from any edge, which must stay at zero. Those at an
        // edge are counted only for the failure message.
        std::size_t inside = 0;
        std::size_t edges = 0;
        // Leaves out the outermost pixels, so the search for an edge can look one pixel in each
        // direction without leaving the picture.
        for (std::uint32_t y = 1; y + 1 < 240; ++y) {
            for (std::uint32_t x = 1; x + 1 < 400; ++x) {
                const std::uint8_t* a = screen.at(x, y);
                const std::uint8_t* e = at_scale_one.at(x, y);
                bool near = true;
                for (int c = 0; c < 4; ++c) near = near && std::abs(int{a[c]} - int{e[c]}) <= 1;
                if (near) continue;
                bool edge = false;
                // A pixel lies at an edge when any of the nine around and including it in the
                // scale-1 picture has another colour; alpha is not compared. As x and y are at
                // least 1, adding -1 to the unsigned value gives 0 or more.
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        edge = edge || !std::equal(e, e + 3, at_scale_one.at(x + dx, y + dy));
                (edge ? edges : inside) += 1;
            }
        }
        EXPECT_EQ(inside, 0u) << edges << " edge pixels differ";
    }
}

// The parts this build does not have yet, or this machine: each is logged
// and the game runs without it, except a replay, which ends the boot.
TEST(BootTitle, MissingParts) {
    TitleOnDisk title(small_title());
    {
        SCOPED_TRACE("the hardware rasterizer on a machine without a Vulkan driver");
        testkit::ScopedEnv drivers("VK_DRIVER_FILES", "/nonexistent/vulkan_icd.json");
        // Made directly for two reasons: to be sure that no driver is found under this setting,
        // and to get the error text that the boot's log line has to contain.
        auto context = orvane_gpu::backend::vulkan::create_vulkan_context();
        ASSERT_FALSE(context);
        testkit::LogCapture log("info");
        Booting b;
        b.shell.config.hardware_rasterizer = true;
        // Depends on drawing on the GPU, so it has to be switched off along with it, with a line
        // of its own.
        b.shell.config.frame_interpolation = true;
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        EXPECT_TRUE(log.contains(context.error() + ", drawing in software")) << context.error();
        EXPECT_TRUE(log.contains("frame interpolation takes the 3D drawn on the GPU and shown with Vulkan, it is off"));
        EXPECT_EQ(b.shell.notice, std::string{loader::software_drawing_notice});
        EXPECT_EQ(b.shell.machine().gpu.rasterizer, nullptr);
    }
    {
        SCOPED_TRACE("a texture pack while drawing in software");
        testkit::LogCapture log("info");
        Booting b;
        auto folder = b.data / "mods" / "0004000000F1A200" / "textures";
        // The folder has to hold something, as an empty one is not treated as a pack; the next
        // block checks that.
        b.data.write("mods/0004000000F1A200/textures/pack.json", "{}");
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        EXPECT_TRUE(log.contains(
            fmt::format("the texture pack in {} needs the 3D drawn on the GPU, it is left out", folder.string())));
    }
    {
        SCOPED_TRACE("an empty texture pack folder, or texture packs off");
        testkit::LogCapture log("info");
        Booting b;
        std::filesystem::create_directories(b.data / "mods" / "0004000000F1A200" / "textures");
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        Booting off;
        off.shell.config.texture_packs = false;
        off.data.write("mods/0004000000F1A200/textures/pack.json", "{}");
        ASSERT_TRUE(loader::boot_title(off.shell, title.path).has_value());
        // The capture covers both boots, the one with an empty folder and the one with a pack that
        // the config turns off.
        EXPECT_FALSE(log.contains("texture pack"));
    }
    {
        SCOPED_TRACE("a replay named by the environment that is not there");
        auto replay = title.dir / "replay.txt";
        testkit::ScopedEnv env("ORVANE_REPLAY", replay.string());
        Booting b;
        auto booted = loader::boot_title(b.shell, title.path);
        // A replay that can't be read ends the boot, where a missing driver or an unusable texture
        // pack only changes how the game is drawn.
        ASSERT_FALSE(booted.has_value());
        EXPECT_EQ(booted.error().message, fmt::format("could not read {}, No such file or directory", replay.string()));
        EXPECT_FALSE(b.shell.running.has_value());
    }
    {
        SCOPED_TRACE("a replay named by the environment");
        auto replay = title.dir / "good.txt";
        // The clock line is 123 ms later than the shell's fixed clock, so the check below can tell
        // which of the two the machine took. The last line gives the end frame, 2.
        title.dir.write("good.txt", "clock 3786825600123\n0 1 0.0 0.0 -1 -1\nend 2\n");
        testkit::ScopedEnv env("ORVANE_REPLAY", replay.string());
        Booting b;
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        ASSERT_TRUE(b.shell.running->replay.has_value());
        EXPECT_EQ(b.shell.running->replay->end_frame, 2u);
        EXPECT_EQ(b.shell.machine().rtc_base_ms, 3786825600123u);
    }
    {
        SCOPED_TRACE("a recording named by the environment");
        testkit::LogCapture log("info");
        auto recording = title.dir / "rec.txt";
        testkit::ScopedEnv env("ORVANE_RECORD", recording.string());
        Booting b;
        ASSERT_TRUE(loader::boot_title(b.shell, title.path).has_value());
        EXPECT_TRUE(log.contains(fmt::format("recording the inputs to {}", recording.string())));
        EXPECT_TRUE(b.shell.running->recording.has_value());
        // A recording's clock is the boot's own start, not the shell's.
        EXPECT_NE(b.shell.machine().rtc_base_ms, fixed_rtc);
        // Dropping the game finishes the file; the clock line is the boot's.
        const std::uint64_t clock = b.shell.machine().rtc_base_ms;
        // The clock was copied beforehand because this destroys the machine it was read from. It
        // also closes the recording, which has to happen before the file is read.
        b.shell.running.reset();
        auto text = platform::read_text_file(recording);
        ASSERT_TRUE(text.has_value());
        // No frame was run, so the file holds no inputs and ends at frame 0.
        EXPECT_EQ(*text, fmt::format("clock {}\nend 0\n", clock));
    }
    {
        SCOPED_TRACE("a recording the shell asked for into a missing folder");
        // The folder is not created for the recording, so opening the file fails, and that ends
        // the boot too.
        auto recording = title.dir / "missing" / "asked.txt";
        Booting b;
        b.shell.recording = recording;
        auto booted = loader::boot_title(b.shell, title.path);
        ASSERT_FALSE(booted.has_value());
        EXPECT_EQ(booted.error().message,
                  fmt::format("could not start recording to {}, No such file or directory", recording.string()));
        EXPECT_FALSE(b.shell.running.has_value());
    }
}

TEST(BootTitle, PureHelpers) {
    struct Mode {
        std::uint8_t mode;
        std::uint32_t size;
    };
    // The argument is the memory type, not the system mode of the exheader: type 1 gives the 96
    // MiB that DerivedValues gets from mode 2. Types 5 and 0xFF are not known and fall back to 64
    // MiB.
    for (Mode m : {Mode{0, 0x4000000}, Mode{1, 0x6000000}, Mode{2, 0x5000000}, Mode{3, 0x4800000},
                   Mode{4, 0x2000000}, Mode{5, 0x4000000}, Mode{0xFF, 0x4000000}}) {
        EXPECT_EQ(loader::application_memory_size(m.mode), m.size) << int{m.mode};
    }
    // The length of 10 is given so that the two zero bytes after the eight characters belong to
    // the view. They are skipped like blanks, and the J before them decides.
    EXPECT_EQ(loader::region_of_product_code(std::string_view{"CTR-P-AJ\0\0", 10}), 0);
    // With the blanks gone nothing is left, which gives the same region 1 as an empty code.
    EXPECT_EQ(loader::region_of_product_code("  "), 1);
    // Letters are compared by case: a capital P would give 2.
    EXPECT_EQ(loader::region_of_product_code("p"), 1);
}

}  // namespace

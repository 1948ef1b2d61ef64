/*
 * Brings up the machine the command line asks for and plays it for a set number of frames, ending
 * in a text report. start_emulator runs first and leaves the machine in app.game, made either from
 * a title or as a paused test pattern with both screens filled. run_headless then advances that
 * machine through the step function it is given, and returns an empty result when there is no
 * machine. Profiling has to be switched on before the frames run, which start_emulator does as its
 * last act.
 */
#include "orvane/headless.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "orvane/frame_input.h"
#include "orvane/game.h"
#include "orvane_core/frame.h"
#include "orvane_core/graphics_device.h"
#include "orvane_core/front_end.h"
#include "orvane_gpu/raster/vulkan/create.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";
constexpr std::uint32_t top_colour = 0xFF2828DC;
constexpr std::uint32_t bottom_colour = 0xFFDC5A28;

// Two decimals and the largest unit giving at least 1, as the report shows.
std::string elapsed_text(std::uint64_t ns) { return platform::format_duration(ns, 2); }

}  // namespace

// Does by hand what a running program would do to show a picture: takes pages of the application's
// memory, maps them, fills them and points the screen at them. Of the colour only the low 24 bits
// are used.
void test_pattern_framebuffer(orvane_core::Machine& machine, std::uint32_t screen, std::uint32_t colour) {
    namespace mem = orvane_core::memory;
    const std::uint32_t width = screen == 0 ? 400 : 320;
    const std::uint32_t bytes = width * 240 * 4;
    // Rounds up to whole pages. With pages of 4096 bytes, screen 0 needs 384000 bytes or 93.75
    // pages and so takes 94, while screen 1 needs 307200 bytes, exactly 75.
    const std::uint32_t pages = (bytes + mem::page_size - 1) / mem::page_size;

    auto& physical = machine.memory.physical;
    const auto& region = physical.regions[mem::region_application];
    // The region may claim more pages than the page table holds; the smaller end keeps the index
    // below in range.
    std::uint32_t end = std::min<std::uint32_t>(region.first_page + region.page_count,
                                                static_cast<std::uint32_t>(physical.fcram_pages.size()));
    std::optional<std::uint32_t> first;
    std::uint32_t run = 0;
    for (std::uint32_t page = region.first_page; page < end; ++page) {
        // Looks for the first unbroken run of free pages, where 1 marks a page in use and sets the
        // count back. If 3 pages are needed and 5, 6 and 7 are free, the run is full at page 7 and
        // starts at 7 + 1 - 3 = 5.
        run = physical.fcram_pages[page] == 1 ? 0 : run + 1;
        if (run == pages) {
            first = page + 1 - pages;
            break;
        }
    }
    if (!first) {
        std::fputs("allocate test pattern framebuffer\n", stderr);
        std::abort();
    }
    // Marking the pages as used makes the call for the second screen find others.
    for (std::uint32_t page = *first; page < *first + pages; ++page) physical.fcram_pages[page] = 1;

    // The physical address. The mapping below keeps the same distance from the start of linear
    // memory as this has from the start of FCRAM.
    const std::uint32_t address = mem::fcram_base + *first * mem::page_size;
    mem::map_range(machine.memory, machine.kernel.linear_base + (address - mem::fcram_base), address,
                   pages * mem::page_size, mem::permission_read | mem::permission_write, mem::MemoryState::Continuous);
    const std::uint8_t pixel[4] = {0xFF, static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
                                   static_cast<std::uint8_t>(colour)};
    std::vector<std::uint8_t> fill(bytes);
    for (std::uint32_t i = 0; i < bytes; i += 4) std::copy(pixel, pixel + 4, fill.begin() + i);
    mem::write_physical(machine.memory, address, fill);
    // One buffer serves as both addresses. 960 is 240 * 4, the bytes of one 240-pixel line,
    // matching the size worked out above.
    orvane_core::set_buffer_swap(machine.gpu, screen, 0, address, address, 960, 0);
}

// Without a test pattern or a game on the command line this succeeds and leaves app.game as it
// was.
Result<void> start_emulator(App& app) {
    if (app.command_line.test_pattern) {
        auto config = machine_config_from_settings(app, app.settings);
        // Read now because the configuration is moved into the machine on the next line.
        bool hardware = config.hardware_rasterizer;
        auto machine = std::make_unique<orvane_core::Machine>(orvane_core::new_machine(std::move(config)));
        if (hardware) {
            // The pattern is no title: its pipelines are kept in no cache.
            const auto& device = machine->config.shared_device;
            auto created = orvane_gpu::raster::vulkan::create_hardware_rasterizer(
                machine->gpu, machine->config.resolution, device ? device->context : nullptr, std::nullopt);
            if (created) {
                platform::log::info(log_target, "the 3D draws on {}", *created);
            } else {
                // Not an error for the caller: the pattern is still set up and shown without the
                // hardware rasterizer.
                platform::log::warn(log_target, "the 3D can't draw on the GPU, {}", created.error());
            }
        }
        test_pattern_framebuffer(*machine, 0, top_colour);
        test_pattern_framebuffer(*machine, 1, bottom_colour);
        orvane_core::loader::RunningGame game;
        game.machine = std::move(machine);
        game.display_name = "test pattern";
        app.game.reset();
        app.game = std::move(game);
        // The statistics start afresh, so times from an earlier game don't run into this one.
        app.stats_since = shell_now(app);
        app.emulate_time = {};
        app.show_time = {};
        // No program is loaded into this machine, so there is nothing to step; the filled screens
        // are all it has to show.
        app.paused = true;
    } else if (app.command_line.game) {
        if (auto opened = open_game(app, *app.command_line.game); !opened) return opened;
    }
    // Reached by both branches, and skipped when no machine came out of them.
    if (app.command_line.profile && app.game && app.game->machine) app.game->machine->profile.emplace();
    return {};
}

namespace {

// The warnings a guest repeated were logged once each; their counts go to
// the log after the run, the most frequent first.
void log_repeated_warnings() {
    constexpr std::size_t shown = 20;
    auto repeats = platform::log::repeats();
    // The stable sort leaves places with equal counts in the order the log gave them.
    std::stable_sort(repeats.begin(), repeats.end(),
                     [](const platform::log::Repeat& a, const platform::log::Repeat& b) { return a.count > b.count; });
    for (std::size_t i = 0; i < repeats.size() && i < shown; ++i) {
        platform::log::info(log_target, "{} at 0x{:08X} happened {} times", repeats[i].kind, repeats[i].address,
                            repeats[i].count);
    }
    // With 23 places, 20 are listed and the last line says 3 more.
    if (repeats.size() > shown) {
        platform::log::info(log_target, "and {} more places repeated a warning", repeats.size() - shown);
    }
}

}  // namespace

// Stops at the requested count or at the first frame that doesn't complete, whichever comes first.
// The report is returned as text and not printed here.
HeadlessResult run_headless(App& app, std::uint64_t frames, FrameStep step) {
    HeadlessResult result;
    if (!app.game || !app.game->machine) return result;
    orvane_core::Machine& machine = *app.game->machine;

    auto t0 = std::chrono::steady_clock::now();
    // The value reported when zero frames are asked for, as the loop then never sets it.
    auto outcome = orvane_core::FrameOutcome::Completed;
    std::uint64_t played = 0;
    while (played < frames) {
        outcome = step(machine);
        // Counted before the outcome is tested, so the frame that stopped the run is part of the
        // number reported.
        played += 1;
        if (outcome != orvane_core::FrameOutcome::Completed) break;
    }
    auto elapsed = std::max(std::chrono::steady_clock::now() - t0, std::chrono::steady_clock::duration::zero());
    auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    double seconds = static_cast<double>(ns) / 1e9;

    result.report += fmt::format("{} after {} frames in {}\n", orvane_core::frame_outcome_name(outcome), played,
                                 elapsed_text(ns));
    // Ticks are taken as instructions: 536000000 of them in 2 seconds show as 268.0 MIPS.
    result.report += fmt::format("{:.1f} MIPS, {}\n", static_cast<double>(machine.ticks) / seconds / 1e6,
                                 orvane_core::status_line(machine));
    if (!machine.fatal_errors.empty()) {
        std::string joined;
        for (const auto& text : machine.fatal_errors) joined += (joined.empty() ? "" : "; ") + text;
        result.report += "fatal errors: " + joined + "\n";
    }
    if (machine.profile) {
        for (const auto& spot : orvane_core::profile_hotspots(machine, 10)) {
            result.report += fmt::format("  hot {:<8} 0x{:08X} {}\n", spot.thread, spot.address, spot.count);
        }
    }
    result.faulted = outcome == orvane_core::FrameOutcome::Faulted;
    // Wider than faulted: a run whose frames all completed still fails if the machine recorded a
    // fatal error on the way.
    result.failed = result.faulted || !machine.fatal_errors.empty();
    log_repeated_warnings();
    return result;
}

}  // namespace orvane

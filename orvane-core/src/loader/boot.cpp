// Booting a title, step by step in the order the steps are numbered below.
#include "orvane_core/loader/boot.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_core/config_pages.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/resources.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/loader/code_image.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/loader/native_choice.h"
#include "orvane_core/mods.h"
#include "orvane_core/plugin_3gx_loader.h"
#include "orvane_fs/open_dump.h"
#include "orvane_gpu/pack/texture_pack.h"
#include "platform/env.h"
#include "platform/log.h"

namespace orvane_core::loader {

namespace {

// Turns the path of a dump into a running game. The configuration is gathered first, from the
// settings, the companion dumps and any recording or replay request; then the image is opened and
// the update, mods and downloadable content are applied to it. A machine is built around that
// image, with memory, process state, code, stack and a main thread, before native code and drawing
// are chosen. The new game is held in locals until the last step hands it to the shell, so a
// failure on the way returns an error text without installing it. Optional parts such as GPU
// drawing log a warning and the boot goes on.
constexpr char target[] = "orvane_core::loader";
// The replay and recording lines belong to the shell's side of the log.
constexpr char shell_target[] = "orvane";

constexpr std::uint32_t linear_base_old = 0x14000000;
constexpr std::uint32_t linear_base_new = 0x30000000;
// The first kernel version that gets the new base: a title asking for 0x22C starts its linear heap
// at 0x30000000, one asking for 0x22B at 0x14000000.
constexpr std::uint16_t kernel_with_new_linear_base = 0x22C;
constexpr std::uint8_t new_3ds_platform = 2;

Result<void> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// Step 2: the companions from the matching library entry, else from the
// dump's folder.
struct Companions {
    CompanionDumps dumps;
    // Set only when a library entry matched; display_name_of prefers it to the title in the icon.
    std::optional<std::string> library_title;
};

// Paths are compared as written, without looking at the disk, so two spellings of the same file
// don't match and the search falls through to the dump's folder. When that finds nothing either,
// the result is empty and the title boots without companions.
Companions companions_of(BootShell& shell, const std::filesystem::path& dump) {
    for (BootLibraryEntry& entry : shell.library_entries()) {
        if (entry.dump == dump) return {std::move(entry.companions), std::move(entry.title)};
    }
    if (auto found = shell.find_companion_dumps(dump)) return {std::move(*found), std::nullopt};
    return {};
}

// Steps 3 and 5: a request of the shell, else the environment's.
struct Request {
    std::filesystem::path path;
    // Decides in step 29 whether a recording that can't start ends the boot or is merely logged.
    bool from_shell = false;
};

// The shell's request wins, and the environment variable is looked at only without one. An empty
// variable counts as unset.
std::optional<Request> request_from(std::optional<std::filesystem::path> pending, const char* variable) {
    if (pending) return Request{std::move(*pending), true};
    if (auto named = platform::env_var_nonempty(variable)) return Request{std::filesystem::path{*named}, false};
    return std::nullopt;
}

// Step 16: an empty process for the title.
void reset_process(kernel::Kernel& kernel, const orvane_fs::RomImage& image) {
    // A fresh kernel has no objects, handles or threads and hands out TLS
    // blocks from the first.
    kernel = kernel::new_kernel();
    kernel.program_id = image.program_id();
    kernel.process_id = kernel::guest_process_id;
    kernel.heap_end = kernel::initial_heap_end;
    const std::uint32_t linear =
        image.kernel_version() >= kernel_with_new_linear_base ? linear_base_new : linear_base_old;
    // Base and end are equal because nothing has been allocated in the linear heap yet.
    kernel.linear_base = linear;
    kernel.linear_end = linear;
    kernel.shared_device_memory = image.shared_device_memory();
    kernel.memory_region = image.memory_region();
}

// Step 25, while drawing in software: a pack that exists is worth a warning.
void warn_unused_texture_pack(const std::filesystem::path& folder) {
    std::error_code ec;
    // With the error code overload a missing folder doesn't throw. Missing, unreadable and empty
    // folders are all treated as having no pack, so no warning is given.
    std::filesystem::directory_iterator entries(folder, ec);
    if (ec || entries == std::filesystem::directory_iterator{}) return;
    platform::log::warn(target, "the texture pack in {} needs the 3D drawn on the GPU, it is left out",
                        folder.string());
}

// Step 27.
std::string display_name_of(BootShell& shell, const Companions& companions, const orvane_fs::RomImage& image,
                            const std::filesystem::path& dump) {
    // The first name that isn't empty wins: the library's title, then the icon's short title, then
    // the file name without its extension, so "demo.cci" becomes "demo".
    if (companions.library_title && !companions.library_title->empty()) return *companions.library_title;
    if (auto icon = orvane_fs::exefs_section(image, "icon")) {
        if (auto titles = shell.read_smdh(*icon); titles && !titles->short_title.empty()) return titles->short_title;
    }
    return dump.stem().string();
}

}  // namespace

const std::string_view software_drawing_notice =
    "The 3D can't be drawn on the GPU, as Vulkan isn't working on this computer, so it's drawn in software. Games "
    "run much slower that way, and texture packs are left out. Updating the graphics driver usually fixes it; the "
    "log says what went wrong. To draw in software without this message, turn off \"Draw the 3D on the GPU\" in "
    "Settings, Graphics.";

std::string older_library_notice(std::string_view display_name) {
    return fmt::format("{} was recompiled by an older version of Fennix Clash Recomp. Recompile it again from the "
                       "library to get the newest improvements.",
                       display_name);
}

// Indexed by the memory mode of the title: mode 0 gives 0x4000000 bytes, 64 MiB, and mode 2 gives
// 0x5000000, 80 MiB. A mode past the table falls back to the 64 MiB of mode 0.
std::uint32_t application_memory_size(std::uint8_t memory_mode) {
    constexpr std::array<std::uint32_t, 5> sizes{0x4000000, 0x6000000, 0x5000000, 0x4800000, 0x2000000};
    return memory_mode < sizes.size() ? sizes[memory_mode] : sizes[0];
}

std::uint8_t region_of_product_code(std::string_view product_code) {
    auto last = product_code.find_last_not_of(std::string_view{"\0 \t", 3});
    // The length is given because the set begins with a NUL; built from the literal alone, the
    // view would end there and be empty. Padding is skipped this way, so a code ending in 'P'
    // followed by NULs still gives 2. A code that is nothing but padding gives 1, as an unlisted
    // letter does.
    if (last == std::string_view::npos) return 1;
    switch (product_code[last]) {
    case 'J': return 0;
    case 'P': return 2;
    default: return 1;
    }
}

// Boots with the system clock; the overload below takes the clock from its caller.
Result<void> boot_title(BootShell& shell, const std::filesystem::path& dump_path) {
    return boot_title(shell, dump_path, platform::system_clock());
}

Result<void> boot_title(BootShell& shell, const std::filesystem::path& dump_path, const platform::Clock& clock) {
    // 1. Configuration, with the launch parameter moved over.
    MachineConfig config = shell.machine_config_from_settings();
    if (auto parameter = shell.take_launch_parameter()) config.launch_parameter = *parameter;

    // 2. Companion dumps.
    Companions companions = companions_of(shell, dump_path);
    // Copied, not moved, as companions is needed again for the display name in step 27.
    config.update_path = companions.dumps.update;
    config.dlc_paths = companions.dumps.dlc;
    config.dlp_child_path = companions.dumps.dlp_child;

    // 3. Recording request.
    std::optional<Request> recording = request_from(shell.take_pending_recording(), "ORVANE_RECORD");

    // 4. Clock: the host's local time now, fixed for a recording.
    const std::uint64_t clock_start = machine_clock_start(MachineConfig{}, clock);
    // Step 29 passes this same start value to the recording.
    if (recording) config.fixed_clock_ms = clock_start;

    // 5. Replay.
    std::optional<InputReplay> replay;
    // Read before the dump is opened, so a replay file that can't be read ends the boot early.
    // Unlike a failed recording, this is an error even when the request came from the environment.
    if (auto requested = request_from(shell.take_pending_replay(), "ORVANE_REPLAY")) {
        auto read = read_input_replay(requested->path);
        if (!read) return fail(fmt::format("could not read {}, {}", requested->path.string(), read.error()));
        platform::log::info(shell_target, "playing back the inputs in {}", requested->path.string());
        // The inputs are played back against the clock stored with them, not the host's present
        // time.
        config.fixed_clock_ms = read->clock_ms;
        replay = std::move(*read);
    }

    // 6. Dump.
    auto opened = orvane_fs::open_dump_mapped(dump_path);
    if (!opened) {
        return fail(fmt::format("could not open {}, {}", dump_path.string(), orvane_fs::to_string(opened.error())));
    }
    orvane_fs::RomImage image = std::move(*opened);

    // 7.
    platform::log::info(target, "loaded {}",
                        fmt::format("{} [{}] title={:016X} v{}", image.exheader_title(), image.product_code(),
                                    image.program_id(), image.ncch_version()));

    // 8. Update.
    ChangedCode changed;
    // Remembered for step 22, where choose_native_code is told how the code differs from the plain
    // dump. The update goes onto the image before the mods do.
    if (config.update_path) changed.update_attached = attach_update(image, *config.update_path);

    // 9. Mods.
    if (config.mods_enabled) {
        mods::lay_mods(image, config.data_folder);
    } else {
        platform::log::info(target, "game mods are disabled; using the unmodified title files");
    }

    // 10. Downloadable content.
    std::vector<DlcImage> dlc = attach_dlc(image, config.dlc_paths);

    // 11. Derived configuration.
    const std::uint32_t application_size = application_memory_size(image.memory_mode());
    if (image.platform() == new_3ds_platform) config.new_3ds = true;
    // Has to follow the line above, which may have just switched new_3ds on for a title that needs
    // it. Both must come before config is moved into the machine.
    if (config.new_3ds) config.report_new_3ds = true;
    config.region = region_of_product_code(image.product_code());

    // 12. Machine.
    auto machine = std::make_unique<Machine>(new_machine(std::move(config), clock));
    // The configuration now belongs to the machine, so the steps from here on read machine->config
    // and no longer the local one.
    machine->dlc = std::move(dlc);

    // 13 and 14. Cheats, then the enhancements for this build.
    load_cheats(*machine, image, enhancement_build_text(image));

    // 15. Memory sized for the title.
    machine->memory = memory::new_memory(machine->config.new_3ds ? 1 : 0, application_size);

    // 16. Process state.
    reset_process(machine->kernel, image);

    // 26, early: the configuration page reports the memory mode of the title
    // in the slot, so the title is there before the pages are written.
    machine->title = std::move(image);
    // The image has been moved from, so the later steps go through this reference. The machine
    // lives on the heap, so the reference stays good when the pointer to it is moved into the
    // game.
    const orvane_fs::RomImage& title = *machine->title;

    // 17. Configuration and shared pages.
    map_config_pages(*machine, application_size);

    // 18 and 19. Code image and main stack.
    auto code = map_code_image(*machine, title);
    if (!code) return fail(fmt::format("could not open {}, {}", dump_path.string(), to_string(code.error())));
    // Completes the record begun in step 8: whatever map_code_image reports about mods is weighed
    // together with the update when native code is chosen.
    changed.mod_changed = *code;
    if (auto stack = map_main_stack(*machine, title.stack_size()); !stack) {
        return fail(fmt::format("could not open {}, {}", dump_path.string(), to_string(stack.error())));
    }

    // 20. A 3GX plugin may start instead of the title.
    const std::uint32_t text_address = title.text().address;
    // Without a plugin the title starts at the beginning of its text section.
    const std::uint32_t entry = plugin_3gx_loader::find_3gx_plugin(*machine, title, text_address).value_or(text_address);

    // 21. Main thread.
    const std::uint32_t thread = kernel::create_thread(machine->kernel, "main", entry, main_stack_top, 0,
                                                       title.priority(), title.ideal_processor());
    machine->kernel.reschedule = true;
    // create_thread sees only the kernel and just picks the TLS address; the page behind it is set
    // up here, in the memory made in step 15.
    kernel::alloc_tls_page(machine->memory, machine->kernel.threads[thread]);
    platform::log::info(target, "entry 0x{:08X}, stack top 0x{:08X}, priority {}, {} MiB app memory", entry,
                        main_stack_top, title.priority(), application_size / 0x100000);

    // 22. Native code or the interpreter.
    const NativeChoice native = choose_native_code(*machine, changed);

    // 23. Hardware rasterizer.
    if (machine->config.hardware_rasterizer) {
        // A failure isn't fatal: the reason is logged, the boot goes on in software, and step 30
        // tells the player.
        auto created = create_hardware_rasterizer(machine->gpu, machine->config.resolution,
                                                  machine->config.shared_device, title.program_id());
        if (created) {
            platform::log::info(target, "drawing on {} through Vulkan", *created);
        } else {
            platform::log::warn(target, "{}, drawing in software", created.error());
        }
    }
    // Taken from the rasterizer that really exists, not from the setting, so a failed creation
    // counts as software drawing in steps 25 and 30.
    const bool drawing_on_gpu = machine->gpu.rasterizer != nullptr;

    // 24. Frame interpolation.
    if (machine->config.frame_interpolation) {
        if (set_frame_interpolation(machine->gpu, true)) {
            platform::log::info(target, "frame interpolation on");
        } else {
            platform::log::warn(target,
                                "frame interpolation takes the 3D drawn on the GPU and shown with Vulkan, it is off");
        }
    }

    // 25. Texture pack. Packs are drawn by the hardware rasterizer only.
    if (machine->config.data_folder && machine->config.mods_enabled && machine->config.texture_packs) {
        auto folder = mods::textures_dir(*machine->config.data_folder, title.program_id());
        // In software the pack isn't loaded at all; the folder is only looked into, to see whether
        // a warning is due.
        if (!drawing_on_gpu) {
            warn_unused_texture_pack(folder);
        } else if (auto pack = orvane_gpu::pack::load_texture_pack(folder)) {
            orvane_gpu::set_texture_pack(machine->gpu, std::move(pack));
        }
    }

    // 27 and 28. Display name and the running-game record.
    RunningGame game;
    game.display_name = display_name_of(shell, companions, title, dump_path);
    game.dump = dump_path;
    game.replay = std::move(replay);
    // Monotonic time, so time played measured from here isn't upset by changes to the host's wall
    // clock.
    game.started_ns = clock.monotonic_ns();

    // 29. Recording.
    if (recording) {
        // Left until the machine is complete, so a boot that failed earlier hasn't started a
        // recording.
        auto started = start_input_recording(recording->path, clock_start);
        if (started) {
            platform::log::info(shell_target, "recording the inputs to {}", recording->path.string());
            game.recording = std::move(*started);
        } else if (recording->from_shell) {
            // A recording asked for through the shell is a condition of the boot: the finished
            // machine is dropped and the error returned. One named by the environment is given up
            // with a warning and the game starts anyway.
            return fail(fmt::format("could not start recording to {}, {}", recording->path.string(), started.error()));
        } else {
            platform::log::warn(shell_target, "could not record to {}, {}", recording->path.string(), started.error());
        }
    }

    // 30. Notices for the player.
    std::vector<std::string> notices;
    // Shown only if GPU drawing was wanted and failed; a player who turned it off isn't told.
    if (machine->config.hardware_rasterizer && !drawing_on_gpu) notices.emplace_back(software_drawing_notice);
    // An unset generation gives no notice, and neither does the newest one.
    if (native.generation && *native.generation < newest_generation) {
        notices.push_back(older_library_notice(game.display_name));
    }
    // Both notices can apply at once, so they go out in a single call, separated by a blank line.
    if (!notices.empty()) shell.set_notice(fmt::format("{}", fmt::join(notices, "\n\n")));

    // 31. Installation.
    game.machine = std::move(machine);
    // Taken before game is moved away. It refers to the heap object, not to the pointer in game,
    // so the move doesn't disturb it.
    Machine& installed = *game.machine;
    shell.install_running_game(std::move(game));
    // The steps from here on follow the installation, so the camera, microphone and room are
    // attached to a machine the shell already holds.
    shell.forget_capture_sources();
    shell.attach_camera(installed);
    shell.attach_microphone(installed);
    shell.attach_room(installed);
    shell.reset_play_state();
    return {};
}

}  // namespace orvane_core::loader

// Building the machine.
#include "orvane_core/machine.h"
#include "orvane_core/cheats/engine.h"
#include "orvane_core/plugin_3gx_loader.h"
#include "orvane_core/services/gsp.h"

#include "orvane_core/services/hid.h"
#include "orvane_core/services/ir.h"
#include "orvane_core/services/ir_rst.h"
#include "orvane_core/services/keyboard.h"
#include "orvane_core/services/shared_font.h"
#include "orvane_core/services/cam.h"
#include "orvane_core/services/csnd.h"
#include "orvane_core/services/dsp.h"
#include "orvane_core/services/mic.h"
#include "orvane_core/services/dlp.h"
#include "orvane_core/services/uds_pump.h"
#include "platform/env.h"

namespace orvane_core {

namespace {

// Milliseconds from 1900-01-01 to 1970-01-01, the console clock's origin.
constexpr std::uint64_t ms_1900_to_1970 = 2'208'988'800'000;

}  // namespace

Machine::Machine() = default;
Machine::Machine(Machine&&) = default;
Machine& Machine::operator=(Machine&&) = default;
Machine::~Machine() = default;

MachineConfig default_machine_config() { return MachineConfig{}; }

std::uint64_t machine_clock_start(const MachineConfig& config, const platform::Clock& clock) {
    if (config.fixed_clock_ms) return *config.fixed_clock_ms;
    // Whole milliseconds of UTC since 1970; earlier times count as 1970.
    std::int64_t utc_ns = clock.utc_ns();
    std::uint64_t since_1970_ms = utc_ns > 0 ? static_cast<std::uint64_t>(utc_ns) / 1'000'000 : 0;
    // The offset may be negative; the sum wraps like the guest's own clock.
    auto offset_ms = static_cast<std::uint64_t>(std::int64_t{clock.local_offset_seconds()} * 1000);
    return since_1970_ms + ms_1900_to_1970 + offset_ms;
}

void cancel_spin_snapshot(Machine& machine) {
    machine.spin_snapshot.reset();
    memory::end_write_log(machine.memory);
}

Machine new_machine(MachineConfig config) { return new_machine(std::move(config), platform::system_clock()); }

Machine new_machine(MachineConfig config, const platform::Clock& clock) {
    Machine machine;

    // 1. Real-time clock.
    machine.rtc_base_ms = machine_clock_start(config, clock);
    machine.depth_3d = config.depth_3d;  // the 3D slider as configured

    // 2. Spin switches. Only the exact text "0" turns the native probe off;
    // anything else, unreadable text included, leaves it on.
    bool probe_off = platform::env_var("ORVANE_SPIN") == std::optional<std::string>{"0"};
    machine.spin_next_probe = config.spin_detection ? 0 : never;
    machine.spin_check_tick = config.spin_detection && !probe_off ? 0 : never;
    machine.spin_decision = spin::decide_spin_skip;

    // 3. Service states that depend on the configuration.
    machine.fs.user_folder = config.data_folder ? *config.data_folder / "user" : std::filesystem::path{"user"};
    // Nothing changes the plugin switch's permission after this.
    machine.plugin_loader.enabled = config.plugins_3gx_enabled;
    machine.plugin_loader.allowed = config.plugins_3gx_enabled;

    // 4. Memory.
    machine.memory = memory::new_memory(config.new_3ds ? 1 : 0, boot_application_size);

    // 5. Kernel, CPU state and run-loop bookkeeping.
    machine.kernel = kernel::new_kernel();
    machine.cpu = orvane_cpu::CpuState{};
    machine.ticks = 0;

    // 6 and 7. The GPU and its hooks.
    machine.gpu = create_gpu();
    machine.gpu_hooks = std::make_unique<SoftwareGpuHooks>();
    machine.worker_pool = std::make_unique<platform::WorkerPool>();
    machine.gpu_calls.locate_screen = orvane_gpu::locate_screen;
    machine.gpu_calls.locate_screen_in_between = orvane_gpu::locate_screen_in_between;
    machine.gpu_calls.screen_picture_from_gpu = orvane_gpu::screen_picture_from_gpu;
    services::install_gsp_calls(machine.gpu_calls);

    // The shared font follows its block wherever the game maps it.
    machine.relocate_shared_font = services::shared_font::relocate_shared_font;
    // Exiting the process undoes a loaded 3GX plugin.
    machine.unload_3gx_plugin = plugin_3gx_loader::unload_3gx_plugin;
    // The frame's input reaches the game through the HID block; APT's
    // keyboard requests wait in the machine for the player's answer.
    machine.devices.update_hid = services::update_hid;
    machine.keyboard = services::software_keyboard_calls();
    // The status line counts the modules ldr:ro has registered.
    machine.devices.module_count = [](const Machine& m) { return services::ldr_ro_module_count(m.ldr_ro); };
    // The cheats run once a frame, before any guest code of the frame.
    machine.devices.run_cheats = cheats::run_cheats;

    // The audio devices the run loop ticks.
    machine.devices.dsp_running = services::dsp_running;
    machine.devices.dsp_tick = services::dsp_tick;
    machine.devices.signal_dsp_interrupt = services::signal_dsp_interrupt;
    machine.devices.csnd_tick = services::csnd_tick;
    machine.devices.update_microphone = services::update_microphone;
    machine.devices.update_cameras = services::update_cameras;
    // ir:rst and the Circle Pad Pro on ir:USER sample the frame's input at
    // the game's periods.
    machine.devices.update_ir_rst = services::update_ir_rst;
    machine.devices.update_circle_pad_pro = services::update_circle_pad_pro;
    // Local wireless and the Download Play host over the room, after the
    // other devices.
    machine.devices.uds_room_pump = services::uds_room_pump;
    machine.devices.dlp_host_pump = services::dlp_host_pump;

    // 8. Every slot starts empty; the configuration is kept.
    machine.config = std::move(config);
    return machine;
}

}  // namespace orvane_core

#pragma once
// The whole emulated console of one running game. One plain record owns
// every part; everything here runs on the thread that owns it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvane_core/cheats/cheat_list.h"
#include "orvane_core/camera_source.h"
#include "orvane_core/console_input.h"
#include "orvane_core/devices.h"
#include "orvane_core/gpu.h"
#include "orvane_core/gpu_calls.h"
#include "orvane_core/interpreted_hints.h"
#include "orvane_core/interpreter.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/machine_config.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/microphone_source.h"
#include "orvane_core/native_seam.h"
#include "orvane_core/plugin_3gx_seam.h"
#include "orvane_core/services/apt.h"
#include "orvane_core/services/boss.h"
#include "orvane_core/services/cam_state.h"
#include "orvane_core/services/cecd.h"
#include "orvane_core/services/csnd_state.h"
#include "orvane_core/services/dispatch.h"
#include "orvane_core/services/dlp_state.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/services/dsp_aac.h"
#include "orvane_core/services/dsp_state.h"
#include "orvane_core/services/gsp_state.h"
#include "orvane_core/services/hid_state.h"
#include "orvane_core/services/ir_rst_state.h"
#include "orvane_core/services/ir_user_state.h"
#include "orvane_core/services/keyboard.h"
#include "orvane_core/services/ldr_ro.h"
#include "orvane_core/services/mic_state.h"
#include "orvane_core/services/nfc_state.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/services/uds_state.h"
#include "orvane_core/services/y2r_state.h"
#include "orvane_core/services/plugin_loader_state.h"
#include "orvane_core/services/shared_font_relocation.h"
#include "orvane_core/services/srv.h"
#include "orvane_core/spin/probe.h"
#include "orvane_cpu/state.h"
#include "orvane_fs/rom_image.h"
#include "platform/clock.h"
#include "platform/worker_pool.h"

namespace orvane_core {

inline constexpr char log_target[] = "orvane_core";

inline constexpr std::uint64_t ticks_per_second = 268'111'856;
inline constexpr std::uint64_t frame_ticks = 4'481'136;
inline constexpr std::uint64_t device_ticks = 1'310'720;
inline constexpr std::uint64_t slice_ticks = 560'142;
inline constexpr std::uint32_t boot_application_size = 0x4000000;
inline constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// What loop detection compares: everything an instruction can change in the
// CPU state, and where it was taken.
struct CpuSnapshot {
    std::array<std::uint32_t, 16> regs{};
    bool n = false;
    bool z = false;
    bool c = false;
    bool v = false;
    bool q = false;
    std::uint8_t ge = 0;
    bool thumb = false;
    std::array<orvane_cpu::SpLr, orvane_cpu::bank_count> banked_sp_lr{};
    std::array<orvane_cpu::Psr, orvane_cpu::bank_count> banked_spsr{};
    std::array<std::uint32_t, 5> fiq_r8_r12{};
    std::array<std::uint32_t, 5> user_r8_r12{};
    std::array<std::uint32_t, 32> vfp{};
    std::uint32_t fpscr = 0;
    std::uint32_t fpexc = 0;
    std::optional<std::uint32_t> exclusive;
    std::uint8_t hint_flag = 0;
    std::uint32_t thread = 0;   // index of the thread it was taken on
    std::uint32_t address = 0;  // that thread's address then
    std::uint32_t visits = 0;
    bool retaken = false;
    bool operator==(const CpuSnapshot&) const = default;
};

// Where the last native spin probe failed.
struct ProbeSite {
    std::uint32_t thread = 0;
    std::uint32_t return_address = 0;
    std::uint64_t svc_count = 0;  // supervisor calls of one pass
    bool operator==(const ProbeSite&) const = default;
};

struct Machine {
    // Made, moved and released in machine.cpp: done inline, every file that
    // holds a machine would compile the construction, move and release of
    // every member below, the bulk of its own compile time.
    Machine();
    Machine(Machine&&);
    Machine& operator=(Machine&&);
    ~Machine();

    MachineConfig config;
    memory::Memory memory;
    kernel::Kernel kernel;
    orvane_cpu::CpuState cpu;
    std::uint64_t ticks = 0;  // of the 268,111,856 Hz clock
    Interpreter interpreter = cpu_interpreter();
    ConsoleInput input;  // the frame's input, stored by the shell before run_frame

    Gpu gpu;
    std::unique_ptr<GpuHooks> gpu_hooks;
    GpuCalls gpu_calls;
    DeviceCalls devices;
    // Shared by the GPU's draws (large shading batches, geometry shading,
    // rasterizer bands); lent to each command list.
    std::unique_ptr<platform::WorkerPool> worker_pool;

    // The attached native library's runner; empty runs everything on the
    // interpreter.
    std::unique_ptr<NativeRunner> runner;

    // Native spin skipping.
    std::uint64_t spin_check_tick = 0;  // `never` while the native probe is off
    bool force_host_tick = false;
    std::optional<ProbeSite> probe_site;
    std::uint64_t probe_backoff = 0;
    // Asked by the native GetSystemTick service when the pass history
    // repeats; empty never skips.
    spin::SpinDecision spin_decision;
    std::optional<spin::SpinRecord> spin_record;  // the last loop found
    std::unique_ptr<spin::ProbeWorkspace> probe_workspace;  // made by the first probe
    std::uint64_t spin_skips = 0;  // passes skipped

    // Run-loop bookkeeping.
    std::uint64_t frame_deadline = frame_ticks;
    std::uint64_t device_deadline = device_ticks;
    std::uint64_t slice_deadline = slice_ticks;
    bool exited = false;
    bool faulted = false;
    std::array<std::uint32_t, 64> pc_history{};  // pass start addresses, Thumb with bit 0; 0 empty
    std::uint64_t pc_history_position = 0;        // counts modulo 64
    std::optional<std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> profile;
    std::uint32_t profile_samples = 0;
    std::map<std::uint32_t, std::uint32_t> unmapped_seen;
    std::map<std::uint32_t, std::uint32_t> undefined_seen;
    std::vector<std::string> fatal_errors;
    std::uint64_t interpreted_count = 0;
    // run_frame runs consecutive plain interpreted passes in one inner loop;
    // off, every pass goes the whole way (tests compare the two).
    bool fuse_plain_passes = true;
    std::uint64_t native_ticks = 0;
    std::uint64_t spin_skipped_ticks = 0;
    std::uint64_t spin_next_probe = 0;  // `never` while loop detection is off
    std::uint64_t spin_backoff = 0;
    std::optional<CpuSnapshot> spin_snapshot;
    std::uint64_t frame_count = 0;
    // The emulated rate: frames counted since the window began (the host's
    // monotonic clock, 0 before the first frame), and the last rate found.
    std::uint32_t rate_frames = 0;
    std::uint64_t rate_since_ns = 0;
    float emulated_fps = 0.0f;
    // The 3D slider, 0.0 to 1.0, as the shell last set it.
    float depth_3d = 0.0f;
    std::uint64_t interpolation_frames = 0;
    std::uint64_t last_change_frame = 0;
    ScreenSurface last_top_framebuffer;
    std::optional<std::array<std::uint32_t, 5>> last_interpolation_counts;
    bool interpolate_now = false;
    std::uint64_t interpolated_frames = 0;
    // The screen surfaces of the last captures: top left eye, bottom, top
    // right eye.
    std::array<ScreenSurface, 3> kept_screens{};

    // The real-time clock at ticks 0: milliseconds since 1900-01-01 00:00
    // local time.
    std::uint64_t rtc_base_ms = 0;
    bool gsp_force_black = false;  // the screens are forced black
    std::uint16_t emulation_speed = 100;  // percent, set by the guest
    std::string guest_output;             // what the guest wrote through OutputDebugString

    services::SrvState srv;
    services::UnhandledCommands unhandled_commands;  // counts of requests no handler served
    services::CsndState csnd;
    services::GspState gsp;
    services::HidState hid;
    services::IrRstState ir_rst;
    services::IrUserState ir_user;  // with the emulated Circle Pad Pro
    services::fs::FsState fs;
    services::AptState apt;
    services::CecdState cecd;
    services::BossState boss;
    // What APT calls to start the software keyboard.
    services::SoftwareKeyboardCalls keyboard = services::missing_software_keyboard();
    services::PluginLoaderState plugin_loader;
    services::LdrRoState ldr_ro;  // the CRO registry and the modules copied into FCRAM
    // The title's cheats in file order, then the built-in enhancements.
    std::vector<cheats::Cheat> cheats;
    services::NfcState nfc;
    services::UdsState uds;  // local wireless; every number 0 until the first initialize
    services::DlpServer dlp;  // the Download Play host
    // The room the shell attached; outside the saved state.
    std::optional<room::RoomLink> room_link;
    // The software-keyboard request waiting for the player's answer.
    std::optional<services::PendingKeyboard> keyboard_request;
    services::DspState dsp;  // the 24 voices and the mixer start as a new console's
    services::AacDecoderState dsp_aac;  // made on the first AAC request, never saved
    services::MicState mic;
    // What the game's microphone hears; none is silence. Attached by the
    // shell.
    std::optional<MicrophoneSource> microphone;
    services::CamState cam;
    // Where the cameras' pictures come from; the shell fills, replaces or
    // empties it between frames.
    std::unique_ptr<CameraSource> camera;
    services::Y2rState y2r;  // the YUV-to-RGB converter

    // Reached by the supervisor calls; empty until the shared font and the
    // 3GX plugin loader provide them.
    services::RelocateSharedFont relocate_shared_font;
    Unload3gxPlugin unload_3gx_plugin;

    // The running title's opened dump, placed by the boot; empty on a machine
    // no title was booted on.
    std::optional<orvane_fs::RomImage> title;
    // The attached downloadable-content titles, in the order of their paths.
    std::vector<loader::DlcImage> dlc;

    // Keep this member last: members go in reverse order, so the hints are
    // saved before anything else of the machine is released.
    HintsSlot hints;
};

// The clock start of a machine built now: the fixed clock when given, else
// the host's local time in milliseconds since 1900 (a time before 1970 counts
// as 1970).
std::uint64_t machine_clock_start(const MachineConfig& config, const platform::Clock& clock);

// Cancels loop detection: the snapshot goes, and with it the write log that
// lives exactly as long as it. The scheduler calls it after a switch, the
// run loop at its cancel points.
void cancel_spin_snapshot(Machine& machine);

// Builds the machine from the host's clock and environment. Nothing is
// mapped and no thread exists until a title boots.
Machine new_machine(MachineConfig config);
Machine new_machine(MachineConfig config, const platform::Clock& clock);

}  // namespace orvane_core

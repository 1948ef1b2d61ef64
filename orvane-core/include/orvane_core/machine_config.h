#pragma once
// The one record a machine is built from. The shell and the loader fill it;
// the machine keeps a copy for the services that read it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/interpreted_hints.h"
#include "orvane_core/loader/native_seams.h"
#include "orvane_core/recompiled/runner.h"
#include "vantrel/abi/recomp_abi.h"

namespace orvane_core {

// Recompiled code linked into the executable itself; the game's executable
// links none.
struct LinkedCode {
    std::uint64_t title_id = 0;
    std::uint32_t abi_version = 0;
    std::uint32_t generation = 0;
    const vantrel::abi::Entry* entries = nullptr;
    std::uint32_t entry_count = 0;
    const vantrel::abi::Module* modules = nullptr;
    std::uint32_t module_count = 0;
    const vantrel::abi::Origins* origins = nullptr;
};

// The presenter's graphics device, shared with the hardware rasterizer; its
// owner defines it.
struct GraphicsDevice;

struct MachineConfig {
    std::optional<LinkedCode> linked_code;
    // The clock's start in milliseconds since 1900-01-01 00:00 local time; a
    // replay passes the one it recorded.
    std::optional<std::uint64_t> fixed_clock_ms;
    std::vector<std::filesystem::path> dlc_paths;
    std::string user_name = "Orvane";
    std::optional<std::filesystem::path> recompiled_path;
    std::optional<std::filesystem::path> data_folder;
    std::optional<std::filesystem::path> update_path;
    std::optional<std::filesystem::path> dlp_child_path;
    std::map<std::uint64_t, std::vector<std::string>> enhancements;  // by title id: the names switched on
    std::shared_ptr<GraphicsDevice> shared_device;
    std::uint64_t console_id = 0x4F52000000000001;
    float depth_3d = 0.0f;  // the 3D slider, 0.0 to 1.0
    std::uint32_t resolution = 1;
    bool new_3ds = false;  // 256 MiB of FCRAM instead of 128
    bool report_new_3ds = false;
    bool recompiled = false;  // native code may run
    bool hardware_rasterizer = false;
    bool mods_enabled = true;
    bool plugins_3gx_enabled = true;
    bool texture_packs = true;
    bool frame_interpolation = false;
    std::optional<std::array<std::uint8_t, 16>> launch_parameter;
    bool spin_detection = true;
    std::uint8_t region = 1;    // 0 Japan, 1 Americas, 2 Europe
    std::uint8_t language = 1;  // 1 English
    // How the loader wraps a loaded library into the machine's runner, and
    // how it opens a library's interpreted-address hints; the defaults are
    // this build's: the library runner, and no hints store.
    loader::NativesSwitch natives_switch = recompiled::natives_switch;
    LoadInterpretedHints load_hints = nullptr;
};

MachineConfig default_machine_config();

}  // namespace orvane_core

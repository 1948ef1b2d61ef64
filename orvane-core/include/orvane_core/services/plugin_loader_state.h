#pragma once
// One record for the plugin loader's control service "plg:ldr" and the 3GX
// plugin loader: whether loading is on, the parameters for the next load,
// and what a load changed in the machine so that unloading can undo it.
// Fields in the order saved states record them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace orvane_core::services {

struct PluginLoaderState {
    bool enabled = false;
    // Fixed when the machine is built: while clear, plg:ldr may not change
    // `enabled`.
    bool allowed = false;
    bool loaded = false;
    bool is_default_plugin = false;
    std::string plugin_path;  // the host file of the loaded plugin; empty when none
    std::string load_path;    // the path SetLoadParameters gave
    std::uint32_t process_id = 0xFFFFFFFF;  // where the plugin was loaded; none while unloaded
    std::uint8_t memory_strategy = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> memory_block;  // physical address, size
    std::uint32_t hook_address = 0;
    std::uint32_t executable_size = 0;
    std::uint32_t heap_size = 0;
    bool load_parameters_set = false;  // a load request is waiting
    bool no_flash = false;
    std::uint8_t requested_memory_strategy = 0;  // 0 to 15
    std::uint32_t title_low_id = 0;
    std::array<std::uint32_t, 32> config{};  // the plugin's arguments
    std::optional<std::pair<std::uint32_t, std::uint32_t>> hooked_words;
    std::optional<std::uint32_t> saved_app_memory;
    bool operator==(const PluginLoaderState&) const = default;
};

}  // namespace orvane_core::services

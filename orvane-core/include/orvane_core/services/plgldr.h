#pragma once
// "plg:ldr", the service through which 3GX plugins talk to the plugin
// loader. It keeps the loader's state and answers; loading is the loader's.
//
// Log target "orvane_core::services::plgldr".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/plugin_loader_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services::plgldr {

inline constexpr char log_target[] = "orvane_core::services::plgldr";
inline constexpr std::uint32_t loader_version = 0x01000002;  // 1.0.2

struct MappedBuffer {
    std::uint32_t descriptor = 0;
    std::uint32_t address = 0;
    std::uint32_t size = 0;  // descriptor >> 4
    bool operator==(const MappedBuffer&) const = default;
};

// The request's mapped-buffer descriptors in order. The walk never leaves the
// translate words the header counts, nor the 64-word command buffer.
std::vector<MappedBuffer> mapped_buffers(memory::Memory& memory, CommandBuffer buffer, std::uint32_t header);

// min(size, limit) bytes at the address, cut at the first NUL, as UTF-8 with
// what is invalid replaced.
std::string read_guest_text(memory::Memory& memory, std::uint32_t address, std::uint32_t size, std::uint32_t limit);

// What command 10 tells the game: the loaded plugin's path below the SD card
// or the data folder, with "/" in front and "/" between names; the load path
// when nothing is loaded.
std::string plugin_path_text(const PluginLoaderState& state, const std::filesystem::path& user_folder,
                             const std::optional<std::filesystem::path>& data_folder);

}  // namespace orvane_core::services::plgldr

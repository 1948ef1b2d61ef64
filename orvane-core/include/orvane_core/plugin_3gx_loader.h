#pragma once
// Loading a 3GX plugin into the title's process. The plugin's executable
// goes to 0x07000000 behind a 256-byte header block, a bootloader to
// 0x06FFF000 and its heap to 0x06000000, all in one FCRAM block; the title's
// entry point jumps to the bootloader, which checks the plugin, starts it
// and then runs the title. Exiting the process unloads it again.
//
// What the load changed is kept in the machine's `PluginLoaderState`, so the
// unload undoes exactly that, also after a saved state was restored.
//
// Log target "orvane_core::plugin_3gx_loader".
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "orvane_core/plugin_3gx.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::plugin_3gx_loader {

inline constexpr char log_target[] = "orvane_core::plugin_3gx_loader";

inline constexpr std::uint32_t heap_address = 0x06000000;
inline constexpr std::uint32_t bootloader_address = 0x06FFF000;
inline constexpr std::uint32_t executable_address = 0x07000000;
inline constexpr std::uint32_t code_address = 0x07000100;
inline constexpr std::uint32_t header_block_size = 0x100;
inline constexpr std::size_t bootloader_words = 103;
// Plugin files are read whole; no plugin that fits its largest memory
// region (10 MiB) comes near this.
inline constexpr std::uint64_t file_limit = 64 * 1024 * 1024;

// The bootloader with 0xDEAD0000 + n in slot n's first word.
extern const std::array<std::uint32_t, bootloader_words> bootloader_template;

enum class PluginErrorKind : std::uint8_t {
    InvalidFile,
    Unreadable,
    NotCompatible,
    WrongTitle,
    Homebrew,
    NoChecksumFunction,
    AlreadyMapped,
    NoFcram,
    MapFailed,
};

struct PluginError {
    PluginErrorKind kind = PluginErrorKind::InvalidFile;
    std::string cause;  // the file error's or the host's text, where the message has one
    bool operator==(const PluginError&) const = default;
};

std::string to_string(const PluginError& error);

// The executable's and the heap's sizes for a parsed plugin.
struct PluginLayout {
    std::uint32_t executable_size = 0;  // E
    std::uint32_t heap_size = 0;        // H; 0 when E and the bootloader fill the region
    std::uint32_t region_size = 0;      // Q
};
PluginLayout plugin_layout(const plugin_3gx::PluginHeader& header);

// The bootloader for this plugin, title entry and saved entry words.
std::array<std::uint32_t, bootloader_words> fill_bootloader(const plugin_3gx::PluginHeader& header,
                                                            std::uint32_t entry,
                                                            std::array<std::uint32_t, 2> entry_words,
                                                            bool skip_signal);

// Loads the plugin file into the running title; on an error nothing of the
// plugin stays in guest memory or FCRAM.
std::expected<void, PluginError> load_3gx_plugin(Machine& machine, const orvane_fs::RomImage& image,
                                                 std::uint32_t entry, const std::filesystem::path& path,
                                                 bool default_plugin);

// Looks for a plugin for the booting title and loads the first that loads:
// the start address 0x06FFF000 when one did, none when the title starts at
// its own entry.
std::optional<std::uint32_t> find_3gx_plugin(Machine& machine, const orvane_fs::RomImage& image,
                                             std::uint32_t entry);

// Undoes a load; nothing happens while no plugin is loaded.
void unload_3gx_plugin(Machine& machine);

}  // namespace orvane_core::plugin_3gx_loader

#pragma once
// What the boot calls of parts that are not in this build yet. Each says
// what is missing and gives the answer the boot can carry on with: the GPU
// draws in software, no texture pack loads, and replays and recordings are
// refused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/console_input.h"
#include "orvane_core/gpu.h"
#include "orvane_core/machine_config.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::loader {

// A replay of recorded inputs: the console clock the recording started
// with, the frame it ends at (none keeps giving the last input), the input
// changes in frame order, the next change to take and the input in force.
struct InputReplay {
    std::filesystem::path path;
    std::uint64_t clock_ms = 0;
    std::optional<std::uint64_t> end_frame;
    std::vector<std::pair<std::uint64_t, ConsoleInput>> changes;
    std::size_t cursor = 0;
    ConsoleInput current;
};

// A running recording of the inputs.
struct InputRecording {
    std::filesystem::path path;
};

// The hardware rasterizer: the device's name, or why the GPU keeps drawing in
// software. This build has none: "the hardware rasterizer is not in this
// build".
std::expected<std::string, std::string> create_hardware_rasterizer(Gpu& gpu, std::uint32_t resolution,
                                                                   const std::shared_ptr<GraphicsDevice>& device,
                                                                   std::uint64_t title_id);
// Asks for frame interpolation and gives whether it is on: it needs the
// hardware rasterizer, so it stays off here.
bool set_frame_interpolation(Gpu& gpu, bool on);

// The title's cheats from its cheats file in the data folder, then the
// built-in enhancements for `build`, into the machine's list.
void load_cheats(Machine& machine, const orvane_fs::RomImage& image, std::string_view build);

// "update 1.2" for a title with an update attached (its version's major and
// minor numbers), else "rev" and the remaster version.
std::string enhancement_build_text(const orvane_fs::RomImage& image);

// Reading a recording for playback: "input replays are not in this build
// yet".
std::expected<InputReplay, std::string> read_input_replay(const std::filesystem::path& path);
// Starting a recording: "input recording is not in this build yet".
std::expected<InputRecording, std::string> start_input_recording(const std::filesystem::path& path,
                                                                 std::uint64_t clock_ms);

}  // namespace orvane_core::loader

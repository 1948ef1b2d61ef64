#pragma once
// What the boot calls of parts outside the loader. Those not in this build
// yet say what is missing and give the answer the boot can carry on with:
// the GPU draws in software and no texture pack loads.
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
#include "orvane_core/replay/recording.h"
#include "orvane_core/machine_config.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::loader {

// The recording and the replay the boot starts.
using replay::InputRecording;
using replay::InputReplay;

// The hardware rasterizer on the machine's shared device, or on a device of
// its own without one: its description, or why the GPU keeps drawing in
// software.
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

// Reading a recording for playback.
std::expected<InputReplay, std::string> read_input_replay(const std::filesystem::path& path);
// Starting a recording with the clock start the machine boots with.
std::expected<InputRecording, std::string> start_input_recording(const std::filesystem::path& path,
                                                                 std::uint64_t clock_ms);

}  // namespace orvane_core::loader

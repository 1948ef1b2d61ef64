#pragma once
// Booting a title: from the path of a game dump to a running game installed
// in the shell. Four problems end the boot with a text (a replay that can't
// be read, a dump that can't be opened, a code image that does not fit, a
// recording the shell asked for that can't start); everything else is logged
// and the boot carries on without the part concerned.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "orvane_core/error.h"
#include "orvane_core/loader/boot_shell.h"
#include "platform/clock.h"

namespace orvane_core::loader {

// The application memory of an exheader memory mode (0 to 4; others as 0).
std::uint32_t application_memory_size(std::uint8_t memory_mode);

// The console region a product code's last letter names: "J" Japan (0), "P"
// Europe (2), anything else and an empty code the Americas (1). Trailing NUL
// bytes and blanks are skipped.
std::uint8_t region_of_product_code(std::string_view product_code);

// The shell's notice for a library of an older generation.
std::string older_library_notice(std::string_view display_name);
// The shell's notice when the 3D can't be drawn on the GPU.
extern const std::string_view software_drawing_notice;

// Opens the dump and boots it; on success the running game is installed in
// the shell.
Result<void> boot_title(BootShell& shell, const std::filesystem::path& dump_path);
Result<void> boot_title(BootShell& shell, const std::filesystem::path& dump_path, const platform::Clock& clock);

}  // namespace orvane_core::loader

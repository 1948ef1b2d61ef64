#pragma once
// The text a player pastes into a problem report: the game and its release,
// the computer, the GPU, this program's version, whether recompiled code
// ran, two lines for the player to fill in and the end of the log.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane_core {
struct Machine;
}

namespace orvane {

inline constexpr char program_version[] = "v1.0.2";
// The log lines a report carries at most, the newest.
inline constexpr std::size_t report_log_lines = 40;

// The release's region from the product code's last character (NULs at the
// end skipped): "USA", "JPN", "EUR", "TWN", "World", "CHN", "KOR", else
// "unknown".
std::string region_name(std::string_view product_code);

// The processor's brand string; empty on a processor that gives none.
std::string cpu_brand();

// The report for the game of that name on that machine (none: no game),
// with the log ring (oldest first) and GPU text the logger holds.
std::string report_text(std::string_view name, const orvane_core::Machine* machine);
std::string report_text(std::string_view name, const orvane_core::Machine* machine,
                        std::span<const std::string> log_ring, const std::optional<std::string>& gpu);

}  // namespace orvane

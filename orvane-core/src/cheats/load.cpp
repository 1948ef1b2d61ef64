// The boot's cheats: the title's cheats file, then the built-in
// enhancements for this build.
#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "orvane_core/cheats/enhancements.h"
#include "orvane_core/loader/boot_seams.h"
#include "orvane_core/machine.h"
#include "platform/log.h"

namespace orvane_core::loader {

namespace {
constexpr char target[] = "orvane_core::loader";
}

// The file's cheats replace the list and the enhancements are added behind them. Cheats run in
// list order, so where both write one address the enhancement has the last word.
void load_cheats(Machine& machine, const orvane_fs::RomImage& image, std::string_view build) {
    const std::uint64_t title_id = image.program_id();
    if (machine.config.data_folder) {
        const auto path = cheats::cheats_file(*machine.config.data_folder, title_id);
        machine.cheats = cheats::parse_cheats(path);
        if (!machine.cheats.empty()) {
            const auto on = std::ranges::count_if(machine.cheats, [](const cheats::Cheat& c) { return c.on; });
            platform::log::info(target, "{} cheats in {}, {} of them on", machine.cheats.size(), path.string(), on);
        }
    }
    const auto chosen = machine.config.enhancements.find(title_id);
    // Stands in for a title with no choices saved, whose enhancements are then all listed but off.
    // It is a named local so that the span passed on refers to a live vector.
    const std::vector<std::string> none;
    auto enhancements = cheats::enhancements_for_title(
        title_id, build, chosen == machine.config.enhancements.end() ? none : chosen->second);
    if (enhancements.empty()) return;
    std::vector<std::string> on;
    for (const cheats::Cheat& e : enhancements) {
        if (e.on) on.push_back(e.name);
    }
    platform::log::info(target, "{} enhancements for this build, {}, on: {}", enhancements.size(), build,
                        on.empty() ? std::string{"none"} : fmt::format("{}", fmt::join(on, ", ")));
    // The names were gathered and logged first, because this empties the cheats it moves.
    std::ranges::move(enhancements, std::back_inserter(machine.cheats));
}

}  // namespace orvane_core::loader

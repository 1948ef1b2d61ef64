#pragma once
// A game waiting for a recompile: what the library's recompile buttons, the
// "Recompile" window and the shell's queue pass around.
#include <cstdint>
#include <filesystem>

namespace orvane {

struct QueuedGame {
    std::filesystem::path dump_path;
    std::uint64_t title_id = 0;
    bool operator==(const QueuedGame&) const = default;
};

}  // namespace orvane

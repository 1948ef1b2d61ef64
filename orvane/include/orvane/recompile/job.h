#pragma once
// A recompile job as its owner keeps it: the game, when it started, and the
// status and cancel flag it shares with the job's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "orvane/recompile/status.h"

namespace orvane::recompile {

struct RecompileJob {
    std::filesystem::path dump_path;
    std::string name;  // the game's name, for messages
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<SharedStatus> status;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::uint64_t title_id = 0;
    // Set by the shell once it has dealt with the job's end.
    bool reported = false;
};

// A copy of the job's status; Failed("lost track") once it is poisoned.
RecompileStatus recompile_status(const RecompileJob& job);

}  // namespace orvane::recompile

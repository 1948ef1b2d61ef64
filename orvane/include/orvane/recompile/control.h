#pragma once
// The windowed program's control of background recompiles: one job at a
// time, the games waiting in the App's queue, the offer to download a
// compiler, and the switch of the running game to its new library once the
// job has installed it. Log target "orvane".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane/error.h"
#include "orvane/queued_game.h"
#include "orvane/recompile/job.h"
#include "orvane/zig/compiler.h"

namespace orvane_core {
struct Machine;
}

namespace orvane::recompile {

// What the control calls of the toolchain, the job and the machine.
struct RecompileOps {
    std::function<zig::CompilerChoice(App&, std::span<const QueuedGame>)> choose_compiler;
    std::function<RecompileJob(const std::filesystem::path& dump, const std::optional<std::filesystem::path>& update,
                               std::uint64_t title_id, const std::string& name,
                               const std::optional<std::filesystem::path>& data_folder,
                               const zig::CompilerChoice& choice)>
        spawn;
    std::function<Result<void>(orvane_core::Machine&, const std::filesystem::path& library)> switch_library;
};
// The real ones: `zig::choose_compiler`, `spawn_recompile` and the machine's
// `use_recompiled_library`.
RecompileOps host_recompile_ops();

// Takes in the jobs that ended since the last call: a finished library marks
// the library's entries and switches the running game to it; a failure
// (other than a cancel) joins the notice.
void poll_recompile_jobs(App& app, const RecompileOps& ops);

// Starts the first queued game when no job runs.
void start_recompile(App& app, const RecompileOps& ops);

// Queues the games the player asked for (each title once, none already at
// work) when a compiler can be had, then starts the next through the App's
// `calls.start_recompile`.
void handle_recompile_prompt(App& app, std::vector<QueuedGame> games, bool download_allowed, const RecompileOps& ops);

}  // namespace orvane::recompile

/*
 * Moves queued games into recompile jobs and turns finished jobs into library updates and notices.
 * The prompt handler filters games into the queue, start_recompile turns the front game into a job
 * when none is running, and poll_recompile_jobs settles jobs that have ended. All of them work on
 * the queue, job list and notice held in App, and reach the compiler choice, the job thread and
 * the running machine through the RecompileOps they are given.
 */
#include "orvane/recompile/control.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane/app.h"
#include "orvane/recompile/recompile.h"
#include "orvane_core/loader/native_choice.h"
#include "orvane_core/machine.h"
#include "platform/log.h"
#include "vantrel/abi/native_library.h"

namespace orvane::recompile {
namespace {

constexpr char log_target[] = "orvane";
// Must stay equal to the text that finish in job.cpp stores for a cancelled job, since polling
// tells a cancel from a real failure by this string alone.
constexpr std::string_view cancelled_text = "cancelled";

bool is_running(const RecompileJob& job) { return !is_final(recompile_status(job)); }

// Copied out of the job, so handling an end needs no reference into the job list.
struct Ended {
    std::string name;
    std::uint64_t title_id = 0;
    RecompileStatus status;
};

// The running machine when it runs `title_id` and may take a new library:
// not code linked in, not a library named on the command line, not the
// interpreter alone.
orvane_core::Machine* machine_taking(App& app, std::uint64_t title_id) {
    if (!app.game || !app.game->machine) return nullptr;
    orvane_core::Machine& machine = *app.game->machine;
    if (!machine.title || machine.title->program_id() != title_id) return nullptr;
    if (machine.config.linked_code || !machine.config.recompiled || machine.config.recompiled_path) return nullptr;
    return &machine;
}

void library_ready(App& app, const Ended& ended, const RecompileOps& ops) {
    app.library.recompiled_this_run.push_back(ended.title_id);
    // Looked up again after the job ends. With no path, the entries are marked as not recompiled
    // and no switch is tried.
    const std::optional<std::filesystem::path> installed = vantrel::abi::library_path(ended.title_id);
    for (library::LibraryEntry& entry : app.library.entries) {
        if (entry.title_id != ended.title_id) continue;
        entry.recompiled = installed.has_value();
        entry.outdated = false;
    }
    orvane_core::Machine* machine = machine_taking(app, ended.title_id);
    if (machine == nullptr || !installed) return;
    if (auto switched = ops.switch_library(*machine, *installed); switched) {
        app.menus.notice = fmt::format("{} is recompiled, and it runs on the new code now.", ended.name);
    } else {
        // A failed switch does not undo the recompile: the library is installed, so the notice
        // asks for a reset instead.
        platform::log::warn(log_target, "could not switch {} to its new code, {}", ended.name, switched.error().message);
        app.menus.notice =
            fmt::format("{} is recompiled. Reset it from the menu, Esc, to run it on the new code.", ended.name);
    }
}

}  // namespace

RecompileOps host_recompile_ops() {
    RecompileOps ops;
    ops.choose_compiler = [](App& app, std::span<const QueuedGame> games) { return zig::choose_compiler(app, games); };
    ops.spawn = [](const std::filesystem::path& dump, const std::optional<std::filesystem::path>& update,
                   std::uint64_t title_id, const std::string& name,
                   const std::optional<std::filesystem::path>& data_folder, const zig::CompilerChoice& choice) {
        return spawn_recompile(dump, update, title_id, name, data_folder, choice);
    };
    ops.switch_library = [](orvane_core::Machine& machine, const std::filesystem::path& library) -> Result<void> {
        if (auto used = orvane_core::loader::use_recompiled_library(machine, library); !used) {
            return std::unexpected(Error{used.error().message});
        }
        return {};
    };
    return ops;
}

// Works in two passes: the first marks and copies out the jobs that ended, the second acts on
// them. The reported flag makes each job count once, however often this is called.
void poll_recompile_jobs(App& app, const RecompileOps& ops) {
    std::vector<Ended> ended;
    for (RecompileJob& job : app.recompile_jobs) {
        if (job.reported) continue;
        RecompileStatus status = recompile_status(job);
        if (!is_final(status)) continue;
        job.reported = true;
        ended.push_back({job.name, job.title_id, std::move(status)});
    }
    for (const Ended& end : ended) {
        if (std::holds_alternative<Ready>(end.status)) {
            library_ready(app, end, ops);
            continue;
        }
        // Relies on is_final accepting no state besides Ready and Failed, as std::get throws on
        // any other.
        const auto& failed = std::get<Failed>(end.status);
        if (failed.text == cancelled_text) continue;
        std::string message = fmt::format("Recompiling {} failed, {}", end.name, failed.text);
        // Appended after a blank line, so two jobs that fail before one poll both show their text.
        app.menus.notice = app.menus.notice ? fmt::format("{}\n\n{}", *app.menus.notice, message) : std::move(message);
    }
}

void start_recompile(App& app, const RecompileOps& ops) {
    if (app.recompile_queue.empty()) return;
    // One job at a time: the queue stays as it is until a later call finds none running.
    if (std::ranges::any_of(app.recompile_jobs, is_running)) return;
    const zig::CompilerChoice choice = ops.choose_compiler(app, app.recompile_queue);
    if (std::holds_alternative<zig::NoCompiler>(choice)) {
        // Without a compiler no queued game can be built, so the whole queue goes, not just its
        // front.
        app.recompile_queue.clear();
        return;
    }
    // Cleared once the choice is made, so the permission given in the prompt covers this start and
    // not later ones.
    app.download_allowed = false;

    // A copy, because the erase on the next line destroys the front element.
    const QueuedGame game = app.recompile_queue.front();
    app.recompile_queue.erase(app.recompile_queue.begin());
    // Drops earlier jobs of the same title. They have all ended, as the check above returns while
    // one runs.
    std::erase_if(app.recompile_jobs, [&](const RecompileJob& job) { return job.title_id == game.title_id; });

    const auto entry = std::ranges::find_if(app.library.entries,
                                            [&](const library::LibraryEntry& e) { return e.path == game.dump_path; });
    // A game that has left the library is dropped from the queue without a job.
    if (entry == app.library.entries.end()) return;
    std::optional<std::filesystem::path> update;
    if (entry->update) update = entry->update->path;
    // With mods off the job gets no data folder, and so looks for no mods.
    const std::optional<std::filesystem::path> data = app.settings.mods_enabled ? app.data_folder : std::nullopt;
    app.recompile_jobs.push_back(ops.spawn(game.dump_path, update, game.title_id, entry->title, data, choice));
}

void handle_recompile_prompt(App& app, std::vector<QueuedGame> games, bool download_allowed, const RecompileOps& ops) {
    app.download_allowed = download_allowed;
    if (std::holds_alternative<zig::NoCompiler>(ops.choose_compiler(app, games))) return;
    for (QueuedGame& game : games) {
        // Generic, because it compares title ids of both jobs and queued games. It also catches a
        // repeat inside the list: for A, A the second finds the first already queued.
        const auto same = [&](const auto& other) { return other.title_id == game.title_id; };
        const bool at_work = std::ranges::any_of(
            app.recompile_jobs, [&](const RecompileJob& job) { return same(job) && is_running(job); });
        if (at_work || std::ranges::any_of(app.recompile_queue, same)) continue;
        app.recompile_queue.push_back(std::move(game));
    }
    app.calls.start_recompile(app);
}

}  // namespace orvane::recompile

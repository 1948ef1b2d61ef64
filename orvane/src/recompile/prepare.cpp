/*
 * Recompiles one dump from start to end while the caller waits. It checks the title, looks for an
 * update beside the dump, picks a compiler and spawns the same kind of background job the app
 * uses. It then polls that job's status, printing progress until the job is ready or has failed.
 */
#include "orvane/recompile/prepare.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "orvane/game.h"
#include "orvane/library/companions.h"
#include "orvane_fs/open_dump.h"

namespace orvane::recompile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto poll_interval = 250ms;

Result<void> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

// The compiler "--prepare" uses: one on the computer, the Zig toolchain in
// the tools folder, else a download of it.
Result<zig::CompilerChoice> prepare_compiler() {
    const auto tools = zig::tools_folder();
    auto found = vantrel::find_compiler();
    if (found) return zig::UseCompiler{std::move(*found)};
    // Built before the other places are tried, so each later failure still gives the reason the
    // first search failed.
    const std::string missing = fmt::format("recompiling needs a C compiler: {}", found.error().message);
    if (!tools) return std::unexpected(Error{missing});
    if (auto zig = zig::zig_compiler(*tools)) return zig::UseCompiler{std::move(*zig)};
    if (zig::probe_downloader() == 2) return std::unexpected(Error{missing});
    // Nothing is fetched here. The choice just tells the job thread to download before it builds.
    return zig::DownloadZig{*tools};
}

}  // namespace

Result<void> run_prepare(const fs::path& dump, const std::optional<fs::path>& data_folder, ZigDownload download,
                         std::FILE* out) {
    std::uint64_t title_id = 0;
    {
        // The image lives in this block alone and is released before the job opens the dump for
        // itself.
        auto opened = orvane_fs::open_dump_mapped(dump);
        if (!opened) return fail(fmt::format("could not open {}, {}", dump.string(), opened.error()));
        title_id = opened->program_id();
    }
    if (std::ranges::find(supported_titles, title_id) == std::end(supported_titles)) {
        return fail(fmt::format("{} is not a Fennix Clash game dump", dump.string()));
    }
    std::optional<fs::path> update;
    // A failed search and a missing update are treated alike: the game is built without one.
    if (auto companions = library::find_companion_dumps(dump); companions && companions->update) {
        update = companions->update->path;
    }
    auto choice = prepare_compiler();
    if (!choice) return std::unexpected(choice.error());

    // The job is named after the file, so "games/clash.3ds" gives "clash".
    const RecompileJob job = spawn_recompile(dump, update, title_id, dump.stem().string(), data_folder, *choice,
                                             std::move(download));
    std::optional<std::string> printed;
    for (;;) {
        // A snapshot taken once per round, so every check below sees the same state.
        const RecompileStatus status = recompile_status(job);
        if (const auto* failed = std::get_if<Failed>(&status)) {
            std::string text = failed->text;
            // Keeps the error on one line, even if the compiler's message had several.
            std::ranges::replace(text, '\n', ' ');
            return fail(std::move(text));
        }
        // Printed just when it differs from the last line, so a long step does not repeat itself
        // every 250 ms. Steps shorter than the interval may not appear.
        if (auto line = progress_line(status); line && line != printed) {
            std::fprintf(out, "%s\n", line->c_str());
            std::fflush(out);
            printed = std::move(line);
        }
        // Tested after the printing, so a line for the final state is not lost.
        if (std::holds_alternative<Ready>(status)) return {};
        std::this_thread::sleep_for(poll_interval);
    }
}

}  // namespace orvane::recompile

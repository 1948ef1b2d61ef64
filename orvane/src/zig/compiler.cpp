/*
 * Decides where the C compiler for recompiling comes from. choose_compiler tries an installed
 * compiler, then a Zig already unpacked in the tools folder, then a download, and otherwise leaves
 * a notice or a prompt in app.menus and returns NoCompiler.
 */
#include "orvane/zig/compiler.h"

#include <system_error>

#include <fmt/format.h>

#include "orvane/zig/download.h"
#include "platform/env.h"
#include "platform/process.h"

namespace orvane::zig {
namespace {

// A program that cannot start and one that exits with failure both count as absent.
bool answers_version(const char* program) {
    platform::ProcessOptions options;
    options.argv = {program, "--version"};
    options.stdout_mode = platform::Stream::Null;
    options.stderr_mode = platform::Stream::Null;
    auto result = platform::run_process(options);
    return result && result->success();
}

}  // namespace

int probe_downloader() {
    if (answers_version("curl")) return 0;
    if (answers_version("wget")) return 1;
    return 2;
}

std::optional<std::filesystem::path> tools_folder() {
    auto local = platform::local_app_data_dir();
    if (!local) return std::nullopt;
    return *local / "orvane" / "tools";
}

std::optional<vantrel::Compiler> zig_compiler(const std::filesystem::path& tools) {
    return release_compiler(tools, host_release());
}

CompilerChoice choose_compiler(App& app, std::span<const QueuedGame> games) {
    const auto tools = tools_folder();
    auto found = vantrel::find_compiler();
    if (found) return UseCompiler{std::move(*found)};
    const std::string& missing = found.error().message;

    if (!tools) {
        app.menus.notice = fmt::format("Recompiling needs a C compiler: {}.", missing);
        return NoCompiler{};
    }
    if (auto zig = zig_compiler(*tools)) return UseCompiler{std::move(*zig)};
    const int downloader = probe_downloader();
    if (app.download_allowed && downloader != 2) return DownloadZig{*tools};
    if (downloader == 2) {
        app.menus.notice = fmt::format(
            "Recompiling needs a C compiler, gcc or clang, or curl or wget for Fennix Clash Recomp to download one: {}.",
            missing);
        return NoCompiler{};
    }
    // Reached only when a downloader exists but downloading is not yet allowed. The games are
    // copied because a span does not own them.
    app.menus.recompile_prompt = std::vector<QueuedGame>(games.begin(), games.end());
    return NoCompiler{};
}

}  // namespace orvane::zig

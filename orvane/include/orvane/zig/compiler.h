#pragma once
// Which C compiler a recompile uses: one installed on the computer, the Zig
// toolchain downloaded into the tools folder, or a question for the user.
#include <filesystem>
#include <optional>
#include <span>
#include <variant>

#include "orvane/app.h"
#include "vantrel/compile.h"

namespace orvane::zig {

inline constexpr std::string_view zig_version = "0.17.0";

// A compiler is ready; recompile with it.
struct UseCompiler {
    vantrel::Compiler compiler;
    bool operator==(const UseCompiler&) const = default;
};
// No compiler yet: download the Zig toolchain into this folder first.
struct DownloadZig {
    std::filesystem::path tools;
    bool operator==(const DownloadZig&) const = default;
};
// Nothing can start now; a notice or a download offer was left for the user.
struct NoCompiler {
    bool operator==(const NoCompiler&) const = default;
};
using CompilerChoice = std::variant<UseCompiler, DownloadZig, NoCompiler>;

// 0 when curl answers "--version", else 1 when wget does, else 2.
int probe_downloader();
// The local application-data folder + "orvane" + "tools"; none without one.
std::optional<std::filesystem::path> tools_folder();
// tools/zig-0.17.0/zig with the leading argument "cc", when that is a regular
// file (a folder or a link is not taken). Nothing is run.
std::optional<vantrel::Compiler> zig_compiler(const std::filesystem::path& tools);

// Decides the compiler for `games`; may set the menus' notice (replacing any
// earlier one) or their download offer. The download permission is read,
// never cleared here.
CompilerChoice choose_compiler(App& app, std::span<const QueuedGame> games);

}  // namespace orvane::zig

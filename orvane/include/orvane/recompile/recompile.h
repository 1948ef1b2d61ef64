#pragma once
// Recompiling one title on a thread of its own: the Zig toolchain first when
// the compiler choice asks for it, then what the title's update and the
// user's mods change of its code and modules, then the build driver. The
// job's status moves with the download's progress and the build's events.
// Log target "orvane::recompile".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "orvane/recompile/job.h"
#include "orvane/zig/compiler.h"
#include "orvane/zig/download.h"
#include "vantrel/build.h"

namespace orvane::recompile {

// Fetches the Zig toolchain into a tools folder: `zig::download_zig` of the
// host's release, unless a caller gives another.
using ZigDownload = std::function<Result<vantrel::Compiler>(
    const std::filesystem::path& tools, const zig::DownloadProgress& progress, const std::atomic<bool>& cancel)>;
ZigDownload host_zig_download();

// A RomFS file as the update or the mods have it: its path ("/" between the
// names, none in front) and its bytes.
struct ChangedFile {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool operator==(const ChangedFile&) const = default;
};

// A copy of the first file whose path equals `path` ignoring ASCII case.
std::optional<std::vector<std::uint8_t>> find_changed_file(std::span<const ChangedFile> files, std::string_view path);

// The build's progress callback: Generated and Compiling give CompilingCode,
// Built and Installed give Installing, a Note changes nothing.
void report_build_event(SharedStatus& status, const vantrel::BuildEvent& event);

// Starts the job on a thread named "recompile", which owns copies of the
// inputs; mods apply only with a data folder. A thread that cannot start
// gives a job already Failed. The thread is not joined: it ends after it has
// set the final status.
RecompileJob spawn_recompile(const std::filesystem::path& dump_path,
                             const std::optional<std::filesystem::path>& update_path, std::uint64_t title_id,
                             const std::string& name, const std::optional<std::filesystem::path>& data_folder,
                             const zig::CompilerChoice& choice, ZigDownload download = host_zig_download());

// The job itself, on its thread: gathers the update's and the mods' changes
// and builds and installs the library; the installed path.
Result<std::filesystem::path> recompile_job(const std::filesystem::path& dump_path,
                                            const std::optional<std::filesystem::path>& update_path,
                                            std::uint64_t title_id, const std::string& name,
                                            const std::optional<std::filesystem::path>& data_folder,
                                            const vantrel::Compiler& compiler,
                                            std::shared_ptr<std::atomic<bool>> cancel,
                                            const vantrel::BuildCallback& progress);

}  // namespace orvane::recompile

/*
 * Carries out one recompile on its own detached thread. spawn_recompile copies the inputs into the
 * thread, which settles on a compiler, gathers what the update and mods change in the game, and
 * passes both to the library build. The thread and the returned job share a status and a cancel
 * flag through shared pointers: progress and the final result go into the first, and a cancel
 * request comes in through the second. Changes are collected in layers, with later ones replacing
 * earlier ones.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "orvane/recompile/recompile.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"
#include "orvane_fs/layered.h"
#include "orvane_fs/open_dump.h"
#include "platform/log.h"
#include "platform/thread.h"

namespace orvane::recompile {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Real RomFS trees are a few folders deep; damaged tables can describe a
// chain of any depth, whose paths would grow with the square of it.
constexpr std::size_t deepest_folder = 64;

// What the update and the mods change; none of it means nothing changes.
struct Changes {
    // Left unset when neither an update nor a mod touches the code. The exheader below does not
    // count as a change by itself, see the end of gather_changes.
    std::optional<Bytes> code;
    std::optional<Bytes> exheader;
    std::vector<ChangedFile> files;
};

// A module file: its path, lower-cased, ends in ".cro" or is "static.crs".
bool names_module(std::string_view path) {
    std::string lower(path);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // plain char can hold for bytes outside ASCII.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The second name is compared with the whole path, so it counts in the root folder alone:
    // "sub/A.CRO" is a module, "sub/static.crs" is not.
    return lower.ends_with(".cro") || lower == "static.crs";
}

// Offsets and sizes are as the tables state them. Whoever reads the bytes must check them against
// the data.
struct FoundFile {
    std::string path;
    std::uint64_t data_offset = 0;  // from the file data start
    std::uint64_t data_size = 0;
};

std::string joined(const std::string& path, const std::string& name) {
    // Root files get no leading slash, which the comparison with "static.crs" in names_module
    // depends on.
    return path.empty() ? name : path + "/" + name;
}

// The module files of a RomFS from its root: each folder's files, then its
// subfolders, depth first.
struct Walk {
    const orvane_fs::RomfsLevel3& romfs;
    std::vector<FoundFile> out;
    std::set<std::uint32_t> seen;  // folders already walked: the tables may loop

    void folder(const orvane_fs::RomfsDirEntry& dir, const std::string& path, std::size_t depth) {
        // Marked before descending, so a folder that is its own descendant ends the recursion
        // here. A folder reached by two ways is listed once.
        if (!seen.insert(dir.offset).second) return;
        for (const auto& file : orvane_fs::romfs_dir_files(romfs, dir)) {
            std::string file_path = joined(path, file.name);
            if (names_module(file_path)) out.push_back({std::move(file_path), file.data_offset, file.data_size});
        }
        // Checked after the files are taken: with the root at depth 0, a folder at depth 64 still
        // gives its files, but its subfolders are not entered.
        if (depth >= deepest_folder) return;
        for (const auto& sub : orvane_fs::romfs_subdirs(romfs, dir)) folder(sub, joined(path, sub.name), depth + 1);
    }
};

std::vector<FoundFile> module_files(const orvane_fs::RomfsLevel3& romfs) {
    Walk walk{romfs, {}, {}};
    // Offset 0 is the root folder's entry. If it can't be read, the list is empty and not an
    // error.
    if (auto root = orvane_fs::romfs_dir_entry(romfs, 0)) walk.folder(*root, "", 0);
    // The move is needed: out is a member of a local, so a plain return would copy it.
    return std::move(walk.out);
}

bool in_game(const orvane_fs::RomImage& game, std::string_view path) {
    return game.romfs && orvane_fs::romfs_find_file(*game.romfs, path).has_value();
}

// The module files a mods layer supplies, with their bytes.
std::vector<ChangedFile> mod_supplied(const orvane_fs::LayeredRomfs& layered, const orvane_fs::RomImage* game) {
    // With a game given, files the game lacks are skipped. With null, every module file in the
    // layer is a candidate and the caller does the filtering.
    std::vector<ChangedFile> files;
    auto romfs = orvane_fs::parse_romfs_level3(layered.metadata, 0);
    if (!romfs) return files;
    for (const FoundFile& file : module_files(*romfs)) {
        if (game != nullptr && !in_game(*game, file.path)) continue;
        // Both offsets count from the start of the layered image, whose metadata was parsed at 0.
        // The first is widened so that the sum is made in 64 bits.
        auto bytes = orvane_fs::read_layered_file(layered, std::uint64_t{romfs->file_data_offset} + file.data_offset,
                                                  file.data_size);
        if (bytes) files.push_back({file.path, std::move(*bytes)});
    }
    return files;
}

// The returned lambda keeps a view, so the path behind it must stay alive and unmoved while it is
// in use. ASCII case is ignored, so "A.cro" and "a.CRO" are one file.
auto same_path(std::string_view path) {
    return [path](const ChangedFile& file) { return vantrel::equal_ignore_ascii_case(file.path, path); };
}

// A file of an image's own RomFS, when its extent lies in the dump.
std::optional<Bytes> romfs_file_bytes(const orvane_fs::RomImage& image, const FoundFile& file) {
    const auto data = image.mapping->bytes();
    const std::uint64_t start = image.romfs->level3_offset + image.romfs->file_data_offset;
    // Compares by subtracting from the size, since adding an offset from a damaged table could
    // wrap around. With 1000 bytes and a start of 600, an offset of 500 is refused as 400 remain;
    // an offset of 300 gives 900, and then at most 100 bytes may be read.
    if (start > data.size() || file.data_offset > data.size() - start) return std::nullopt;
    const std::uint64_t at = start + file.data_offset;
    if (file.data_size > data.size() - at) return std::nullopt;
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + file.data_size));
}

// The update's module files that the game also has, as the mods over the
// update leave them.
void add_update_files(const orvane_fs::RomImage& game, std::vector<ChangedFile>& files) {
    // The caller must have checked that the update is attached and that both it and the game have
    // a RomFS.
    const orvane_fs::RomImage& update = game.update->image;
    std::vector<ChangedFile> modded;
    // No game is passed, because the loop below does that check for every file it takes.
    if (update.layered) modded = mod_supplied(*update.layered, nullptr);
    for (const FoundFile& file : module_files(*update.romfs)) {
        if (!in_game(game, file.path)) continue;
        // A mod laid over the update wins over the update's own bytes. A file that has neither a
        // mod nor a valid extent is left out.
        if (auto mod = std::ranges::find_if(modded, same_path(file.path)); mod != modded.end()) {
            files.push_back({file.path, mod->bytes});
        } else if (auto bytes = romfs_file_bytes(update, file)) {
            files.push_back({file.path, std::move(*bytes)});
        }
    }
}

// The mods over the game's own files replace whatever the update gave.
void add_game_mod_files(const orvane_fs::RomImage& game, std::vector<ChangedFile>& files) {
    for (ChangedFile& file : mod_supplied(*game.layered, &game)) {
        // Erased before the move below, since the predicate looks at file.path. This keeps one
        // entry per path, whatever its case.
        std::erase_if(files, same_path(file.path));
        files.push_back(std::move(file));
    }
}

// Opens the dump, attaches the update, lays the mods and collects the differences. No result means
// the build uses the dump alone, which is also what happens when the dump can't be opened here.
std::optional<Changes> gather_changes(const fs::path& dump_path, const std::optional<fs::path>& update_path,
                                      const std::optional<fs::path>& data_folder) {
    auto opened = orvane_fs::open_dump_mapped(dump_path);
    if (!opened) {
        platform::log::warn(log_target, "mods: {}: {}", dump_path.string(), opened.error());
        return std::nullopt;
    }
    orvane_fs::RomImage& image = *opened;
    // False as well when there is an update but attaching it fails. From here on it is then
    // treated as absent.
    const bool attached = update_path && orvane_core::loader::attach_update(image, *update_path);

    Changes changes;
    std::optional<orvane_core::mods::ModExheader> mod_exheader;
    // A mod's exheader comes first, the one read with the update attached second. With neither,
    // the field stays empty.
    if (data_folder) mod_exheader = orvane_core::mods::mod_exheader(image, *data_folder);
    if (mod_exheader) {
        changes.exheader = std::move(mod_exheader->bytes);
    } else if (attached) {
        const auto bytes = orvane_fs::exheader_bytes(image);
        // Copied, because the changes outlive the image opened in this function.
        changes.exheader = Bytes(bytes.begin(), bytes.end());
    }

    // Has to come before the layered RomFS of the game and of the update are looked at below.
    orvane_core::mods::lay_mods(image, data_folder);

    auto code = orvane_core::mods::title_code(image, data_folder);
    if (!code) {
        // Not fatal: changed module files are still gathered, and the code is left unset.
        platform::log::warn(log_target, "mods: the game's code can't be read: {}", code.error());
    } else if (attached || code->changed) {
        changes.code = std::move(code->code);
    }

    // The update goes first, so that the game's mods can replace its files. If the update gives
    // "a.cro" and a mod gives "A.CRO", the first is added, then erased, and the mod's bytes
    // remain.
    if (attached && image.update->image.romfs && image.romfs) add_update_files(image, changes.files);
    if (image.layered && image.romfs) add_game_mod_files(image, changes.files);

    // A changed exheader without changed code or modules is dropped here.
    if (!changes.code && changes.files.empty()) return std::nullopt;
    return changes;
}

// "the code, a.cro": what the changes touch.
std::string changed_list(const Changes& changes) {
    std::vector<std::string> names;
    if (changes.code) names.emplace_back("the code");
    for (const ChangedFile& file : changes.files) names.push_back(file.path);
    return fmt::format("{}", fmt::join(names, ", "));
}

// The job's end: "cancelled" for any failure once the flag is set.
void finish(SharedStatus& status, const Result<fs::path>& result, const std::atomic<bool>& cancel) {
    // A build that succeeds counts as Ready even if the cancel flag was set meanwhile. The end
    // time is written in the same update as the final state.
    status.update([&](RecompileStatus& current, std::optional<SharedStatus::Instant>& finished) {
        if (result) {
            current = Ready{};
        } else {
            // poll_recompile_jobs compares this text to keep quiet about cancelled jobs, so both
            // must change together.
            current = Failed{cancel.load() ? std::string("cancelled") : result.error().message};
        }
        finished = std::chrono::steady_clock::now();
    });
}

// Holds values and no references, because the detached thread can outlive everything the caller
// passed in.
struct JobInputs {
    fs::path dump_path;
    std::optional<fs::path> update_path;
    std::uint64_t title_id = 0;
    std::string name;
    std::optional<fs::path> data_folder;
    zig::CompilerChoice choice;
    ZigDownload download;
};

// Settles on a compiler first, then builds with it. Errors are returned, and finish turns them
// into the job's final status.
Result<fs::path> run_job(const JobInputs& in, const std::shared_ptr<SharedStatus>& status,
                         const std::shared_ptr<std::atomic<bool>>& cancel) {
    std::optional<vantrel::Compiler> compiler;
    if (const auto* use = std::get_if<zig::UseCompiler>(&in.choice)) {
        compiler = use->compiler;
    } else if (const auto* download = std::get_if<zig::DownloadZig>(&in.choice)) {
        auto fetched = in.download(
            download->tools, [status](float fraction) { report_download_progress(*status, fraction); }, *cancel);
        // Set before the result is checked, so the status leaves Downloading either way. On
        // failure finish soon overwrites it.
        status->update([](RecompileStatus& current, auto&) { current = Reading{}; });
        if (!fetched) return std::unexpected(fetched.error());
        compiler = std::move(*fetched);
    } else {
        // Nobody chose one: the computer's own, as the build finds it.
        auto found = vantrel::find_compiler();
        if (!found) return std::unexpected(Error{found.error().message});
        compiler = std::move(*found);
    }
    return recompile_job(in.dump_path, in.update_path, in.title_id, in.name, in.data_folder, *compiler, cancel,
                         [status](const vantrel::BuildEvent& event) { report_build_event(*status, event); });
}

}  // namespace

ZigDownload host_zig_download() {
    return [](const fs::path& tools, const zig::DownloadProgress& progress, const std::atomic<bool>& cancel) {
        return zig::download_zig(tools, progress, cancel);
    };
}

// Returns a copy of the first match, or nothing for a file that did not change.
std::optional<Bytes> find_changed_file(std::span<const ChangedFile> files, std::string_view path) {
    auto found = std::ranges::find_if(files, same_path(path));
    if (found == files.end()) return std::nullopt;
    return found->bytes;
}

void report_build_event(SharedStatus& status, const vantrel::BuildEvent& event) {
    // Notes carry no progress, so they leave the status as it is.
    if (std::holds_alternative<vantrel::Note>(event)) return;
    status.update([&event](RecompileStatus& current, auto&) {
        if (std::holds_alternative<vantrel::Generated>(event)) {
            // The counts are not known yet; 0 of 1 reads as no progress and keeps the total above
            // zero until the first Compiling event.
            current = CompilingCode{0, 1};
        } else if (const auto* compiling = std::get_if<vantrel::Compiling>(&event)) {
            current = CompilingCode{compiling->done, compiling->total};
        } else {
            // Every other event lands here, so a new kind of event would show as Installing unless
            // it gets its own branch.
            current = Installing{};
        }
    });
}

RecompileStatus recompile_status(const RecompileJob& job) { return job.status->read(); }

RecompileJob spawn_recompile(const fs::path& dump_path, const std::optional<fs::path>& update_path,
                             std::uint64_t title_id, const std::string& name,
                             const std::optional<fs::path>& data_folder, const zig::CompilerChoice& choice,
                             ZigDownload download) {
    const bool downloading = std::holds_alternative<zig::DownloadZig>(choice);
    // The first state is set before the thread starts, so a caller polling at once already sees
    // the right phase.
    auto status = std::make_shared<SharedStatus>(downloading ? RecompileStatus(Downloading{0.0f})
                                                             : RecompileStatus(Reading{}));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    JobInputs inputs{dump_path, update_path, title_id, name, data_folder, choice, std::move(download)};
    try {
        // The thread takes its own copies of both pointers, so dropping the RecompileJob does not
        // end the work or leave it with dangling state. Nobody joins it; the status is the one
        // sign that it ended.
        std::thread([inputs = std::move(inputs), status, cancel] {
            platform::set_current_thread_name("recompile");
            finish(*status, run_job(inputs, status, cancel), *cancel);
        }).detach();
    } catch (const std::system_error& error) {
        // std::thread throws when no thread can be started. The job is still returned, already
        // failed, so callers need no separate error path.
        status->update([&error](RecompileStatus& current, std::optional<SharedStatus::Instant>& finished) {
            current = Failed{fmt::format("could not start the recompile job, {}", error.code().message())};
            finished = std::chrono::steady_clock::now();
        });
    }
    return RecompileJob{.dump_path = dump_path,
                        .name = name,
                        .started = std::chrono::steady_clock::now(),
                        .status = std::move(status),
                        .cancel = std::move(cancel),
                        .title_id = title_id};
}

Result<fs::path> recompile_job(const fs::path& dump_path, const std::optional<fs::path>& update_path,
                               std::uint64_t title_id, const std::string& name,
                               const std::optional<fs::path>& data_folder, const vantrel::Compiler& compiler,
                               std::shared_ptr<std::atomic<bool>> cancel, const vantrel::BuildCallback& progress) {
    std::optional<Changes> changes;
    // The dump is opened for comparison only if an update or mods for this title exist; otherwise
    // the build works from the dump alone.
    if (update_path || (data_folder && orvane_core::mods::has_mods(*data_folder, title_id))) {
        changes = gather_changes(dump_path, update_path, data_folder);
    }
    platform::log::info(log_target, "recompiling {} with {}", name, vantrel::describe_compiler(compiler));

    vantrel::BuildOptions options;
    options.compiler = compiler;
    options.cancel = std::move(cancel);
    options.background = true;
    if (changes) {
        // Logged before the moves below, which empty the code and the file list it names.
        platform::log::info(log_target,
                            "recompiling {} with its update or mods, which change {}. the library replaces one made "
                            "without them, and should they go, the functions they changed run in the interpreter",
                            name, changed_list(*changes));
        options.code = std::move(changes->code);
        options.exheader = std::move(changes->exheader);
        // The callback owns the file list and answers by path, ignoring case.
        options.romfs_file = [files = std::move(changes->files)](std::string_view path) {
            return find_changed_file(files, path);
        };
    }
    auto built = vantrel::build_library(dump_path, options, progress);
    if (!built) return std::unexpected(Error{built.error().message});
    return std::move(*built);
}

}  // namespace orvane::recompile

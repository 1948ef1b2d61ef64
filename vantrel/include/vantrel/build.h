#pragma once
// The build driver: one game dump in, the title's native library out. It
// reads the code images, takes in hand-written overrides, the division
// natives and the hints, runs discovery and the unit writer, writes the C
// files into the work folder, compiles and links them and installs the
// library beside its predecessors. It logs nothing: progress goes out as
// `BuildEvent` values, failures come back as one line of text.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/compile.h"
#include "vantrel/cro.h"
#include "vantrel/discover.h"
#include "vantrel/error.h"
#include "vantrel/image.h"
#include "vantrel/natives.h"
#include "vantrel/rom.h"

namespace vantrel {

// A RomFS file as the title's update or mods change it, or nothing to use
// the game's own; given paths like "static.crs" or "folder/name.cro".
using RomfsFileReader = std::function<std::optional<Bytes>(std::string_view path)>;

struct BuildOptions {
    std::optional<Compiler> compiler;               // none: find_compiler looks
    std::optional<std::filesystem::path> work_dir;  // given: build there, install nothing
    std::optional<std::filesystem::path> hand_path;  // a C file or a folder of them
    std::shared_ptr<std::atomic<bool>> cancel;       // set by another thread to stop
    std::optional<Bytes> code;                       // the executable's decompressed code
    std::optional<Bytes> exheader;                   // used when at least 1024 bytes long
    RomfsFileReader romfs_file;
    bool background = false;  // below-normal priority, one processor left free
};

// What a build reports, in the order of the variants.
struct Generated {
    std::size_t files = 0;      // generated files
    std::size_t bytes = 0;      // the length of their texts together
    std::size_t overrides = 0;  // overrides of the hand-written files
    bool operator==(const Generated&) const = default;
};
struct Note {
    std::string text;
    bool operator==(const Note&) const = default;
};
struct Compiling {
    std::size_t done = 0;
    std::size_t total = 0;
    bool operator==(const Compiling&) const = default;
};
struct Built {
    std::filesystem::path library;
    std::chrono::steady_clock::duration elapsed{};  // compiling and linking
};
struct Installed {
    std::filesystem::path path;
    bool operator==(const Installed&) const = default;
};
using BuildEvent = std::variant<Generated, Note, Compiling, Built, Installed>;

// Called on the build's thread, and for `Compiling` on the compile workers'
// threads, possibly several at once.
using BuildCallback = std::function<void(BuildEvent)>;

// Runs every stage in order and stops at the first failure. The result is
// the installed library, or the linked one in `work_dir`. The natives stage
// matches the routines of `divisions`.
Result<std::filesystem::path> build_library(const std::filesystem::path& dump_path, const BuildOptions& options,
                                            const BuildCallback& callback,
                                            std::span<const DivisionRoutine> divisions = division_routines);

// The default work folder: the local application-data folder (the temporary
// folder when there is none), "vantrel", the title id in 16 upper-case
// hexadecimal digits.
std::filesystem::path work_folder(std::uint64_t title_id);

// What the update or mods change of the title's code; each may be absent.
struct CodeSources {
    const Bytes* code = nullptr;
    const Bytes* exheader = nullptr;
    const FileSource* files = nullptr;
};

// The ".cro" files of one RomFS folder and, after them, of its subfolders,
// each path the folder's path, "/" and the name (the bare name at the root).
void walk_module_files(const RomfsTables& tables, const RomfsDir& dir, const std::string& path,
                       std::vector<FoundModuleFile>& out);
// The readable modules of the dump's RomFS, in walk order; none without one.
std::vector<ModuleFile> module_files(const Dump& dump, const FileSource* files);
// The executable's image, named "executable", then one image a module.
Result<std::vector<CodeImage>> read_modules(const Dump& dump, const CodeSources& sources);

// Adds the hints of the title's hints file and the built-in ones that are no
// entry of a discovered function to the executable's starts and discovers it
// again; the number added. `discoveries` pairs with `images`.
std::size_t discover_with_hints(std::uint64_t title_id, std::vector<CodeImage>& images,
                                std::vector<Discovery>& discoveries);

// Moves the linked library into the library folder, keeping the one it
// replaces under a numbered name; the installed path.
Result<std::filesystem::path> install_library(const std::filesystem::path& library, std::uint64_t title_id);

}  // namespace vantrel

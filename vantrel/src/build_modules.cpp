// The build's code images (the executable, then the RomFS's CRO modules) and
// the hints that add starts to the executable's discovery.
#include <algorithm>
#include <set>

#include "platform/text.h"
#include "vantrel/abi/hints.h"
#include "vantrel/build.h"

namespace vantrel {
namespace {

// Real RomFS trees are a few folders deep; a dump's tables can describe a
// chain of any depth, whose paths would grow with the square of it.
constexpr std::size_t deepest_module_folder = 64;

// The length test must come first: for a shorter name the subtraction would wrap and substr would
// throw. Case is ignored, so A.CRO counts too.
bool names_module(std::string_view name) {
    constexpr std::string_view suffix = ".cro";
    return name.size() >= suffix.size() && equal_ignore_ascii_case(name.substr(name.size() - suffix.size()), suffix);
}

// The root has an empty path, so its files get no leading slash: a.cro at the root, sub/b.cro one
// folder down.
std::string joined(const std::string& path, const std::string& name) {
    return path.empty() ? name : path + "/" + name;
}

// The state of one walk; the tables and the output list are borrowed from the caller.
struct Walk {
    const RomfsTables& tables;
    std::vector<FoundModuleFile>& out;
    std::set<std::uint32_t> seen;  // folders already walked: the tables may loop

    void folder(const RomfsDir& dir, const std::string& path, std::size_t depth) {
        // The entry offset identifies a folder. Returning before the files are listed ends loops
        // and keeps a folder reached twice from adding its modules twice.
        if (!seen.insert(dir.entry_offset).second) return;
        for (const RomfsFile& file : romfs_directory_files(tables, dir)) {
            if (names_module(file.name)) out.push_back({joined(path, file.name), file.data_offset, file.data_size});
        }
        // Tested after the files, so a folder at depth 64 still gives its own modules but its
        // subfolders are not entered.
        if (depth >= deepest_module_folder) return;
        for (const RomfsDir& sub : romfs_subdirectories(tables, dir)) folder(sub, joined(path, sub.name), depth + 1);
    }
};

}  // namespace

void walk_module_files(const RomfsTables& tables, const RomfsDir& dir, const std::string& path,
                       std::vector<FoundModuleFile>& out) {
    Walk{tables, out, {}}.folder(dir, path, 0);
}

// No RomFS, or a root that cannot be read, gives an empty list and not an error, so the build goes
// on with the executable alone.
std::vector<ModuleFile> module_files(const Dump& dump, const FileSource* files) {
    if (!dump.romfs) return {};
    auto root = romfs_entry_name(*dump.romfs);
    if (!root) return {};
    std::vector<FoundModuleFile> found;
    walk_module_files(*dump.romfs, *root, "", found);
    return collect_modules(found, files, dump);
}

// The executable is always the first image and the modules follow in the order they were found;
// build_library relies on index 0.
Result<std::vector<CodeImage>> read_modules(const Dump& dump, const CodeSources& sources) {
    Bytes code;
    if (sources.code != nullptr) {
        code = *sources.code;
    } else {
        auto read = read_module_code(dump);
        if (!read) return std::unexpected(read.error());
        code = std::move(*read);
    }
    // An exheader under 1024 bytes is passed over, and the code set already read from the dump is
    // used.
    const bool own_exheader = sources.exheader != nullptr && sources.exheader->size() >= 1024;
    const CodeSetInfo code_set = own_exheader ? read_code_set_info(*sources.exheader) : dump.code_set;
    CodeSegments segments = code_segments(code_set, code);

    const std::vector<ModuleFile> modules = module_files(dump, sources.files);
    const std::optional<CroModule> static_module = read_static_crs(dump, sources.files);
    std::vector<std::uint32_t> exports;
    std::vector<std::uint32_t> imports;
    // Without a static module both lists stay empty and the executable gets no starts from them.
    if (static_module) {
        exports = export_starts(*static_module);
        imports = import_starts(modules, &*static_module, *static_module);
    }
    std::vector<CodeImage> images;
    images.push_back(chained_addresses(std::move(segments), exports, imports));
    const CroModule* static_pointer = static_module ? &*static_module : nullptr;
    for (const ModuleFile& file : modules) {
        // A module that yields no image is left out without ending the build, so positions in
        // images need not match those in modules.
        if (auto image = module_image(modules, static_pointer, file)) images.push_back(std::move(*image));
    }
    return images;
}

// Returns how many starts were added, not how many functions came of them. At 0 the discoveries
// are left as they were.
std::size_t discover_with_hints(std::uint64_t title_id, std::vector<CodeImage>& images,
                                std::vector<Discovery>& discoveries) {
    const auto found = std::ranges::find(images, std::string_view("executable"), &CodeImage::name);
    if (found == images.end()) return 0;
    const auto index = static_cast<std::size_t>(found - images.begin());
    if (index >= discoveries.size()) return 0;
    CodeImage& image = *found;

    std::vector<std::uint32_t> hints = abi::read_hints_file(title_id);
    std::ranges::copy(abi::builtin_hints(title_id, platform::fnv1a64(image.code)), std::back_inserter(hints));
    // Kept in 64 bits so that an image reaching the top of the address space does not wrap: base
    // 0xFFFFF000 with 0x1000 bytes ends at 0x100000000, not at 0.
    const std::uint64_t end = std::uint64_t{image.base} + image.code.size();
    std::erase_if(hints, [&](std::uint32_t hint) {
        // Bit 0 is the Thumb flag. It is masked for the range test but stays in the hint, where it
        // is needed later.
        const std::uint32_t address = hint & ~1u;
        return address < image.base || address >= end;
    });
    // unique drops only neighbours that are equal, so the sort must come first. An ARM and a Thumb
    // hint for one address differ in bit 0 and both remain.
    std::ranges::sort(hints);
    hints.erase(std::unique(hints.begin(), hints.end()), hints.end());

    // A hint inside a function but at no entry of it would run in the
    // interpreter every time: only entries count as covered.
    std::set<std::uint32_t> entries;
    for (const auto& [start, function] : discoveries[index].functions) {
        // Entries carry the flag as hints do: a Thumb function at 0x100200 is stored as 0x100201,
        // so an ARM hint for 0x100200 does not count as covered.
        entries.insert(start | (function.thumb ? 1u : 0u));
        for (std::uint32_t label : function.labels) entries.insert(label | (function.thumb ? 1u : 0u));
    }
    std::size_t added = 0;
    for (std::uint32_t hint : hints) {
        if (entries.contains(hint)) continue;
        image.starts.push_back({hint, StartKind::Hint});
        ++added;
    }
    // Discovery is run again from the full list of starts, and its result replaces the earlier one
    // whole.
    if (added > 0) discoveries[index] = discover_functions(image);
    return added;
}

}  // namespace vantrel

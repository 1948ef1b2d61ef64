// The build driver: its stages in order, each failure ending the build with
// its one line of text.
#include "vantrel/build.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.h"
#include "vantrel/abi/native_library.h"
#include "vantrel/codegen/units.h"
#include "vantrel/overrides.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Lets the caller's RomFS callback stand where a FileSource is wanted, passing the path straight
// through.
class ReaderSource final : public FileSource {
public:
    explicit ReaderSource(const RomfsFileReader& read) : read_(read) {}
    std::optional<Bytes> read(std::string_view path) const override { return read_(path); }

private:
    // A reference, not a copy, so the callable must outlive this object. In build_library it lives
    // in the options, which last for the whole call.
    const RomfsFileReader& read_;
};

// The image an override belongs to: its module's, else the executable's.
Result<std::size_t> image_of(const std::vector<CodeImage>& images, const Override& each) {
    const std::string_view name = each.module ? std::string_view(*each.module) : std::string_view("executable");
    const auto found = std::ranges::find(images, name, &CodeImage::name);
    if (found == images.end()) return fail(fmt::format("the title has no module called {}", name));
    // An index is returned because images and discoveries run in parallel, and the same number
    // picks from both.
    return static_cast<std::size_t>(found - images.begin());
}

// Whether a discovered function of the address's instruction set holds the
// address among its instructions, so that the override has an original.
bool has_code(const Discovery& discovery, std::uint32_t address) {
    // Bit 0 carries the instruction set: 0x00100401 means Thumb code at 0x00100400. The search
    // uses the even address and needs each function's instructions in ascending order.
    const bool thumb = (address & 1u) != 0;
    const std::uint32_t at = address & ~1u;
    return std::ranges::any_of(discovery.functions, [&](const auto& entry) {
        const FunctionInfo& function = entry.second;
        return function.thumb == thumb && std::ranges::binary_search(function.instructions, at);
    });
}

// The natives that no hand override without a module already replaces, as
// "natives.c" and its overrides; nothing when none is left.
struct Natives {
    std::string text;
    std::vector<Override> overrides;
    std::size_t count = 0;
};

// Expects the list to hold just the hand overrides. A hand override with a module does not
// displace a native at the same address, since natives belong to the executable.
Result<std::optional<Natives>> division_natives(const CodeImage& executable, const std::vector<Override>& overrides,
                                                std::span<const DivisionRoutine> divisions) {
    std::vector<NativeMatch> matches = match_natives(executable, divisions);
    std::erase_if(matches, [&](const NativeMatch& match) {
        return std::ranges::any_of(overrides, [&](const Override& o) { return !o.module && o.address == match.address; });
    });
    if (matches.empty()) return std::nullopt;
    Natives natives{write_natives(matches), {}, matches.size()};
    // The generated text is read back through the parser, so the natives become ordinary Override
    // values. A parse error is handed to the caller and ends the build.
    auto parsed = parse_overrides(natives.text);
    if (!parsed) return std::unexpected(parsed.error());
    natives.overrides = std::move(*parsed);
    return natives;
}

// A folder that exists already is no error. The error_code overload turns a failure into a Result
// instead of an exception.
Result<void> create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(fmt::format("could not create {}, {}", folder.string(), ec.message()));
    return {};
}

}  // namespace

// Starts must be in the images before discovery, and hints must be settled before units are
// written. The result is the library in the work folder when the caller chose that folder, else
// its installed path.
Result<fs::path> build_library(const fs::path& dump_path, const BuildOptions& options, const BuildCallback& callback,
                               std::span<const DivisionRoutine> divisions) {
    const auto send = [&](BuildEvent event) {
        if (callback) callback(std::move(event));
    };

    // Looked up before the dump is opened, so a build without a compiler ends before the slow
    // work.
    auto compiler = find_compiler(options.compiler);
    if (!compiler) return std::unexpected(compiler.error());

    auto dump = open_dump(dump_path);
    if (!dump) return fail(fmt::format("could not load {}, {}", dump_path.string(), dump.error().message));
    const std::uint64_t title_id = dump->program_id;

    std::optional<ReaderSource> files;
    if (options.romfs_file) files.emplace(options.romfs_file);
    // These are borrowed pointers into options and files. A null code or exheader makes
    // read_modules use the dump's own.
    const CodeSources sources{options.code ? &*options.code : nullptr, options.exheader ? &*options.exheader : nullptr,
                              files ? &*files : nullptr};
    auto read = read_modules(*dump, sources);
    if (!read) return fail(fmt::format("could not read the code, {}", read.error().message));
    std::vector<CodeImage> images = std::move(*read);

    const fs::path work = options.work_dir ? *options.work_dir : work_folder(title_id);

    std::vector<HandFile> hand;
    if (options.hand_path) {
        auto loaded = load_hand_files(*options.hand_path);
        if (!loaded) return std::unexpected(loaded.error());
        hand = std::move(*loaded);
    }
    std::vector<Override> overrides;
    for (const HandFile& file : hand) overrides.insert(overrides.end(), file.overrides.begin(), file.overrides.end());
    // Counted before the natives join the list, so the Generated event reports hand overrides
    // alone.
    const std::size_t hand_overrides = overrides.size();

    // read_modules puts the executable first, so front() exists and is the executable.
    auto natives = division_natives(images.front(), overrides, divisions);
    if (!natives) return std::unexpected(natives.error());
    if (*natives) {
        overrides.insert(overrides.end(), (*natives)->overrides.begin(), (*natives)->overrides.end());
        send(Note{fmt::format("{} of the C library's divisions run on the host", (*natives)->count)});
    }

    std::vector<std::size_t> owners;
    for (const Override& each : overrides) {
        auto owner = image_of(images, each);
        if (!owner) return std::unexpected(owner.error());
        auto& starts = images[*owner].starts;
        // Inserting at the front puts overrides ahead of the image's own starts, in reverse order:
        // overrides A then B give B, A, then the rest.
        starts.insert(starts.begin(), ImageStart{each.address, StartKind::Override});
        // owners[k] is the image index for overrides[k]; the check for original code below depends
        // on this pairing.
        owners.push_back(*owner);
    }

    std::vector<Discovery> discoveries;
    discoveries.reserve(images.size());
    for (const CodeImage& image : images) discoveries.push_back(discover_functions(image));

    // Runs after the first discovery because it compares hints with the entries already found. It
    // may replace the executable's discovery, so the check for originals has to come later.
    if (const std::size_t added = discover_with_hints(title_id, images, discoveries); added > 0) {
        send(Note{fmt::format("{} of the places Orvane interpreted start new functions", added)});
    }

    for (std::size_t k = 0; k < overrides.size(); ++k) {
        if (has_code(discoveries[owners[k]], overrides[k].address)) continue;
        // This is a note and not a failure: the override stays in the list given to write_units.
        send(Note{fmt::format("no code at 0x{:08X} for {} to replace, so it cannot call the original",
                              overrides[k].address, overrides[k].name)});
    }

    std::vector<codegen::UnitImage> units;
    for (std::size_t k = 0; k < images.size(); ++k) {
        std::optional<std::string> module;
        if (k > 0) module = images[k].name;
        // The unit points into images and discoveries, so neither vector may grow or move until
        // write_units has returned.
        units.push_back({&images[k], std::move(module), &discoveries[k]});
    }
    auto generated = codegen::write_units(units, overrides);
    if (!generated) return std::unexpected(generated.error());

    // Making the inner folder also makes its parents, so one call is enough in both cases.
    if (auto made = create_folder(hand.empty() ? work : work / "hand"); !made) return std::unexpected(made.error());
    std::size_t bytes = 0;
    std::vector<std::string> compiled;
    for (const codegen::OutputFile& file : *generated) {
        if (auto wrote = codegen::write_output_file(work / file.name, file.text); !wrote) {
            return std::unexpected(wrote.error());
        }
        bytes += file.text.size();
        // Every generated file is written and counted in bytes, but only names ending in .c go to
        // the compiler.
        if (file.name.ends_with(".c")) compiled.push_back(file.name);
    }
    for (const HandFile& file : hand) {
        // The hand/ folder keeps names apart: a hand file called natives.c does not overwrite the
        // natives.c written below.
        const std::string name = "hand/" + platform::utf8_lossy(file.path.filename().string());
        if (auto wrote = codegen::write_output_file(work / name, file.text); !wrote) return std::unexpected(wrote.error());
        compiled.push_back(name);
    }
    if (*natives) {
        if (auto wrote = codegen::write_output_file(work / "natives.c", (*natives)->text); !wrote) {
            return std::unexpected(wrote.error());
        }
        compiled.push_back("natives.c");
    }
    // The file and byte counts cover what write_units made, without the hand files or natives.c.
    send(Generated{generated->size(), bytes, hand_overrides});

    const std::atomic<bool>* cancel = options.cancel.get();
    // Checked once more before the compiler starts. A relaxed load is enough because no other data
    // is read on the strength of the flag. A null pointer means the caller gave no way to stop.
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return fail("stopped");

    const fs::path library = work / abi::library_file_name(title_id);
    const codegen::CompileCountSink counts = [&](std::size_t done, std::size_t total) {
        send(Compiling{done, total});
    };
    // Both callbacks capture locals by reference, so they must not be used after this function
    // returns.
    const CompileProgress progress = [&](std::size_t done, std::size_t total) {
        return codegen::report_compile_progress(counts, cancel, done, total);
    };
    const auto started = std::chrono::steady_clock::now();
    if (auto linked = compile_and_link(*compiler, work, compiled, library, progress, options.background); !linked) {
        return std::unexpected(linked.error());
    }
    send(Built{library, std::chrono::steady_clock::now() - started});

    if (options.work_dir) return library;
    auto installed = install_library(library, title_id);
    if (!installed) return std::unexpected(installed.error());
    send(Installed{*installed});
    return *installed;
}

}  // namespace vantrel

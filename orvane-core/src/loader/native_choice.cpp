// Choosing native code at boot and switching to a new library.
#include "orvane_core/loader/native_choice.h"

#include <algorithm>

#include <fmt/format.h>

#include "orvane_core/loader/native_seams.h"
#include "orvane_core/machine.h"
#include "orvane_core/mods.h"
#include "orvane_core/recompiled/code_hashes.h"
#include "orvane_core/recompiled/runner.h"
#include "platform/log.h"

namespace orvane_core::loader {

namespace {

constexpr char target[] = "orvane_core::loader";
constexpr std::uint32_t linked_origins_generation = 3;

using vantrel::abi::NativeLibrary;

// What the log lines tell of a library; read before the runner takes it.
struct LibraryFacts {
    std::uint32_t entry_count = 0;
    std::uint32_t module_count = 0;
    bool has_origins = false;
    std::uint32_t generation = 0;
};

LibraryFacts facts_of(const NativeLibrary& library) {
    return {library.entry_count, library.module_count, library.origins != nullptr, library.generation};
}

std::string counts_text(const LibraryFacts& facts) {
    return fmt::format("{} entry points, {} modules", facts.entry_count, facts.module_count);
}

// The interpreted-address hints for the title's code range, when this build
// has a hints store.
void open_hints(Machine& machine, const std::filesystem::path& library_path) {
    if (machine.config.load_hints == nullptr || !machine.title) return;
    const orvane_fs::CodeSegment text = machine.title->text();
    const std::uint64_t end = std::uint64_t{text.address} + std::uint64_t{text.pages} * memory::page_size;
    machine.hints.replace(machine.config.load_hints(library_path, text.address,
                                             static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFFu))));
}

// An empty switch counts as this build's: the library runner.
NativesSwitchResult wrap(Machine& machine, NativeLibrary library) {
    if (!machine.config.natives_switch) return recompiled::natives_switch(std::move(library));
    return machine.config.natives_switch(std::move(library));
}

void warn_stale(std::uint32_t stale) {
    if (stale == 0) return;
    platform::log::warn(target,
                        "{} functions changed since the game was recompiled, by a mod or in another version of the "
                        "game, they run in the interpreter",
                        stale);
}

NativeLibrary library_from_linked(const LinkedCode& linked) {
    NativeLibrary library;
    library.entries = linked.entries;
    library.entry_count = linked.entry_count;
    library.modules = linked.modules;
    library.module_count = linked.module_count;
    if (linked.generation >= linked_origins_generation) library.origins = linked.origins;
    library.abi = linked.abi_version;
    library.generation = newest_generation;
    return library;
}

NativeChoice choose_linked(Machine& machine, const LinkedCode& linked, const ChangedCode& changed) {
    const std::uint64_t title = machine.kernel.program_id;
    if (linked.title_id != title) {
        platform::log::warn(target, "the code linked in is for title {:016X}, not {:016X}, interpreting everything",
                            linked.title_id, title);
        return {};
    }
    if (linked.abi_version < oldest_linked_abi || linked.abi_version > vantrel::abi::RECOMP_ABI) {
        platform::log::warn(target, "could not use the code linked in, {}, interpreting everything",
                            fmt::format("it was built for version {} of the interface, this is {}",
                                        linked.abi_version, vantrel::abi::RECOMP_ABI));
        return {};
    }
    NativeLibrary library = library_from_linked(linked);
    const LibraryFacts facts = facts_of(library);
    // The stale flags live in the tables the library points at, so marking
    // them before the runner takes the library is the same as after: a new
    // runner's lookup cache starts empty.
    recompiled::CodeCache cache;
    const std::uint32_t stale = recompiled::hash_code_pieces(library, cache, machine.memory);
    auto runner = wrap(machine, std::move(library));
    if (!runner) {
        platform::log::warn(target, "could not use the code linked in, {}, interpreting everything", runner.error());
        return {};
    }
    if (auto who = changed_by(changed); who && !facts.has_origins) {
        platform::log::warn(target,
                            "{} changed the game's code and the code linked in can't tell where, which a program "
                            "vantrel port makes now can, interpreting everything",
                            *who);
        return {};
    }
    platform::log::info(target, "running the recompiled code linked in, {}", counts_text(facts));
    warn_stale(stale);
    machine.runner = std::move(*runner);
    return {newest_generation};
}

// Where the boot's library file is, or nothing (with its info line) when
// there is none to try.
std::optional<std::filesystem::path> boot_library_path(const Machine& machine) {
    const std::uint64_t title = machine.kernel.program_id;
    if (machine.config.recompiled_path) return library_file_for(*machine.config.recompiled_path, title);
    if (!machine.config.recompiled) return std::nullopt;
    if (auto installed = vantrel::abi::library_path(title)) return *installed;
    platform::log::info(target, "no recompiled code for {:016X}, interpreting, vantrel build makes it", title);
    return std::nullopt;
}

struct Prepared {
    std::unique_ptr<NativeRunner> runner;
    LibraryFacts facts;
    std::uint32_t stale = 0;
};

// Loads the library, marks its stale functions against guest memory and
// wraps it into a runner.
std::expected<Prepared, std::string> prepare_library(Machine& machine, const std::filesystem::path& path) {
    auto library = vantrel::abi::load_library_symbols(path);
    if (!library) return std::unexpected(library.error());
    Prepared prepared;
    prepared.facts = facts_of(*library);
    recompiled::CodeCache cache;
    prepared.stale = recompiled::hash_code_pieces(*library, cache, machine.memory);
    auto runner = wrap(machine, std::move(*library));
    if (!runner) return std::unexpected(runner.error());
    prepared.runner = std::move(*runner);
    return prepared;
}

NativeChoice choose_library(Machine& machine, const ChangedCode& changed) {
    auto path = boot_library_path(machine);
    if (!path) return {};
    auto prepared = prepare_library(machine, *path);
    if (!prepared) {
        platform::log::warn(target, "could not load {}, {}, interpreting everything", path->string(), prepared.error());
        return {};
    }
    const LibraryFacts& facts = prepared->facts;
    if (auto who = changed_by(changed); who && !facts.has_origins) {
        platform::log::warn(target,
                            "{} changed the game's code and {} can't tell where, which code recompiled again can, "
                            "interpreting everything",
                            *who, path->string());
        return {};
    }
    platform::log::info(target, "running recompiled code from {}, {}", path->string(), counts_text(facts));
    if (facts.generation < newest_generation) {
        platform::log::warn(target,
                            "an older vantrel made {}, recompiling the game again brings the newest improvements",
                            path->string());
    }
    warn_stale(prepared->stale);
    machine.runner = std::move(prepared->runner);
    open_hints(machine, *path);
    return {facts.generation};
}

// Whether the code in memory may differ from what a library without origins
// was made from. The code is read again, so a mod added since the boot counts.
std::optional<std::string_view> changed_now(Machine& machine) {
    const orvane_fs::RomImage& image = *machine.title;
    std::optional<std::filesystem::path> data_folder;
    if (machine.config.mods_enabled) data_folder = machine.config.data_folder;
    auto code = mods::title_code(image, data_folder);
    // Code that can't be read again can't be vouched for either.
    if (!code || code->changed) return "a mod";
    if (image.update) return "the update";
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> changed_by(const ChangedCode& changed) {
    if (changed.mod_changed) return "a mod";
    if (changed.update_attached) return "the update";
    return std::nullopt;
}

std::filesystem::path library_file_for(const std::filesystem::path& path, std::uint64_t title_id) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    if (std::filesystem::is_directory(absolute, ec)) return absolute / vantrel::abi::library_file_name(title_id);
    return absolute;
}

NativeChoice choose_native_code(Machine& machine, const ChangedCode& changed) {
    if (machine.config.linked_code) return choose_linked(machine, *machine.config.linked_code, changed);
    return choose_library(machine, changed);
}

Result<void> use_recompiled_library(Machine& machine, const std::filesystem::path& path) {
    if (machine.config.linked_code || !machine.config.recompiled) {
        return std::unexpected(
            Error{"the game runs code linked in, or a library given to it, or nothing but the interpreter"});
    }
    if (!machine.title) return std::unexpected(Error{"no game is running"});

    // The old library's hints are written before it goes; from here on the
    // title runs in the interpreter until the new library is in place.
    machine.hints.replace(nullptr);
    machine.runner.reset();

    auto prepared = prepare_library(machine, path);
    if (!prepared) return std::unexpected(Error{fmt::format("could not load {}, {}", path.string(), prepared.error())});
    const LibraryFacts& facts = prepared->facts;
    if (!facts.has_origins) {
        if (auto who = changed_now(machine)) {
            return std::unexpected(
                Error{fmt::format("{} changed the game's code and {} can't tell where", *who, path.string())});
        }
    }
    platform::log::info(target, "running recompiled code from {} from here on, {}", path.string(), counts_text(facts));
    warn_stale(prepared->stale);
    open_hints(machine, path);
    machine.runner = std::move(prepared->runner);
    // The CRO modules the title has loaded, at their load addresses.
    services::report_cro_modules(machine.ldr_ro, *machine.runner, machine.memory);
    return {};
}

}  // namespace orvane_core::loader

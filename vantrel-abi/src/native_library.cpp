/*
 * Opens a native library, checks its tables and answers which host function runs a guest address.
 * Loading fetches the exported symbols, refuses unsupported interface versions and validates the
 * origins table, so that lookups can index it without further checks. Lookups try the executable's
 * entries first, then the modules at the addresses recorded for them. Placing a module updates
 * both the library's own base variable and the placement list that lookups search. Functions
 * marked stale are passed over, so the caller gets null unless another entry fits.
 */
#include "vantrel/abi/native_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/env.h"

namespace vantrel::abi {
namespace {

// The oldest interface version still accepted; the newest is RECOMP_ABI, so 4 to 8 load.
constexpr std::uint32_t oldest_abi = 4;
// Below this generation the origins symbol is not looked up at all, and no function counts as
// stale.
constexpr std::uint32_t first_origins_generation = 3;
constexpr std::uint32_t current_generation_floor = 6;

// Builds the text after the name of the failed call; an empty cause gets a fixed wording so the
// message does not end in a bare comma.
std::string system_error(std::string_view call, const platform::Error& error) {
    if (error.cause.empty()) return fmt::format("{} failed, but system did not report the error", call);
    return fmt::format("{} failed, {}", call, error.cause);
}

template <class T>
std::expected<T*, std::string> required(const platform::DynamicLibrary& library, const char* name) {
    auto symbol = library.symbol(name);
    if (!symbol) return std::unexpected(system_error("dlsym", symbol.error()));
    return static_cast<T*>(*symbol);
}

template <class T>
T* optional_symbol(const platform::DynamicLibrary& library, const char* name) {
    // A missing symbol is no error here: the caller gets null and keeps its default.
    auto symbol = library.symbol(name);
    return symbol ? static_cast<T*>(*symbol) : nullptr;
}

// Bisection over entries ascending by address.
const Entry* find_entry(const Entry* entries, std::uint32_t count, std::uint32_t address) {
    if (entries == nullptr || count == 0) return nullptr;
    const Entry* end = entries + count;
    const Entry* found =
        std::lower_bound(entries, end, address, [](const Entry& e, std::uint32_t a) { return e.address < a; });
    // lower_bound gives the first address not below the one sought, which may be a later entry or
    // the end, so equality is checked as well.
    return found != end && found->address == address ? found : nullptr;
}

// Whether the entry at `index` of an image belongs to a function now stale.
bool owner_stale(const Origins* origins, std::size_t image, std::uint32_t index) {
    if (origins == nullptr) return false;
    const Origins& o = origins[image];
    if (o.owners == nullptr) return false;
    std::uint32_t owner = o.owners[index];
    if (owner == NO_ORIGIN) return false;
    return o.stale != nullptr && o.stale[owner] != 0;
}

// Checks each index that a lookup or a walk over runs and pieces would follow. Empty tables pass
// with null pointers.
bool image_well_formed(const Origins& o, std::uint32_t entry_count) {
    if (o.piece_count > 0 && o.pieces == nullptr) return false;
    if (o.count > 0 && (o.functions == nullptr || o.stale == nullptr || o.starts == nullptr)) return false;
    for (std::uint32_t i = 0; i < o.piece_count; ++i) {
        if (o.pieces[i].end < o.pieces[i].start) return false;
        // Ends are excluded, so pieces may touch: one ending at 0x200 and the next starting there
        // are in order.
        if (i + 1 < o.piece_count && o.pieces[i].end > o.pieces[i + 1].start) return false;
    }
    for (std::uint32_t f = 0; f < o.count; ++f) {
        const Origin& origin = o.functions[f];
        if (origin.count > 0 && o.runs == nullptr) return false;
        // Counts in 64 bits, because `first` + `count` can pass 2^32; in 32 bits the sum would
        // wrap and the loop could skip runs.
        for (std::uint64_t k = origin.first; k < std::uint64_t(origin.first) + origin.count; ++k) {
            const Run& run = o.runs[k];
            // `end` is excluded and may equal `piece_count`; a run with `first` equal to `end` is
            // empty and accepted.
            if (run.first > run.end || run.end > o.piece_count) return false;
        }
    }
    if (o.owners != nullptr) {
        for (std::uint32_t e = 0; e < entry_count; ++e) {
            if (o.owners[e] != NO_ORIGIN && o.owners[e] >= o.count) return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> library_folder() {
    auto base = platform::app_data_dir();
    if (!base) return std::nullopt;
    return *base / "vantrel";
}

// Padded to sixteen digits, so 0x1F gives "000000000000001F.so". The hints file's name is derived
// from this one.
std::string library_file_name(std::uint64_t title_id) { return fmt::format("{:016X}.so", title_id); }

std::optional<std::filesystem::path> library_path(std::uint64_t title_id) {
    auto folder = library_folder();
    if (!folder) return std::nullopt;
    auto path = *folder / library_file_name(title_id);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

bool origins_well_formed(const NativeLibrary& library) {
    if (library.origins == nullptr) return true;
    // Each image is checked against its own entry count, since `owners` has one element per entry.
    if (!image_well_formed(library.origins[0], library.entry_count)) return false;
    for (std::uint32_t m = 0; m < library.module_count; ++m) {
        if (!image_well_formed(library.origins[1 + m], library.modules[m].count)) return false;
    }
    return true;
}

std::expected<NativeLibrary, std::string> load_library_symbols(const std::filesystem::path& path) {
    // An absolute path, so a bare file name never goes through the library search path.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    auto opened = platform::DynamicLibrary::open(ec ? path : absolute);
    if (!opened) return std::unexpected(system_error("dlopen", opened.error()));

    NativeLibrary library;
    const platform::DynamicLibrary& handle = *opened;
    auto abi = required<const std::uint32_t>(handle, "recomp_abi");
    if (!abi) return std::unexpected(abi.error());
    auto entries = required<const Entry>(handle, "recomp_entries");
    if (!entries) return std::unexpected(entries.error());
    auto entry_count = required<const std::uint32_t>(handle, "recomp_entry_count");
    if (!entry_count) return std::unexpected(entry_count.error());
    auto modules = required<const Module>(handle, "recomp_modules");
    if (!modules) return std::unexpected(modules.error());
    auto module_count = required<const std::uint32_t>(handle, "recomp_module_count");
    if (!module_count) return std::unexpected(module_count.error());

    library.abi = **abi;
    // Checked before the counts and tables are read, as their layout is known for the supported
    // versions alone.
    if (library.abi < oldest_abi || library.abi > RECOMP_ABI) {
        return std::unexpected(
            fmt::format("it was built for version {} of the interface, this is {}", library.abi, RECOMP_ABI));
    }
    library.entries = *entries;
    library.entry_count = **entry_count;
    library.modules = *modules;
    library.module_count = **module_count;

    // Without this symbol the generation stays 0, which skips the origins and makes the library
    // count as outdated.
    if (const auto* generation = optional_symbol<const std::uint32_t>(handle, "recomp_generation")) {
        library.generation = *generation;
    }
    if (library.generation >= first_origins_generation) {
        library.origins = optional_symbol<const Origins>(handle, "recomp_origins");
    }
    library.natives = optional_symbol<std::uint8_t>(handle, "recomp_natives");
    // Moved only after the last symbol lookup, since `handle` refers to the object moved from.
    // Until here an early return leaves the opened library to `opened`.
    library.handle = std::move(*opened);

    if (!origins_well_formed(library)) return std::unexpected(std::string("its origins table is damaged"));
    return library;
}

Code code_for(const NativeLibrary& library, std::uint32_t key) {
    if (const Entry* entry = find_entry(library.entries, library.entry_count, key)) {
        auto index = static_cast<std::uint32_t>(entry - library.entries);
        // A stale entry does not end the search: a placed module may still cover the same address.
        if (!owner_stale(library.origins, 0, index)) return entry->code;
    }
    const Placement* placement = nullptr;
    for (const auto& p : library.placements) {
        // One unsigned comparison tests both ends. With base 0x400000 and size 0x2000, key
        // 0x401001 gives 0x1001 and fits, while 0x3FFFFF wraps to 0xFFFFFFFF and does not.
        if (std::uint32_t(key - p.base) < p.size) {
            placement = &p;
            break;
        }
    }
    if (placement == nullptr) return nullptr;
    const Module& module = library.modules[placement->module];
    // Module entries are stored as offsets, so the base is taken off; the Thumb bit of `key` stays
    // in the offset for an even base.
    const Entry* entry = find_entry(module.entries, module.count, key - placement->base);
    if (entry == nullptr) return nullptr;
    auto index = static_cast<std::uint32_t>(entry - module.entries);
    if (owner_stale(library.origins, 1 + placement->module, index)) return nullptr;
    return entry->code;
}

void place_module(NativeLibrary& library, std::uint64_t m, std::uint32_t base) {
    if (m >= library.module_count) {
        std::fprintf(stderr, "fatal: module %llu placed, the library has %u modules\n",
                     static_cast<unsigned long long>(m), library.module_count);
        std::abort();
    }
    const Module& module = library.modules[m];
    if (module.base != nullptr) *module.base = base;
    // The old placement goes first, so a module has at most one and a move leaves no stale range
    // behind. With base 0 it simply stays removed.
    std::erase_if(library.placements, [m](const Placement& p) { return p.module == m; });
    if (base != 0) library.placements.push_back({base, module.size, m});
}

bool library_outdated(const std::filesystem::path& path) {
    // Does a full load, checks included, so a damaged origins table also counts as outdated. The
    // library is dropped again on return.
    auto library = load_library_symbols(path);
    if (!library) return true;
    return library->generation < current_generation_floor;
}

}  // namespace vantrel::abi

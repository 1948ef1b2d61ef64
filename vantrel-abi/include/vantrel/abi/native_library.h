#pragma once
// The runtime's side of a native library: finding it, loading its exports,
// looking up code by guest address and placing its modules.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dylib.h"
#include "platform/error.h"
#include "vantrel/abi/recomp_abi.h"

namespace vantrel::abi {

// Where a module's code sits in guest memory.
struct Placement {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint64_t module = 0;
};

// A loaded library. The pointers point into it and stay valid while `handle`
// is open; members are declared so that dropping frees the placements first,
// then closes the handle.
struct NativeLibrary {
    std::optional<platform::DynamicLibrary> handle;
    std::vector<Placement> placements;
    const Entry* entries = nullptr;
    std::uint32_t entry_count = 0;
    const Module* modules = nullptr;
    std::uint32_t module_count = 0;
    // Element 0 is the executable, element 1 + m module m.
    const Origins* origins = nullptr;
    std::uint8_t* natives = nullptr;
    std::uint32_t abi = 0;
    std::uint32_t generation = 0;
};

// The folder of installed libraries: the per-user application-data folder
// joined with "vantrel".
std::optional<std::filesystem::path> library_folder();
// "<folder>/<title id as 16 upper-case hex digits>.so" when such a file exists.
std::optional<std::filesystem::path> library_path(std::uint64_t title_id);
std::string library_file_name(std::uint64_t title_id);

// The error is a text for the callers' messages ("dlopen failed, ...").
std::expected<NativeLibrary, std::string> load_library_symbols(const std::filesystem::path& path);

// The code of the entry point `key` (Thumb in bit 0), or null.
Code code_for(const NativeLibrary& library, std::uint32_t key);
// Records where module `m` is loaded (0 = unloaded). A module index past the
// library's modules is a broken caller and ends the program.
void place_module(NativeLibrary& library, std::uint64_t m, std::uint32_t base);
// True when the library cannot be loaded or predates generation 6.
bool library_outdated(const std::filesystem::path& path);

// Whether every image of the origins table is well formed (pieces ascending,
// runs and owners inside their arrays). A damaged one is refused at load.
bool origins_well_formed(const NativeLibrary& library);

}  // namespace vantrel::abi

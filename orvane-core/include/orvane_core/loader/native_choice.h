#pragma once
// Which code runs the title: native code (linked into the executable, or a
// library file) or the interpreter. Decided once at boot and again when the
// shell hands the running title a newly installed library. Native code is
// used only when it is for this title, built for an interface this runtime
// speaks, and able to tell which of its functions no longer match the code
// in guest memory; any doubt leaves the interpreter running.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "orvane_core/error.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::loader {

// The interface versions of linked code this runtime accepts.
inline constexpr std::uint32_t oldest_linked_abi = 4;
// Libraries older than this generation run, with a nudge to recompile.
inline constexpr std::uint32_t newest_generation = 6;

// What changed the game's code at boot.
struct ChangedCode {
    bool update_attached = false;
    bool mod_changed = false;
};

// Who changed the code, as messages name it: "a mod" wins over "the
// update"; nothing when neither did.
std::optional<std::string_view> changed_by(const ChangedCode& changed);

// What the boot-time choice left running.
struct NativeChoice {
    // The running native code's generation (linked code counts as the
    // newest); nothing while the interpreter runs everything.
    std::optional<std::uint32_t> generation;
};

// The boot-time choice, on a machine whose title slot holds the title and
// whose code is mapped. Never fails: every refusal is a log line and the
// interpreter runs.
NativeChoice choose_native_code(Machine& machine, const ChangedCode& changed);

// Switches the running title to the library at `path`. From the moment the
// old library is gone a failure leaves the title on the interpreter.
Result<void> use_recompiled_library(Machine& machine, const std::filesystem::path& path);

// The library file a "recompiled" path names: inside a folder, the title's
// own file; any other path as it is. A relative path is made absolute, so the
// system's library search never sees a bare name.
std::filesystem::path library_file_for(const std::filesystem::path& path, std::uint64_t title_id);

}  // namespace orvane_core::loader

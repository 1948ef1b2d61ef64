#pragma once
// Where the loader reaches parts of native-code support that are not in this
// build yet, each with what it gives meanwhile. The machine holds them, so
// the boot and the library switch find the same ones and tests can put fakes
// there.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orvane_core/native_seam.h"
#include "vantrel/abi/native_library.h"

namespace orvane_core::loader {

// Wraps a loaded library (taken over) into the runner the machine holds, or
// says why native code can't run; a refused library is closed.
using NativesSwitchResult = std::expected<std::unique_ptr<NativeRunner>, std::string>;
using NativesSwitch = std::function<NativesSwitchResult(vantrel::abi::NativeLibrary library)>;

// This build has no native runner: every library is refused with "native
// code can't run in this build yet".
NativesSwitchResult natives_switch_missing(vantrel::abi::NativeLibrary library);

}  // namespace orvane_core::loader

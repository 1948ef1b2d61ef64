#pragma once
// How the loader turns a loaded library into the machine's runner. The
// machine's configuration holds the switch, so the boot and the library
// switch find the same one and tests can put fakes there.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "orvane_core/native_seam.h"
#include "vantrel/abi/native_library.h"

namespace orvane_core::loader {

// Wraps a loaded library (taken over) into the runner the machine holds, or
// says why it can't run; a refused library is closed.
using NativesSwitchResult = std::expected<std::unique_ptr<NativeRunner>, std::string>;
using NativesSwitch = std::function<NativesSwitchResult(vantrel::abi::NativeLibrary library)>;

}  // namespace orvane_core::loader

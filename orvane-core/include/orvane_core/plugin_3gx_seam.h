#pragma once
// How the exit-process call reaches the 3GX plugin loader: whatever a loaded
// plugin placed in the process is undone before the services release their
// memory. The machine holds the operation, which `new_machine` sets to the
// loader's unload; a machine without it never unloads a plugin.
#include <functional>

namespace orvane_core {

struct Machine;

using Unload3gxPlugin = std::function<void(Machine&)>;

}  // namespace orvane_core

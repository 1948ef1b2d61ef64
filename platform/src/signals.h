#pragma once
// Process-wide signal handling: the registry of our file mappings (a bus error
// inside one is turned into zero pages) and the crash hook for fatal signals.
#include <cstddef>

namespace platform::detail {

// Returns a slot index, or -1 when the registry is full (the mapping then
// simply goes unguarded).
int register_mapping(const void* start, std::size_t length);
void unregister_mapping(int slot);
bool mapping_truncated(int slot);

using FatalSignalHook = void (*)(int signal_number);
void set_fatal_signal_hook(FatalSignalHook hook);
void install_signal_handlers();

const char* signal_name(int signal_number);

}  // namespace platform::detail

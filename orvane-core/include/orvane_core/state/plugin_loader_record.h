#pragma once
// The plugin loader's saved record: whether plugins are on, the parameters
// for the next load, and what a load changed in the machine, so that the
// game's exit after a load undoes it as it would have in the saved machine.
#include "orvane_core/services/plugin_loader_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_plugin_loader_state(Encoder& encoder, const services::PluginLoaderState& state);
Encoded<services::PluginLoaderState> read_plugin_loader_state(Decoder& decoder);

// Puts a read record in place of the running one. Whether plugins are
// allowed is the running machine's configuration, never the state's, and
// they stay on only where that allows them.
void restore_plugin_loader_state(services::PluginLoaderState saved, services::PluginLoaderState& running,
                                 bool plugins_allowed);

}  // namespace orvane_core::state

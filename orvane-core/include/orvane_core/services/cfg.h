#pragma once
// cfg, the console's configuration service. Every answer is made up from the
// machine's configuration and a few fixed values; nothing is stored.
#include <cstdint>

#include "orvane_core/machine_config.h"

namespace orvane_core::services {

inline constexpr char cfg_log_target[] = "orvane_core::services::cfg";

// The console's unique value: the console id with its two top bytes cleared.
// The Mii's system id is the same value.
std::uint64_t console_unique_value(const MachineConfig& config);

}  // namespace orvane_core::services

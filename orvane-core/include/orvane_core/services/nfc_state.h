#pragma once
// The nfc service's state: where scanning stands and the two tag events.
// No tag ever comes within range.
#include <cstdint>
#include <optional>
#include <utility>

namespace orvane_core::services {

struct NfcState {
    std::uint32_t state = 0;  // 0 not initialised, 1 initialised, 2 scanning
    // "nfc:u:TagInRange" and "nfc:u:TagOutOfRange", made together, one
    // reference each kept.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> tag_events;
    bool operator==(const NfcState&) const = default;
};

}  // namespace orvane_core::services

#pragma once
// cecd, the StreetPass service: two events and a state word, nothing more.
#include <cstdint>
#include <optional>

namespace orvane_core::services {

struct CecdState {
    std::uint32_t state = 1;  // what command 0xE reports; 0xB sets 0, 0xC sets 1
    // Kernel object ids of "cecd:u:InfoEvent" and "cecd:u:ChangeStateEvent";
    // made together on first use, cecd holding a reference to each.
    std::optional<std::uint32_t> info_event;
    std::optional<std::uint32_t> change_state_event;
    bool operator==(const CecdState&) const = default;
};

}  // namespace orvane_core::services

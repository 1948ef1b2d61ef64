#pragma once
// What the service manager srv keeps: the notification semaphore it gave
// out and the notifications waiting to be received. (The numbering of
// csnd:SND sessions is kept by that service's state.)
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane_core::services {

inline constexpr char srv_log_target[] = "orvane_core::services::srv";

struct SrvState {
    std::optional<std::uint32_t> notification_semaphore;  // the guest handle, made on first use
    std::vector<std::uint32_t> pending_notifications;     // newest last; nothing adds to it yet
    bool operator==(const SrvState&) const = default;
};

}  // namespace orvane_core::services

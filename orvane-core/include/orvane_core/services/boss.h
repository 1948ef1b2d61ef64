#pragma once
// boss, the background-download service: the tasks a game registers and its
// opt-out flag. Nothing is ever downloaded.
#include <cstdint>
#include <optional>
#include <vector>

namespace orvane_core::services {

struct BossState {
    std::uint8_t opt_out = 0;
    std::optional<std::uint32_t> task_finish_event;  // "BOSS:task finish", boss holding a reference
    std::vector<std::uint64_t> tasks;                // in registration order, no duplicates
    bool operator==(const BossState&) const = default;
};

}  // namespace orvane_core::services

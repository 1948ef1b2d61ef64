#pragma once
// What the machine keeps of the gsp::Gpu service between requests. Every
// field is saved with the machine; force black lives in the machine itself
// (`gsp_force_black`), where the screens read it.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace orvane_core::services {

// One GX command as a queue slot holds it.
struct GxCommandRecord {
    std::uint8_t command = 0;
    std::array<std::uint32_t, 7> words{};
    bool operator==(const GxCommandRecord&) const = default;
};

struct GspState {
    // Where the game mapped the "GSP" block; 0 until it does, and until then
    // no shared-memory operation does anything.
    std::uint32_t shared_memory_address = 0;
    // The block's handle, made by the first relay registration.
    std::optional<std::uint32_t> shared_memory_handle;
    // The event handle the game registered for the relay, and the event
    // object the service holds one reference on.
    std::optional<std::uint32_t> interrupt_event_handle;
    std::optional<std::uint32_t> interrupt_event;
    std::uint32_t thread_slot = 0;  // one client: always 0
    bool has_right = false;
    // Kept as read from a saved state; nothing in the running service fills
    // it.
    std::vector<GxCommandRecord> queued_commands;
    // Per screen, the first flip announced since the last vertical blank:
    // (entry index, left address).
    std::array<std::optional<std::pair<std::uint32_t, std::uint32_t>>, 2> pending_flips{};
    bool queue_deferred = false;  // the GX queue runs at the next vertical blank
    bool operator==(const GspState&) const = default;
};

}  // namespace orvane_core::services

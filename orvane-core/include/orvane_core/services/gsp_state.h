#pragma once
// What the machine keeps of the gsp::Gpu service between requests. Only the
// field the map-memory-block call fills lives here so far; the service adds
// the rest of its state beside it.
#include <cstdint>

namespace orvane_core::services {

struct GspState {
    // Where the game mapped the "GSP" block; 0 until it does.
    std::uint32_t shared_memory_address = 0;
    bool operator==(const GspState&) const = default;
};

}  // namespace orvane_core::services

#pragma once
// What the machine keeps of the ir:USER service "ir:USER" and the Circle Pad
// Pro on it: the shared memory the game gave, the three events, the receive
// ring's bookkeeping, the connection and the report timer. Fields in the
// order saved states encode them.
#include <array>
#include <cstdint>
#include <optional>

namespace orvane_core::services {

// The receive ring in the game's shared memory, as request 0x18 lays it out.
struct IrReceiveRing {
    std::uint32_t buffer_size = 0;   // packet table plus data area, in bytes
    std::uint32_t max_packets = 0;   // slots in the packet table
    std::uint32_t start = 0;         // slot of the oldest packet held
    std::uint32_t end = 0;           // slot the next packet goes to
    std::uint32_t count = 0;         // packets held
    bool operator==(const IrReceiveRing&) const = default;
};

struct IrUserState {
    std::optional<std::uint32_t> shared;  // the game's SharedMemory object; no reference taken
    // Receive, Send, ConnectionStatus; one reference held on each.
    std::optional<std::array<std::uint32_t, 3>> events;
    std::optional<IrReceiveRing> ring;  // present after request 0x18
    bool connected = false;
    std::optional<std::uint64_t> report_period;  // ticks; absent while the device is silent
    std::uint64_t next_report = 0;
    bool operator==(const IrUserState&) const = default;
};

}  // namespace orvane_core::services

#pragma once
// What the machine keeps of the ir:rst service "ir:rst" between updates: the
// block and the event it made, the period and the next update's tick, the
// ring index, the state word of the last entry and the tick pair of the
// ring's header. Fields in the order saved states encode them.
#include <cstdint>
#include <optional>

#include "orvane_core/memory/physical.h"

namespace orvane_core::services {

struct IrRstBlock {
    std::uint32_t object = 0;    // the "IRRST" SharedMemory, one reference held
    std::uint32_t physical = 0;  // its page
    bool operator==(const IrRstBlock&) const = default;
};

struct IrRstState {
    std::optional<IrRstBlock> memory;
    std::optional<std::uint32_t> event;   // "IRRST:Update", one reference held
    std::optional<std::uint64_t> period;  // ticks between entries; absent while sampling is off
    std::uint64_t next_due = 0;
    std::uint32_t index = 0;       // ring entry the next update writes, 0 to 7
    std::uint32_t last_state = 0;  // state word of the previous entry
    memory::RingTicks reset_ticks;  // ticks of the last two entries written at index 0
    bool operator==(const IrRstState&) const = default;
};

}  // namespace orvane_core::services

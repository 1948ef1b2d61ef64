#pragma once
// The ir:rst service: ZL, ZR and the C-stick of the newer consoles, written
// into a ring of eight entries in a shared block at the period the game
// asks for, checked at every device tick.
#include <cstdint>

#include "orvane_core/console_input.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// The entry's state word: ZL and ZR from the buttons, the C-stick's
// direction bits past half a deflection.
std::uint32_t ir_rst_state_word(const ConsoleInput& input);
// A C-stick axis as the entry holds it: ±156 at the rim, rounded half away
// from zero.
std::int16_t ir_rst_stick_value(float value);

// At every device tick: one entry when the period has come round.
void update_ir_rst(Machine& machine);

}  // namespace orvane_core::services

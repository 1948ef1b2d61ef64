#pragma once
// The "dsp::DSP" service and the audio frame: the game's pipes, the start
// and stop of the audio engine, the DSP interrupt, and one audio frame of
// the voices and the mixer into the machine's sample queue every 1,310,720
// ticks while the engine runs.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "orvane_core/services/dsp_state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char dsp_log_target[] = "orvane_core::services::dsp";

// What pipe 2 holds after the start state: the count 15 and the fifteen
// structure addresses, all u16 little-endian.
std::array<std::uint8_t, 32> dsp_structure_announcement();

// Raises the DSP interrupt: the semaphore value takes the mask, then the
// semaphore event and every registered event are signalled.
void signal_dsp_interrupt(Machine& machine);

// One audio frame; nothing while the engine is stopped.
void dsp_tick(Machine& machine);

bool dsp_running(const Machine& machine);

// "[0A, FF]": the bytes as two-digit upper-case hexadecimal, bracketed.
std::string hex_list(std::span<const std::uint8_t> bytes);

}  // namespace orvane_core::services

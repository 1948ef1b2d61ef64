#pragma once
// The ir:USER service with the one device the system emulates on it, a
// Circle Pad Pro that is always within reach: it connects when the game
// asks for device 1, answers the game's requests with packets and sends an
// input report at the game's period. Packets reach the game through the
// receive ring the game lays out in its shared memory.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "orvane_core/console_input.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

// 0xA5, `second` (the shared memory's byte 0x0D), the payload's length in
// one byte below 64 or else two ((n >> 8) | 0x40, n & 0xFF), the payload,
// and the CRC-8 of everything before it.
std::vector<std::uint8_t> frame_ir_packet(std::uint8_t second, std::span<const std::uint8_t> payload);

// The 0x10 input report: the C-stick as two 12-bit values (centre 2048,
// rim 4045 and 51) and ZL and ZR, each bit set while its button is up.
std::array<std::uint8_t, 6> circle_pad_pro_report(const ConsoleInput& input);

// The 64 bytes of calibration the device answers from.
extern const std::array<std::uint8_t, 64> circle_pad_pro_calibration;

// Frames the payload and puts it into the receive ring, once the ring's
// layout is known and there is room.
void send_ir_packet(Machine& machine, std::span<const std::uint8_t> payload);

// At every device tick: one report when the period has come round.
void update_circle_pad_pro(Machine& machine);

}  // namespace orvane_core::services

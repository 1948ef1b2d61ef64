#pragma once
// The Download Play host, dlp:SRVR: the game offers its card's child program
// to the consoles in the room, takes guests, sends them the child in pieces
// and hands them the passphrase with which the child finds the host again.
// Requests come through the dispatcher, the room's Download Play messages
// through the local-wireless pump, and the offers and pieces leave from the
// host pump on every device tick.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvane_core/room/net_message.h"
#include "orvane_core/services/dlp_state.h"
#include "orvane_core/services/result_code.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr ResultCode dlp_bad_channel{0xD8E0AFFD};
inline constexpr ResultCode dlp_guests_not_ready{0xC8A0AFEA};
inline constexpr ResultCode dlp_no_such_guest{0xC880AFFA};
inline constexpr ResultCode dlp_unknown_guest{0xC880AFEF};

inline constexpr std::size_t dlp_piece_size = 32'768;
inline constexpr std::size_t dlp_pieces_per_pump = 8;
inline constexpr std::uint64_t dlp_offer_period = 268'111'856;
inline constexpr std::uint8_t dlp_most_guests = 15;
// Guests ignore pieces of a larger child.
inline constexpr std::uint64_t dlp_max_child_size = 67'108'864;
// Pieces wait while this much is queued for the room; nothing resends a
// piece the room's channel dropped.
inline constexpr std::size_t dlp_send_backlog = std::size_t{1} << 20;
inline constexpr std::size_t dlp_passphrase_size = 9;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// A Download Play message from `from`; dropped while the server is idle.
void handle_dlp_message(Machine& machine, const room::MacAddress& from, const room::NetMessage& message);
void dlp_host_pump(Machine& machine);
// The decrypted child, read once from the machine's child path; none without
// a path or when it cannot be read (the next call tries again).
SharedBytes dlp_child_bytes(Machine& machine);

}  // namespace orvane_core::services

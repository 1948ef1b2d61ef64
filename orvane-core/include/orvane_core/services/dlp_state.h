#pragma once
// The Download Play host's state: the server's stage, its guests in join
// order, the card's child and when the next offer goes out. Saved with every
// save state; the child's bytes are not, they are read again on demand.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/room/net_message.h"

namespace orvane_core::services {

// Server states, the byte GetServerState reports.
namespace dlp_stage {
inline constexpr std::uint8_t idle = 0;
inline constexpr std::uint8_t initialized = 1;
inline constexpr std::uint8_t accepting = 2;
inline constexpr std::uint8_t starting = 6;     // a guest was told to start and has not answered
inline constexpr std::uint8_t sending = 7;      // the child goes to some guest
inline constexpr std::uint8_t distributed = 8;  // no guest is starting or downloading
inline constexpr std::uint8_t begun = 9;        // the guests have the passphrase
}  // namespace dlp_stage

// Saved as these numbers.
enum class DlpGuestState : std::uint8_t {
    WaitingForAccept = 0,
    Accepted = 1,
    Started = 2,
    Downloading = 3,
    Ready = 4,
    Begun = 5,
};

struct DlpGuest {
    std::uint16_t node_id = 0;  // 2 to most + 1; the host is node 1
    room::MacAddress mac;
    std::vector<std::uint8_t> node;  // its NodeInfo as it sent it
    DlpGuestState state = DlpGuestState::WaitingForAccept;
    std::uint64_t offset = 0;  // the next byte of the child it gets
    bool operator==(const DlpGuest&) const = default;
};

struct DlpChild {
    std::uint64_t title_id = 0;
    std::vector<std::uint8_t> smdh;  // empty when the CIA has none
    std::uint64_t size = 0;          // of the child CIA on the card
    bool operator==(const DlpChild&) const = default;
};

struct DlpServer {
    std::uint8_t state = dlp_stage::idle;
    std::uint8_t most = 0;  // 1 to 15 once initialized
    bool manual_accept = false;
    std::vector<DlpGuest> guests;
    std::optional<DlpChild> child;
    std::optional<std::uint64_t> next_offer;  // tick; none while not offering
    // The decrypted child once read; never saved.
    std::shared_ptr<const std::vector<std::uint8_t>> child_bytes;
    // Why the last read of the decrypted child failed, so that a file that
    // stays unreadable is reported once rather than at every guest's need;
    // never saved.
    std::string child_read_failure;
    bool operator==(const DlpServer&) const = default;
};

}  // namespace orvane_core::services

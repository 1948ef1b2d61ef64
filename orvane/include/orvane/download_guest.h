#pragma once
// The Download Play guest: while the player is in a room with no game
// running, it gathers the hosts' offers for the menus, asks one host to take
// this console, receives the child program in pieces and, once the host
// begins, hands the child and the passphrase to the shell, which writes and
// boots it. Driven once per presented frame on the main thread.
//
// Everything a host sends is outside input: the offers kept are bounded, and
// the child must be the CIA the host offered before the shell is given it.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvane/download_offer.h"
#include "orvane_core/loader/boot_shell.h"
#include "orvane_core/room/connection.h"
#include "orvane_core/room/net_message.h"
#include "platform/clock.h"

namespace orvane {

// An offer is dropped this long after it was last heard.
inline constexpr std::uint64_t offer_life_ns = 4'000'000'000;
inline constexpr std::uint64_t max_download_size = 67'108'864;
// Offers from this many hosts at most; an offer's SMDH no larger than one.
inline constexpr std::size_t max_offer_hosts = 32;
inline constexpr std::size_t max_offer_smdh = 14'016;
inline constexpr std::size_t download_passphrase_size = 9;

struct OfferEntry {
    orvane_core::room::Offer offer;
    std::uint64_t received_at = 0;  // monotonic ns of the last offer from this host
    orvane_core::room::MacAddress host;
};

namespace download {
struct Asking {};
struct Joined {};
struct Downloading {
    std::uint64_t received = 0;
    std::uint64_t total = 0;
};
struct Ready {};
struct Starting {
    std::optional<std::vector<std::uint8_t>> child;  // none: the library's copy is used
    orvane_core::room::MacAddress host;
    std::array<std::uint8_t, 10> passphrase{};
};
struct Failed {
    std::string text;
};
}  // namespace download

using DownloadState = std::variant<download::Asking, download::Joined, download::Downloading, download::Ready,
                                   download::Starting, download::Failed>;

struct DownloadSession {
    std::vector<std::uint8_t> child;  // the bytes received so far
    DownloadState state;
    orvane_core::room::MacAddress host;
    bool has_child = false;  // the library holds the offered child
    // The title id the host offered when the session began; 0 when no offer
    // from it was known.
    std::uint64_t offered = 0;
    // The total the first piece gave; every later piece must agree.
    std::optional<std::uint64_t> total;
};

struct DownloadGuest {
    orvane_core::room::RoomLink link;
    const platform::Clock* clock = nullptr;
    std::vector<OfferEntry> offers;  // in the order first received
    std::optional<DownloadSession> session;
};

// Reads an SMDH's titles; the shell passes its own.
using ReadSmdh = std::function<std::optional<orvane_core::loader::SmdhTitles>(std::span<const std::uint8_t>)>;

inline constexpr std::string_view host_refused_text = "the host turned this console away";
inline constexpr std::string_view host_left_text = "the host ended the session";
inline constexpr std::string_view room_closed_text = "the room closed";
inline constexpr std::string_view wrong_child_text = "the host sent something other than the game it offered";

// A guest on a link that sees only frames from now on.
DownloadGuest new_download_guest(orvane_core::room::RoomLink link, const platform::Clock& clock);

void dlp_guest_join(DownloadGuest& guest, const orvane_core::room::MacAddress& host,
                    const orvane_core::room::NodeInfo& node, bool has_child);
void dlp_guest_leave(DownloadGuest& guest);
void dlp_guest_poll(DownloadGuest& guest);

// The menus' list, one item per offer in order. `children` are the
// library's decrypted children as (path, title id).
std::vector<DownloadOfferItem> list_download_offers(
    const std::vector<OfferEntry>& offers,
    const std::vector<std::pair<std::filesystem::path, std::uint64_t>>& children,
    const std::vector<orvane_core::room::RoomMember>& members, const ReadSmdh& read_smdh);

}  // namespace orvane

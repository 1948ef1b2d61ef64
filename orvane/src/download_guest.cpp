/*
 * Runs the guest's side of Download Play over a room: it collects hosts' offers and carries one
 * session from asking to starting. Polling decodes the received frames, gives offers to the list
 * and passes other messages to the session when they come from its host. The session's state
 * variant decides which messages count, and the child's bytes gather in the session until the host
 * says to begin. A failed session stays in place with its text until the guest leaves or joins
 * again.
 */
#include "orvane/download_guest.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvane_fs/cia.h"

namespace orvane {
namespace {

namespace room = orvane_core::room;
namespace net = orvane_core::room::net;

// The icon starts at byte 9408 and takes 48 * 48 * 2 = 4608 bytes, so an SMDH needs at least 14016
// bytes to hold it.
constexpr std::size_t smdh_large_icon_offset = 0x24C0;
constexpr std::size_t smdh_large_icon_size = 48 * 48 * 2;

constexpr std::string_view full_note = "The host's game takes no more guests.";
constexpr std::string_view encrypted_note =
    "The game to download is encrypted on the card, so either player needs a decrypted copy of it: decrypt the .cia "
    "in the card's Download Play partition with GodMode9 and put it in the games folder.";

// Dropped silently when it cannot be written or sent.
void send(DownloadGuest& guest, const room::MacAddress& to, const room::NetMessage& message) {
    std::vector<std::uint8_t> payload;
    if (!room::encode_net_message(message, payload)) return;
    guest.link.send(room::member::Forward{to, std::move(payload)});
}

void fail(DownloadSession& session, std::string_view text) { session.state = download::Failed{std::string(text)}; }

void take_offer(DownloadGuest& guest, const room::MacAddress& from, room::Offer offer, std::uint64_t now) {
    // An oversized SMDH drops the whole offer, so an entry already listed for that host is not
    // refreshed either.
    if (offer.smdh.size() > max_offer_smdh) return;
    // Each host has one entry. A newer offer replaces the old one and restarts its lifetime, which
    // also works when the list is full.
    auto known = std::find_if(guest.offers.begin(), guest.offers.end(), [&](const OfferEntry& e) { return e.host == from; });
    if (known != guest.offers.end()) {
        known->offer = std::move(offer);
        known->received_at = now;
        return;
    }
    // Any member can forge a sender, so the list stays bounded.
    if (guest.offers.size() >= max_offer_hosts) return;
    guest.offers.push_back(OfferEntry{std::move(offer), now, from});
}

// Pieces are accepted strictly in order: the offset must equal the number of bytes held. With 1000
// bytes held, a repeated piece at offset 0 or an early one at 2000 is ignored without failing the
// session.
void take_piece(DownloadGuest& guest, DownloadSession& session, const net::DlpPiece& piece) {
    if (!std::holds_alternative<download::Downloading>(session.state)) return;
    if (piece.total > max_download_size || piece.offset != session.child.size()) return;
    // The room left is computed with a clamp so the unsigned subtraction cannot wrap when the
    // offset lies beyond the total. With a total of 100 and an offset of 90, a piece of 20 bytes
    // exceeds the 10 left and fails the session.
    const bool past_total = piece.data.size() > piece.total - std::min(piece.total, piece.offset);
    if ((session.total && *session.total != piece.total) || past_total) {
        fail(session, wrong_child_text);
        return;
    }
    // The first accepted piece fixes the total, and a later piece that names another one fails the
    // session.
    session.total = piece.total;
    session.child.insert(session.child.end(), piece.data.begin(), piece.data.end());
    const std::uint64_t received = session.child.size();
    if (received < piece.total) {
        session.state = download::Downloading{received, piece.total};
        return;
    }
    // Ready means just that the byte count is complete. The content is checked in take_begin,
    // before the child is handed on.
    session.state = download::Ready{};
    send(guest, session.host, net::DlpReady{});
}

// The bytes are a CIA of the child the host offered.
bool is_offered_child(const DownloadSession& session) {
    auto cia = orvane_fs::parse_cia(session.child);
    return cia && cia->title_id == session.offered && (cia->title_id >> 32) == orvane_fs::title_high_dlp_child;
}

// Turns a Ready session into a Starting one, which carries all the launch needs: the host, the
// passphrase and the child's bytes if they were downloaded. In other states the message is
// ignored, so a repeated begin does not replace a Starting state.
void take_begin(DownloadSession& session, const room::MacAddress& from, const net::DlpBegin& begin) {
    if (!std::holds_alternative<download::Ready>(session.state)) return;
    download::Starting starting;
    starting.host = from;
    // The copy is capped at download_passphrase_size, so a longer passphrase is cut.
    std::copy_n(begin.passphrase.begin(), std::min(begin.passphrase.size(), download_passphrase_size),
                starting.passphrase.begin());
    // A guest with its own copy received no bytes, so there is nothing to check and the child
    // field is left unfilled.
    if (!session.has_child) {
        if (!is_offered_child(session)) {
            fail(session, wrong_child_text);
            return;
        }
        starting.child = std::move(session.child);
        session.child.clear();
    }
    session.state = std::move(starting);
}

void take_session_message(DownloadGuest& guest, DownloadSession& session, const room::MacAddress& from,
                          const room::NetMessage& message) {
    if (std::holds_alternative<net::DlpTaken>(message)) {
        // Only an asking session moves to Joined, so a late or repeated reply cannot pull a
        // running download back.
        if (std::holds_alternative<download::Asking>(session.state)) session.state = download::Joined{};
    } else if (std::holds_alternative<net::DlpRefused>(message)) {
        fail(session, host_refused_text);
    } else if (std::holds_alternative<net::DlpStart>(message)) {
        // The answer tells the host whether to send the child. With a copy at hand the session is
        // Ready at once and waits for the begin message.
        if (session.has_child) {
            session.state = download::Ready{};
        } else {
            // A start over: the host sends again from the first byte.
            session.state = download::Downloading{0, 0};
            session.child.clear();
            session.total.reset();
        }
        send(guest, session.host, net::DlpNeed{!session.has_child});
    } else if (const auto* piece = std::get_if<net::DlpPiece>(&message)) {
        take_piece(guest, session, *piece);
    } else if (const auto* begin = std::get_if<net::DlpBegin>(&message)) {
        take_begin(session, from, *begin);
    } else if (std::holds_alternative<net::DlpLeave>(message)) {
        fail(session, host_left_text);
    }
}

}  // namespace

DownloadGuest new_download_guest(room::RoomLink link, const platform::Clock& clock) {
    return DownloadGuest{std::move(link), &clock, {}, std::nullopt};
}

// Leaves the former session first, so its host is told, then asks the new host and starts in
// Asking. The title id offered at this moment is kept because the offer may expire or change
// before the bytes arrive.
void dlp_guest_join(DownloadGuest& guest, const room::MacAddress& host, const room::NodeInfo& node, bool has_child) {
    dlp_guest_leave(guest);
    send(guest, host, net::DlpJoin{std::vector<std::uint8_t>(node.begin(), node.end())});
    auto offer = std::find_if(guest.offers.begin(), guest.offers.end(), [&](const OfferEntry& e) { return e.host == host; });
    DownloadSession session;
    session.state = download::Asking{};
    session.host = host;
    session.has_child = has_child;
    // Without a listed offer the id is 0, and downloaded bytes must later match this id.
    session.offered = offer != guest.offers.end() ? offer->offer.child : 0;
    guest.session = std::move(session);
}

void dlp_guest_leave(DownloadGuest& guest) {
    if (!guest.session) return;
    // The session is moved out and cleared before the message is sent, so a second leave finds
    // nothing to do.
    const DownloadSession session = std::move(*guest.session);
    guest.session.reset();
    // A Starting session has gone over to the game and a Failed one is already over, so neither
    // tells the host.
    const bool open = !std::holds_alternative<download::Starting>(session.state) &&
                      !std::holds_alternative<download::Failed>(session.state);
    if (open) send(guest, session.host, net::DlpLeave{});
}

void dlp_guest_poll(DownloadGuest& guest) {
    // One reading of the clock serves the whole poll, so offers in the same batch get the same
    // age.
    const std::uint64_t now = guest.clock->monotonic_ns();
    for (room::ReceivedFrame& frame : room::take_room_frames(guest.link)) {
        auto message = room::decode_net_message(frame.payload);
        if (!message) continue;
        if (auto* offer = std::get_if<net::DlpOffer>(&*message)) {
            take_offer(guest, frame.from, std::move(offer->offer), now);
        } else if (guest.session && guest.session->host == frame.from) {
            // The handlers change the session's state but do not reset guest.session, so the
            // reference stays valid during the call.
            take_session_message(guest, *guest.session, frame.from, *message);
        }
    }
    // The first test keeps the unsigned difference from wrapping if a stamp is later than the
    // current time.
    std::erase_if(guest.offers, [&](const OfferEntry& e) { return now >= e.received_at && now - e.received_at >= offer_life_ns; });
    // This comes after the frames, so a begin message that arrived before the room closed still
    // counts and its Starting session is left alone.
    if (!guest.link.connected() && guest.session && !std::holds_alternative<download::Starting>(guest.session->state)) {
        fail(*guest.session, room_closed_text);
    }
}

// Builds the rows from the offers without changing them. A missing title falls back to the
// 16-digit hex id, and a host that is no longer a member leaves the name unset.
std::vector<DownloadOfferItem> list_download_offers(
    const std::vector<OfferEntry>& offers,
    const std::vector<std::pair<std::filesystem::path, std::uint64_t>>& children,
    const std::vector<room::RoomMember>& members, const ReadSmdh& read_smdh) {
    std::vector<DownloadOfferItem> items;
    for (const OfferEntry& entry : offers) {
        const room::Offer& offer = entry.offer;
        DownloadOfferItem item;
        std::optional<orvane_core::loader::SmdhTitles> titles;
        if (read_smdh && !offer.smdh.empty()) titles = read_smdh(offer.smdh);
        item.title = titles && !titles->short_title.empty() ? titles->short_title : fmt::format("{:016X}", offer.child);
        auto member = std::find_if(members.begin(), members.end(), [&](const room::RoomMember& m) { return m.mac == entry.host; });
        if (member != members.end()) item.host = member->name;
        if (titles && offer.smdh.size() >= smdh_large_icon_offset + smdh_large_icon_size) {
            item.icon = std::vector<std::uint8_t>(offer.smdh.begin() + smdh_large_icon_offset,
                                                  offer.smdh.begin() + smdh_large_icon_offset + smdh_large_icon_size);
        }
        const bool held = std::any_of(children.begin(), children.end(), [&](const auto& c) { return c.second == offer.child; });
        // A full game is noted before a missing child, so with 3 guests of at most 3 the full note
        // wins. The other note needs both a guest without the child and a host that does not send
        // it.
        if (offer.guests >= offer.most) {
            item.note = std::string(full_note);
        } else if (!held && !offer.sends_child) {
            item.note = std::string(encrypted_note);
        }
        item.child = offer.child;
        item.guests = offer.guests;
        item.most = offer.most;
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace orvane

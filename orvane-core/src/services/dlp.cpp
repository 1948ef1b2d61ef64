// dlp:SRVR, the Download Play host. Guests are other consoles in the room;
// what they send is outside input, checked against the guest list.
#include "orvane_core/services/dlp.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "orvane_fs/cia.h"
#include "orvane_fs/rom_image.h"
#include "platform/file.h"
#include "platform/log.h"

namespace orvane_core::services {
namespace {

// Runs the host side of a Download Play session, with a stage and a guest list kept in
// machine.dlp. The title's commands come through handle_dlp_request and the guests' answers
// through handle_dlp_message, while dlp_host_pump sends the offers and the child's pieces. A guest
// goes from Accepted to Started, Downloading, Ready and Begun, with a wait for the title's accept
// first if it asked for that. During distribution recount derives the stage from the guests, so
// code that removes one or changes its state then must call it. The pump sends a bounded share per
// call and has to be called repeatedly.
constexpr char target[] = "orvane_core::services::dlp";

bool link_connected(const Machine& machine) { return machine.room_link && machine.room_link->connected(); }

// Without a room link this does nothing, and a message that cannot be encoded is logged and
// dropped. Callers learn nothing of either case.
void send_dlp_message(Machine& machine, const room::MacAddress& to, const room::NetMessage& message) {
    if (!machine.room_link) return;
    std::vector<std::uint8_t> payload;
    if (auto encoded = room::encode_net_message(message, payload); !encoded) {
        platform::log::warn(target, "dlp: could not write a message, {}", state::encoding_error_message(encoded.error()));
        return;
    }
    machine.room_link->send(room::member::Forward{to, std::move(payload)});
}

// The result points into the guest vector, null for an unknown id. It holds only until the list
// grows or shrinks, so copy what is still needed before erasing.
DlpGuest* guest_with_node(DlpServer& server, std::uint16_t node_id) {
    auto guest = std::find_if(server.guests.begin(), server.guests.end(),
                              [&](const DlpGuest& g) { return g.node_id == node_id; });
    return guest == server.guests.end() ? nullptr : &*guest;
}

// With a state given, only a guest in that state matches. This is how answers out of turn are
// ignored: a DlpReady from a guest still in Started finds nobody and changes nothing.
DlpGuest* first_guest(DlpServer& server, const room::MacAddress& mac, std::optional<DlpGuestState> state = {}) {
    auto guest = std::find_if(server.guests.begin(), server.guests.end(), [&](const DlpGuest& g) {
        return g.mac == mac && (!state || g.state == *state);
    });
    return guest == server.guests.end() ? nullptr : &*guest;
}

bool any_guest_in(const DlpServer& server, DlpGuestState state) {
    return std::any_of(server.guests.begin(), server.guests.end(), [&](const DlpGuest& g) { return g.state == state; });
}

// One guest still Downloading makes the stage sending; failing that, one still Started makes it
// starting; otherwise it is distributed. One Ready and one Downloading guest give sending, and an
// empty list gives distributed.
void recount(DlpServer& server) {
    if (!any_guest_in(server, DlpGuestState::Started) && !any_guest_in(server, DlpGuestState::Downloading)) {
        server.state = dlp_stage::distributed;
    } else if (any_guest_in(server, DlpGuestState::Downloading)) {
        server.state = dlp_stage::sending;
    } else {
        server.state = dlp_stage::starting;
    }
}

// After a guest's answer or departure, only while distributing.
void recount_if_distributing(DlpServer& server) {
    // In other stages the title's commands set the stage. A guest leaving while joins are still
    // accepted must not turn it into distributed.
    if (server.state == dlp_stage::starting || server.state == dlp_stage::sending) recount(server);
}

// Finds the child CIA inside the mapped card image and keeps its title id, size and a copy of its
// SMDH. The child's contents are not kept; dlp_child_bytes gets those from the configured file.
std::optional<DlpChild> find_child(const Machine& machine) {
    std::optional<DlpChild> child;
    if (machine.title && machine.title->mapping) {
        const std::span<const std::uint8_t> image = machine.title->mapping->bytes();
        const auto range = orvane_fs::find_child_cia(image);
        // The range is derived from the image's own data, and subspan does not check its
        // arguments. Subtracting the offset keeps a huge size from wrapping a sum: with 100 bytes,
        // offset 90 and size 20 fail because only 10 remain.
        if (range && range->offset <= image.size() && range->size <= image.size() - range->offset) {
            const auto bytes = image.subspan(range->offset, range->size);
            if (auto cia = orvane_fs::parse_cia(bytes)) {
                child = DlpChild{cia->title_id, {}, range->size};
                if (auto smdh = orvane_fs::cia_smdh(bytes)) child->smdh.assign(smdh->begin(), smdh->end());
            }
        }
    }
    if (child) {
        platform::log::info(target, "dlp: the card's child is {:016X}, {} KiB", child->title_id, child->size / 1024);
    } else {
        platform::log::warn(target, "dlp: the card carries no Download Play child");
    }
    return child;
}

// Starts a fresh session for commands 0x1 and 0xF. The guest limit is the low byte of word 2 held
// between 1 and dlp_most_guests, so asking for 0 still allows one guest.
void initialize(Machine& machine, CommandBuffer buffer) {
    auto most = static_cast<std::uint8_t>(read_command_word(buffer, machine.memory, 2));
    DlpServer& server = machine.dlp;
    server.child = find_child(machine);
    // Dropping the cached bytes makes the next dlp_child_bytes call read the file again, and
    // clearing the failure lets the same cause be logged once more.
    server.child_bytes.reset();
    server.child_read_failure.clear();
    server.guests.clear();
    server.state = dlp_stage::initialized;
    server.most = std::clamp<std::uint8_t>(most, 1, dlp_most_guests);
    server.manual_accept = false;
    server.next_offer.reset();
}

void finalize(Machine& machine) {
    DlpServer& server = machine.dlp;
    // The guests are told before the reset, because the list with their addresses goes away with
    // it.
    for (const DlpGuest& guest : server.guests) send_dlp_message(machine, guest.mac, room::net::DlpLeave{});
    server = DlpServer{};
}

// Rounds up so that a last partial piece counts: one byte more than dlp_piece_size gives 2, and 0
// bytes give 0.
std::uint32_t pieces_of(std::uint64_t bytes) {
    return static_cast<std::uint32_t>((bytes + dlp_piece_size - 1) / dlp_piece_size);
}

// Builds the reply to command 0xD: a status word, the child's pieces in all, the pieces done, and
// two zero words. Without a known child the total is 0.
std::array<std::uint32_t, 5> guest_state_words(const DlpServer& server, const DlpGuest& guest) {
    std::uint32_t code = 0;
    switch (guest.state) {
        case DlpGuestState::WaitingForAccept: code = 0x40; break;
        case DlpGuestState::Accepted: code = 0x05; break;
        case DlpGuestState::Started:
        case DlpGuestState::Downloading: code = 0x06; break;
        case DlpGuestState::Ready: code = 0x07; break;
        case DlpGuestState::Begun: code = 0x09; break;
    }
    // The node id fills the low half, bit 16 is set once the guest is past waiting, and the state
    // code is the top byte. Node 2 gives 0x05010002 when Accepted and 0x40000002 while waiting.
    std::uint32_t status = guest.node_id | (code << 24);
    if (guest.state != DlpGuestState::WaitingForAccept) status |= 1u << 16;
    const std::uint32_t all = server.child ? pieces_of(server.child->size) : 0;
    std::uint32_t done = 0;
    if (guest.state == DlpGuestState::Ready || guest.state == DlpGuestState::Begun) done = all;
    // The offset moves when a piece is handed to the room link, so this counts what was sent, not
    // what the guest has confirmed.
    if (guest.state == DlpGuestState::Downloading) done = pieces_of(guest.offset);
    return {status, all, done, 0, 0};
}

// Lays out a 40-byte block and returns it as ten little-endian words. The node's first 8 bytes go
// to offset 0, its next 20 to offset 12 and the node id to offset 36; the gaps stay zero.
std::array<std::uint32_t, 10> guest_info_words(const DlpGuest& guest) {
    std::array<std::uint8_t, 40> block{};
    // The node data came with the guest's join and can be short, so each copy checks the length
    // first. A node of 10 bytes fills the first 8 and leaves the second part zero.
    if (guest.node.size() >= 8) std::copy_n(guest.node.begin(), 8, block.begin());
    if (guest.node.size() >= 28) std::copy_n(guest.node.begin() + 8, 20, block.begin() + 12);
    for (int i = 0; i < 4; ++i) block[36 + i] = static_cast<std::uint8_t>(std::uint32_t{guest.node_id} >> (8 * i));
    std::array<std::uint32_t, 10> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The top byte is widened to unsigned before its shift, because a byte promotes to int and
        // 0x80 shifted by 24 does not fit in one.
        words[i] = block[4 * i] | (block[4 * i + 1] << 8) | (block[4 * i + 2] << 16) |
                   (std::uint32_t{block[4 * i + 3]} << 24);
    }
    return words;
}

void take_join(Machine& machine, const room::MacAddress& from, const room::net::DlpJoin& join) {
    DlpServer& server = machine.dlp;
    // Keeps one entry per address: a console already on the list never reaches the push_back
    // below, so a repeated join takes no second place.
    if (const DlpGuest* known = first_guest(server, from)) {
        send_dlp_message(machine, from, room::net::DlpTaken{known->node_id});
        return;
    }
    std::uint16_t node_id = 0;
    // Guest ids start at 2 and the lowest free one is taken, so an id freed by a departure is used
    // again. With most at 3 the candidates are 2, 3 and 4; a node_id still 0 afterwards means the
    // session is full.
    for (std::uint16_t n = 2; n <= server.most + 1; ++n) {
        if (guest_with_node(server, n) == nullptr) {
            node_id = n;
            break;
        }
    }
    // Each refusal ends the join; the refused console is not listed.
    if (node_id == 0 || server.state != dlp_stage::accepting) {
        send_dlp_message(machine, from, room::net::DlpRefused{});
        return;
    }
    // Under manual accept a new guest is listed without an answer; its DlpTaken goes out when the
    // title accepts it with command 0x9.
    const DlpGuestState state = server.manual_accept ? DlpGuestState::WaitingForAccept : DlpGuestState::Accepted;
    server.guests.push_back(DlpGuest{node_id, from, join.node, state, 0});
    platform::log::info(target, "dlp: a guest joined as node {}", node_id);
    if (!server.manual_accept) send_dlp_message(machine, from, room::net::DlpTaken{node_id});
}

// A Started guest answers whether it needs the child. If it does, it downloads from offset 0; if
// not, it goes straight to Ready. When the child is needed but its bytes cannot be had, the guest
// is removed and refused.
void take_need(Machine& machine, const room::MacAddress& from, bool needs) {
    DlpServer& server = machine.dlp;
    const bool can_send = !needs || dlp_child_bytes(machine) != nullptr;
    if (DlpGuest* guest = first_guest(server, from, DlpGuestState::Started)) {
        if (!can_send) {
            // This invalidates the guest pointer, which is why the refusal goes to from.
            std::erase_if(server.guests, [&](const DlpGuest& g) { return g.mac == from; });
            send_dlp_message(machine, from, room::net::DlpRefused{});
        } else {
            guest->state = needs ? DlpGuestState::Downloading : DlpGuestState::Ready;
            guest->offset = 0;
        }
    }
    recount_if_distributing(server);
}

// Starts only the Accepted guests and stops the offers; one still waiting for an accept stays as
// it is. The closing recount makes the stage distributed at once when nobody is Started or
// Downloading.
void start_distribution(Machine& machine) {
    DlpServer& server = machine.dlp;
    server.state = dlp_stage::starting;
    server.next_offer.reset();
    for (DlpGuest& guest : server.guests) {
        if (guest.state != DlpGuestState::Accepted) continue;
        guest.state = DlpGuestState::Started;
        send_dlp_message(machine, guest.mac, room::net::DlpStart{});
    }
    recount(server);
}

ResultCode send_passphrase(Machine& machine, CommandBuffer buffer) {
    std::vector<std::uint8_t> passphrase;
    // Words 1 to 3 hold 12 bytes, low byte first, so 0x04030201 becomes 01 02 03 04. The result is
    // then cut or zero-filled to dlp_passphrase_size.
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const std::uint32_t word = read_command_word(buffer, machine.memory, i);
        for (int b = 0; b < 4; ++b) passphrase.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
    }
    passphrase.resize(dlp_passphrase_size);
    DlpServer& server = machine.dlp;
    // One guest that is not Ready, even one still waiting for an accept, fails the command before
    // anything is sent, so no guest begins ahead of the others.
    if (!std::all_of(server.guests.begin(), server.guests.end(),
                     [](const DlpGuest& g) { return g.state == DlpGuestState::Ready; })) {
        return dlp_guests_not_ready;
    }
    for (DlpGuest& guest : server.guests) {
        send_dlp_message(machine, guest.mac, room::net::DlpBegin{passphrase});
        guest.state = DlpGuestState::Begun;
    }
    server.state = dlp_stage::begun;
    platform::log::info(target, "dlp: the guests have the passphrase, the game begins");
    return result_success;
}

void list_guests(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t wanted = read_command_word(buffer, memory, 1);
    const std::uint32_t descriptor = read_command_word(buffer, memory, 2);
    const std::uint32_t address = read_command_word(buffer, memory, 3);
    const auto& guests = machine.dlp.guests;
    // At most the wanted number of ids is written, while reply word 2 gives the size of the whole
    // list.
    const std::size_t count = std::min<std::size_t>(wanted, guests.size());
    std::vector<std::uint8_t> ids;
    for (std::size_t i = 0; i < count; ++i) {
        ids.push_back(static_cast<std::uint8_t>(guests[i].node_id));
        ids.push_back(static_cast<std::uint8_t>(guests[i].node_id >> 8));
    }
    if (!ids.empty() && address != 0) memory::write_bytes(memory, address, ids);
    // 0x82 announces two plain words, the result and the count, then two translate words that hand
    // the title's buffer descriptor and address back.
    write_command_word(buffer, memory, 0, (command << 16) | 0x82);
    write_command_word(buffer, memory, 1, result_success.raw);
    write_command_word(buffer, memory, 2, static_cast<std::uint32_t>(guests.size()));
    write_command_word(buffer, memory, 3, descriptor);
    write_command_word(buffer, memory, 4, address);
}

bool valid_channel(std::uint8_t channel) { return channel == 0 || channel == 1 || channel == 6 || channel == 11; }

}  // namespace

// Reads the configured child file on first use and shares the same bytes until the session is
// reset. Null means no path is set or the read failed. A failure is not cached, so the next call
// tries the file again.
SharedBytes dlp_child_bytes(Machine& machine) {
    DlpServer& server = machine.dlp;
    if (server.child_bytes) return server.child_bytes;
    const auto& path = machine.config.dlp_child_path;
    if (!path) return nullptr;
    auto fail = [&](std::string_view cause) {
        // The pump can come here on every call while a guest downloads, so a cause is logged only
        // when it differs from the last one.
        if (server.child_read_failure != cause) {
            platform::log::warn(target, "dlp: could not read the decrypted child {}, {}", path->string(), cause);
            server.child_read_failure = cause;
        }
        return nullptr;
    };
    // Only a regular file, and its size is judged before it is read.
    auto bytes = platform::read_regular_file(*path, dlp_max_child_size);
    if (!bytes) {
        const std::string& cause = bytes.error().cause;
        if (cause.starts_with("larger than")) return fail("it is " + cause);
        return fail(cause.empty() ? bytes.error().message : cause);
    }
    server.child_bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
    server.child_read_failure.clear();
    return server.child_bytes;
}

// While the service is idle, messages from the room are dropped. A leave removes the guest
// whatever its state, and kinds not handled here are ignored.
void handle_dlp_message(Machine& machine, const room::MacAddress& from, const room::NetMessage& message) {
    DlpServer& server = machine.dlp;
    if (server.state == dlp_stage::idle) return;
    if (const auto* join = std::get_if<room::net::DlpJoin>(&message)) {
        take_join(machine, from, *join);
    } else if (const auto* need = std::get_if<room::net::DlpNeed>(&message)) {
        take_need(machine, from, need->needs);
    } else if (std::holds_alternative<room::net::DlpReady>(message)) {
        if (DlpGuest* guest = first_guest(server, from, DlpGuestState::Downloading)) guest->state = DlpGuestState::Ready;
        recount_if_distributing(server);
    } else if (std::holds_alternative<room::net::DlpLeave>(message)) {
        std::erase_if(server.guests, [&](const DlpGuest& g) { return g.mac == from; });
        recount_if_distributing(server);
    }
}

void dlp_host_pump(Machine& machine) {
    DlpServer& server = machine.dlp;
    if (!machine.room_link || server.state == dlp_stage::idle) return;
    const std::uint64_t now = machine.ticks;
    if (server.next_offer && now >= *server.next_offer && server.child) {
        // The last field says only whether a child path is configured; the file is not read to
        // make an offer.
        room::Offer offer{server.child->title_id, server.child->smdh, server.child->size,
                          static_cast<std::uint8_t>(server.guests.size()), server.most,
                          machine.config.dlp_child_path.has_value()};
        send_dlp_message(machine, room::broadcast_mac, room::net::DlpOffer{std::move(offer)});
        // Counted from now and not from the missed deadline, so a late pump sends one offer and no
        // burst.
        server.next_offer = now + dlp_offer_period;
    }
    if (!any_guest_in(server, DlpGuestState::Downloading)) return;
    const SharedBytes child = dlp_child_bytes(machine);
    if (!child) return;
    const std::uint64_t total = child->size();
    for (DlpGuest& guest : server.guests) {
        if (guest.state != DlpGuestState::Downloading) continue;
        // Caps each guest's share of one pump. A guest whose offset has reached the total gets
        // nothing more and stays Downloading until its DlpReady arrives.
        for (std::size_t i = 0; i < dlp_pieces_per_pump && guest.offset < total; ++i) {
            // A full send queue ends the pump for every guest. Offsets move only after a send, so
            // the next call goes on from the same byte.
            if (machine.room_link->queued_bytes() >= dlp_send_backlog) return;
            const std::uint64_t end = std::min<std::uint64_t>(guest.offset + dlp_piece_size, total);
            std::vector<std::uint8_t> data(child->begin() + static_cast<std::ptrdiff_t>(guest.offset),
                                           child->begin() + static_cast<std::ptrdiff_t>(end));
            send_dlp_message(machine, guest.mac, room::net::DlpPiece{guest.offset, total, std::move(data)});
            guest.offset = end;
        }
    }
}

// Returns false, with no reply written, for a command outside 0x1 to 0x10 or when idle without a
// connected room. Cases that answer with values return on their own; the others break out to the
// shared reply_result at the end.
bool handle_dlp_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    const std::uint32_t command = command_of(header);
    DlpServer& server = machine.dlp;
    if (command == 0 || command > 0x10) return false;
    if (server.state == dlp_stage::idle && !link_connected(machine)) return false;
    memory::Memory& memory = machine.memory;
    ResultCode result = result_success;
    switch (command) {
        case 0x1:
        case 0xF:
            initialize(machine, buffer);
            break;
        case 0x2:
            finalize(machine);
            break;
        case 0x3: {
            const std::uint32_t values[] = {server.state};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x4: {
            const std::uint32_t values[6] = {};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x5: {
            const bool manual = (read_command_word(buffer, memory, 1) & 0xFF) != 0;
            const auto channel = static_cast<std::uint8_t>(read_command_word(buffer, memory, 2));
            // Checked before anything is changed, so a bad channel leaves the session as it was.
            if (!valid_channel(channel)) {
                result = dlp_bad_channel;
                break;
            }
            server.manual_accept = manual;
            server.state = dlp_stage::accepting;
            // A deadline of the present moment makes the next pump send an offer straight away.
            server.next_offer = machine.ticks;
            platform::log::info(target, "dlp: offering the child to guests");
            break;
        }
        case 0x6:
            server.state = dlp_stage::initialized;
            server.next_offer.reset();
            break;
        case 0x7:
            start_distribution(machine);
            break;
        case 0x8:
            result = send_passphrase(machine, buffer);
            break;
        case 0x9: {
            DlpGuest* guest = guest_with_node(server, static_cast<std::uint16_t>(read_command_word(buffer, memory, 1)));
            if (guest == nullptr) {
                result = dlp_no_such_guest;
                break;
            }
            // A guest in another state keeps it and is only told its node id again.
            if (guest->state == DlpGuestState::WaitingForAccept) guest->state = DlpGuestState::Accepted;
            send_dlp_message(machine, guest->mac, room::net::DlpTaken{guest->node_id});
            break;
        }
        case 0xA: {
            const auto node_id = static_cast<std::uint16_t>(read_command_word(buffer, memory, 1));
            DlpGuest* guest = guest_with_node(server, node_id);
            if (guest == nullptr) {
                result = dlp_no_such_guest;
                break;
            }
            // Copied first, because the erase invalidates guest and the leave message still needs
            // the address. The recount matters when the removed guest was the last one
            // downloading.
            const room::MacAddress mac = guest->mac;
            std::erase_if(server.guests, [&](const DlpGuest& g) { return g.node_id == node_id; });
            send_dlp_message(machine, mac, room::net::DlpLeave{});
            recount_if_distributing(server);
            break;
        }
        case 0xB:
            list_guests(machine, buffer, command);
            return true;
        case 0xC:
        case 0xD: {
            DlpGuest* guest = guest_with_node(server, static_cast<std::uint16_t>(read_command_word(buffer, memory, 1)));
            if (guest == nullptr) {
                result = dlp_unknown_guest;
                break;
            }
            if (command == 0xC) {
                reply_ok(buffer, memory, command, guest_info_words(*guest));
            } else {
                reply_ok(buffer, memory, command, guest_state_words(server, *guest));
            }
            return true;
        }
        case 0xE: {
            // The kind of title is the upper half of the program id; without a loaded title the
            // answer is 0.
            const bool child = machine.title.has_value() && (machine.kernel.program_id >> 32) == orvane_fs::title_high_dlp_child;
            const std::uint32_t values[] = {child ? 1u : 0u};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x10: {
            const std::uint32_t values[] = {0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
    }
    reply_result(buffer, memory, command, result);
    return true;
}

}  // namespace orvane_core::services

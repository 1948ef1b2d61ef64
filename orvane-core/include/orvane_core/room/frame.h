#pragma once
// What travels on one room connection: frames of a u32 little-endian body
// length (at most 65536) and one message in the compact encoding,
// `MemberMessage` from a member to the host and `HostMessage` back. A frame
// from a peer is outside input: the length is checked before the body is
// read, and a body that does not decode fails with the encoding's text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/room/net_message.h"
#include "orvane_core/state/encoding.h"
#include "platform/tcp.h"

namespace orvane_core::room {

inline constexpr std::uint32_t room_protocol_version = 1;
inline constexpr std::size_t max_frame_body = 65536;
inline constexpr std::string_view message_too_large = "a message too large for a room";

namespace member {
struct Greeting {
    std::uint32_t version = room_protocol_version;
    std::string name;
    std::string password;
    bool operator==(const Greeting&) const = default;
};
// What the member's console runs now; empty when it runs nothing.
struct Playing {
    std::string text;
    bool operator==(const Playing&) const = default;
};
// `payload` is one encoded NetMessage.
struct Forward {
    MacAddress to;
    std::vector<std::uint8_t> payload;
    bool operator==(const Forward&) const = default;
};
}  // namespace member

using MemberMessage = std::variant<member::Greeting, member::Playing, member::Forward>;

struct RoomMember {
    std::string name;
    MacAddress mac;
    std::string playing;
    bool operator==(const RoomMember&) const = default;
};

namespace host {
struct Admitted {
    MacAddress mac;
    std::string room;
    bool operator==(const Admitted&) const = default;
};
struct TurnedAway {
    std::string reason;
    bool operator==(const TurnedAway&) const = default;
};
// Every admitted member in admission order, the receiver included.
struct MemberList {
    std::vector<RoomMember> members;
    bool operator==(const MemberList&) const = default;
};
struct Forwarded {
    MacAddress from;
    std::vector<std::uint8_t> payload;
    bool operator==(const Forwarded&) const = default;
};
}  // namespace host

using HostMessage = std::variant<host::Admitted, host::TurnedAway, host::MemberList, host::Forwarded>;

// Records inside the messages.
void write_mac(state::Encoder& encoder, const MacAddress& mac);
state::Encoded<MacAddress> read_mac(state::Decoder& decoder);
void write_member(state::Encoder& encoder, const RoomMember& member);
state::Encoded<RoomMember> read_member(state::Decoder& decoder);
void write_member_list(state::Encoder& encoder, std::span<const RoomMember> members);
state::Encoded<std::vector<RoomMember>> read_member_list(state::Decoder& decoder);
// Variant index 1 and one text: `Playing` and `TurnedAway`.
void write_room_text_variant(state::Encoder& encoder, std::string_view text);

void write_member_message_body(state::Encoder& encoder, const MemberMessage& message);
void write_host_message_body(state::Encoder& encoder, const HostMessage& message);
// Bytes after a complete message are ignored.
state::Encoded<MemberMessage> read_member_message_body(std::span<const std::uint8_t> body);
state::Encoded<HostMessage> read_host_message_body(std::span<const std::uint8_t> body);

// The whole frame, length first; a body over 65536 bytes is refused.
Result<std::vector<std::uint8_t>> member_message_frame(const MemberMessage& message);
Result<std::vector<std::uint8_t>> host_message_frame(const HostMessage& message);

// One frame each way. With a deadline the whole frame must be through by
// then. A refused message sends nothing.
Result<void> write_member_message(platform::TcpStream& stream, const MemberMessage& message,
                                  std::optional<platform::Deadline> deadline = {});
Result<void> write_host_message(platform::TcpStream& stream, const HostMessage& message,
                                std::optional<platform::Deadline> deadline = {});
Result<MemberMessage> read_member_message(platform::TcpStream& stream, std::optional<platform::Deadline> deadline = {});
Result<HostMessage> read_host_message(platform::TcpStream& stream, std::optional<platform::Deadline> deadline = {});

// A peer's text for a log line: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 written as \u{..} and \x.. escapes.
std::string escape_for_log(std::string_view text);

// The body bytes a message will take, near enough to count what waits to
// be sent.
std::size_t member_message_size(const MemberMessage& message);

}  // namespace orvane_core::room

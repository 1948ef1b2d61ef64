/*
 * Turns room messages into frames on a TCP stream and back. A frame is a four-byte length, low
 * byte first, followed by a body that opens with a variant index and then holds the fields in a
 * fixed order. Writing encodes the body, checks its size, adds the length and sends the result in
 * one call. Reading takes the length, then the body, then decodes it. The write and read functions
 * for a message must agree on indexes and field order, since the body carries no field names.
 */
#include "orvane_core/room/frame.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/text.h"

namespace orvane_core::room {
namespace {

using state::Decoder;
using state::Encoded;
using state::Encoder;

Error encoding_failure(state::EncodingError kind) { return Error{std::string(state::encoding_error_message(kind))}; }

Error io_failure(const platform::Error& error) { return Error{error.message}; }

// Refuses an oversized body before anything is sent, with the same limit that read_frame_body
// applies on the other end.
Result<std::vector<std::uint8_t>> frame_of(std::vector<std::uint8_t> body) {
    if (body.size() > max_frame_body) return std::unexpected(Error{std::string(message_too_large)});
    auto length = static_cast<std::uint32_t>(body.size());
    std::vector<std::uint8_t> frame;
    frame.reserve(4 + body.size());
    // Writes the length low byte first whatever the machine's own order. A body of 300 bytes,
    // 0x12C, starts with 2C 01 00 00.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The body of one frame: the length checked before anything else is read.
Result<std::vector<std::uint8_t>> read_frame_body(platform::TcpStream& stream, std::optional<platform::Deadline> deadline) {
    std::uint8_t length_bytes[4];
    if (auto read = stream.read_exact(length_bytes, deadline); !read) return std::unexpected(io_failure(read.error()));
    std::uint32_t length = 0;
    // Reverses the order used by frame_of: 2C 01 00 00 gives 0x2C + (0x01 << 8), which is 300.
    for (int i = 0; i < 4; ++i) length |= std::uint32_t{length_bytes[i]} << (8 * i);
    // Tested before the vector is made, so a length sent by the peer cannot ask for more memory
    // than the limit.
    if (length > max_frame_body) return std::unexpected(Error{std::string(message_too_large)});
    std::vector<std::uint8_t> body(length);
    if (auto read = stream.read_exact(body, deadline); !read) return std::unexpected(io_failure(read.error()));
    return body;
}

Encoded<std::vector<std::uint8_t>> read_bytes(Decoder& decoder) { return decoder.read_byte_string(); }

}  // namespace

// Written raw with no count in front, which is why read_mac has to ask for a fixed six bytes.
void write_mac(Encoder& encoder, const MacAddress& mac) { encoder.write_raw(mac.bytes); }

Encoded<MacAddress> read_mac(Decoder& decoder) {
    auto raw = decoder.read_raw(6);
    if (!raw) return std::unexpected(raw.error());
    MacAddress mac;
    std::copy(raw->begin(), raw->end(), mac.bytes.begin());
    return mac;
}

void write_member(Encoder& encoder, const RoomMember& member) {
    encoder.write_text(member.name);
    write_mac(encoder, member.mac);
    encoder.write_text(member.playing);
}

// Reads name, address and playing in the order write_member puts them. The first failure is
// returned at once and the half-filled member is dropped.
Encoded<RoomMember> read_member(Decoder& decoder) {
    RoomMember member;
    auto name = decoder.read_text();
    if (!name) return std::unexpected(name.error());
    member.name = std::move(*name);
    auto mac = read_mac(decoder);
    if (!mac) return std::unexpected(mac.error());
    member.mac = *mac;
    auto playing = decoder.read_text();
    if (!playing) return std::unexpected(playing.error());
    member.playing = std::move(*playing);
    return member;
}

// The count goes first so that the reader knows how many members follow. An empty list is just a
// zero count.
void write_member_list(Encoder& encoder, std::span<const RoomMember> members) {
    encoder.write_usize(members.size());
    for (const RoomMember& member : members) write_member(encoder, member);
}

Encoded<std::vector<RoomMember>> read_member_list(Decoder& decoder) {
    return state::read_list<RoomMember>(decoder, read_member);
}

// Shared by Playing and TurnedAway, which both have index 1 and a single text. The two belong to
// different message types, so the direction of the message tells them apart. Changing the index
// here changes both.
void write_room_text_variant(Encoder& encoder, std::string_view text) {
    encoder.write_variant(1);
    encoder.write_text(text);
}

// The indexes are part of the wire format and must match the cases in read_member_message_body: 0
// greeting, 1 playing, 2 forward.
void write_member_message_body(Encoder& encoder, const MemberMessage& message) {
    if (const auto* greeting = std::get_if<member::Greeting>(&message)) {
        encoder.write_variant(0);
        encoder.write_u32(greeting->version);
        encoder.write_text(greeting->name);
        encoder.write_text(greeting->password);
    } else if (const auto* playing = std::get_if<member::Playing>(&message)) {
        write_room_text_variant(encoder, playing->text);
    } else {
        // The last alternative is taken without a test, and std::get throws if the variant holds
        // something else. A new message type therefore needs its own branch before this one.
        const auto& forward = std::get<member::Forward>(message);
        encoder.write_variant(2);
        write_mac(encoder, forward.to);
        encoder.write_byte_string(forward.payload);
    }
}

// Uses its own set of indexes, matched by read_host_message_body: 0 admitted, 1 turned away, 2
// member list, 3 forwarded.
void write_host_message_body(Encoder& encoder, const HostMessage& message) {
    if (const auto* admitted = std::get_if<host::Admitted>(&message)) {
        encoder.write_variant(0);
        write_mac(encoder, admitted->mac);
        encoder.write_text(admitted->room);
    } else if (const auto* away = std::get_if<host::TurnedAway>(&message)) {
        write_room_text_variant(encoder, away->reason);
    } else if (const auto* list = std::get_if<host::MemberList>(&message)) {
        encoder.write_variant(2);
        write_member_list(encoder, list->members);
    } else {
        const auto& forwarded = std::get<host::Forwarded>(message);
        encoder.write_variant(3);
        write_mac(encoder, forwarded.from);
        encoder.write_byte_string(forwarded.payload);
    }
}

// Decodes a body whose length prefix has already been removed. Each field is checked before the
// next is read, so an error returns without building a message.
Encoded<MemberMessage> read_member_message_body(std::span<const std::uint8_t> body) {
    Decoder decoder(body);
    // The number is the count of variants, here indexes 0 to 2. It has to grow together with the
    // switch when a message is added.
    auto index = decoder.read_variant(3);
    if (!index) return std::unexpected(index.error());
    switch (*index) {
        case 0: {
            member::Greeting greeting;
            auto version = decoder.read_u32();
            if (!version) return std::unexpected(version.error());
            greeting.version = *version;
            auto name = decoder.read_text();
            if (!name) return std::unexpected(name.error());
            greeting.name = std::move(*name);
            auto password = decoder.read_text();
            if (!password) return std::unexpected(password.error());
            greeting.password = std::move(*password);
            return greeting;
        }
        case 1: {
            auto text = decoder.read_text();
            if (!text) return std::unexpected(text.error());
            return member::Playing{std::move(*text)};
        }
        // Stands for index 2, the forward. The switch needs a default so that all paths return a
        // value.
        default: {
            auto to = read_mac(decoder);
            if (!to) return std::unexpected(to.error());
            auto payload = read_bytes(decoder);
            if (!payload) return std::unexpected(payload.error());
            return member::Forward{*to, std::move(*payload)};
        }
    }
}

// The host's side of the same scheme. It is used for the answer to the greeting as well as for
// later messages, so the caller decides which kinds it accepts at that moment.
Encoded<HostMessage> read_host_message_body(std::span<const std::uint8_t> body) {
    Decoder decoder(body);
    auto index = decoder.read_variant(4);
    if (!index) return std::unexpected(index.error());
    switch (*index) {
        case 0: {
            auto mac = read_mac(decoder);
            if (!mac) return std::unexpected(mac.error());
            auto room = decoder.read_text();
            if (!room) return std::unexpected(room.error());
            return host::Admitted{*mac, std::move(*room)};
        }
        case 1: {
            auto reason = decoder.read_text();
            if (!reason) return std::unexpected(reason.error());
            return host::TurnedAway{std::move(*reason)};
        }
        case 2: {
            auto members = read_member_list(decoder);
            if (!members) return std::unexpected(members.error());
            return host::MemberList{std::move(*members)};
        }
        // Stands for index 3. The address here names who sent the payload, while in a member's
        // forward it names who should get it.
        default: {
            auto from = read_mac(decoder);
            if (!from) return std::unexpected(from.error());
            auto payload = read_bytes(decoder);
            if (!payload) return std::unexpected(payload.error());
            return host::Forwarded{*from, std::move(*payload)};
        }
    }
}

// Gives the complete bytes to send, length included. The sending thread calls it directly, so that
// a message that cannot be framed can be told apart from a failed write.
Result<std::vector<std::uint8_t>> member_message_frame(const MemberMessage& message) {
    std::vector<std::uint8_t> body;
    Encoder encoder(body);
    write_member_message_body(encoder, message);
    return frame_of(std::move(body));
}

Result<std::vector<std::uint8_t>> host_message_frame(const HostMessage& message) {
    std::vector<std::uint8_t> body;
    Encoder encoder(body);
    write_host_message_body(encoder, message);
    return frame_of(std::move(body));
}

namespace {

// Common path for both directions, with the framing function passed in. Framing finishes before
// the stream is touched, so an oversized message leaves the stream unchanged.
template <class Message>
Result<void> write_message(platform::TcpStream& stream, const Message& message,
                           std::optional<platform::Deadline> deadline,
                           Result<std::vector<std::uint8_t>> (*frame_of_message)(const Message&)) {
    auto frame = frame_of_message(message);
    if (!frame) return std::unexpected(frame.error());
    if (auto written = stream.write_all(*frame, deadline); !written) return std::unexpected(io_failure(written.error()));
    return {};
}

// A failure can come from the stream, the length check or the decoder, and all three are returned
// as the same Error type. The deadline, when given, covers both the length and the body.
template <class Message>
Result<Message> read_message(platform::TcpStream& stream, std::optional<platform::Deadline> deadline,
                             state::Encoded<Message> (*decode)(std::span<const std::uint8_t>)) {
    auto body = read_frame_body(stream, deadline);
    if (!body) return std::unexpected(body.error());
    auto message = decode(*body);
    if (!message) return std::unexpected(encoding_failure(message.error()));
    // Moved out because the decoder's result type differs from the one returned, and a payload or
    // member list would otherwise be copied.
    return std::move(*message);
}

}  // namespace

Result<void> write_member_message(platform::TcpStream& stream, const MemberMessage& message,
                                  std::optional<platform::Deadline> deadline) {
    return write_message(stream, message, deadline, member_message_frame);
}

Result<void> write_host_message(platform::TcpStream& stream, const HostMessage& message,
                                std::optional<platform::Deadline> deadline) {
    return write_message(stream, message, deadline, host_message_frame);
}

Result<MemberMessage> read_member_message(platform::TcpStream& stream, std::optional<platform::Deadline> deadline) {
    return read_message(stream, deadline, read_member_message_body);
}

Result<HostMessage> read_host_message(platform::TcpStream& stream, std::optional<platform::Deadline> deadline) {
    return read_message(stream, deadline, read_host_message_body);
}

std::string escape_for_log(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        if (byte < 0x20 || byte == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        // The lead byte tells how long the character should be, so E2 asks for three bytes. A
        // continuation byte in this position gets length 1, which the next check treats as
        // invalid.
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        auto piece = text.substr(i, length);
        // The size test catches a character cut off at the end of the text, where substr returns
        // fewer bytes than asked for.
        if (length == 1 || piece.size() != length || !platform::utf8_valid(piece)) {
            out += fmt::format("\\x{:02x}", byte);
            // Steps over just the one bad byte, so a valid character right after it is still
            // recognised.
            ++i;
            continue;
        }
        if (byte == 0xC2 && static_cast<std::uint8_t>(piece[1]) < 0xA0) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint8_t>(piece[1]));
        } else {
            out += piece;
        }
        i += length;
    }
    return out;
}

// Estimates the encoded size without encoding, for the byte limit in SendChannel. A forward with a
// 1000-byte payload counts as 1016, and even an empty message counts as 16.
std::size_t member_message_size(const MemberMessage& message) {
    // The variant index, the varint counts and the raw address together stay
    // within 16 bytes.
    constexpr std::size_t fixed = 16;
    if (const auto* greeting = std::get_if<member::Greeting>(&message)) {
        return fixed + greeting->name.size() + greeting->password.size();
    }
    if (const auto* playing = std::get_if<member::Playing>(&message)) return fixed + playing->text.size();
    return fixed + std::get<member::Forward>(message).payload.size();
}

}  // namespace orvane_core::room

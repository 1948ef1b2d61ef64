#pragma once
// The room host: the relay one player opens. An accepting thread "room"
// polls a non-blocking listener; each connection gets a thread "room member"
// that checks its greeting, admits it with a MacAddress and relays its frames
// to the member they name or to every other member. The payloads are opaque.
//
// Peers are outside input: greetings and writes are held to deadlines for
// the whole frame, few connections may wait for their greeting at a time
// (and few of those from one address), nicknames and texts are bounded, and
// the threads are joined on closing. Each admitted member has its own send
// queue and a thread "room writer" that drains it, so a member that stops
// reading holds up nobody but itself.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/room/frame.h"
#include "platform/tcp.h"
#include "platform/thread.h"

namespace orvane_core::room {

struct RoomOptions {
    // Every IPv4 interface, so other computers can join.
    std::string listen_address = "0.0.0.0";
    // The whole greeting frame must arrive within this.
    std::chrono::milliseconds greeting_timeout{5000};
    // A whole frame to one member must go out within this, else that member
    // is shut down.
    std::chrono::milliseconds write_timeout{5000};
    std::chrono::milliseconds accept_poll{50};
};

inline constexpr std::size_t room_capacity_floor = 2;
// A full member list still fits one frame.
inline constexpr std::size_t room_capacity_ceiling = 200;
// Connections past this many waiting for their greeting are closed at once,
// and so are those past the share of one address, so that one client cannot
// hold the door shut for everybody else.
inline constexpr std::size_t max_waiting_greetings = 32;
inline constexpr std::size_t max_waiting_greetings_per_address = 4;
// What may wait to go out to one member; a member past either is shut down.
// A burst of small frames from another member, or a few rounds of Download
// Play pieces, fits; a member that stops reading does not last long.
inline constexpr std::size_t max_member_queue_frames = 4096;
inline constexpr std::size_t max_member_queue_bytes = std::size_t{8} << 20;
inline constexpr std::size_t max_nickname_bytes = 40;
inline constexpr std::size_t max_playing_bytes = 256;

// The refusals, sent as `TurnedAway`.
inline constexpr std::string_view refusal_version = "the room is for another version of Orvane";
inline constexpr std::string_view refusal_password = "the password is wrong";
inline constexpr std::string_view refusal_full = "the room is full";
inline constexpr std::string_view refusal_nickname_taken = "someone in the room has that nickname";
inline constexpr std::string_view refusal_nickname_unusable = "that nickname can't be used in this room";

// One encoded frame, shared by every member it goes to.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

// Frames waiting for one member, in order, and the handle its writer thread
// writes them through. Its mutex guards the queue and `closed`; it is held
// only to queue, take or drop frames, never over a write.
struct MemberWriter {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<SharedFrame> queue;
    std::size_t queued_bytes = 0;
    // Set once the member is shut down; nothing is queued after that.
    bool closed = false;
    platform::TcpStream stream;
};

// Queues a frame for the member without waiting. A member whose queue would
// pass its cap is shut down instead: its own thread then sees its read fail
// and takes it out of the room. False when the frame was not queued.
bool queue_frame(MemberWriter& writer, SharedFrame frame);
// Drops what is queued and shuts the member's connection down both ways.
void shut_member(MemberWriter& writer);
// The body of "room writer": writes the queued frames in order, each whole
// within `write_timeout`; a write that fails or misses it shuts the member
// down. Ends once the member is shut down.
void write_member_frames(MemberWriter& writer, std::chrono::milliseconds write_timeout);

struct MemberEntry {
    std::string name;
    std::string playing;
    MacAddress mac;
    std::shared_ptr<MemberWriter> writer;
};

struct RoomState {
    std::string name;
    std::string password;
    std::vector<MemberEntry> members;
    std::size_t capacity = room_capacity_floor;
    std::uint32_t next_number = 1;
};

// What the room's threads share with the handle.
struct RoomHostShared {
    RoomOptions options;
    std::atomic<bool> stop{false};
    std::mutex stop_mutex;
    std::condition_variable stop_signal;

    std::mutex mutex;
    RoomState state;

    // Connections that have not greeted yet, with the address each came
    // from; closing shuts them down too.
    struct Waiting {
        std::shared_ptr<platform::TcpStream> stream;
        std::uint32_t ipv4 = 0;
    };
    std::mutex waiting_mutex;
    std::vector<Waiting> waiting;
};

// An open room; dropping it closes the room.
class RoomHost {
public:
    RoomHost() = default;
    RoomHost(std::shared_ptr<RoomHostShared> shared, std::uint16_t port, platform::NamedThread accepting);
    RoomHost(RoomHost&&) noexcept = default;
    RoomHost& operator=(RoomHost&& other) noexcept;
    RoomHost(const RoomHost&) = delete;
    RoomHost& operator=(const RoomHost&) = delete;
    ~RoomHost();

    std::uint16_t port() const { return port_; }
    bool open() const { return shared_ != nullptr; }
    RoomHostShared& shared() { return *shared_; }

    friend void close_room(RoomHost& room);

private:
    std::shared_ptr<RoomHostShared> shared_;
    std::uint16_t port_ = 0;
    platform::NamedThread accepting_;
};

// Opens the room and starts its accepting thread. `capacity` is held to 2
// through 200.
Result<RoomHost> host_room(std::uint16_t port, std::string_view name, std::string_view password, std::size_t capacity,
                           const RoomOptions& options = {});

// Sets stop, shuts every connection down both ways and joins the room's
// threads. A closed room stays closed; closing it again does nothing.
void close_room(RoomHost& room);

// Copies of every member's record, whole, in admission order.
std::vector<RoomMember> room_member_snapshot(RoomHost& room);

bool name_taken(std::span<const MemberEntry> members, std::string_view name);
std::vector<RoomMember> list_members(std::span<const MemberEntry> members);
// One `MemberList` queued for every entry (see `queue_frame`).
void broadcast_members(std::span<const MemberEntry> members);

// At most 40 bytes and no control character.
bool nickname_usable(std::string_view name);
// At most 256 bytes, cut at a character boundary.
std::string cut_playing_text(std::string_view text);

// The MacAddress a member number gives: 02:4F:52 and the number's low 24 bits.
MacAddress member_mac(std::uint32_t number);

// Thread bodies.
void accept_members(platform::TcpListener listener, std::shared_ptr<RoomHostShared> shared);
void serve_member(std::shared_ptr<platform::TcpStream> stream, platform::SocketAddress peer,
                  std::shared_ptr<RoomHostShared> shared);

}  // namespace orvane_core::room

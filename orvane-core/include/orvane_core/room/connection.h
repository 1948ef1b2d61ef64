#pragma once
// One console's membership of a room: the connection to the host, a thread
// "room sending" that writes what the console puts into the send channel and
// a thread "room receiving" that keeps the member list and queues the frames
// relayed to this console. The shell holds the `RoomConnection`; the machine
// (or the Download Play guest) holds a `RoomLink` to the same channel and
// shared state. Nothing here ever waits on the network for its callers but
// `join_room`.
//
// The host is outside input too: the answer must arrive whole in time, and
// what is queued either way is bounded, the oldest frames dropped first.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/room/frame.h"
#include "platform/tcp.h"
#include "platform/thread.h"

namespace orvane_core::room {

struct JoinOptions {
    std::chrono::milliseconds connect_timeout{5000};
    // The host's whole answer must arrive within this.
    std::chrono::milliseconds answer_timeout{5000};
};

// A whole 64 MiB Download Play child fits, so a guest that stalls loses no
// piece.
inline constexpr std::size_t max_received_frames = 4096;
inline constexpr std::size_t max_received_bytes = std::size_t{80} << 20;
inline constexpr std::size_t max_queued_messages = 4096;
inline constexpr std::size_t max_queued_bytes = std::size_t{16} << 20;

struct ReceivedFrame {
    MacAddress from;
    std::vector<std::uint8_t> payload;
    bool operator==(const ReceivedFrame&) const = default;
};

// Many senders, one receiver, in order, bounded by count and bytes.
class SendChannel {
public:
    // False when the message was dropped (closed, or no room left).
    bool push(MemberMessage message);
    // The next message; nothing once the channel is closed, or once every
    // sender is gone and the queue is empty.
    std::optional<MemberMessage> pop();
    void close();
    std::size_t queued_bytes() const;

    void add_sender();
    void remove_sender();

private:
    struct Queued {
        MemberMessage message;
        std::size_t size;
    };
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Queued> queue_;
    std::size_t bytes_ = 0;
    std::size_t senders_ = 0;
    bool closed_ = false;
};

// One sending end. Copies are further sending ends.
class RoomSender {
public:
    RoomSender() = default;
    explicit RoomSender(std::shared_ptr<SendChannel> channel);
    RoomSender(const RoomSender& other);
    RoomSender& operator=(const RoomSender& other);
    RoomSender(RoomSender&& other) noexcept;
    RoomSender& operator=(RoomSender&& other) noexcept;
    ~RoomSender();

    // Never blocks. A message that does not fit is dropped, with one warn
    // line per sending end.
    void send(MemberMessage message);
    std::size_t queued_bytes() const;
    void reset();

private:
    std::shared_ptr<SendChannel> channel_;
    bool warned_ = false;
};

struct RoomShared {
    std::string room;
    MacAddress mac;
    std::atomic<bool> connected{true};

    mutable std::mutex members_mutex;
    std::vector<RoomMember> members;

    std::mutex received_mutex;
    std::deque<ReceivedFrame> received;
    std::size_t received_bytes = 0;
};

// The machine's link to the room.
struct RoomLink {
    RoomSender sender;
    std::shared_ptr<RoomShared> shared;

    void send(MemberMessage message) { sender.send(std::move(message)); }
    // The bytes waiting in the send channel.
    std::size_t queued_bytes() const { return sender.queued_bytes(); }
    bool connected() const { return shared && shared->connected.load(); }
};

class RoomConnection {
public:
    RoomConnection() = default;
    RoomConnection(RoomConnection&&) noexcept = default;
    RoomConnection& operator=(RoomConnection&& other) noexcept;
    RoomConnection(const RoomConnection&) = delete;
    RoomConnection& operator=(const RoomConnection&) = delete;
    ~RoomConnection();

    RoomSender sender;
    std::shared_ptr<RoomShared> shared;

    friend Result<RoomConnection> join_room(std::string_view address, std::string_view nickname,
                                            std::string_view password, const JoinOptions& options);
    friend void close_connection(RoomConnection& connection);

private:
    std::shared_ptr<SendChannel> channel_;
    platform::TcpStream stream_;
    platform::NamedThread sending_;
    platform::NamedThread receiving_;
};

// Connects, greets and starts the two threads; blocks up to the connect
// time-out plus the answer time-out.
Result<RoomConnection> join_room(std::string_view address, std::string_view nickname, std::string_view password,
                                 const JoinOptions& options = {});

// Sets `connected` false, shuts the connection down, closes the channel and
// joins both threads. Later sends through any link are dropped.
void close_connection(RoomConnection& connection);

// Drops every queued frame and gives a new link that sees only later ones.
RoomLink room_clear_received(RoomConnection& connection);
// Every queued frame, oldest first; the queue is left empty.
std::vector<ReceivedFrame> take_room_frames(RoomLink& link);
// Copies of the member list's records, whole.
std::vector<RoomMember> room_member_snapshot(const RoomShared& shared);

// Appends a frame, dropping the oldest past 4096 frames or 80 MiB.
void queue_received(RoomShared& shared, ReceivedFrame frame);

// Thread bodies.
void room_send_loop(platform::TcpStream stream, std::shared_ptr<SendChannel> channel,
                    std::shared_ptr<RoomShared> shared);
void room_receive_loop(platform::TcpStream stream, std::shared_ptr<RoomShared> shared);

}  // namespace orvane_core::room

/*
 * Keeps one TCP link to a room going on two threads: one drains a bounded queue of outgoing
 * messages, the other stores what the host sends in state guarded by mutexes. join_room greets the
 * host and starts the threads only once it is admitted. Callers then send through counted
 * RoomSender handles and collect frames through a RoomLink. Closing has to wake both threads
 * before it joins them.
 */
#include "orvane_core/room/connection.h"

#include <exception>

#include <fmt/format.h>

#include "platform/log.h"

namespace orvane_core::room {
namespace {

constexpr std::string_view target = "orvane_core::room";

Error fail(std::string text) { return Error{std::move(text)}; }

}  // namespace

// Never waits for room in the queue: a message that would pass the count or byte limit is refused
// with false. A closed channel answers true, so RoomSender does not warn about a slow link when
// the link has ended.
bool SendChannel::push(MemberMessage message) {
    // Measured before the message is moved away. The size is stored with it so that pop subtracts
    // exactly what was added here.
    std::size_t size = member_message_size(message);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return true;  // dropped without a word once the link is gone
        if (queue_.size() >= max_queued_messages || bytes_ + size > max_queued_bytes) return false;
        queue_.push_back(Queued{std::move(message), size});
        bytes_ += size;
    }
    ready_.notify_one();
    return true;
}

// Blocks until there is a message, the channel is closed or no sender is left. When the last
// sender goes, queued messages are still handed out before the empty result. After close they are
// not.
std::optional<MemberMessage> SendChannel::pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty() || senders_ == 0; });
    if (closed_ || queue_.empty()) return std::nullopt;
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= next.size;
    return std::move(next.message);
}

void SendChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Unsent messages are discarded, so the byte count goes back to zero with them.
        queue_.clear();
        bytes_ = 0;
    }
    ready_.notify_all();
}

std::size_t SendChannel::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

void SendChannel::add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
}

void SendChannel::remove_sender() {
    {
        std::lock_guard lock(mutex_);
        --senders_;
    }
    // The waiting pop tests the sender count, so it must be woken to notice when that reaches
    // zero.
    ready_.notify_all();
}

// Each handle with a channel counts as one sender, and reset takes that count back. A null channel
// makes a handle whose sends do nothing.
RoomSender::RoomSender(std::shared_ptr<SendChannel> channel) : channel_(std::move(channel)) {
    if (channel_) channel_->add_sender();
}

RoomSender::RoomSender(const RoomSender& other) : RoomSender(other.channel_) {}

RoomSender& RoomSender::operator=(const RoomSender& other) {
    // The temporary registers before the move assignment releases the old channel. When both
    // handles share a channel, its count therefore does not touch zero in between.
    if (this != &other) *this = RoomSender(other);
    return *this;
}

// The count moves along with the pointer. The other handle is left with a null channel, so its
// destructor removes nothing.
RoomSender::RoomSender(RoomSender&& other) noexcept : channel_(std::move(other.channel_)), warned_(other.warned_) {}

RoomSender& RoomSender::operator=(RoomSender&& other) noexcept {
    if (this != &other) {
        reset();
        channel_ = std::move(other.channel_);
        warned_ = other.warned_;
    }
    return *this;
}

RoomSender::~RoomSender() { reset(); }

// Clearing the pointer afterwards makes a second call harmless, which close_connection followed by
// the destructor relies on.
void RoomSender::reset() {
    if (channel_) channel_->remove_sender();
    channel_.reset();
}

// Warns once per handle however many messages are dropped. A moved handle keeps that memory, while
// a copy starts without it.
void RoomSender::send(MemberMessage message) {
    if (!channel_) return;
    if (!channel_->push(std::move(message)) && !warned_) {
        platform::log::warn(target, "the room link is behind, messages are being dropped");
        warned_ = true;
    }
}

std::size_t RoomSender::queued_bytes() const { return channel_ ? channel_->queued_bytes() : 0; }

RoomConnection& RoomConnection::operator=(RoomConnection&& other) noexcept {
    if (this != &other) {
        // The old link is shut down and its threads joined before its members are overwritten.
        close_connection(*this);
        sender = std::move(other.sender);
        shared = std::move(other.shared);
        channel_ = std::move(other.channel_);
        stream_ = std::move(other.stream_);
        sending_ = std::move(other.sending_);
        receiving_ = std::move(other.receiving_);
    }
    return *this;
}

RoomConnection::~RoomConnection() { close_connection(*this); }

// Blocks through connecting, greeting and waiting for the answer. Failures come back as error
// text, and the threads start only after the host has admitted the member.
Result<RoomConnection> join_room(std::string_view address, std::string_view nickname, std::string_view password,
                                 const JoinOptions& options) {
    auto addresses = platform::resolve_host_port(address);
    if (!addresses) return std::unexpected(fail(fmt::format("{} is not an address, {}", address, addresses.error().message)));
    if (addresses->empty()) return std::unexpected(fail(fmt::format("{} is not an address", address)));

    // Only the first resolved address is tried.
    auto stream = platform::TcpStream::connect(addresses->front(), options.connect_timeout);
    if (!stream) return std::unexpected(fail(fmt::format("could not reach {}, {}", address, stream.error().message)));
    (void)stream->set_no_delay(true);

    // One deadline covers both sending the greeting and reading the answer, so a slow greeting
    // leaves less time for the reply.
    auto answer_deadline = std::chrono::steady_clock::now() + options.answer_timeout;
    member::Greeting greeting{room_protocol_version, std::string(nickname), std::string(password)};
    if (auto greeted = write_member_message(*stream, greeting, answer_deadline); !greeted) {
        return std::unexpected(fail(fmt::format("could not greet the room, {}", greeted.error().message)));
    }
    auto answer = read_host_message(*stream, answer_deadline);
    if (!answer) return std::unexpected(fail(fmt::format("the room did not answer, {}", answer.error().message)));
    if (auto* away = std::get_if<host::TurnedAway>(&*answer)) {
        return std::unexpected(fail(fmt::format("the room turned you away, {}", away->reason)));
    }
    auto* admitted = std::get_if<host::Admitted>(&*answer);
    if (admitted == nullptr) return std::unexpected(fail("the room answered something else"));

    RoomConnection connection;
    connection.shared = std::make_shared<RoomShared>();
    connection.shared->room = admitted->room;
    connection.shared->mac = admitted->mac;
    connection.channel_ = std::make_shared<SendChannel>();
    // The sender must exist before the sending thread starts. With a sender count of zero, the
    // first pop would report the end at once.
    connection.sender = RoomSender(connection.channel_);
    connection.stream_ = std::move(*stream);

    // Each thread gets its own duplicate, and the connection keeps the original for shutting the
    // link down.
    auto sending_stream = connection.stream_.duplicate();
    if (!sending_stream) return std::unexpected(fail(sending_stream.error().message));
    auto sending = platform::NamedThread::spawn(
        "room sending", 0,
        [stream = std::make_shared<platform::TcpStream>(std::move(*sending_stream)), channel = connection.channel_,
         shared = connection.shared]() mutable { room_send_loop(std::move(*stream), channel, shared); });
    if (!sending) return std::unexpected(fail(sending.error().message));
    connection.sending_ = std::move(*sending);

    auto receiving_stream = connection.stream_.duplicate();
    // From here an early return destroys connection, and its destructor stops and joins the
    // sending thread already running.
    if (!receiving_stream) return std::unexpected(fail(receiving_stream.error().message));
    auto receiving = platform::NamedThread::spawn(
        "room receiving", 0,
        [stream = std::make_shared<platform::TcpStream>(std::move(*receiving_stream)),
         shared = connection.shared]() mutable { room_receive_loop(std::move(*stream), shared); });
    if (!receiving) return std::unexpected(fail(receiving.error().message));
    connection.receiving_ = std::move(*receiving);

    platform::log::info(target, "joined the room {} as {}", escape_for_log(connection.shared->room),
                        escape_for_log(nickname));
    return connection;
}

// The order matters: shutting the stream down ends blocked reads and writes, and closing the
// channel wakes pop. Joining before either could wait forever. The shared state is released last,
// after both threads are done with it.
void close_connection(RoomConnection& connection) {
    if (connection.shared) connection.shared->connected = false;
    connection.stream_.shutdown_both();
    connection.stream_.close();
    if (connection.channel_) connection.channel_->close();
    connection.sender.reset();
    connection.sending_.join();
    connection.receiving_.join();
    connection.channel_.reset();
    connection.shared.reset();
}

// Forgets frames received so far and hands out a link that starts empty. The connection must still
// be open, since closing it drops shared. The link holds its own counted sender.
RoomLink room_clear_received(RoomConnection& connection) {
    {
        std::lock_guard lock(connection.shared->received_mutex);
        connection.shared->received.clear();
        connection.shared->received_bytes = 0;
    }
    return RoomLink{connection.sender, connection.shared};
}

std::vector<ReceivedFrame> take_room_frames(RoomLink& link) {
    if (!link.shared) return {};
    std::deque<ReceivedFrame> taken;
    {
        std::lock_guard lock(link.shared->received_mutex);
        // Swapping keeps the lock short: the receiving thread can go on queueing while the taken
        // frames are moved into the result in arrival order.
        taken.swap(link.shared->received);
        link.shared->received_bytes = 0;
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

// Returns a copy made under the lock, so the caller can read it while the receiving thread
// replaces the list.
std::vector<RoomMember> room_member_snapshot(const RoomShared& shared) {
    std::lock_guard lock(shared.members_mutex);
    return shared.members;
}

// Makes room by dropping the oldest frames, so a slow reader loses old data and not the newest. A
// frame above the byte limit by itself empties the queue and is still added.
void queue_received(RoomShared& shared, ReceivedFrame frame) {
    std::lock_guard lock(shared.received_mutex);
    while (!shared.received.empty() && (shared.received.size() >= max_received_frames ||
                                        shared.received_bytes + frame.payload.size() > max_received_bytes)) {
        shared.received_bytes -= shared.received.front().payload.size();
        shared.received.pop_front();
    }
    shared.received_bytes += frame.payload.size();
    shared.received.push_back(std::move(frame));
}

void room_send_loop(platform::TcpStream stream, std::shared_ptr<SendChannel> channel,
                    std::shared_ptr<RoomShared> shared) {
    bool warned = false;
    try {
        while (auto message = channel->pop()) {
            auto frame = member_message_frame(*message);
            // A message that cannot be framed has put nothing on the stream, so it is skipped and
            // the link goes on. A failed write may have sent part of a frame, so that ends the
            // loop.
            if (!frame) {
                if (!warned) platform::log::warn(target, "a message was not sent to the room, {}", frame.error().message);
                warned = true;
                continue;
            }
            if (!stream.write_all(*frame)) {
                shared->connected = false;
                break;
            }
        }
    } catch (const std::exception& failure) {
        platform::log::warn(target, "the room's sending thread failed, {}", failure.what());
        shared->connected = false;
    }
    // Later sends are dropped.
    channel->close();
}

// Runs until a read or decode fails, which is also how shutting down the stream ends it. A member
// list replaces the previous one whole, and admission or refusal messages arriving here are
// ignored.
void room_receive_loop(platform::TcpStream stream, std::shared_ptr<RoomShared> shared) {
    try {
        while (auto message = read_host_message(stream)) {
            if (auto* list = std::get_if<host::MemberList>(&*message)) {
                std::lock_guard lock(shared->members_mutex);
                shared->members = std::move(list->members);
            } else if (auto* forwarded = std::get_if<host::Forwarded>(&*message)) {
                queue_received(*shared, ReceivedFrame{forwarded->from, std::move(forwarded->payload)});
            }
        }
    } catch (const std::exception& failure) {
        platform::log::warn(target, "the room's receiving thread failed, {}", failure.what());
    }
    shared->connected = false;
    platform::log::info(target, "left the room");
}

}  // namespace orvane_core::room

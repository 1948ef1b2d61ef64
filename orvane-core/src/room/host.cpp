/*
 * Hosts a room over TCP: one thread accepts connections, a thread for each accepted connection
 * reads from it, and a second one for each admitted member writes to it. A connection counts as
 * waiting until admit has judged its greeting; after that, relay puts what the member sends into
 * the other members' queues, and write_member_frames empties a queue into its socket. The threads
 * share RoomHostShared, where mutex guards the room state and waiting_mutex the unanswered
 * connections. A writer's own mutex is taken after shared.mutex when both are held. Closing sets
 * stop first, then shuts the sockets down, then joins.
 */
#include "orvane_core/room/host.h"

#include <algorithm>
#include <exception>

#include "platform/log.h"

namespace orvane_core::room {
namespace {

constexpr std::string_view target = "orvane_core::room";

// Counts on the steady clock, so a change of the system time neither shortens nor stretches a
// timeout.
platform::Deadline deadline_after(std::chrono::milliseconds timeout) {
    return std::chrono::steady_clock::now() + timeout;
}

// Equal length and bytes, in a time that does not depend on where the two
// first differ.
bool passwords_match(std::string_view room, std::string_view given) {
    // The lengths go into the result first, since the loop covers just the given bytes. For a room
    // password "abc" and a given "ab" the loop finds no difference, but 3 ^ 2 = 1 is already set
    // and the match fails.
    std::size_t difference = room.size() ^ given.size();
    for (std::size_t i = 0; i < given.size(); ++i) {
        // A given password longer than the room's is compared with zeros past the end, which keeps
        // the index in range; the length difference has already decided the outcome.
        auto expected = i < room.size() ? static_cast<std::uint8_t>(room[i]) : std::uint8_t{0};
        difference |= expected ^ static_cast<std::uint8_t>(given[i]);
    }
    return difference == 0;
}

// The first failed check, in the order version, password, capacity,
// nickname; empty when the greeting is admitted.
std::string_view refusal(const RoomState& state, const member::Greeting& greeting) {
    // Reads the member list and the password, so the caller holds shared.mutex until the admission
    // is entered; otherwise two greetings could both take the last place or the same nickname. A
    // room with an empty password skips that check whatever the greeting carries. With capacity 4
    // and 4 members, a newcomer hears that the room is full even if its nickname is taken too.
    if (greeting.version != room_protocol_version) return refusal_version;
    if (!state.password.empty() && !passwords_match(state.password, greeting.password)) return refusal_password;
    if (state.members.size() >= state.capacity) return refusal_full;
    if (!nickname_usable(greeting.name)) return refusal_nickname_unusable;
    if (name_taken(state.members, greeting.name)) return refusal_nickname_taken;
    return {};
}

// Sleeps for the timeout but returns as soon as stop is set, so a long poll interval does not
// delay closing. The predicate is tested before sleeping and after each wakeup, which covers a
// stop that was set earlier and spurious wakeups.
void wait_for_stop(RoomHostShared& shared, std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared.stop_mutex);
    shared.stop_signal.wait_for(lock, timeout, [&] { return shared.stop.load(); });
}

// Finds the entry by stream identity, so a second call for the same stream removes nothing and
// does no harm. serve_member relies on that.
void stop_waiting(RoomHostShared& shared, const std::shared_ptr<platform::TcpStream>& stream) {
    std::lock_guard lock(shared.waiting_mutex);
    std::erase_if(shared.waiting, [&](const RoomHostShared::Waiting& waiting) { return waiting.stream == stream; });
}

// Whether one more connection from `ipv4` may wait for its greeting.
bool may_wait(const RoomHostShared& shared, std::uint32_t ipv4) {
    // The caller holds waiting_mutex from this check until the entry is added, or two connections
    // could pass on the same free place. The total is tested first, then the share of the one
    // address.
    if (shared.waiting.size() >= max_waiting_greetings) return false;
    const auto from_there = std::count_if(shared.waiting.begin(), shared.waiting.end(),
                                          [&](const RoomHostShared::Waiting& waiting) { return waiting.ipv4 == ipv4; });
    return static_cast<std::size_t>(from_there) < max_waiting_greetings_per_address;
}

// What a member's thread keeps of its admission. The mac is the key to its entry in the member
// list, the name is kept for the log line after that entry is gone, and the writer is shared with
// the entry, so it outlives the removal.
struct Admission {
    std::string name;
    MacAddress mac;
    std::shared_ptr<MemberWriter> writer;
};

// Greeting to admission; nothing when the connection was closed instead.
std::optional<Admission> admit(platform::TcpStream& stream, const platform::SocketAddress& peer,
                               RoomHostShared& shared) {
    const RoomOptions& options = shared.options;
    auto message = read_member_message(stream, deadline_after(options.greeting_timeout));
    if (!message) return std::nullopt;
    auto* greeting = std::get_if<member::Greeting>(&*message);
    if (greeting == nullptr) return std::nullopt;

    // The second handle goes to the writer thread while this thread keeps reading from the first.
    // It is made before the room is touched, so a failure here leaves no number used and no entry
    // behind.
    auto writer = stream.duplicate();
    if (!writer) return std::nullopt;

    // Closing sets stop before it takes this mutex to shut the members down. So either the entry
    // is already in the list when closing walks it, or the check of stop below sees the flag; no
    // member can slip in between.
    std::lock_guard lock(shared.mutex);
    // Closing passed this member by while it greeted.
    if (shared.stop) return std::nullopt;
    RoomState& state = shared.state;
    if (auto reason = refusal(state, *greeting); !reason.empty()) {
        (void)write_host_message(stream, host::TurnedAway{std::string(reason)}, deadline_after(options.write_timeout));
        return std::nullopt;
    }
    // The number is used up even if the write below fails, so that mac is not handed to the next
    // member.
    std::uint32_t number = state.next_number++;
    MacAddress mac = member_mac(number);
    // Written straight to the stream before the member is in the list. No frame can be queued for
    // it yet, so the admission is the first thing it receives.
    if (!write_host_message(stream, host::Admitted{mac, state.name}, deadline_after(options.write_timeout))) {
        return std::nullopt;
    }
    auto shared_writer = std::make_shared<MemberWriter>();
    shared_writer->stream = std::move(*writer);
    // Entered before the broadcast, so the newcomer gets the list with itself in it. The frame
    // waits in its queue until serve_member starts the writer thread.
    state.members.push_back(MemberEntry{greeting->name, {}, mac, shared_writer});
    broadcast_members(state.members);
    platform::log::info(target, "{} joined the room from {}", escape_for_log(greeting->name),
                        platform::format_socket_address(peer));
    return Admission{std::move(greeting->name), mac, std::move(shared_writer)};
}

// Runs until the stream ends or fails, or stop is seen after a message. The read happens without
// the lock, so a silent member holds nobody up. A message that is neither Playing nor Forward,
// such as a second greeting, is passed over.
void relay(platform::TcpStream& stream, const MacAddress& own, RoomHostShared& shared) {
    while (!shared.stop) {
        auto message = read_member_message(stream);
        if (!message) return;
        std::lock_guard lock(shared.mutex);
        RoomState& state = shared.state;
        if (auto* playing = std::get_if<member::Playing>(&*message)) {
            for (MemberEntry& entry : state.members) {
                if (entry.mac == own) entry.playing = cut_playing_text(playing->text);
            }
            broadcast_members(state.members);
        } else if (auto* forward = std::get_if<member::Forward>(&*message)) {
            // The payload came in one frame, so `Forwarded` fits one too.
            auto frame = host_message_frame(host::Forwarded{own, std::move(forward->payload)});
            if (!frame) continue;
            auto shared_frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame));
            for (const MemberEntry& entry : state.members) {
                // A sender never gets its own payload back, not even when it addresses itself.
                // With members A, B and C, a broadcast from A reaches B and C, one addressed to B
                // reaches B, and one to an unknown address is dropped silently.
                if (entry.mac == own) continue;
                if (forward->to == broadcast_mac || forward->to == entry.mac) queue_frame(*entry.writer, shared_frame);
            }
        }
    }
}

void leave(const Admission& admission, RoomHostShared& shared) {
    {
        std::lock_guard lock(shared.mutex);
        // Removed before the list is sent, so the others get a list without this member and
        // nothing more is queued for it.
        std::erase_if(shared.state.members, [&](const MemberEntry& entry) { return entry.mac == admission.mac; });
        broadcast_members(shared.state.members);
    }
    platform::log::info(target, "{} left the room", escape_for_log(admission.name));
}

// A member's thread with a flag that the thread sets as its last step. The flag sits behind a
// shared_ptr because the thread holds it as well, while this struct moves about in the vector.
struct MemberThread {
    platform::NamedThread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// Joins just the threads that have set their flag, so the accepting loop is not held up by members
// still in the room. Without this, ended threads would pile up until the room closes.
void join_finished(std::vector<MemberThread>& threads) {
    std::erase_if(threads, [](MemberThread& member) {
        if (!member.done->load()) return false;
        member.thread.join();
        return true;
    });
}

// A connection past the room's limits (all waiting greetings, or its
// address's share of them), or one that no thread could take, is closed at
// once.
void start_member(platform::Accepted accepted, const std::shared_ptr<RoomHostShared>& shared,
                  std::vector<MemberThread>& threads) {
    auto stream = std::make_shared<platform::TcpStream>(std::move(accepted.stream));
    {
        std::lock_guard lock(shared->waiting_mutex);
        // stop is tested under waiting_mutex for the same reason as in admit: closing either finds
        // the stream in the list and shuts it down, or this check sees the flag. Returning drops
        // the last reference to the stream.
        if (shared->stop || !may_wait(*shared, accepted.peer.ipv4)) return;
        // Entered before the thread starts, because the thread removes the entry itself once the
        // greeting is dealt with.
        shared->waiting.push_back(RoomHostShared::Waiting{stream, accepted.peer.ipv4});
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::NamedThread::spawn("room member", 0, [stream, peer = accepted.peer, shared, done] {
        serve_member(stream, peer, shared);
        done->store(true);
    });
    if (!thread) {
        stop_waiting(*shared, stream);
        return;
    }
    threads.push_back(MemberThread{std::move(*thread), std::move(done)});
}

}  // namespace

RoomHost::RoomHost(std::shared_ptr<RoomHostShared> shared, std::uint16_t port, platform::NamedThread accepting)
    : shared_(std::move(shared)), port_(port), accepting_(std::move(accepting)) {}

// The room held so far is closed and its threads joined before its state is replaced. The test for
// self-assignment keeps a room from closing itself.
RoomHost& RoomHost::operator=(RoomHost&& other) noexcept {
    if (this != &other) {
        close_room(*this);
        shared_ = std::move(other.shared_);
        port_ = other.port_;
        accepting_ = std::move(other.accepting_);
    }
    return *this;
}

RoomHost::~RoomHost() { close_room(*this); }

Result<RoomHost> host_room(std::uint16_t port, std::string_view name, std::string_view password, std::size_t capacity,
                           const RoomOptions& options) {
    auto listener = platform::TcpListener::bind(options.listen_address, port);
    if (!listener) return std::unexpected(Error{listener.error().message});
    // Asked of the listener because port 0 lets the system choose one; the RoomHost and the log
    // carry the port really in use.
    auto bound = listener->local_port();
    if (!bound) return std::unexpected(Error{bound.error().message});
    // With a blocking accept the accepting thread would sleep until the next connection and not
    // notice stop. Non-blocking, it looks at the flag between polls.
    if (auto nonblocking = listener->set_blocking(false); !nonblocking) {
        return std::unexpected(Error{nonblocking.error().message});
    }
    auto shared = std::make_shared<RoomHostShared>();
    shared->options = options;
    shared->state.name = std::string(name);
    shared->state.password = std::string(password);
    shared->state.capacity = std::clamp(capacity, room_capacity_floor, room_capacity_ceiling);
    auto accepting = platform::NamedThread::spawn(
        "room", 0, [listener = std::make_shared<platform::TcpListener>(std::move(*listener)), shared]() mutable {
            accept_members(std::move(*listener), shared);
        });
    if (!accepting) return std::unexpected(Error{accepting.error().message});
    platform::log::info(target, "room {} open on port {}", escape_for_log(name), *bound);
    return RoomHost(std::move(shared), *bound, std::move(*accepting));
}

// Does nothing for a room already closed or moved from, since shared_ is then empty; that lets the
// destructor follow an explicit close. It waits for the room's threads, so it must not be called
// from one of them.
void close_room(RoomHost& room) {
    if (!room.shared_) return;
    RoomHostShared& shared = *room.shared_;
    {
        std::lock_guard lock(shared.stop_mutex);
        // Set under stop_mutex although it is atomic: otherwise the flag could change between a
        // waiter's test and its sleep, and the notification would be lost until the timeout.
        shared.stop = true;
    }
    shared.stop_signal.notify_all();
    {
        // Shutting the sockets down ends the reads that member threads are blocked in, first for
        // those still greeting, then for the members. Without it the join below would wait for the
        // peers.
        std::lock_guard lock(shared.waiting_mutex);
        for (const auto& waiting : shared.waiting) waiting.stream->shutdown_both();
    }
    {
        std::lock_guard lock(shared.mutex);
        for (const MemberEntry& entry : shared.state.members) shut_member(*entry.writer);
    }
    // The accepting thread joins the member threads before it ends.
    room.accepting_.join();
    room.shared_.reset();
}

std::vector<RoomMember> room_member_snapshot(RoomHost& room) {
    if (!room.open()) return {};
    std::lock_guard lock(room.shared().mutex);
    return list_members(room.shared().state.members);
}

bool name_taken(std::span<const MemberEntry> members, std::string_view name) {
    return std::any_of(members.begin(), members.end(), [&](const MemberEntry& entry) { return entry.name == name; });
}

std::vector<RoomMember> list_members(std::span<const MemberEntry> members) {
    std::vector<RoomMember> list;
    list.reserve(members.size());
    for (const MemberEntry& entry : members) list.push_back(RoomMember{entry.name, entry.mac, entry.playing});
    return list;
}

// The caller holds shared.mutex, which keeps the list and its writers in place. If the frame
// cannot be built, nobody is sent anything and the members keep the list they last received.
void broadcast_members(std::span<const MemberEntry> members) {
    auto frame = host_message_frame(host::MemberList{list_members(members)});
    if (!frame) {
        platform::log::warn(target, "the member list does not fit a frame, {}", frame.error().message);
        return;
    }
    auto shared_frame = std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame));
    for (const MemberEntry& entry : members) queue_frame(*entry.writer, shared_frame);
}

// Never waits for the network. A member that reads too slowly and reaches either limit is cut off
// rather than sent a stream with gaps; its entry stays until its own thread sees the dead socket
// and calls leave. Returns false for a frame that was not queued.
bool queue_frame(MemberWriter& writer, SharedFrame frame) {
    bool queued = false;
    {
        std::lock_guard lock(writer.mutex);
        if (writer.closed) return false;
        if (writer.queue.size() >= max_member_queue_frames ||
            writer.queued_bytes + frame->size() > max_member_queue_bytes) {
            writer.closed = true;
            writer.queue.clear();
            writer.queued_bytes = 0;
            writer.stream.shutdown_both();
        } else {
            writer.queued_bytes += frame->size();
            writer.queue.push_back(std::move(frame));
            queued = true;
        }
    }
    writer.ready.notify_one();
    return queued;
}

void shut_member(MemberWriter& writer) {
    {
        std::lock_guard lock(writer.mutex);
        writer.closed = true;
        writer.queue.clear();
        writer.queued_bytes = 0;
        writer.stream.shutdown_both();
    }
    writer.ready.notify_one();
}

void write_member_frames(MemberWriter& writer, std::chrono::milliseconds write_timeout) {
    while (true) {
        SharedFrame frame;
        {
            std::unique_lock lock(writer.mutex);
            writer.ready.wait(lock, [&] { return writer.closed || !writer.queue.empty(); });
            // Closing wins over frames still queued. The predicate lets the wait end for either
            // reason, so past this line the queue is not empty.
            if (writer.closed) return;
            frame = std::move(writer.queue.front());
            writer.queue.pop_front();
            writer.queued_bytes -= frame->size();
        }
        // Written without the lock, so threads queueing more frames, which hold shared.mutex
        // meanwhile, do not wait for a slow socket. The local shared_ptr keeps the bytes alive.
        if (!writer.stream.write_all(*frame, deadline_after(write_timeout))) {
            shut_member(writer);
            return;
        }
    }
}

bool nickname_usable(std::string_view name) {
    if (name.size() > max_nickname_bytes) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(name[i]);
        if (byte < 0x20 || byte == 0x7F) return false;
        // U+0080 to U+009F
        if (byte == 0xC2 && i + 1 < name.size() && static_cast<std::uint8_t>(name[i + 1]) < 0xA0) return false;
    }
    return true;
}

std::string cut_playing_text(std::string_view text) {
    if (text.size() <= max_playing_bytes) return std::string(text);
    // text[end] is the first byte cut off, and it exists because the text is longer than the
    // limit. While it is a continuation byte (10xxxxxx), the cut would split a character, so it
    // moves back to the lead byte. If the limit falls on the third byte of a character, the cut
    // moves back two bytes and the whole character goes.
    std::size_t end = max_playing_bytes;
    while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// The low 24 bits of the number fill the last three bytes, highest first: 300 is 0x00012C and
// gives 02:4F:52:00:01:2C. Addresses are distinct as long as the numbers differ in those bits.
MacAddress member_mac(std::uint32_t number) {
    return MacAddress{{0x02, 0x4F, 0x52, static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 8),
                       static_cast<std::uint8_t>(number)}};
}

void accept_members(platform::TcpListener listener, std::shared_ptr<RoomHostShared> shared) {
    std::vector<MemberThread> threads;
    bool accepting = true;
    bool transient_logged = false;
    while (!shared->stop) {
        join_finished(threads);
        if (!accepting) {
            wait_for_stop(*shared, shared->options.accept_poll);
            continue;
        }
        try {
            auto accepted = listener.accept();
            if (!accepted) {
                // A lasting error ends the accepting but not the room: the loop goes on, joins
                // finished threads and waits for stop, while the members already inside carry on.
                if (!accepted.error().transient) {
                    platform::log::warn(target, "the room stopped taking members, {}", accepted.error().error.message);
                    listener.close();
                    // Temporary errors are logged once per run: five in a row give one line, and
                    // the next accepted connection arms the log again.
                    accepting = false;
                } else if (!transient_logged) {
                    platform::log::warn(target, "the room could not take a member for now, {}",
                                        accepted.error().error.message);
                    transient_logged = true;
                }
                wait_for_stop(*shared, shared->options.accept_poll);
                continue;
            }
            // Success without a value means that no connection is pending. Just this case and the
            // failures wait; after an accepted connection the loop asks for the next one at once.
            if (!accepted->has_value()) {
                wait_for_stop(*shared, shared->options.accept_poll);
                continue;
            }
            transient_logged = false;
            start_member(std::move(**accepted), shared, threads);
        } catch (const std::exception& failure) {
            platform::log::warn(target, "the room could not take a member, {}", failure.what());
            wait_for_stop(*shared, shared->options.accept_poll);
        }
    }
    listener.close();
    // The threads left are still running or just ending. close_room shuts their sockets down, so
    // these joins come to an end.
    for (MemberThread& member : threads) member.thread.join();
}

void serve_member(std::shared_ptr<platform::TcpStream> stream, platform::SocketAddress peer,
                  std::shared_ptr<RoomHostShared> shared) {
    std::optional<Admission> admission;
    platform::NamedThread writing;
    try {
        (void)stream->set_blocking(true);
        (void)stream->set_no_delay(true);
        admission = admit(*stream, peer, *shared);
        // Frees the waiting place as soon as the greeting is decided, before relay, which may run
        // for as long as the member stays.
        stop_waiting(*shared, stream);
        if (admission) {
            auto writer = admission->writer;
            auto spawned = platform::NamedThread::spawn(
                "room writer", 0, [writer, timeout = shared->options.write_timeout] {
                    write_member_frames(*writer, timeout);
                });
            // Without a writer the member could only fill its queue: it
            // leaves at once.
            if (spawned) {
                writing = std::move(*spawned);
                relay(*stream, admission->mac, *shared);
            }
        }
    } catch (const std::exception& failure) {
        platform::log::warn(target, "a room member's thread failed, {}", failure.what());
    }
    // Needed when an exception skipped the call above; otherwise it finds nothing.
    stop_waiting(*shared, stream);
    if (admission) {
        try {
            leave(*admission, *shared);
        } catch (const std::exception& failure) {
            platform::log::warn(target, "a room member's thread failed, {}", failure.what());
        }
        // Must come before the join: the writer thread sleeps until its queue has a frame or
        // closed is set. It is outside the try block, so a failure in leave cannot skip it.
        shut_member(*admission->writer);
        writing.join();
    }
}

}  // namespace orvane_core::room

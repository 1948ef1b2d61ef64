#pragma once
// Rooms on 127.0.0.1 with short time-outs, raw peers and a raw host that
// speak the frames by hand, and a look at which room threads are running.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_core/room/connection.h"
#include "orvane_core/room/host.h"
#include "orvane_core/room/net_message.h"
#include "platform/tcp.h"

namespace room_test {

using namespace orvane_core::room;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline RoomOptions quick_room() {
    RoomOptions options;
    options.listen_address = "127.0.0.1";
    options.greeting_timeout = 200ms;
    options.write_timeout = 200ms;
    options.accept_poll = 10ms;
    return options;
}

inline RoomOptions loopback_room() {
    RoomOptions options;
    options.listen_address = "127.0.0.1";
    return options;
}

inline JoinOptions quick_join() { return JoinOptions{1000ms, 200ms}; }

// Names of this process's threads that belong to rooms.
inline std::vector<std::string> room_threads() {
    std::vector<std::string> names;
    std::error_code error;
    const std::string main_task = std::to_string(::getpid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == main_task) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("room")) names.push_back(name);
    }
    return names;
}

// Polls until the condition holds; false when it still fails after the
// bound (which only guards against a hang, it measures nothing).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 5000ms) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

inline std::string address_of(const RoomHost& room) { return "127.0.0.1:" + std::to_string(room.port()); }

inline RoomHost open_room(std::string name = "R", std::string password = "", std::size_t capacity = 16,
                          RoomOptions options = quick_room()) {
    auto room = host_room(0, name, password, capacity, options);
    EXPECT_TRUE(room) << room.error().message;
    return room ? std::move(*room) : RoomHost{};
}

inline RoomConnection join(const RoomHost& room, std::string name, std::string password = "") {
    auto joined = join_room(address_of(room), name, password, JoinOptions{1000ms, 2000ms});
    EXPECT_TRUE(joined) << name << ": " << joined.error().message;
    return joined ? std::move(*joined) : RoomConnection{};
}

// A peer that writes raw bytes and reads host frames itself.
struct RawPeer {
    platform::TcpStream stream;

    static RawPeer connect(std::uint16_t port) {
        auto stream = platform::TcpStream::connect({0x7F000001, port}, 1000ms);
        EXPECT_TRUE(stream) << stream.error().message;
        return RawPeer{stream ? std::move(*stream) : platform::TcpStream{}};
    }
    bool send(const Bytes& bytes) { return stream.write_all(bytes, std::chrono::steady_clock::now() + 2s).has_value(); }
    bool send(const MemberMessage& message) {
        auto frame = member_message_frame(message);
        return frame && send(*frame);
    }
    orvane_core::Result<HostMessage> receive(std::chrono::milliseconds within = 2000ms) {
        return read_host_message(stream, std::chrono::steady_clock::now() + within);
    }
    // True when the host closed the connection: the next read ends the stream.
    bool sees_end(std::chrono::milliseconds within = 3000ms) {
        std::uint8_t byte;
        auto read = stream.read_exact({&byte, 1}, std::chrono::steady_clock::now() + within);
        return !read && read.error().message != "Connection timed out";
    }
};

// The member's first two frames after a greeting: Admitted, then the list.
// Gives the address the room gave.
inline std::optional<MacAddress> admitted_raw(RawPeer& peer, std::string name) {
    if (!peer.send(member::Greeting{1, name, ""})) return std::nullopt;
    auto first = peer.receive();
    auto second = peer.receive();
    if (!first || !std::holds_alternative<host::Admitted>(*first) || !second ||
        !std::holds_alternative<host::MemberList>(*second)) {
        return std::nullopt;
    }
    return std::get<host::Admitted>(*first).mac;
}

inline std::vector<std::string> member_names(const RoomShared& shared) {
    std::vector<std::string> names;
    for (const auto& member : room_member_snapshot(shared)) names.push_back(member.name);
    return names;
}

// A room host played by hand on 127.0.0.1: it admits one member through the
// member's real join, under the address the test gives, and then the test
// reads that member's frames and writes host frames itself, forging any
// sender it likes.
class RawRoomHost {
public:
    RawRoomHost() {
        auto listener = platform::TcpListener::bind("127.0.0.1", 0);
        EXPECT_TRUE(listener) << listener.error().message;
        if (listener) listener_ = std::move(*listener);
        port_ = listener_.local_port().value_or(0);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Joins `name` to this host as `mac`; the member list holds it after
    // `others`.
    RoomConnection admit(std::string name, MacAddress mac, std::vector<RoomMember> others = {}) {
        auto joining = std::async(std::launch::async, [&] {
            return join_room(address(), name, "", JoinOptions{1000ms, 2000ms});
        });
        const bool answered = answer(name, mac, std::move(others));
        auto joined = joining.get();
        if (narrow_ && joined) {
            auto peer = member_.peer_address();
            EXPECT_TRUE(peer && set_buffer(peer->port, SO_SNDBUF, *narrow_));
        }
        EXPECT_TRUE(answered && joined) << (joined ? "" : joined.error().message);
        return joined ? std::move(*joined) : RoomConnection{};
    }
    bool send(const HostMessage& message) { return write_host_message(member_, message, deadline(2000ms)).has_value(); }
    // A console message as if `from` had sent it through the room.
    bool forward(const MacAddress& from, const orvane_core::room::NetMessage& message) {
        Bytes payload;
        return encode_net_message(message, payload).has_value() && send(host::Forwarded{from, std::move(payload)});
    }
    orvane_core::Result<MemberMessage> receive(std::chrono::milliseconds within = 2000ms) {
        return read_member_message(member_, deadline(within));
    }
    // Both ends' kernel buffers made small and fixed, so that what the
    // member sends beyond a few frames waits in its own channel while this
    // host does not read: this host's window before the member connects, the
    // member's sending buffer once it joined.
    bool narrow_buffers(int bytes = 16 * 1024) {
        narrow_ = bytes;
        return set_buffer(port_, SO_RCVBUF, bytes);
    }
    // The room ends for the member.
    void close() {
        member_.shutdown_both();
        member_.close();
    }

private:
    // On every socket of this process bound to the local port.
    static bool set_buffer(std::uint16_t port, int option, int bytes) {
        bool found = false;
        for (int fd = 0; fd < 4096; ++fd) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
            if (local.sin_family != AF_INET || ntohs(local.sin_port) != port) continue;
            found = ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes) == 0 || found;
        }
        return found;
    }
    static platform::Deadline deadline(std::chrono::milliseconds within) { return std::chrono::steady_clock::now() + within; }
    bool answer(const std::string& name, const MacAddress& mac, std::vector<RoomMember> others) {
        const auto until = std::chrono::steady_clock::now() + 2s;
        while (!member_.valid() && std::chrono::steady_clock::now() < until) {
            auto accepted = listener_.accept();
            if (!accepted) return false;
            if (accepted->has_value()) {
                member_ = std::move((*accepted)->stream);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        auto greeting = read_member_message(member_, deadline(2000ms));
        if (!greeting || !std::holds_alternative<member::Greeting>(*greeting)) return false;
        others.push_back(RoomMember{name, mac, ""});
        return send(host::Admitted{mac, "R"}) && send(host::MemberList{std::move(others)});
    }

    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    platform::TcpStream member_;
    std::optional<int> narrow_;
};

}  // namespace room_test

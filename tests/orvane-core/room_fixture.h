#pragma once
// Rooms on 127.0.0.1 with short time-outs, raw peers that speak the frames
// by hand, and a look at which room threads are running.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane_core/room/connection.h"
#include "orvane_core/room/host.h"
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

}  // namespace room_test

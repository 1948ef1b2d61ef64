#pragma once
// IPv4 TCP for rooms: a listener with a non-blocking accept, resolving and
// connecting with a time-out, and streams whose reads and writes can be held
// to a deadline for the whole buffer. Sends never raise SIGPIPE; errors carry
// the system's own text as their cause.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

struct SocketAddress {
    std::uint32_t ipv4 = 0;  // a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// "a.b.c.d:port"
std::string format_socket_address(const SocketAddress& address);

// "host:port" into its IPv4 addresses, in the resolver's order. The cause of
// a failure is the resolver's text (or ours for a missing or bad port).
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text);

using Deadline = std::chrono::steady_clock::time_point;

class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(int handle) : handle_(handle) {}
    TcpStream(TcpStream&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream() { close(); }

    static Result<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

    bool valid() const { return handle_ >= 0; }
    int native_handle() const { return handle_; }

    // A second handle of the same connection (one thread may read through
    // one while another writes through the other).
    Result<TcpStream> duplicate() const;
    Result<void> set_no_delay(bool on);
    Result<void> set_blocking(bool on);
    Result<SocketAddress> peer_address() const;

    // Fills the whole buffer. With a deadline the whole read must be done by
    // then ("timed out"); the peer ending the stream first is an error too.
    Result<void> read_exact(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline = {});
    // Sends the whole buffer, continuing after partial writes.
    Result<void> write_all(std::span<const std::uint8_t> bytes, std::optional<Deadline> deadline = {});

    // Both directions; a reader blocked on any handle of the connection
    // then sees the end of the stream. Errors are ignored.
    void shutdown_both() const;
    void close();

private:
    int handle_ = -1;
};

// What accept reports besides a connection. `transient` marks errors after
// which accepting can go on (aborted connections, the network errors accept
// passes on, no descriptors or memory for now).
struct AcceptError {
    Error error;
    bool transient = false;
};

struct Accepted {
    TcpStream stream;
    SocketAddress peer;
};

class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener() { close(); }

    // An IPv4 dotted address ("0.0.0.0", "127.0.0.1") and a port; port 0
    // takes any free one.
    static Result<TcpListener> bind(std::string_view address, std::uint16_t port);
    Result<std::uint16_t> local_port() const;
    Result<void> set_blocking(bool on);
    // Nothing pending on a non-blocking listener gives an empty optional.
    std::expected<std::optional<Accepted>, AcceptError> accept();
    void close();

private:
    int handle_ = -1;
};

}  // namespace platform

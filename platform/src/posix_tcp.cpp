/*
 * Wraps IPv4 TCP sockets in two owners of a descriptor, TcpStream and TcpListener, and reports
 * failures as values. Text such as "host:port" goes through resolve_host_port to SocketAddress
 * values in host byte order, which TcpStream::connect takes; on the other side TcpListener::bind
 * and then accept yield streams for incoming peers. A handle of -1 means no socket, and moving or
 * closing leaves that value behind. Streams are handed out in blocking mode, so reads and writes
 * with a deadline first wait in wait_ready and then make a transfer call that may not block.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/tcp.h"
#include "platform/text.h"

namespace platform {
namespace {

// The stream's errors are the system's words alone: callers put them after
// their own step ("the room did not answer, Connection timed out").
Error system_error(int err) {
    // strerror may reuse its buffer on a later call, so the text is copied at once. Both parts of
    // the Error get the same words.
    std::string text = std::strerror(err);
    return Error{text, text};
}

Error plain_error(std::string text) { return Error{text, text}; }

Error ended_error() { return plain_error("the connection ended"); }

sockaddr_in to_sockaddr(const SocketAddress& address) {
    sockaddr_in raw{};
    raw.sin_family = AF_INET;
    raw.sin_port = htons(address.port);
    raw.sin_addr.s_addr = htonl(address.ipv4);
    return raw;
}

SocketAddress from_sockaddr(const sockaddr_in& raw) { return {ntohl(raw.sin_addr.s_addr), ntohs(raw.sin_port)}; }

Result<void> set_blocking_handle(int handle, bool on) {
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and just
    // O_NONBLOCK changes.
    int flags = ::fcntl(handle, F_GETFL);
    if (flags < 0) return std::unexpected(system_error(errno));
    flags = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(handle, F_SETFL, flags) != 0) return std::unexpected(system_error(errno));
    return {};
}

// Milliseconds left until the deadline for poll, at least 0.
int poll_timeout(Deadline deadline) {
    // The cast drops fractions: 2.7 ms left counts as 2 and is returned as 3. The cap of 2^30 ms,
    // about 12 days, keeps the value inside an int, and wait_ready loops for the rest.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    // Round up so a poll never returns just before the deadline and spins.
    return static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1 << 30));
}

// Waits until the handle is ready for `events` or the deadline passes.
Result<void> wait_ready(int handle, short events, Deadline deadline) {
    for (;;) {
        // Checked before the poll, so a deadline that has already passed fails even if the handle
        // is ready.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(system_error(ETIMEDOUT));
        pollfd entry{handle, events, 0};
        int ready = ::poll(&entry, 1, poll_timeout(deadline));
        if (ready < 0) {
            // The deadline is a point in time, not a duration, so a retry after a signal does not
            // lengthen the wait.
            if (errno == EINTR) continue;
            return std::unexpected(system_error(errno));
        }
        // An error or a hang-up also counts as ready. The caller's next socket call then finds out
        // what happened.
        if (ready > 0) return {};
    }
}

// True for failures that concern one incoming connection or a passing shortage of descriptors or
// memory, after which the listener can still accept. EINTR is among them because accept does not
// retry it.
bool transient_accept_error(int err) {
    switch (err) {
        case ECONNABORTED: case EINTR: case EPROTO: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
        // The network errors Linux's accept passes on from the new connection.
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string format_socket_address(const SocketAddress& address) {
    return fmt::format("{}.{}.{}.{}:{}", address.ipv4 >> 24, (address.ipv4 >> 16) & 0xFF, (address.ipv4 >> 8) & 0xFF,
                       address.ipv4 & 0xFF, address.port);
}

Result<std::vector<SocketAddress>> resolve_host_port(std::string_view text) {
    // Splits at the last colon, so whatever stands before it is passed on as the host.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(plain_error("the address has no port"));
    auto port = parse_u32(text.substr(colon + 1));
    // parse_u32 refuses an empty text and signs other than one leading '+'. Port 0 passes, 65536
    // does not.
    if (!port || *port > 0xFFFF) return std::unexpected(plain_error("the port is not a number from 0 to 65535"));
    std::string host(text.substr(0, colon));
    // getaddrinfo reads a C string and would stop at the NUL, looking up a shorter name than the
    // one given.
    if (host.find('\0') != std::string::npos) return std::unexpected(plain_error("the host name holds a NUL"));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type the resolver lists each address once per type, which would give
    // duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (status != 0) {
        // For EAI_SYSTEM the real reason is in errno; the other codes have their own texts.
        return std::unexpected(status == EAI_SYSTEM ? system_error(errno) : plain_error(::gai_strerror(status)));
    }
    std::vector<SocketAddress> addresses;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) continue;
        // The lookup was made without a service, so the entry carries no port and the parsed one
        // is put in below. The resolver's order is kept.
        SocketAddress address = from_sockaddr(*reinterpret_cast<const sockaddr_in*>(entry->ai_addr));
        address.port = static_cast<std::uint16_t>(*port);
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Without this test a self-assignment would close the very handle it is meant to keep.
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

Result<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    // Non-blocking from the start, so that connect returns at once with EINPROGRESS and the
    // time-out can be kept by wait_ready instead of the kernel's own limit.
    TcpStream stream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stream.valid()) return std::unexpected(system_error(errno));
    sockaddr_in raw = to_sockaddr(address);
    if (::connect(stream.handle_, reinterpret_cast<const sockaddr*>(&raw), sizeof raw) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(system_error(errno));
        auto ready = wait_ready(stream.handle_, POLLOUT, std::chrono::steady_clock::now() + timeout);
        if (!ready) return std::unexpected(ready.error());
        // Writable just means that the attempt is over. SO_ERROR holds the outcome: 0 for a
        // connection, or an error such as ECONNREFUSED.
        int err = 0;
        socklen_t length = sizeof err;
        if (::getsockopt(stream.handle_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
        if (err != 0) return std::unexpected(system_error(err));
    }
    // Back to blocking: read_exact and write_all without a deadline rely on recv and send to wait,
    // and would spin on EAGAIN otherwise.
    if (auto blocking = stream.set_blocking(true); !blocking) return std::unexpected(blocking.error());
    return stream;
}

// The copy is a second descriptor for the same connection. Status flags are shared, so
// set_blocking on one changes both, and so does shutdown_both; close affects just its own
// descriptor.
Result<TcpStream> TcpStream::duplicate() const {
    int copy = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(system_error(errno));
    return TcpStream(copy);
}

Result<void> TcpStream::set_no_delay(bool on) {
    int value = on ? 1 : 0;
    if (::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        return std::unexpected(system_error(errno));
    }
    return {};
}

Result<void> TcpStream::set_blocking(bool on) { return set_blocking_handle(handle_, on); }

Result<SocketAddress> TcpStream::peer_address() const {
    sockaddr_in raw{};
    socklen_t length = sizeof raw;
    if (::getpeername(handle_, reinterpret_cast<sockaddr*>(&raw), &length) != 0) {
        return std::unexpected(system_error(errno));
    }
    return from_sockaddr(raw);
}

// Succeeds only with the whole buffer filled. After a failure part of it may be written and those
// bytes are gone from the stream. An empty buffer succeeds without touching the socket.
Result<void> TcpStream::read_exact(std::span<std::uint8_t> buffer, std::optional<Deadline> deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        int flags = 0;
        if (deadline) {
            if (auto ready = wait_ready(handle_, POLLIN, *deadline); !ready) return ready;
            // Readiness can be gone by the time recv runs. The flag turns that into EAGAIN and
            // another wait, where a blocking recv could outlast the deadline.
            flags = MSG_DONTWAIT;
        }
        ssize_t got = ::recv(handle_, buffer.data() + done, buffer.size() - done, flags);
        // At least one byte was asked for, so 0 means that the peer closed its side.
        if (got == 0) return std::unexpected(ended_error());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(system_error(errno));
        }
        done += static_cast<std::size_t>(got);
    }
    return {};
}

// Success means that the kernel took the bytes, not that the peer read them. After a failure some
// of them may already be sent.
Result<void> TcpStream::write_all(std::span<const std::uint8_t> bytes, std::optional<Deadline> deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writing to a closed connection then fails with EPIPE instead of raising SIGPIPE, whose
        // default action ends the process.
        int flags = MSG_NOSIGNAL;
        if (deadline) {
            if (auto ready = wait_ready(handle_, POLLOUT, *deadline); !ready) return ready;
            flags |= MSG_DONTWAIT;
        }
        ssize_t sent = ::send(handle_, bytes.data() + done, bytes.size() - done, flags);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(system_error(errno));
        }
        done += static_cast<std::size_t>(sent);
    }
    return {};
}

// Wakes a thread blocked in a read on this connection but keeps the descriptor open, so its number
// cannot be reused while that thread still holds it.
void TcpStream::shutdown_both() const {
    if (handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
}

void TcpStream::close() {
    if (handle_ >= 0) ::close(handle_);
    // Makes a second close do nothing; the number may by then belong to another file.
    handle_ = -1;
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

Result<TcpListener> TcpListener::bind(std::string_view address, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not promise. It takes dotted
    // numbers alone, so "localhost" is refused.
    std::string text(address);
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) {
        return std::unexpected(plain_error(fmt::format("{} is not an IPv4 address", text)));
    }
    TcpListener listener;
    listener.handle_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener.handle_ < 0) return std::unexpected(system_error(errno));
    // Lets a restarted program bind while old connections on the port are still in TIME_WAIT.
    int reuse = 1;
    ::setsockopt(listener.handle_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    // inet_pton wrote network order, while SocketAddress wants host order; to_sockaddr turns it
    // back.
    sockaddr_in raw = to_sockaddr({ntohl(parsed.s_addr), port});
    if (::bind(listener.handle_, reinterpret_cast<const sockaddr*>(&raw), sizeof raw) != 0 ||
        ::listen(listener.handle_, SOMAXCONN) != 0) {
        return std::unexpected(system_error(errno));
    }
    return listener;
}

// Tells which port the kernel chose when bind was given port 0.
Result<std::uint16_t> TcpListener::local_port() const {
    sockaddr_in raw{};
    socklen_t length = sizeof raw;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&raw), &length) != 0) {
        return std::unexpected(system_error(errno));
    }
    return ntohs(raw.sin_port);
}

Result<void> TcpListener::set_blocking(bool on) { return set_blocking_handle(handle_, on); }

// Has three outcomes: a connection, an empty optional when a non-blocking listener has nothing
// waiting, or an error marked as transient or not. On Linux the new socket does not inherit the
// listener's non-blocking flag.
std::expected<std::optional<Accepted>, AcceptError> TcpListener::accept() {
    sockaddr_in raw{};
    socklen_t length = sizeof raw;
    int handle = ::accept4(handle_, reinterpret_cast<sockaddr*>(&raw), &length, SOCK_CLOEXEC);
    if (handle < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<Accepted>{};
        return std::unexpected(AcceptError{system_error(err), transient_accept_error(err)});
    }
    return std::optional<Accepted>{Accepted{TcpStream(handle), from_sockaddr(raw)}};
}

void TcpListener::close() {
    if (handle_ >= 0) ::close(handle_);
    handle_ = -1;
}

}  // namespace platform

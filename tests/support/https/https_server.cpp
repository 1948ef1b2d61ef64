#include "testkit/https_server.h"

#include <csignal>
#include <stdexcept>

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace testkit {
namespace {

[[noreturn]] void tls_failure(const char* what) {
    throw std::runtime_error(fmt::format("test HTTPS server: {} failed, {}", what, ERR_error_string(ERR_get_error(), nullptr)));
}

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// appends a copy (-1 means at the end), so the extension made here is still ours to free.
void add_extension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) tls_failure("making an extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Supplies both the status line's text and the body that fail() stores. A status not listed here
// still gets a valid line, for example "HTTP/1.1 503 Error".
const char* reason_of(int status) {
    switch (status) {
        case 200: return "OK";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Error";
    }
}

}  // namespace

// A self-signed certificate for 127.0.0.1 with its key, and the server
// context that presents them.
struct HttpsServer::Tls {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    SSL_CTX* context = nullptr;

    Tls() {
        key = EVP_EC_gen("P-256");
        if (key == nullptr) tls_failure("making a key");
        certificate = X509_new();
        // X.509 versions count from zero, so 2 means version 3, the one that may carry extensions.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from an hour ago, so a small clock difference does not make the certificate "not
        // yet valid".
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
        X509_set_pubkey(certificate, key);
        // This points into the certificate itself, so the entry added next changes its subject
        // directly. The issuer is copied from it afterwards, which makes the two names equal, as a
        // self-signed certificate needs.
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        add_extension(certificate, NID_basic_constraints, "critical,CA:TRUE");
        // "hash" derives the identifier from the public key, so the key must already be set.
        add_extension(certificate, NID_subject_key_identifier, "hash");
        // Clients that check a host given as an IP address look for it here, as an IP entry and
        // not a DNS name.
        add_extension(certificate, NID_subject_alt_name, "IP:127.0.0.1");
        // Signing comes last because the signature covers the names, dates and extensions; a later
        // change would invalidate it.
        if (X509_sign(certificate, key, EVP_sha256()) == 0) tls_failure("signing the certificate");

        context = SSL_CTX_new(TLS_server_method());
        if (context == nullptr) tls_failure("making the server context");
        if (SSL_CTX_use_certificate(context, certificate) != 1) tls_failure("using the certificate");
        if (SSL_CTX_use_PrivateKey(context, key) != 1) tls_failure("using the key");
    }
    ~Tls() {
        // The context took its own references to the certificate and key, so these three calls
        // each drop just the one held here. They accept null.
        SSL_CTX_free(context);
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    void write_certificate(const std::filesystem::path& path) const {
        BIO* out = BIO_new_file(path.c_str(), "w");
        if (out == nullptr) tls_failure("writing the certificate");
        PEM_write_bio_X509(out, certificate);
        BIO_free(out);
    }
};

HttpsServer::HttpsServer() : certificate_(dir_ / "certificate.pem"), tls_(std::make_unique<Tls>()) {
    tls_->write_certificate(certificate_);
    // Port 0 lets the system pick a free port, so servers can run side by side; local_port() then
    // tells which one it was.
    auto listener = platform::TcpListener::bind("127.0.0.1", 0);
    if (!listener) throw std::runtime_error(listener.error().message);
    listener_ = std::move(*listener);
    auto port = listener_.local_port();
    if (!port) throw std::runtime_error(port.error().message);
    port_ = *port;
    // With a blocking accept the loop could not notice stopping_ until another client came.
    if (auto blocking = listener_.set_blocking(false); !blocking) throw std::runtime_error(blocking.error().message);
    // Started last, once the members the thread uses are ready and no later step can throw with
    // the thread running.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
    stopping_ = true;
    // After this join no connection or handle can be added, so the handles below are complete and
    // connections_ can be walked without the lock.
    acceptor_.join();
    {
        // Wakes answers waiting on a client.
        std::lock_guard lock(mutex_);
        for (int handle : open_handles_) ::shutdown(handle, SHUT_RDWR);
    }
    // The lock must be released by now: each connection thread takes it to remove its handle, and
    // would otherwise deadlock with this join.
    for (auto& connection : connections_) connection.join();
}

std::string HttpsServer::base() const { return fmt::format("https://127.0.0.1:{}", port_); }

void HttpsServer::serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    // A declared length of 0 makes answer() use the body's own size. A later call for the same
    // path replaces the answer.
    answers_[path] = Answer{200, std::move(body), 0};
}

void HttpsServer::fail(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, reason_of(status), 0};
}

void HttpsServer::stall(const std::string& path, std::uint64_t declared, std::string sent) {
    std::lock_guard lock(mutex_);
    // Stalls only when declared exceeds the size of sent: with 100 declared and 10 bytes sent, the
    // client is left waiting for 90. Otherwise it is an ordinary complete answer.
    answers_[path] = Answer{200, std::move(sent), declared};
}

std::vector<std::string> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Logs the path even when nothing is registered for it. The answer is returned as a copy, so a
// slow client does not hold the lock and later changes do not affect a reply in progress.
HttpsServer::Answer HttpsServer::answer_for(const std::string& path) {
    std::lock_guard lock(mutex_);
    requests_.push_back(path);
    auto found = answers_.find(path);
    if (found == answers_.end()) return Answer{404, reason_of(404), 0};
    return found->second;
}

void HttpsServer::accept_loop() {
    while (!stopping_) {
        auto accepted = listener_.accept();
        if (!accepted || !*accepted) {
            // No waiting client and a failed accept are treated alike: pause, then check stopping_
            // again.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        platform::TcpStream stream = std::move((*accepted)->stream);
        (void)stream.set_blocking(true);
        // Read before the stream moves into the thread's closure. The handle is listed under the
        // same lock that starts the thread, so the thread cannot try to remove it before it is
        // there.
        const int handle = stream.native_handle();
        std::lock_guard lock(mutex_);
        open_handles_.push_back(handle);
        connections_.emplace_back([this, stream = std::move(stream)]() mutable {
            answer(stream.native_handle());
            std::lock_guard lock(mutex_);
            std::erase(open_handles_, stream.native_handle());
            // The stream closes the handle only after it left the list, so a
            // stopping server never shuts down a reused descriptor.
            stream.close();
        });
    }
}

void HttpsServer::answer(int handle) {
    // A client that hangs up while we write must not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    SSL* ssl = SSL_new(tls_->context);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, handle);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    // The request line and headers, at most 16 KiB of them.
    std::string request;
    char buffer[4096];
    // The whole text is searched after each read, so a blank line split over two reads is still
    // found. A client that stops early is answered from what arrived.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string path;
    // For "GET /a HTTP/1.1" the second space is at 6, so the path is the 2 characters from 4,
    // "/a". A query stays part of it. Other methods leave the path empty, and it is logged that
    // way.
    if (request.starts_with("GET ")) {
        const std::size_t end = request.find(' ', 4);
        if (end != std::string::npos) path = request.substr(4, end - 4);
    }
    const Answer answer = answer_for(path);
    const std::uint64_t length = std::max<std::uint64_t>(answer.declared, answer.body.size());
    const std::string reply =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                    "Connection: close\r\n\r\n",
                    answer.status, reason_of(answer.status), length) +
        answer.body;
    bool sent = true;
    for (std::size_t at = 0; at < reply.size() && sent;) {
        // Pieces of at most 64 KiB keep the length within the int that SSL_write takes.
        int wrote = SSL_write(ssl, reply.data() + at, static_cast<int>(std::min<std::size_t>(reply.size() - at, 1 << 16)));
        if (wrote <= 0) sent = false;
        else at += static_cast<std::size_t>(wrote);
    }
    if (sent && length > answer.body.size()) {
        // Set only after the partial body has been written, so whoever sees it knows the sending
        // is over.
        stalled_ = true;
        // Hold the connection open until the client leaves or we stop.
        while (!stopping_) {
            // The 20 ms limit lets the loop look at stopping_ even when the client stays silent.
            pollfd wait{handle, POLLIN, 0};
            if (::poll(&wait, 1, 20) > 0) {
                char byte;
                // Peeking detects a closed socket without taking bytes from the TLS layer; the
                // SSL_read after it consumes the record and also ends the loop on a TLS close.
                if (::recv(handle, &byte, 1, MSG_PEEK) <= 0) break;
                if (SSL_read(ssl, buffer, sizeof buffer) <= 0) break;
            }
        }
    } else if (sent) {
        // Sends the closing alert without waiting for the client's. It is skipped after a failed
        // write, where the TLS session can no longer be used.
        SSL_shutdown(ssl);
    }
    // Leaves the socket open, since SSL_set_fd does not pass on ownership; the stream in
    // accept_loop() closes it.
    SSL_free(ssl);
}

}  // namespace testkit

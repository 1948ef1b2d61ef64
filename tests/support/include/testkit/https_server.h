#pragma once
// An HTTPS server on 127.0.0.1 for download tests: a certificate made for
// the occasion (for the address 127.0.0.1, written as a PEM file that the
// clients are told to trust), and answers chosen per path. Each connection
// gets one request and one answer, then closes. Nothing leaves the machine.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "testkit/testkit.h"

namespace testkit {

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // "https://127.0.0.1:PORT"
    std::string base() const;
    // The certificate as PEM, for CURL_CA_BUNDLE or wget's ca_certificate.
    const std::filesystem::path& certificate() const { return certificate_; }

    // 200 with these bytes (a file, a short page).
    void serve(const std::string& path, std::string body);
    // This status with a short body of its reason.
    void fail(const std::string& path, int status);
    // 200 announcing `declared` bytes, of which `sent` go out; then nothing
    // more until the client goes away or the server stops.
    void stall(const std::string& path, std::uint64_t declared, std::string sent);
    // Paths not given get 404.

    // Request paths in the order they arrived.
    std::vector<std::string> requests() const;
    // A stalled answer has sent all it will send.
    bool stalled() const { return stalled_.load(); }

private:
    struct Answer {
        int status = 200;
        std::string body;
        std::uint64_t declared = 0;  // > body size: stall after the body
    };
    struct Tls;

    void accept_loop();
    void answer(int handle);
    Answer answer_for(const std::string& path);

    TempDir dir_;
    std::filesystem::path certificate_;
    std::unique_ptr<Tls> tls_;
    platform::TcpListener listener_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::vector<int> open_handles_;
    std::vector<std::thread> connections_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stalled_{false};
    std::thread acceptor_;
};

}  // namespace testkit

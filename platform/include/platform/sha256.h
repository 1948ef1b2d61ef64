#pragma once
// SHA-256 digests (by the system's crypto library), fed in pieces.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the object starts over afterwards.
    Sha256Digest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
// Two lower-case hexadecimal digits a byte.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace platform

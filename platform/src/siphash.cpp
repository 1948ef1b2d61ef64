/*
 * Computes the keyed SipHash of a message with a chosen number of rounds per block and at the end.
 * The key fills four words, each 8-byte block is absorbed into them, and the closing rounds mix
 * them into one 64-bit value.
 */
#include "platform/siphash.h"

#include <bit>

namespace platform {
namespace {

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m, unsigned rounds) {
        v3 ^= m;
        for (unsigned i = 0; i < rounds; ++i) round();
        v0 ^= m;
    }
};

// Reads byte by byte, so alignment and host byte order do not matter; n must be at most 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t(p[i]) << (8 * i);
    return value;
}

}  // namespace

std::uint64_t siphash(unsigned c_rounds, unsigned d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> message) {
    State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
            k1 ^ 0x7465646279746573ull};
    std::size_t whole = message.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(message.data() + i, 8), c_rounds);
    // Ten bytes make one whole block, then a last one with the two left over at the bottom and
    // 0x0A in the top byte. A multiple of eight still gets this block.
    std::uint64_t last = std::uint64_t(message.size() & 0xFF) << 56;
    last |= load_le(message.data() + whole, message.size() - whole);
    s.absorb(last, c_rounds);
    s.v2 ^= 0xFF;
    for (unsigned i = 0; i < d_rounds; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace platform

// CityHash64 v1.1 as published, over little-endian reads of the input.
#include "platform/cityhash.h"

#include <cstring>
#include <utility>

namespace platform {
namespace {

constexpr std::uint64_t k0 = 0xC3A5C85C97CB3127ull;
constexpr std::uint64_t k1 = 0xB492B66FBE98F273ull;
constexpr std::uint64_t k2 = 0x9AE16A3B2F90404Full;
constexpr std::uint64_t mul128 = 0x9DDFEA08EB382D69ull;

// Builds the value byte by byte with p[0] lowest, so the hash is the same on any host and the
// pointer needs no alignment. Eight readable bytes are required.
std::uint64_t fetch64(const std::uint8_t* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

std::uint64_t fetch32(const std::uint8_t* p) {
    return std::uint64_t{p[0]} | (std::uint64_t{p[1]} << 8) | (std::uint64_t{p[2]} << 16) | (std::uint64_t{p[3]} << 24);
}

std::uint64_t rotate(std::uint64_t value, int shift) {
    // A shift of 0 is handled apart because shifting a 64-bit value by 64 is undefined.
    return shift == 0 ? value : (value >> shift) | (value << (64 - shift));
}

std::uint64_t shift_mix(std::uint64_t value) { return value ^ (value >> 47); }

std::uint64_t hash_len16(std::uint64_t u, std::uint64_t v, std::uint64_t mul) {
    std::uint64_t a = (u ^ v) * mul;
    a ^= a >> 47;
    std::uint64_t b = (v ^ a) * mul;
    b ^= b >> 47;
    return b * mul;
}

std::uint64_t hash_len16(std::uint64_t u, std::uint64_t v) { return hash_len16(u, v, mul128); }

std::uint64_t hash_len0to16(const std::uint8_t* s, std::uint64_t len) {
    // The second read ends at the last byte and may overlap the first, so nothing past the input
    // is touched: at length 10 the reads cover bytes 0 to 7 and 2 to 9.
    if (len >= 8) {
        std::uint64_t mul = k2 + len * 2;
        std::uint64_t a = fetch64(s) + k2;
        std::uint64_t b = fetch64(s + len - 8);
        std::uint64_t c = rotate(b, 37) * mul + a;
        std::uint64_t d = (rotate(a, 25) + b) * mul;
        return hash_len16(c, d, mul);
    }
    if (len >= 4) {
        std::uint64_t mul = k2 + len * 2;
        std::uint64_t a = fetch32(s);
        return hash_len16(len + (a << 3), fetch32(s + len - 4), mul);
    }
    // Three picks cover every byte of so short an input, with repeats: length 1 takes s[0] three
    // times, length 2 takes s[0], s[1], s[1], and length 3 takes each byte once.
    if (len > 0) {
        std::uint32_t a = s[0];
        std::uint32_t b = s[len >> 1];
        std::uint32_t c = s[len - 1];
        std::uint32_t y = a + (b << 8);
        auto z = static_cast<std::uint32_t>(len + (c << 2));
        return shift_mix(y * k2 ^ z * k0) * k2;
    }
    // Empty input is answered without a read, so a null data pointer is fine here.
    return k2;
}

// Takes 16 bytes from each end. At length 17 the back reads begin at byte 1, so the overlap leaves
// no gap; a length below 16 would read before the buffer.
std::uint64_t hash_len17to32(const std::uint8_t* s, std::uint64_t len) {
    std::uint64_t mul = k2 + len * 2;
    std::uint64_t a = fetch64(s) * k1;
    std::uint64_t b = fetch64(s + 8);
    std::uint64_t c = fetch64(s + len - 8) * mul;
    std::uint64_t d = fetch64(s + len - 16) * k2;
    return hash_len16(rotate(a + b, 43) + rotate(c, 30) + d, a + rotate(b + k2, 18) + c, mul);
}

// The same scheme with 32 bytes from each end, which meet exactly at length 64 and overlap below
// it.
std::uint64_t hash_len33to64(const std::uint8_t* s, std::uint64_t len) {
    std::uint64_t mul = k2 + len * 2;
    std::uint64_t a = fetch64(s) * k2;
    std::uint64_t b = fetch64(s + 8);
    std::uint64_t c = fetch64(s + len - 24);
    std::uint64_t d = fetch64(s + len - 32);
    std::uint64_t e = fetch64(s + 16) * k2;
    std::uint64_t f = fetch64(s + 24) * 9;
    std::uint64_t g = fetch64(s + len - 8);
    std::uint64_t h = fetch64(s + len - 16) * mul;
    std::uint64_t u = rotate(a + g, 43) + (rotate(b, 30) + c) * 9;
    std::uint64_t v = ((a + g) ^ d) + f + 1;
    std::uint64_t w = __builtin_bswap64((u + v) * mul) + h;
    std::uint64_t x = rotate(e + f, 42) + c;
    std::uint64_t y = (__builtin_bswap64((v + w) * mul) + g) * mul;
    std::uint64_t z = e + f + c;
    a = __builtin_bswap64((x + z) * mul + y) + b;
    b = shift_mix((z + a) * mul + d + h) * mul;
    return b + x;
}

using Pair = std::pair<std::uint64_t, std::uint64_t>;

// Folds four words into two running seeds; all sums wrap modulo 2^64, which the hash relies on.
Pair weak_hash_len32(std::uint64_t w, std::uint64_t x, std::uint64_t y, std::uint64_t z, std::uint64_t a,
                     std::uint64_t b) {
    a += w;
    b = rotate(b + a + z, 21);
    std::uint64_t c = a;
    a += x;
    a += y;
    b += rotate(a, 44);
    return {a + z, b + c};
}

Pair weak_hash_len32(const std::uint8_t* s, std::uint64_t a, std::uint64_t b) {
    return weak_hash_len32(fetch64(s), fetch64(s + 8), fetch64(s + 16), fetch64(s + 24), a, b);
}

}  // namespace

std::uint64_t cityhash64(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* s = bytes.data();
    std::uint64_t len = bytes.size();
    if (len <= 16) return hash_len0to16(s, len);
    if (len <= 32) return hash_len17to32(s, len);
    if (len <= 64) return hash_len33to64(s, len);

    // The state is seeded from the last 64 bytes before the loop starts, since the loop stops
    // short of the end and would otherwise leave the tail unhashed.
    std::uint64_t x = fetch64(s + len - 40);
    std::uint64_t y = fetch64(s + len - 16) + fetch64(s + len - 56);
    std::uint64_t z = hash_len16(fetch64(s + len - 48) + len, fetch64(s + len - 24));
    Pair v = weak_hash_len32(s + len - 64, len, z);
    Pair w = weak_hash_len32(s + len - 32, y + k1, x);
    x = x * k1 + fetch64(s);

    // Rounds len - 1 down to a multiple of 64: 65 and 128 both give 64 (one round), 129 gives 128
    // (two). Length is above 64 here, so the count starts nonzero and reaches exactly 0.
    std::uint64_t left = (len - 1) & ~std::uint64_t{63};
    do {
        x = rotate(x + y + v.first + fetch64(s + 8), 37) * k1;
        y = rotate(y + v.second + fetch64(s + 48), 42) * k1;
        x ^= w.second;
        y += v.first + fetch64(s + 40);
        z = rotate(z + w.first, 33) * k1;
        // The order matters: v must take the old w.first before the next line replaces w, and s
        // may advance only after both have read their halves of the block.
        v = weak_hash_len32(s, v.second * k1, x + w.first);
        w = weak_hash_len32(s + 32, z + w.second, y + fetch64(s + 16));
        std::swap(z, x);
        s += 64;
        left -= 64;
    } while (left != 0);
    return hash_len16(hash_len16(v.first, w.first) + shift_mix(y) * k1 + z, hash_len16(v.second, w.second) + x);
}

}  // namespace platform

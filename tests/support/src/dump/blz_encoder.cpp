#include "testkit/blz_encoder.h"

#include <algorithm>
#include <vector>

namespace testkit {
namespace {

constexpr std::size_t min_length = 3;
constexpr std::size_t max_length = 18;
constexpr std::size_t min_distance = 3;
constexpr std::size_t max_distance = 4098;
constexpr std::size_t chain_steps = 512;  // enough for test images; keeps the encoder fast
constexpr std::size_t hash_bits = 14;

std::size_t hash3(const std::uint8_t* p) {
    std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    return (v * 2654435761u) >> (32 - hash_bits);
}

}  // namespace

// The decoder writes from the end of the output downwards, so the encoder
// works on the data reversed: a forward LZ77 over `r` whose back-references
// reach at least three bytes back. The stream is built in the order the
// decoder consumes it and then stored reversed, its first byte last.
//
// The whole input is compressed (no raw prefix is kept). Our decoders use a
// separate output buffer, so the stream need not be safe to decode in place.
std::optional<Bytes> blz_compress(std::span<const std::uint8_t> data) {
    const std::size_t m = data.size();
    Bytes r(data.rbegin(), data.rend());

    std::vector<std::int64_t> head(std::size_t{1} << hash_bits, -1);
    std::vector<std::int64_t> prev(m, -1);
    std::size_t inserted = 0;  // positions below this are in the chains

    Bytes stream;  // in consumption order
    std::size_t flag_at = 0;
    unsigned tokens = 0;
    std::size_t i = 0;
    while (i < m) {
        if (tokens % 8 == 0) {
            flag_at = stream.size();
            stream.push_back(0);
        }
        // Candidates must start at least min_distance back.
        while (inserted + min_distance <= i && inserted + 2 < m) {
            std::size_t h = hash3(&r[inserted]);
            prev[inserted] = head[h];
            head[h] = static_cast<std::int64_t>(inserted);
            ++inserted;
        }
        std::size_t best_length = 0, best_distance = 0;
        std::size_t limit = std::min(max_length, m - i);
        if (limit >= min_length) {
            std::int64_t j = head[hash3(&r[i])];
            for (std::size_t steps = 0; j >= 0 && steps < chain_steps; ++steps, j = prev[j]) {
                std::size_t distance = i - static_cast<std::size_t>(j);
                if (distance > max_distance) break;
                if (distance < min_distance) continue;
                std::size_t length = 0;
                while (length < limit && r[j + length] == r[i + length]) ++length;
                if (length > best_length) {
                    best_length = length;
                    best_distance = distance;
                    if (length == limit) break;
                }
            }
        }
        if (best_length >= min_length) {
            stream[flag_at] |= static_cast<std::uint8_t>(0x80 >> (tokens % 8));
            std::size_t code = best_distance - min_distance;
            stream.push_back(static_cast<std::uint8_t>((best_length - min_length) << 4 | code >> 8));
            stream.push_back(static_cast<std::uint8_t>(code & 0xFF));
            i += best_length;
        } else {
            stream.push_back(r[i]);
            ++i;
        }
        ++tokens;
    }

    std::size_t z = stream.size();
    std::size_t n = align_up(z + 8, 4);
    std::size_t tail = n - z;  // padding and footer
    if (n >= m || n > 0xFFFFFF) return std::nullopt;

    Bytes out(n, 0xFF);  // padding bytes are never read
    std::copy(stream.rbegin(), stream.rend(), out.begin());
    std::uint32_t compressed = static_cast<std::uint32_t>(n);  // the whole file is the compressed region
    out[n - 8] = static_cast<std::uint8_t>(compressed);
    out[n - 7] = static_cast<std::uint8_t>(compressed >> 8);
    out[n - 6] = static_cast<std::uint8_t>(compressed >> 16);
    out[n - 5] = static_cast<std::uint8_t>(tail);
    put_u32le(out, n - 4, static_cast<std::uint32_t>(m - n));
    return out;
}

}  // namespace testkit

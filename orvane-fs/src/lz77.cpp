#include "orvane_fs/lz77.h"

#include <algorithm>

namespace orvane_fs {
namespace {

std::unexpected<FsError> malformed(std::string_view why) { return std::unexpected(FsError{FsError::MalformedBlz{why}}); }

}  // namespace

// Footer, from the end: E (u32, how much longer the output is), H (u8, bytes
// at the end that are not stream: footer and padding), C (24 bits, the
// compressed region's length counted back from the end). The first n - C
// bytes are stored as they are; the stream is input[n - C, n - H), read
// backwards, and the output is written backwards from its end.
FsResult<std::vector<std::uint8_t>> blz_decompress(std::span<const std::uint8_t> input) {
    const std::uint64_t n = input.size();
    if (n <= 7) return malformed(reason::blz_shorter_than_footer);
    const std::uint64_t compressed = input[n - 8] | std::uint64_t{input[n - 7]} << 8 | std::uint64_t{input[n - 6]} << 16;
    const std::uint64_t tail = input[n - 5];
    const std::uint64_t growth = input[n - 4] | std::uint64_t{input[n - 3]} << 8 | std::uint64_t{input[n - 2]} << 16 |
                                 std::uint64_t{input[n - 1]} << 24;
    if (tail > n || compressed > n) return malformed(reason::blz_footer_outside);
    // A damaged footer can ask for up to 4 GiB; refuse that before allocating.
    if (n > blz_max_output || growth > blz_max_output - n) return malformed(reason::blz_output_too_large);

    const std::uint64_t size = n + growth;
    std::vector<std::uint8_t> out(size, 0);
    std::copy(input.begin(), input.end(), out.begin());

    std::uint64_t r = n - tail;
    std::uint64_t w = size;
    const std::uint64_t stop = n - compressed;
    while (r > stop) {
        const std::uint8_t flags = input[--r];
        for (unsigned bit = 0; bit < 8 && r > stop && w > 0; ++bit) {
            if ((flags & (0x80u >> bit)) == 0) {
                out[--w] = input[--r];
                continue;
            }
            if (r < 2) return malformed(reason::blz_reference_truncated);
            r -= 2;
            const std::uint8_t hi = input[r + 1];
            const std::uint8_t lo = input[r];
            const std::uint64_t length = (hi >> 4) + 3u;
            const std::uint64_t displacement = ((hi & 0x0Fu) << 8 | lo) + 3u;
            if (w < length) return malformed(reason::blz_run_underflows);
            for (std::uint64_t k = 0; k < length; ++k) {
                --w;
                const std::uint64_t source = w + displacement;
                if (source >= size) return malformed(reason::blz_run_past_output);
                out[w] = out[source];
            }
        }
    }
    // A stream that ends early leaves the bytes below w as copied in.
    return out;
}

}  // namespace orvane_fs

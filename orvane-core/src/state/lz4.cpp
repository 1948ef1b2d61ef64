/*
 * Packs bytes into a single LZ4 block and decodes such a block into a buffer the caller has sized.
 * Packing is left to the LZ4 library, while decoding walks the block here, sequence by sequence: a
 * token, its literals, then a match copied from earlier output, with sizes checked before each
 * copy. Given a range list, the decoder needs an output that is zero beforehand, leaves out
 * matches that only repeat zeros and lists the ranges it did write.
 */
#include "orvane_core/state/lz4.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace orvane_core::state {

// Appends the block after whatever `out` already holds; when the result is false, `out` is
// unchanged.
bool compress_lz4_block(std::span<const std::uint8_t> content, std::vector<std::uint8_t>& out) {
    // The library takes its sizes as int, so the limit has to be tested before the cast.
    if (content.size() > lz4_max_input) return false;
    const int size = static_cast<int>(content.size());
    const int bound = LZ4_compressBound(size);
    // Not filled first: of a console's memory the block is mostly far
    // smaller than its bound.
    auto scratch = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(bound));
    const int written =
        LZ4_compress_default(reinterpret_cast<const char*>(content.data()), scratch.get(), size, bound);
    if (written <= 0) return false;
    out.insert(out.end(), scratch.get(), scratch.get() + written);
    return true;
}

namespace {

constexpr char ended_early[] = "expected another byte, found none";

std::unexpected<std::string> too_small(std::size_t actual, std::uint64_t expected) {
    return std::unexpected(
        fmt::format("provided output is too small for the decompressed data, actual {}, expected {}", actual, expected));
}

// A length's extension bytes after a nibble of 15: each adds its value, and
// one below 255 ends it.
bool read_extension(std::span<const std::uint8_t> in, std::size_t& at, std::uint64_t& length) {
    // A nibble of 15 followed by 255 and 10 gives 280. A length of exactly 15 still needs a byte
    // of 0 to end it.
    for (;;) {
        if (at >= in.size()) return false;
        const std::uint8_t byte = in[at++];
        length += byte;
        if (byte != 255) return true;
    }
}

bool zeros(const std::uint8_t* bytes, std::size_t size) {
    // Comparing the bytes with themselves shifted by one shows each equal to the next, so a zero
    // in front proves them all zero.
    return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

// A match whose source overlaps its destination repeats the last `offset`
// bytes: copied a period at a time, no copy overlaps itself.
void copy_match(std::uint8_t* out, std::size_t position, std::size_t offset, std::size_t length) {
    std::uint8_t* to = out + position;
    const std::uint8_t* from = to - offset;
    if (offset >= length) {
        std::memcpy(to, from, length);
    } else if (offset == 1) {
        std::memset(to, *from, length);
    } else {
        // Source and target stay `offset` apart. With offset 3 and length 8 the copies are 3, 3
        // and 2 bytes, each reading what the one before wrote.
        for (std::size_t done = 0; done < length;) {
            const std::size_t n = std::min(offset, length - done);
            std::memcpy(to + done, from + done, n);
            done += n;
        }
    }
}

}  // namespace

std::expected<std::size_t, std::string> decode_lz4_block(std::span<const std::uint8_t> block,
                                                         std::span<std::uint8_t> out, WrittenRanges* zeroed) {
    // Needs ranges in rising order, since only the last one is extended. Literals over 0 to 4, a
    // skipped match up to 20 and literals up to 22 leave {0, 4} and {20, 22}.
    const auto note = [zeroed](std::size_t start, std::size_t end) {
        if (start == end) return;
        if (!zeroed->empty() && zeroed->back().second == start) {
            zeroed->back().second = end;
        } else {
            zeroed->emplace_back(start, end);
        }
    };
    std::size_t at = 0;
    std::size_t position = 0;
    for (;;) {
        if (at >= block.size()) return std::unexpected(std::string(ended_early));
        const std::uint8_t token = block[at++];

        std::uint64_t literals = token >> 4;
        if (literals == 15 && !read_extension(block, at, literals)) return std::unexpected(std::string(ended_early));
        // `at` stays within the block and `position` within the output, so neither of the two
        // subtractions can wrap.
        if (literals > block.size() - at) return std::unexpected(std::string("literal is out of bounds of the input"));
        if (literals > out.size() - position) return too_small(out.size(), position + literals);
        std::memcpy(out.data() + position, block.data() + at, static_cast<std::size_t>(literals));
        if (zeroed) note(position, position + static_cast<std::size_t>(literals));
        at += static_cast<std::size_t>(literals);
        position += static_cast<std::size_t>(literals);
        // A block may end right after its literals, without a match. The count returned can be
        // smaller than the output.
        if (at == block.size()) return position;

        if (block.size() - at < 2) return std::unexpected(std::string(ended_early));
        // The offset is stored low byte first: 0x34 0x12 means 0x1234.
        const std::size_t offset = block[at] | (std::size_t{block[at + 1]} << 8);
        at += 2;
        std::uint64_t length = token & 0x0F;
        if (length == 15 && !read_extension(block, at, length)) return std::unexpected(std::string(ended_early));
        // The shortest match is 4 bytes, so the token stores the length less 4.
        length += 4;
        if (offset == 0) return std::unexpected(std::string("0 is not a valid match offset"));
        if (offset > position) {
            return std::unexpected(std::string("the offset to copy is not contained in the decompressed buffer"));
        }
        if (length > out.size() - position) return too_small(out.size(), position + length);
        // The output is written in order, so past `position` it still holds
        // what it held before: a match that repeats zeros is already there.
        if (!(zeroed && zeros(out.data() + position - offset, std::min<std::size_t>(offset, length)))) {
            copy_match(out.data(), position, offset, static_cast<std::size_t>(length));
            if (zeroed) note(position, position + static_cast<std::size_t>(length));
        }
        position += static_cast<std::size_t>(length);
        if (at == block.size()) return position;
    }
}

}  // namespace orvane_core::state

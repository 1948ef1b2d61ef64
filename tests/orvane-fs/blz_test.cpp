#include <gtest/gtest.h>

#include <random>
#include <variant>

#include "fs_test_util.h"
#include "orvane_fs/lz77.h"
#include "testkit/blz_encoder.h"
#include "testkit/dump_bytes.h"

namespace {

using fs_test::error_of;
using orvane_fs::FsError;
using testkit::Bytes;

FsError malformed(std::string_view why) { return FsError{FsError::MalformedBlz{why}}; }

// `raw` stored as it is, then `stream` in the order the decoder reads it
// (stored reversed, its first byte last), then the footer. The compressed
// region is everything after `raw`; the output is `growth` bytes longer.
Bytes blz_input(const Bytes& raw, const Bytes& stream, std::uint32_t growth) {
    Bytes out = raw;
    out.insert(out.end(), stream.rbegin(), stream.rend());
    const auto compressed = static_cast<std::uint32_t>(stream.size() + 8);
    out.push_back(static_cast<std::uint8_t>(compressed));
    out.push_back(static_cast<std::uint8_t>(compressed >> 8));
    out.push_back(static_cast<std::uint8_t>(compressed >> 16));
    out.push_back(8);  // footer, no padding
    testkit::put_u32le(out, out.size(), growth);
    return out;
}

// A back-reference token as the decoder reads it: hi, then lo.
Bytes ref(unsigned length, unsigned displacement) {
    const unsigned code = displacement - 3;
    return {static_cast<std::uint8_t>((length - 3) << 4 | code >> 8), static_cast<std::uint8_t>(code & 0xFF)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes repeat(std::string_view pattern, std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(pattern[i % pattern.size()]);
    return out;
}

TEST(FsBlz, Streams) {
    // The output is written from its end down: the literals "c", "b", "a" put
    // "abc" at its end, and a reference of displacement 3 repeats them.
    const Bytes cba = {'c', 'b', 'a'};
    // Flag bytes: three literals, then a reference (0x10) or five (0x1F).
    const Bytes three_then_ref = {0x10};
    using Outcome = std::variant<Bytes, FsError>;
    struct Case {
        const char* name;
        Bytes input;
        Outcome expected;
    };
    const Case cases[] = {
        {"C = E = 0 gives the input back", cat({testkit::to_bytes("plain"), Bytes(8, 0)}),
         cat({testkit::to_bytes("plain"), Bytes(8, 0)})},
        {"H = C = n leaves nothing to decode", {8, 0, 0, 8, 0, 0, 0, 0}, Bytes{8, 0, 0, 8, 0, 0, 0, 0}},
        {"nothing", {}, malformed("buffer shorter than the footer")},
        {"seven bytes", Bytes(7, 0), malformed("buffer shorter than the footer")},
        {"n = 8 with H = 9", {0, 0, 0, 9, 0, 0, 0, 0}, malformed("footer points outside the buffer")},
        {"n = 8 with C = 9", {9, 0, 0, 8, 0, 0, 0, 0}, malformed("footer points outside the buffer")},
        // 6 stream bytes and the footer expand to 3 + 18 bytes.
        {"a reference repeats what was just written", blz_input({}, cat({three_then_ref, cba, ref(18, 3)}), 7),
         repeat("abc", 21)},
        {"the stored bytes stay in front",
         blz_input(testkit::to_bytes("HEAD"), cat({three_then_ref, cba, ref(18, 3)}), 7),
         cat({testkit::to_bytes("HEAD"), repeat("abc", 21)})},
        // "dcba" then a reference of displacement 4: an overlapping copy.
        {"displacement 4", blz_input({}, cat({{0x08}, {'a', 'b', 'c', 'd'}, ref(12, 4)}), 1), repeat("dcba", 16)},
        // The fifth reference would underflow the output: once w is 0 its
        // bytes are taken as flag bytes and produce nothing.
        {"w reaching 0 early returns the buffer",
         blz_input({}, cat({{0x1F}, cba, ref(18, 3), ref(18, 3), ref(18, 3), ref(18, 3), ref(18, 3), {0, 0}}),
                   75 - 24),
         repeat("abc", 75)},
        {"a reference longer than the room below w", blz_input({}, cat({three_then_ref, cba, ref(18, 3)}), 0),
         malformed("run underflows the output")},
        // The bounds of that check: 17 bytes of room for 18 fails, 18 for 18
        // (the first reference case above) fills the output exactly.
        {"a reference one byte longer than the room below w", blz_input({}, cat({three_then_ref, cba, ref(18, 3)}), 6),
         malformed("run underflows the output")},
        {"a reference exactly as long as the room below w", blz_input({}, cat({three_then_ref, cba, ref(18, 3)}), 7),
         repeat("abc", 21)},
        {"displacement 3 starting 2 bytes below the end", blz_input({}, cat({{0x20}, {'b', 'a'}, ref(3, 3)}), 16),
         malformed("run reads past the output")},
        {"a displacement past the output's end", blz_input({}, cat({three_then_ref, cba, ref(3, 4098)}), 64),
         malformed("run reads past the output")},
        {"a reference cut off by the start of the input", blz_input({}, {0x80, 0x00}, 16),
         malformed("back-reference truncated")},
        {"E = 0x7FFFFFFF", blz_input({}, {0x00, 1}, 0x7FFFFFFF), malformed("the output would be too large")},
        {"E = 0xFFFFFFFF", blz_input({}, {0x00, 1}, 0xFFFFFFFF), malformed("the output would be too large")},
        {"n + E one byte above 128 MiB", blz_input({}, {0x00, 1}, 128 * 1024 * 1024 - 10 + 1),
         malformed("the output would be too large")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = orvane_fs::blz_decompress(c.input);
        if (auto* bytes = std::get_if<Bytes>(&c.expected)) {
            ASSERT_TRUE(out) << orvane_fs::to_string(out.error());
            EXPECT_EQ(*out, *bytes);
        } else {
            EXPECT_EQ(error_of(out), std::get<FsError>(c.expected));
        }
    }
    EXPECT_EQ(orvane_fs::to_string(malformed(orvane_fs::reason::blz_output_too_large)),
              "malformed BLZ stream: the output would be too large");
}

// Words that look like ARM code: a few instruction shapes with random fields,
// some literal-pool words, some zeros.
Bytes code_like(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        std::uint32_t word = 0;
        switch (rng() % 8) {
        case 0: word = 0xE92D4000 | (rng() & 0x0FF0); break;          // push {..., lr}
        case 1: word = 0xE1A00000 | (rng() % 16) << 12 | rng() % 16; break;  // mov rd, rm
        case 2: word = 0xEB000000 | (rng() & 0xFFFF); break;          // bl
        case 3: word = 0xE59F0000 | (rng() % 16) << 12 | (rng() & 0xFC); break;  // ldr rd, [pc, #]
        case 4: word = 0xE12FFF1E; break;                              // bx lr
        case 5: word = rng(); break;                                   // literal pool
        case 6: word = 0; break;
        default: word = 0xE3A00000 | (rng() % 16) << 12 | (rng() & 0xFF); break;  // mov rd, #imm
        }
        testkit::put_u32le(out, out.size(), word);
    }
    out.resize(size);
    return out;
}

TEST(FsBlz, RoundTripsThroughTheEncoder) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"64 KiB of code", code_like(64 * 1024, 12345)},
        {"an odd-sized piece of code", code_like(0x1235, 7)},
        {"zeros", Bytes(0x4000, 0)},
        {"text", repeat("the quick brown fox jumps over the lazy dog. ", 0x3001)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packed = testkit::blz_compress(c.data);
        ASSERT_TRUE(packed);
        ASSERT_LT(packed->size(), c.data.size());
        auto out = orvane_fs::blz_decompress(*packed);
        ASSERT_TRUE(out) << orvane_fs::to_string(out.error());
        EXPECT_TRUE(*out == c.data);

        // Bytes stored in front of the compressed region come out unchanged.
        Bytes prefixed = cat({testkit::to_bytes("stored as they are"), *packed});
        auto with_prefix = orvane_fs::blz_decompress(prefixed);
        ASSERT_TRUE(with_prefix);
        EXPECT_TRUE(*with_prefix == cat({testkit::to_bytes("stored as they are"), c.data}));
    }
}

}  // namespace

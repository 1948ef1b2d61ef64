// The test kit's dump builder, checked against the formats it writes.
#include <gtest/gtest.h>

#include <random>

#include "platform/text.h"
#include "testkit/dump_builder.h"

namespace {

using testkit::Bytes;
using testkit::get_u32le;

// A plain decoder of the backward LZ77 stream, written from the format, so
// the encoder's output is known to decode before the library's own decoder
// exists. Gives nothing on a malformed stream.
std::optional<Bytes> blz_decode(const Bytes& in) {
    // The last 8 bytes are the footer: a 24-bit compressed length c, one byte h for the footer's
    // own length, and a 32-bit count e of bytes the output gains. Anything shorter than 8 has no
    // footer, and the unsigned offsets below would wrap.
    const std::size_t n = in.size();
    if (n < 8) return std::nullopt;
    std::size_t c = in[n - 8] | in[n - 7] << 8 | in[n - 6] << 16;
    std::size_t h = in[n - 5];
    std::size_t e = get_u32le(in, n - 4);
    // Both lengths are subtracted from n further down, so either one exceeding n would wrap to a
    // huge index.
    if (h > n || c > n) return std::nullopt;
    Bytes out(n + e, 0);
    // The packed bytes are laid at the front of the larger output first. Whatever lies below s is
    // stored uncompressed and is already in its final place; the loop only overwrites from the top
    // down.
    std::copy(in.begin(), in.end(), out.begin());
    // Reading starts just under the footer, writing at the very end of the output. Both move down,
    // and reading stops at s.
    std::size_t r = n - h, w = n + e, s = n - c;
    while (r > s) {
        std::uint8_t flags = in[--r];
        // Flags are taken from the high bit down, one per item: 0 is a literal byte, 1 a two-byte
        // match. The last group may hold fewer than eight items, which is why r and w are tested
        // again for each bit.
        for (int bit = 7; bit >= 0 && r > s && w > 0; --bit) {
            if (!((flags >> bit) & 1)) {
                out[--w] = in[--r];
                continue;
            }
            if (r < 2) return std::nullopt;
            r -= 2;
            std::size_t hi = in[r + 1], lo = in[r];
            // The top four bits give lengths 3 to 18, the remaining twelve give distances 3 to
            // 4098. For example hi 0x10 and lo 0x02 mean length 4, distance 5.
            std::size_t length = (hi >> 4) + 3, distance = ((hi & 0xF) << 8 | lo) + 3;
            if (w < length) return std::nullopt;
            // One byte at a time, since a match may overlap its own output: with distance 3 and
            // length 18 the later bytes come from ones this loop has just written. The source lies
            // above w because the output is filled from the end, so a distance reaching beyond the
            // top is malformed.
            for (std::size_t k = 0; k < length; ++k) {
                --w;
                if (w + distance >= out.size()) return std::nullopt;
                out[w] = out[w + distance];
            }
        }
    }
    return out;
}

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The output is close
// to incompressible, which the cases rely on both to force literals and to be refused.
Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

TEST(DumpBuilderBlz, RoundTrips) {
    Bytes text;
    for (int i = 0; i < 200; ++i) {
        auto line = testkit::to_bytes("line " + std::to_string(i % 17) + " of the demo text\n");
        text.insert(text.end(), line.begin(), line.end());
    }
    // Repeats exactly at the longest and one past the longest distance (the
    // zeros make the whole worth compressing either way).
    Bytes far = random_bytes(4098, 1);
    // The copy begins 4098 bytes after its source, which is 0xFFF + 3, the largest distance twelve
    // bits can hold. With 4099 below, the encoder must not emit a match for the repeat, as its
    // distance would not fit.
    far.insert(far.end(), far.begin(), far.begin() + 600);
    far.resize(far.size() + 2000, 0);
    Bytes farther = random_bytes(4099, 2);
    farther.insert(farther.end(), farther.begin(), farther.begin() + 600);
    farther.resize(farther.size() + 2000, 0);
    Bytes code = random_bytes(3000, 3);
    code.resize(12288, 0);  // a page-padded code image

    struct Case {
        const char* what;
        Bytes data;
    };
    // The smallest case is 24 bytes. Three literals, matches of 18 and 3, one flag byte and the
    // 8-byte footer come to 16, so even this one can shrink.
    const Case cases[] = {
        {"zeros", Bytes(4096, 0)},
        {"text", text},
        {"runs of 3", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}},
        {"far repeat", far},
        {"farther repeat", farther},
        {"padded code", code},
    };
    for (const auto& c : cases) {
        auto packed = testkit::blz_compress(c.data);
        // The encoder returns an empty optional when it gives up, so this has to stop the test
        // before packed is dereferenced.
        ASSERT_TRUE(packed) << c.what;
        EXPECT_LT(packed->size(), c.data.size()) << c.what;
        EXPECT_EQ(packed->size() % 4, 0u) << c.what;
        auto unpacked = blz_decode(*packed);
        ASSERT_TRUE(unpacked) << c.what;
        EXPECT_EQ(*unpacked, c.data) << c.what;
    }
}

TEST(DumpBuilderBlz, RefusesWhatDoesNotShrink) {
    EXPECT_FALSE(testkit::blz_compress({}));
    EXPECT_FALSE(testkit::blz_compress(random_bytes(1000, 4)));
    // Eight bytes is the size of the footer alone, so even a run of zeros can't come out smaller.
    EXPECT_FALSE(testkit::blz_compress(Bytes(8, 0)));
}

// Reads a level-3 image by raw offsets, independently of the library's parser. Header word i is at
// 4 * i: word 3 locates the directory table, word 7 the file table and word 9 the file data.
// Entries are named by their byte offset within their table, with offset 0 for the root directory.
// The span doesn't own the bytes, so the image must outlive it.
struct Level3 {
    std::span<const std::uint8_t> data;
    std::uint32_t word(unsigned i) const { return get_u32le(data, 4 * i); }
    std::uint32_t dir(std::uint32_t entry, unsigned field) const { return get_u32le(data, word(3) + entry + field); }
    std::uint32_t file(std::uint32_t entry, unsigned field) const { return get_u32le(data, word(7) + entry + field); }
    std::string file_name(std::uint32_t entry) const {
        // The name follows the fixed part of the entry, and its length field counts bytes, not
        // UTF-16 units. Directory entries have a shorter fixed part, hence 0x18 and 0x14 below.
        return platform::utf16le_decode_lossy(data.subspan(word(7) + entry + 0x20, file(entry, 0x1C)));
    }
    std::string dir_name(std::uint32_t entry) const {
        return platform::utf16le_decode_lossy(data.subspan(word(3) + entry + 0x18, dir(entry, 0x14)));
    }
};

TEST(DumpBuilderRomfs, LevelThreeSitsAtTheBlockBoundary) {
    struct Case {
        std::uint32_t master_hash_size;
        std::uint32_t log2;
        std::uint64_t level3;
    };
    // Each expected offset is 0x60 plus the master hash size, rounded up to a block of 1 << log2.
    // 0x60 + 0xFA0 is exactly 0x1000 and stays there, while one byte more moves on to 0x2000.
    const Case cases[] = {{0x20, 12, 0x1000}, {0x20, 0, 0x80}, {0x20, 9, 0x200}, {0xFA0, 12, 0x1000}, {0xFA1, 12, 0x2000}};
    for (const auto& c : cases) {
        auto built = testkit::build_romfs({{"a", {1}}}, {c.master_hash_size, c.log2});
        EXPECT_EQ(built.level3_offset, c.level3);
        EXPECT_EQ(std::string(built.bytes.begin(), built.bytes.begin() + 4), "IVFC");
        EXPECT_EQ(get_u32le(built.bytes, 0x04), 0x10000u);
        EXPECT_EQ(get_u32le(built.bytes, 0x08), c.master_hash_size);
        EXPECT_EQ(get_u32le(built.bytes, 0x4C), c.log2);
        EXPECT_EQ(get_u32le(built.bytes, c.level3), 0x28u);
    }
}

TEST(DumpBuilderRomfs, TreeOfFoldersAndFiles) {
    Bytes level3 = testkit::build_romfs_level3({{"demo/hello.txt", testkit::to_bytes("hello\n")},
                                                {"demo/b.bin", Bytes(33, 7)},
                                                {"top.txt", testkit::to_bytes("t")},
                                                {"demo/sub/x", {}}});
    Level3 l{level3};
    EXPECT_EQ(l.word(0), 0x28u);
    const std::uint32_t none = 0xFFFFFFFF;
    // Root: one folder, one file.
    EXPECT_EQ(l.dir(0, 0x14), 0u);
    std::uint32_t demo = l.dir(0, 0x08);
    EXPECT_EQ(l.dir_name(demo), "demo");
    EXPECT_EQ(l.dir(demo, 0x00), 0u);
    EXPECT_EQ(l.dir(demo, 0x04), none);
    std::uint32_t top = l.dir(0, 0x0C);
    EXPECT_EQ(l.file_name(top), "top.txt");
    EXPECT_EQ(l.file(top, 0x04), none);
    // demo: files in name order, then its subfolder.
    std::uint32_t first = l.dir(demo, 0x0C);
    EXPECT_EQ(l.file_name(first), "b.bin");
    std::uint32_t second = l.file(first, 0x04);
    EXPECT_EQ(l.file_name(second), "hello.txt");
    EXPECT_EQ(l.file(second, 0x00), demo);
    // A file's data offset is 64 bits wide and relative to the start of the file data, so the
    // header's word 9 is added to get a position in the image.
    std::uint64_t data_at = l.word(9) + testkit::get_u64le(level3, l.word(7) + second + 0x08);
    EXPECT_EQ(data_at % 0x10, 0u);
    EXPECT_EQ(testkit::get_u64le(level3, l.word(7) + second + 0x10), 6u);
    EXPECT_EQ(std::string(level3.begin() + data_at, level3.begin() + data_at + 6), "hello\n");
    std::uint32_t sub = l.dir(demo, 0x08);
    EXPECT_EQ(l.dir_name(sub), "sub");
    EXPECT_EQ(l.file_name(l.dir(sub, 0x0C)), "x");
}

TEST(DumpBuilderSmdh, TitlesAndTiledIcon) {
    testkit::SmdhSpec spec;
    spec.short_titles[testkit::smdh_english] = "demo";
    spec.publishers[testkit::smdh_english] = "Orvane";
    spec.short_titles[testkit::smdh_japanese] = std::string(70, 'j');  // cut to 64 units
    spec.large_icon.assign(48 * 48, 0);
    spec.large_icon[0 * 48 + 1] = 0x1111;   // x 1: Z-order index 1
    spec.large_icon[1 * 48 + 0] = 0x2222;   // y 1: index 2
    spec.large_icon[0 * 48 + 8] = 0x3333;   // next tile
    spec.large_icon[8 * 48 + 0] = 0x4444;   // next row of tiles: tile 6
    spec.large_icon[7 * 48 + 7] = 0x5555;   // last pixel of tile 0
    Bytes smdh = testkit::build_smdh(spec);
    ASSERT_EQ(smdh.size(), 0x36C0u);
    EXPECT_EQ(std::string(smdh.begin(), smdh.begin() + 4), "SMDH");
    auto utf16 = [&](std::size_t at, std::size_t bytes) {
        return platform::utf16le_decode_lossy_nul(std::span(smdh).subspan(at, bytes));
    };
    // Each language takes 0x200 bytes from offset 8: the short title at 0, the long one at 0x80
    // and the publisher at 0x180. English is the second slot, Japanese the first.
    EXPECT_EQ(utf16(8 + 0x200, 0x80), "demo");
    EXPECT_EQ(utf16(8 + 0x200 + 0x180, 0x80), "Orvane");
    EXPECT_EQ(utf16(8, 0x80), std::string(64, 'j'));
    EXPECT_EQ(smdh[8 + 0x80], 0);  // the long title is empty, not overrun
    // Counts 16-bit pixels in stored order: 8 by 8 tiles, Z-order within each. Pixel (0, 8) opens
    // tile 6, as a row holds 48 / 8 tiles, so its index is 384 and its byte offset 0x24C0 + 0x300.
    auto pixel = [&](std::size_t index) { return testkit::get_u16le(smdh, 0x24C0 + 2 * index); };
    EXPECT_EQ(pixel(1), 0x1111);
    EXPECT_EQ(pixel(2), 0x2222);
    EXPECT_EQ(pixel(64), 0x3333);
    EXPECT_EQ(pixel(6 * 64), 0x4444);
    EXPECT_EQ(pixel(63), 0x5555);
}

TEST(DumpBuilderNcch, CompressedCodeMarksTheExheader) {
    testkit::NcchSpec spec;
    spec.exheader = testkit::ExheaderSpec{};
    spec.exefs = {{".code", Bytes(0x3000, 0)}, {"icon", Bytes(0x10, 1)}};
    spec.compress_code = true;
    auto built = testkit::build_ncch(spec);
    EXPECT_TRUE(built.code_compressed);
    EXPECT_EQ(built.bytes[built.exheader_offset + 0x0D] & 1, 1);
    // In the ExeFS header a section's size is 12 bytes into its entry, and .code is the first
    // entry. This is the packed size, so the slice taken next is exactly the stream the decoder
    // needs, with its footer at the end.
    std::uint32_t code_size = get_u32le(built.bytes, built.exefs_offset + 12);
    Bytes code(built.bytes.begin() + built.section_offsets[0], built.bytes.begin() + built.section_offsets[0] + code_size);
    // The decoder's empty result compares unequal to any bytes, so a malformed stream fails here
    // too.
    EXPECT_EQ(blz_decode(code), Bytes(0x3000, 0));
    EXPECT_EQ(built.section_offsets[1], built.section_offsets[0] + testkit::align_up(code_size, 0x200));
    // No RomFS: the flag says so.
    EXPECT_EQ(built.bytes[0x18F] & 0x06, 0x06);
}

}  // namespace

/*
 * Finds what lies where in a CIA archive held in memory, copying none of its contents. One path
 * walks header, certificates, ticket and TMD to list the content records with their file offsets;
 * the other adds up the header's section sizes to reach the icon in the trailing meta section.
 * Both rely on sections starting at multiples of 64, and neither keeps state between calls.
 */
#include "orvane_fs/cia.h"

#include <algorithm>

#include "orvane_fs/reader.h"

namespace orvane_fs {
namespace {

// Wraps near 2^64, so it suits only sums of 32-bit sizes; sums with a 64-bit content size go
// through `checked_align64`.
constexpr std::uint64_t align64(std::uint64_t v) { return (v + 63) & ~std::uint64_t{63}; }

// Signature block size by the low three bits of the type: RSA-4096, RSA-2048,
// ECDSA, then the same three again.
constexpr std::uint64_t signature_block_size[8] = {0x240, 0x140, 0x80, 0x240, 0x140, 0x80, 0, 0};

// These offsets count from the end of the signature block, whose length varies, not from the TMD's
// start.
constexpr std::uint64_t tmd_title_id = 0x4C;
constexpr std::uint64_t tmd_title_version = 0x9C;
constexpr std::uint64_t tmd_content_count = 0x9E;
constexpr std::uint64_t tmd_chunk_records = 0x9C4;
constexpr std::uint64_t chunk_record_size = 0x30;

// The highest bit of each byte is the lowest index: index 10 is bit 5 of byte 0x21.
bool bitmap_has(std::span<const std::uint8_t> data, std::uint16_t index) {
    // The bitmap (0x20..0x2020) lies within the data once the TMD offset does.
    return (data[0x20 + index / 8] >> (7 - index % 8)) & 1;
}

}  // namespace

FsResult<CiaInfo> parse_cia(std::span<const std::uint8_t> data) {
    Reader r(data);
    std::uint64_t cert_size = r.u32le(0x08);
    std::uint64_t ticket_size = r.u32le(0x0C);
    std::uint64_t tmd_size = r.u32le(0x10);
    if (r.failed()) return std::unexpected(*r.error());

    // Sums of 32-bit sizes: no overflow in 64 bits.
    std::uint64_t tmd = align64(0x2040 + align64(cert_size) + ticket_size);
    if (tmd > data.size()) return std::unexpected(read_past_end(tmd, data.size()));

    Reader t = r.part(tmd);
    std::uint32_t signature_type = t.u32be(tmd);
    if (t.failed()) return std::unexpected(*t.error());
    // Only the low 16 bits count, so 0x10004 gives entry 4, a 0x140-byte block. Passing this test
    // keeps the lookup below off the table's two zero entries.
    if ((signature_type & 0xFFFF) >= 6) return std::unexpected(FsError{FsError::MalformedCia{reason::unknown_tmd_signature_type}});
    std::uint64_t s = signature_block_size[signature_type & 7];
    if (!t.fits(tmd, s)) return std::unexpected(t.past_end(tmd + s));

    std::uint64_t h = tmd + s;
    Reader hr = r.part(h);
    CiaInfo info;
    info.title_id = hr.u64be(h + tmd_title_id);
    info.title_version = hr.u16be(h + tmd_title_version);
    std::uint16_t count = hr.u16be(h + tmd_content_count);
    if (hr.failed()) return std::unexpected(*hr.error());

    std::uint64_t offset = align64(tmd + tmd_size);
    info.contents.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        std::uint64_t record = h + tmd_chunk_records + chunk_record_size * k;
        ContentRecord c;
        c.id = hr.u32be(record);
        c.index = hr.u16be(record + 4);
        c.content_type = hr.u16be(record + 6);
        c.size = hr.u64be(record + 8);
        if (hr.failed()) return std::unexpected(*hr.error());
        // An absent content gets the running offset too but does not advance it. After a present
        // one of 100 bytes at 0x3000, the next starts at 0x3080. The range is not compared with
        // the data's length, so callers must check it before reading.
        c.offset = offset;
        c.present = bitmap_has(data, c.index);
        if (c.present) {
            // A size that would carry the running offset past 2^64 must not
            // wrap round into bytes earlier in the file.
            auto end = checked_add(offset, c.size);
            auto next = end ? checked_align64(*end) : std::nullopt;
            if (!next) return std::unexpected(read_past_end(record + 8, data.size()));
            offset = *next;
        }
        info.contents.push_back(c);
    }
    return info;
}

std::optional<std::span<const std::uint8_t>> cia_smdh(std::span<const std::uint8_t> data) {
    // With 0x20 bytes present, none of the six header reads can fail, so `r.error()` needs no
    // check.
    if (data.size() < 0x20) return std::nullopt;
    Reader r(data);
    std::uint64_t header_size = r.u32le(0x00);
    std::uint64_t cert_size = r.u32le(0x08);
    std::uint64_t ticket_size = r.u32le(0x0C);
    std::uint64_t tmd_size = r.u32le(0x10);
    std::uint64_t meta_size = r.u32le(0x14);
    std::uint64_t content_size = r.u64le(0x18);

    // Each section starts at align64 of the previous one's end.
    std::optional<std::uint64_t> at = checked_align64(header_size);
    // The list must stay in file order; the last round leaves `at` at the meta section.
    for (std::uint64_t size : {cert_size, ticket_size, tmd_size, content_size}) {
        if (!at) break;
        auto end = checked_add(*at, size);
        at = end ? checked_align64(*end) : std::nullopt;
    }
    if (!at) return std::nullopt;
    std::uint64_t meta = *at;
    if (meta_size < cia_meta_min_size) return std::nullopt;
    // The fit covers `cia_meta_min_size` bytes, so the icon's offset plus size must stay within
    // that. The result is a view into `data`, which must outlive it.
    if (!r.fits(meta, cia_meta_min_size)) return std::nullopt;
    auto icon = data.subspan(meta + cia_icon_offset, smdh_size);
    if (!std::equal(smdh_magic.begin(), smdh_magic.end(), icon.begin())) return std::nullopt;
    return icon;
}

}  // namespace orvane_fs

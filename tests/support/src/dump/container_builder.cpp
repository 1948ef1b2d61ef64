/*
 * Lays out NCSD and CIA container images from specs and reports where the parts ended up, so tests
 * can find or alter them. Both builders compute aligned offsets, write header fields at fixed
 * places and copy the payloads in behind, relying on the put helpers to grow the buffer. NCSD
 * offsets and sizes are stored in units of 0x200 bytes, whereas the CIA sections are aligned to 64
 * bytes and sized in bytes.
 */
#include <stdexcept>

#include "testkit/dump_builder.h"

namespace testkit {
namespace {

constexpr std::uint64_t unit = 0x200;

std::uint64_t align64(std::uint64_t v) { return align_up(v, 64); }

}  // namespace

BuiltNcsd build_ncsd(const NcsdSpec& spec) {
    BuiltNcsd built;
    Bytes& out = built.bytes;
    out.assign(spec.first_partition_offset, 0);
    std::uint64_t at = spec.first_partition_offset;
    for (std::size_t i = 0; i < 8; ++i) {
        put_u8(out, 0x188 + i, spec.fs_types[i]);
        put_u8(out, 0x190 + i, spec.crypt_types[i]);
        const Bytes& p = spec.partitions[i];
        // An empty partition keeps its type bytes but has a zero table entry and takes no space.
        if (p.empty()) continue;
        at = align_up(at, unit);
        built.partition_offsets[i] = at;
        put_u32le(out, 0x120 + 8 * i, static_cast<std::uint32_t>(at / unit));
        put_u32le(out, 0x124 + 8 * i, static_cast<std::uint32_t>(align_up(p.size(), unit) / unit));
        put_bytes(out, at, p);
        // Advances by whole units: a partition of 0x201 bytes is listed as 2 units and moves `at`
        // by 0x400.
        at += align_up(p.size(), unit);
    }
    // The last partition may end inside a unit; padding comes first so the size stored below
    // counts it in full.
    out.resize(align_up(out.size(), unit), 0);
    put_text(out, 0x100, "NCSD", 4);
    put_u32le(out, 0x104, static_cast<std::uint32_t>(out.size() / unit));
    put_u64le(out, 0x108, spec.media_id);
    return built;
}

std::uint64_t tmd_signature_block_size(std::uint32_t type) {
    // Types 0x10000 to 0x10005 fall into two runs of three with the same sizes: 0x10004 gives 4 %
    // 3 = 1, so 0x140.
    switch ((type & 0xFFFF) % 3) {
    case 0: return 0x240;
    case 1: return 0x140;
    default: return 0x80;
    }
}

BuiltCia build_cia(const CiaSpec& spec) {
    // The count is stored in 16-bit fields and would be cut off beyond this.
    if (spec.contents.size() > 0xFFFF) throw std::invalid_argument("too many CIA contents");
    BuiltCia built;
    Bytes& out = built.bytes;
    const std::uint64_t count = spec.contents.size();
    const std::uint64_t s = tmd_signature_block_size(spec.tmd_signature_type);
    // One content with a 0x140 signature block gives 0x140 + 0x9C4 + 0x30 = 0xB34.
    const std::uint64_t tmd_size = s + 0x9C4 + 0x30 * count;

    // The 0x2020-byte header rounded up to 64.
    const std::uint64_t cert = 0x2040;
    const std::uint64_t ticket = cert + align64(spec.cert_chain_size);
    built.tmd_offset = align64(ticket + spec.ticket_size);
    built.tmd_header_offset = built.tmd_offset + s;
    built.content_offset = align64(built.tmd_offset + tmd_size);

    out.assign(built.tmd_offset, 0);
    put_u32le(out, 0x00, 0x2020);  // header size
    put_u32le(out, 0x08, spec.cert_chain_size);
    put_u32le(out, 0x0C, spec.ticket_size);
    put_u32le(out, 0x10, static_cast<std::uint32_t>(tmd_size));
    if (spec.ticket_size >= 4) put_u32be(out, ticket, 0x00010004);  // the ticket's own signature type

    const std::uint64_t h = built.tmd_header_offset;
    // From here the TMD fields are big-endian, unlike the CIA header above.
    put_u32be(out, built.tmd_offset, spec.tmd_signature_type);
    put_u64be(out, h + 0x4C, spec.title_id);
    put_u16be(out, h + 0x9C, spec.title_version);
    put_u16be(out, h + 0x9E, static_cast<std::uint16_t>(count));
    // One content info record covering every chunk record.
    put_u16be(out, h + 0xC4, 0);
    put_u16be(out, h + 0xC6, static_cast<std::uint16_t>(count));

    out.resize(built.content_offset, 0);
    std::uint64_t t = built.content_offset;
    for (std::size_t k = 0; k < count; ++k) {
        const CiaContent& c = spec.contents[k];
        std::uint64_t record = h + 0x9C4 + 0x30 * k;
        built.record_offsets.push_back(record);
        put_u32be(out, record + 0, c.id);
        put_u16be(out, record + 4, c.index);
        put_u16be(out, record + 6, c.type);
        put_u64be(out, record + 8, c.data.size());
        built.content_offsets.push_back(t);
        // An absent content keeps its record and size but gets no bitmap bit and no bytes; its
        // listed offset is where the next present one starts.
        if (c.present) {
            // The highest bit comes first: index 10 sets 0x20 in byte 0x21. The largest index,
            // 65535, lands in 0x201F, the last byte of the header.
            out[0x20 + c.index / 8] |= static_cast<std::uint8_t>(0x80 >> (c.index % 8));
            put_bytes(out, t, c.data);
            t = align64(t + c.data.size());
        }
    }
    out.resize(std::max<std::uint64_t>(out.size(), t), 0);
    // Includes the padding after each present content.
    put_u64le(out, 0x18, t - built.content_offset);

    if (spec.meta_smdh) {
        built.meta_offset = align64(t);
        // The stored size comes from the spec and does not depend on the length of the block
        // written below.
        put_u32le(out, 0x14, spec.meta_size);
        Bytes meta(0x3AC0, 0);
        put_u32le(meta, 0x300, 2);  // core version
        put_bytes(meta, 0x400, *spec.meta_smdh);
        meta.resize(std::max<std::size_t>(meta.size(), 0x3AC0));
        put_bytes(out, built.meta_offset, meta);
    }
    return built;
}

}  // namespace testkit

/*
 * Builds IPS and BPS patches byte by byte. IpsBuilder collects records behind its magic, and
 * finish returns a copy with the end marker, so the builder can still be extended afterwards.
 * build_bps writes header, actions and checksums in one go and does not check that the actions
 * turn source into target; raw bytes and overridden sizes let a test make patches that are not
 * well formed.
 */
#include "testkit/patch_builder.h"

#include <string_view>

namespace testkit {

std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, which mixes in
        // the polynomial without a branch. Empty input gives 0.
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

IpsBuilder::IpsBuilder(IpsForm form) : form_(form) {
    std::string_view magic = form == IpsForm::classic ? "PATCH" : "IPS32";
    bytes_.assign(magic.begin(), magic.end());
}

void IpsBuilder::put_offset(std::uint32_t offset) {
    // Classic offsets have 3 bytes, so that form loses the top byte: 0x01000010 is written as
    // 0x000010.
    if (form_ == IpsForm::ips32) bytes_.push_back(static_cast<std::uint8_t>(offset >> 24));
    bytes_.push_back(static_cast<std::uint8_t>(offset >> 16));
    bytes_.push_back(static_cast<std::uint8_t>(offset >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(offset));
}

IpsBuilder& IpsBuilder::record(std::uint32_t offset, std::span<const std::uint8_t> data) {
    // The length field has 16 bits, so longer data is cut, not split. Empty data writes length 0,
    // which a reader takes for a run.
    if (data.size() > 0xFFFF) data = data.first(0xFFFF);
    put_offset(offset);
    bytes_.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    bytes_.push_back(static_cast<std::uint8_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
}

IpsBuilder& IpsBuilder::run(std::uint32_t offset, std::uint16_t count, std::uint8_t fill) {
    put_offset(offset);
    bytes_.insert(bytes_.end(), {0, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count), fill});
    return *this;
}

IpsBuilder& IpsBuilder::raw(std::span<const std::uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes IpsBuilder::finish(std::optional<std::uint32_t> truncate_to) const {
    Bytes out = bytes_;
    std::string_view marker = form_ == IpsForm::classic ? "EOF" : "EEOF";
    out.insert(out.end(), marker.begin(), marker.end());
    // The size has 3 bytes in both forms, even where offsets have 4.
    if (truncate_to) {
        out.push_back(static_cast<std::uint8_t>(*truncate_to >> 16));
        out.push_back(static_cast<std::uint8_t>(*truncate_to >> 8));
        out.push_back(static_cast<std::uint8_t>(*truncate_to));
    }
    return out;
}

// Seven bits a byte, lowest first, with the top bit on the last byte. The decrement leaves each
// value one encoding: 127 is FF and 128 is 00 80; without it, 00 80 would be a second way to write
// 0.
void put_bps_number(Bytes& out, std::uint64_t value) {
    for (;;) {
        std::uint8_t x = value & 0x7F;
        value >>= 7;
        if (value == 0) {
            out.push_back(x | 0x80);
            return;
        }
        out.push_back(x);
        --value;
    }
}

namespace {

// The sign goes to bit 0: 3 gives 6 and -3 gives 7. Negating as unsigned avoids signed overflow
// for the lowest value.
std::uint64_t encode_move(std::int64_t move) {
    std::uint64_t magnitude = move < 0 ? 0 - static_cast<std::uint64_t>(move) : static_cast<std::uint64_t>(move);
    return magnitude << 1 | (move < 0 ? 1u : 0u);
}

// The length must be at least 1, since it is stored less one and 0 would wrap. Kind 1 with 4 bytes
// gives 3 << 2 | 1 = 13.
void put_action(Bytes& out, unsigned kind, std::uint64_t length) { put_bps_number(out, (length - 1) << 2 | kind); }

void put_u32le_at_end(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

Bytes build_bps(std::span<const std::uint8_t> source, std::span<const std::uint8_t> target,
                const std::vector<BpsAction>& actions, const BpsOptions& options) {
    Bytes out = to_bytes("BPS1");
    put_bps_number(out, options.source_size.value_or(source.size()));
    put_bps_number(out, options.target_size.value_or(target.size()));
    put_bps_number(out, options.metadata.size());
    out.insert(out.end(), options.metadata.begin(), options.metadata.end());
    for (const auto& action : actions) {
        if (auto* a = std::get_if<BpsSourceRead>(&action)) {
            put_action(out, 0, a->length);
        } else if (auto* b = std::get_if<BpsTargetRead>(&action)) {
            put_action(out, 1, b->bytes.size());
            out.insert(out.end(), b->bytes.begin(), b->bytes.end());
        } else if (auto* c = std::get_if<BpsSourceCopy>(&action)) {
            put_action(out, 2, c->length);
            put_bps_number(out, encode_move(c->move));
        } else if (auto* d = std::get_if<BpsTargetCopy>(&action)) {
            put_action(out, 3, d->length);
            put_bps_number(out, encode_move(d->move));
        } else if (auto* e = std::get_if<BpsRaw>(&action)) {
            out.insert(out.end(), e->bytes.begin(), e->bytes.end());
        }
    }
    put_u32le_at_end(out, reference_crc32(source));
    put_u32le_at_end(out, reference_crc32(target));
    // Has to come last, because it covers all bytes before it, the two other checksums included.
    put_u32le_at_end(out, reference_crc32(out));
    return out;
}

}  // namespace testkit

/*
 * Applies IPS, IPS32 and BPS patches to a file held in memory and returns a new buffer, leaving
 * the input as it was. An IPS patch is a list of records written over a copy of the file, and it
 * carries no checksum that is tested here. A BPS patch is a list of actions that build the output
 * from its start, framed by checksums of source, target and patch. Both check each length against
 * the bytes left before using it, and both cap the output with output_limit, so a tiny patch
 * cannot demand unbounded memory.
 */
#include "orvane_fs/patch.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <zlib.h>

namespace orvane_fs {
namespace {

FsError malformed(std::string_view why) { return FsError{FsError::MalformedPatch{why}}; }
FsError cut_short() { return malformed(reason::patch_cut_short); }
FsError too_much_memory() { return malformed(reason::patch_too_much_memory); }

// A file already larger than patch_output_limit may still be patched up to its own size; a smaller
// one may grow as far as that constant.
std::uint64_t output_limit(std::uint64_t input_size) { return std::max(input_size, patch_output_limit); }

bool starts_with(std::span<const std::uint8_t> bytes, std::uint64_t at, std::string_view text) {
    return at <= bytes.size() && text.size() <= bytes.size() - at &&
           std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// Does no bounds check: callers must have made sure that width bytes remain at this position.
std::uint64_t be(std::span<const std::uint8_t> bytes, std::uint64_t at, unsigned width) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | bytes[at + i];
    return v;
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// Moves a BPS relative offset by an encoded delta d: d >> 1, backwards when d
// is odd. Nothing when the offset would leave the 64-bit range.
std::optional<std::uint64_t> move_offset(std::uint64_t offset, std::uint64_t d) {
    // From offset 10, d = 5 is two back and gives 8, while d = 4 is two forward and gives 12.
    std::uint64_t distance = d >> 1;
    if (d & 1) {
        if (distance > offset) return std::nullopt;
        return offset - distance;
    }
    if (distance > UINT64_MAX - offset) return std::nullopt;
    return offset + distance;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    // crc32_z takes a size_t length, so a buffer over 4 GiB is not cut to 32 bits as it could be
    // with plain crc32.
    return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

FsResult<std::vector<std::uint8_t>> apply_ips(std::span<const std::uint8_t> patch,
                                              std::span<const std::uint8_t> file) {
    if (patch.size() <= 4) return std::unexpected(malformed(reason::not_ips));
    bool wide = false;
    if (starts_with(patch, 0, "IPS32")) {
        wide = true;
    } else if (!starts_with(patch, 0, "PATCH")) {
        return std::unexpected(malformed(reason::not_ips));
    }
    const unsigned offset_width = wide ? 4 : 3;
    // The marker is exactly as wide as an offset and stands where the next record's offset would,
    // so one length test covers both. It has to be tried first: the bytes of \"EOF\" are also a
    // valid offset, 0x454F46.
    const std::string_view end_marker = wide ? "EEOF" : "EOF";
    const std::uint64_t limit = output_limit(file.size());
    const std::uint64_t n = patch.size();

    std::vector<std::uint8_t> out(file.begin(), file.end());
    std::uint64_t at = 5;
    for (;;) {
        if (offset_width > n - at) return std::unexpected(cut_short());
        if (starts_with(patch, at, end_marker)) {
            at += end_marker.size();
            // Only the classic form carries a truncation length; a length
            // beyond the output leaves it as it is.
            if (!wide && n - at >= 3) {
                std::uint64_t keep = be(patch, at, 3);
                if (keep <= out.size()) out.resize(keep);
            }
            return out;
        }
        const std::uint64_t offset = be(patch, at, offset_width);
        at += offset_width;
        if (n - at < 2) return std::unexpected(cut_short());
        const std::uint64_t size = be(patch, at, 2);
        at += 2;
        std::uint64_t length = size;
        std::uint8_t fill = 0;
        // Size 0 announces a run: a 2-byte count and one fill byte follow. After offset 00 00 10,
        // the bytes 00 00 00 04 FF write FF at 16 to 19.
        if (size == 0) {
            if (n - at < 3) return std::unexpected(cut_short());
            length = be(patch, at, 2);
            fill = patch[at + 2];
            at += 3;
        }
        // Offsets have at most 32 bits and lengths 16: no overflow here.
        const std::uint64_t end = offset + length;
        // Refusals come before the resize, so a rejected record does not enlarge the buffer first.
        // A record that ends inside the current output needs no limit test.
        if (end > out.size() && end > limit) return std::unexpected(too_much_memory());
        if (size != 0 && size > n - at) return std::unexpected(cut_short());
        // A record may start beyond the current end; the gap before it is filled with zeros.
        if (end > out.size()) out.resize(end, 0);
        if (size != 0) {
            std::copy_n(patch.data() + at, size, out.data() + offset);
            at += size;
        } else {
            std::fill_n(out.data() + offset, length, fill);
        }
    }
}

// Seven bits per byte, lowest first, with the high bit set on the last byte. Each further byte
// also adds the current shift, so no value has two spellings: 0xFF is 127, 00 80 is 128 and 00 81
// is 256.
FsResult<std::uint64_t> read_bps_number(BpsCursor& cursor) {
    std::uint64_t value = 0;
    std::uint64_t shift = 1;
    for (;;) {
        if (cursor.position >= cursor.area.size()) return std::unexpected(cut_short());
        const std::uint8_t x = cursor.area[cursor.position++];
        std::uint64_t part = 0;
        if (__builtin_mul_overflow(std::uint64_t{x & 0x7Fu}, shift, &part) ||
            __builtin_add_overflow(value, part, &value))
            return std::unexpected(cut_short());
        if (x & 0x80) return value;
        // The shift grows by 7 bits a byte, so a number without an end byte stops here by the
        // tenth byte at the latest. Overflow is reported like a patch that was cut short.
        if (__builtin_mul_overflow(shift, std::uint64_t{128}, &shift) ||
            __builtin_add_overflow(value, shift, &value))
            return std::unexpected(cut_short());
    }
}

FsResult<std::vector<std::uint8_t>> apply_bps(std::span<const std::uint8_t> patch,
                                              std::span<const std::uint8_t> source) {
    // Sixteen bytes are the magic plus three checksums, which makes the subtractions from n below
    // valid.
    if (patch.size() < 16 || !starts_with(patch, 0, "BPS1")) return std::unexpected(malformed(reason::not_bps));
    const std::uint64_t n = patch.size();
    // The patch's own checksum covers all but its last 4 bytes. It is tested before the source's,
    // so a damaged patch is not mistaken for one meant for another file.
    if (crc32(patch.first(n - 4)) != le32(patch, n - 4)) return std::unexpected(malformed(reason::bps_damaged));
    if (crc32(source) != le32(patch, n - 12)) return std::unexpected(FsError{FsError::PatchForOtherVersion{}});
    const std::uint32_t target_crc = le32(patch, n - 8);

    // The area ends before the three checksums, so no number or literal data can be read out of
    // them. Reading starts behind the 4-byte magic.
    BpsCursor cursor{patch.first(n - 12), 4};
    auto source_size = read_bps_number(cursor);
    if (!source_size) return std::unexpected(source_size.error());
    auto target_size = read_bps_number(cursor);
    if (!target_size) return std::unexpected(target_size.error());
    auto metadata_size = read_bps_number(cursor);
    if (!metadata_size) return std::unexpected(metadata_size.error());
    if (*source_size != source.size()) return std::unexpected(FsError{FsError::PatchForOtherVersion{}});
    if (*target_size > output_limit(source.size())) return std::unexpected(too_much_memory());
    if (*metadata_size > cursor.area.size() - cursor.position) return std::unexpected(cut_short());
    // Metadata is stepped over without being looked at.
    cursor.position += *metadata_size;

    // Allocated once; no action may write past the target size, so a patch
    // cannot make the output grow beyond what it declared.
    std::vector<std::uint8_t> out;
    out.reserve(*target_size);
    // These two offsets live across actions: each copy moves its own from where the previous copy
    // of that kind ended.
    std::uint64_t source_offset = 0;
    std::uint64_t target_offset = 0;
    // The output never exceeds the target size, because each action asks here first; that keeps
    // the subtraction from wrapping.
    const auto room_for = [&](std::uint64_t length) { return length <= *target_size - out.size(); };

    while (cursor.position < cursor.area.size()) {
        auto word = read_bps_number(cursor);
        if (!word) return std::unexpected(word.error());
        // The low two bits pick the action and the rest is the length less one: a word of 9 is
        // kind 1 with length 3.
        const unsigned kind = *word & 3;
        const std::uint64_t length = (*word >> 2) + 1;  // w >> 2 is below 2^62: no overflow
        switch (kind) {
        case 0: {  // source read: the source's bytes at the same position
            // The position is shared with the output, so this fails once the output has grown past
            // the end of the source.
            const std::uint64_t at = out.size();
            if (at > source.size() || length > source.size() - at) return std::unexpected(cut_short());
            if (!room_for(length)) return std::unexpected(malformed(reason::bps_wrong_target));
            out.insert(out.end(), source.begin() + at, source.begin() + at + length);
            break;
        }
        case 1: {  // target read: bytes carried in the patch
            if (length > cursor.area.size() - cursor.position) return std::unexpected(cut_short());
            if (!room_for(length)) return std::unexpected(malformed(reason::bps_wrong_target));
            const auto* from = cursor.area.data() + cursor.position;
            out.insert(out.end(), from, from + length);
            cursor.position += length;
            break;
        }
        case 2: {  // source copy: from anywhere in the source
            auto d = read_bps_number(cursor);
            if (!d) return std::unexpected(d.error());
            auto moved = move_offset(source_offset, *d);
            if (!moved) return std::unexpected(cut_short());
            source_offset = *moved;
            if (source_offset > source.size() || length > source.size() - source_offset)
                return std::unexpected(cut_short());
            if (!room_for(length)) return std::unexpected(malformed(reason::bps_wrong_target));
            out.insert(out.end(), source.begin() + source_offset, source.begin() + source_offset + length);
            source_offset += length;
            break;
        }
        case 3: {  // target copy: from the output itself, byte by byte
            auto d = read_bps_number(cursor);
            if (!d) return std::unexpected(d.error());
            auto moved = move_offset(target_offset, *d);
            if (!moved) return std::unexpected(cut_short());
            target_offset = *moved;
            // Each byte copied is written before the next is read, so only
            // the first one must already be there.
            if (target_offset >= out.size()) return std::unexpected(cut_short());
            if (!room_for(length)) return std::unexpected(malformed(reason::bps_wrong_target));
            // The ranges may overlap, which repeats a pattern: with output \"AB\", offset 0 and
            // length 4 the result is \"ABABAB\". A block copy would read bytes that are not
            // written yet.
            for (std::uint64_t i = 0; i < length; ++i) out.push_back(out[target_offset + i]);
            target_offset += length;
            break;
        }
        }
    }
    // Actions may run out before the target is full, so the size is tested as well as the
    // checksum.
    if (out.size() != *target_size || crc32(out) != target_crc)
        return std::unexpected(malformed(reason::bps_wrong_target));
    return out;
}

}  // namespace orvane_fs

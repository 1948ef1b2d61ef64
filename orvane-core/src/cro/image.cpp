// One CRO image in guest memory: segments, preparation, exports, unrebasing
// and the fix levels.
#include "orvane_core/cro/image.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/log.h"

namespace orvane_core::cro {

namespace {

using memory::Memory;

// The offset fields preparation rebases, in order.
constexpr std::array<std::uint32_t, 18> offset_fields{0x84,  0xB0,  0xB8,  0xC0,  0xC8,  0xD0,  0xD8,  0xE0,  0xE8,
                                                      0xF0,  0xF8,  0x100, 0x108, 0x110, 0x118, 0x120, 0x128, 0x130};

// The tables whose entries hold offsets, and which words of an entry do.
struct RebasedTable {
    // Header offset of the table's address; cro_table reads the entry count from the word after
    // it.
    std::uint32_t field;
    std::uint32_t stride;
    // Signed so that -1 can mark an unused slot; shift_table_words skips negative slots.
    std::array<std::int8_t, 3> words;  // entry offsets; -1 ends the list
};
// Preparation and unrebasing both walk this list, so a word added here is shifted on the way in
// and restored on the way out. Words left out are not offsets: in an import module entry, the
// words at 8 and 16 are the counts of the lists that 4 and 12 point to, and the second word of a
// named export is a segment tag.
constexpr std::array<RebasedTable, 5> rebased_tables{{
    {header_named_exports, 8, {0, -1, -1}},
    {header_import_modules, 20, {0, 4, 12}},
    {header_named_imports, 8, {0, 4, -1}},
    {header_indexed_imports, 8, {4, -1, -1}},
    {header_anonymous_imports, 8, {4, -1, -1}},
}};

// A segment entry is three words: offset or address at 0, size at 4, kind at 8.
constexpr std::uint32_t segment_stride = 12;
// A relocation entry holds the target tag at 0, a type byte at 4, the index of the pointed-to
// segment at 5 and the addend at 8.
constexpr std::uint32_t relocation_stride = 12;

// Clamps before the cast, so a stored 7 reads as kind 3 and the enum cannot hold a larger value.
SegmentKind kind_of(std::uint32_t stored) { return static_cast<SegmentKind>(std::min<std::uint32_t>(stored, 3)); }

// Adds `delta` to the word at `address` unless it holds 0.
void shift_word(Memory& memory, std::uint32_t address, std::uint32_t delta) {
    // A zero stands for an absent table, as in cro_table, and has to stay zero in both directions.
    // The sum wraps at 32 bits, which is what lets a delta of 0u - base undo an earlier shift by
    // base.
    const std::uint32_t value = memory::read_u32(memory, address, 0);
    if (value != 0) memory::write_u32(memory, address, 0, value + delta);
}

// The delta is the base itself when preparing and 0u - base when unrebasing; `base` is the image's
// address in both cases.
void shift_offset_fields(Memory& memory, std::uint32_t base, std::uint32_t delta) {
    for (std::uint32_t field : offset_fields) shift_word(memory, base + field, delta);
}

// Finds the tables through the header, so the header fields must hold addresses, not offsets,
// while this runs: after shift_offset_fields when preparing, before it when unrebasing.
void shift_table_words(Memory& memory, CroImage image, std::uint32_t delta) {
    for (const RebasedTable& t : rebased_tables) {
        const CroTable table = cro_table(memory, image, t.field, t.stride);
        for (std::uint32_t i = 0; i < table.count; ++i) {
            for (std::int8_t word : t.words) {
                // For the second import module entry and word 12 this shifts the word at
                // table.address + 20 * 1 + 12, which is 32 bytes into the table.
                if (word >= 0) shift_word(memory, table.address + t.stride * i + word, delta);
            }
        }
    }
}

// Runs after the header is rebased, since cro_segment follows the segment table address stored
// there. The segment addresses it prints are still image offsets, because placement comes later.
void log_layout(Memory& memory, std::uint32_t base) {
    if (!platform::log::enabled(platform::log::Level::Debug, log_target)) return;
    const std::uint32_t count = memory::read_u32(memory, base, 0xCC);
    platform::log::debug(log_target,
                         "CRO 0x{:08X}: file size 0x{:X}, {} segments at 0x{:08X}, code 0x{:08X}+0x{:X}, "
                         "data 0x{:08X}+0x{:X}",
                         base, memory::read_u32(memory, base, header_file_size), count,
                         memory::read_u32(memory, base, header_segments), memory::read_u32(memory, base, header_code),
                         memory::read_u32(memory, base, header_code + 4), memory::read_u32(memory, base, header_data),
                         memory::read_u32(memory, base, header_data + 4));
    // The stored count comes from the guest, so the listing stops after 8 segments whatever it
    // says.
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(count, 8); ++i) {
        if (auto segment = cro_segment(memory, base, i)) {
            platform::log::debug(log_target, "  segment {}: {} at 0x{:08X}, 0x{:X} bytes", i, segment->kind,
                                 segment->address, segment->size);
        }
    }
}

// Moves the segments of a module (not the static one) to their places;
// gives where the Data segment lay in the image, 0 when none moved.
std::expected<std::uint32_t, CroError> place_segments(Memory& memory, CroImage image, const SegmentBuffers& buffers) {
    const std::uint32_t base = image.base;
    // Placement uses the clipped count, so entries beyond the image's end are neither read nor
    // written.
    const CroTable table = cro_table(memory, image, header_segments, segment_stride);
    std::uint32_t data_in_image = 0;
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const std::uint32_t entry = table.address + segment_stride * i;
        std::uint32_t offset = memory::read_u32(memory, entry, 0);
        const std::uint32_t size = memory::read_u32(memory, entry, 4);
        const SegmentKind kind = kind_of(memory::read_u32(memory, entry, 8));
        // An empty Data or Bss segment does not need a buffer; it drops to the last branch and is
        // rebased like code when its offset is not 0.
        if (kind == SegmentKind::Data && size != 0) {
            if (size > buffers.data_size) {
                platform::log::error(log_target, "CRO at 0x{:08X}: data segment is 0x{:X} bytes but only 0x{:X} were provided",
                                     base, size, buffers.data_size);
                return std::unexpected(CroError::BadSegment);
            }
            // Must be taken before `offset` is replaced. With base 0x100000 and offset 0x5000 this
            // gives 0x105000, while the entry itself receives the buffer's address.
            data_in_image = base + offset;
            offset = buffers.data_address;
        } else if (kind == SegmentKind::Bss && size != 0) {
            if (size > buffers.bss_size) {
                platform::log::error(log_target, "CRO at 0x{:08X}: BSS is 0x{:X} bytes but only 0x{:X} were provided",
                                     base, size, buffers.bss_size);
                return std::unexpected(CroError::BadSegment);
            }
            // The offset stored for a non-empty Bss is discarded; the guest's buffer replaces it.
            offset = buffers.bss_address;
        } else if (offset != 0) {
            offset += base;
            // A start exactly at the end is accepted: with base 0x100000 and size 0x3000, 0x103000
            // passes and 0x103001 fails.
            if (base + image.size < offset) {
                platform::log::error(log_target,
                                     "CRO at 0x{:08X}: segment {} ({}) starts at 0x{:08X}, past the end of the "
                                     "0x{:X}-byte module",
                                     base, i, kind, offset, image.size);
                // Nothing is rolled back on an error: the header stays rebased and the entries
                // handled before this one keep their new addresses.
                return std::unexpected(CroError::BadSegment);
            }
        }
        // The kind goes back clamped, so a later reader of guest memory sees the same kind that
        // was used here.
        memory::write_u32(memory, entry, 0, offset);
        memory::write_u32(memory, entry, 4, size);
        memory::write_u32(memory, entry, 8, static_cast<std::uint32_t>(kind));
    }
    return data_in_image;
}

// Needs the segment entries to hold their final addresses, as both the patched place and the
// symbol are taken from them. Entries with a bad target or source segment are skipped and the rest
// still apply.
void apply_internal_relocations(Memory& memory, CroImage image, std::uint32_t data_in_image) {
    const std::uint32_t base = image.base;
    const CroTable table = cro_table(memory, image, header_internal_relocations, relocation_stride);
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const std::uint32_t entry = table.address + relocation_stride * i;
        const std::uint32_t tag = memory::read_u32(memory, entry, 0);
        auto target = cro_segment(memory, base, tag & 0xF);
        // The low 4 bits of the tag pick the segment and the rest is the offset in it; an offset
        // equal to the size is already outside.
        if (!target || (tag >> 4) >= target->size) continue;
        auto pointed = cro_segment(memory, base, memory::interp_read8(memory, entry + 5));
        if (!pointed) continue;
        const std::uint32_t place = target->address + (tag >> 4);
        // For a Data segment the bytes to patch still lie in the image, while `place` is where
        // they will be used. With data_in_image 0x105000, a data buffer at 0x8000000 and offset
        // 0x10, the write goes to 0x105010 but a relative value is computed against 0x8000010.
        const std::uint32_t write_at = target->kind == SegmentKind::Data ? data_in_image + (tag >> 4) : place;
        apply_relocation(memory, write_at, relocation_kind(memory::interp_read8(memory, entry + 4)),
                         memory::read_u32(memory, entry, 8), pointed->address, place);
    }
}

}  // namespace

std::string to_string(SegmentKind kind) {
    switch (kind) {
        case SegmentKind::Code: return "Code";
        case SegmentKind::RoData: return "RoData";
        case SegmentKind::Data: return "Data";
        case SegmentKind::Bss: return "Bss";
    }
    return "Bss";
}

std::string to_string(CroError error) { return error == CroError::NotACro ? "NotACro" : "BadSegment"; }

// Cuts a guest-supplied count to the whole entries that fit between the table and the image's end.
// For a 0x1000-byte image at 0x100000, a table at 0x100FF0 with stride 8 has room for 16 / 8 = 2
// entries, so a count of 5 becomes 2. A table starting outside the image gets 0.
std::uint32_t entries_inside(CroImage image, std::uint32_t table, std::uint32_t count, std::uint32_t stride,
                             std::uint32_t header_offset) {
    // Summed in 64 bits so that an image near the top of the address space does not wrap to a
    // small end.
    const std::uint64_t end = std::uint64_t{image.base} + image.size;
    const std::uint64_t fit = table >= image.base && table <= end ? (end - table) / stride : 0;
    if (count <= fit) return count;
    platform::log::warn(log_target, "CRO at 0x{:08X}: the table at 0x{:X} runs past the module's end", image.base,
                        header_offset);
    // Here `fit` is below the 32-bit count, so the cast loses nothing.
    return static_cast<std::uint32_t>(fit);
}

// Expects a rebased header. An offset such as 0x400 would lie below a base of 0x100000 and yield
// no entries.
CroTable cro_table(Memory& memory, CroImage image, std::uint32_t field, std::uint32_t stride) {
    const std::uint32_t address = memory::read_u32(memory, image.base, field);
    const std::uint32_t count = memory::read_u32(memory, image.base, field + 4);
    // An absent table returns here, before entries_inside could warn about address 0.
    if (address == 0 || count == 0) return {};
    return {address, entries_inside(image, address, count, stride, field)};
}

// Gives the entry as it stands in guest memory, so the address is an image offset before
// place_segments and a real address after it.
std::optional<CroSegment> cro_segment(Memory& memory, std::uint32_t base, std::uint32_t index) {
    const std::uint32_t count = memory::read_u32(memory, base, 0xCC);
    if (index >= count) return std::nullopt;
    const std::uint32_t entry = memory::read_u32(memory, base, header_segments) + segment_stride * index;
    return CroSegment{memory::read_u32(memory, entry, 0), memory::read_u32(memory, entry, 4),
                      kind_of(memory::read_u32(memory, entry, 8))};
}

// Tag 0x1231 means offset 0x123 in segment 1. The offset must be below the segment's size, so an
// empty segment resolves nothing.
std::optional<std::uint32_t> resolve_tag(Memory& memory, std::uint32_t base, std::uint32_t tag) {
    auto segment = cro_segment(memory, base, tag & 0xF);
    if (!segment || (tag >> 4) >= segment->size) return std::nullopt;
    return segment->address + (tag >> 4);
}

std::string read_cro_name(Memory& memory, std::uint32_t address) {
    return memory::read_c_string(memory, address, name_limit);
}

std::string cro_module_name(Memory& memory, std::uint32_t base) {
    const std::uint32_t address = memory::read_u32(memory, base, header_module_name);
    return address == 0 ? std::string{} : read_cro_name(memory, address);
}

// The order matters: header fields first, because table lookups go through them, then segment
// placement, and relocations last, because they use the placed addresses. Exports and imports can
// be read once this succeeds.
std::expected<void, CroError> prepare_cro(Memory& memory, CroImage image, const SegmentBuffers& buffers,
                                          bool static_module) {
    const std::uint32_t base = image.base;
    std::array<std::uint8_t, 4> magic{};
    memory::read_bytes(memory, base + header_magic, magic);
    // Checked before the first write, so an image that is refused here stays unchanged.
    if (std::memcmp(magic.data(), "CRO0", 4) != 0 && std::memcmp(magic.data(), "CRS0", 4) != 0) {
        return std::unexpected(CroError::NotACro);
    }
    shift_offset_fields(memory, base, base);
    log_layout(memory, base);

    std::uint32_t data_in_image = 0;
    // The static module's segment entries are used as stored, which is why register_crs can pass
    // empty buffers.
    if (!static_module) {
        auto placed = place_segments(memory, image, buffers);
        if (!placed) return std::unexpected(placed.error());
        data_in_image = *placed;
    }
    shift_table_words(memory, image, base);
    apply_internal_relocations(memory, image, data_in_image);
    return {};
}

// Works on a prepared image: name words must be addresses already, and tags resolve to the
// segments' final places.
CroExports read_cro_exports(Memory& memory, CroImage image) {
    CroExports exports;
    const CroTable named = cro_table(memory, image, header_named_exports, 8);
    for (std::uint32_t i = 0; i < named.count; ++i) {
        const std::uint32_t entry = named.address + 8 * i;
        std::string name = read_cro_name(memory, memory::read_u32(memory, entry, 0));
        const std::uint32_t tag = memory::read_u32(memory, entry, 4);
        auto address = resolve_tag(memory, image.base, tag);
        if (!address) {
            platform::log::debug(log_target, "CRO export '{}' has an unresolvable segment tag 0x{:08X}", name, tag);
            // Dropped from the map, so an importer of this name goes on searching other modules.
            continue;
        }
        platform::log::trace(log_target, "CRO export '{}' -> 0x{:08X}", name, *address);
        // When a name occurs twice, the later entry replaces the earlier one.
        exports.named.insert_or_assign(std::move(name), *address);
    }
    const CroTable indexed = cro_table(memory, image, header_indexed_exports, 4);
    exports.indexed.reserve(indexed.count);
    for (std::uint32_t i = 0; i < indexed.count; ++i) {
        const std::uint32_t tag = memory::read_u32(memory, indexed.address, 4 * i);
        // Importers look exports up by position, so a tag that does not resolve still takes a
        // slot, with address 0, to keep the following indices right.
        exports.indexed.push_back(resolve_tag(memory, image.base, tag).value_or(0));
    }
    return exports;
}

// The position in the result is the segment index, which link_import_module takes from the low 4
// bits of a tag.
std::vector<std::uint32_t> segment_addresses(Memory& memory, CroImage image) {
    const CroTable table = cro_table(memory, image, header_segments, segment_stride);
    std::vector<std::uint32_t> addresses;
    addresses.reserve(table.count);
    for (std::uint32_t i = 0; i < table.count; ++i) {
        addresses.push_back(memory::read_u32(memory, table.address, segment_stride * i));
    }
    return addresses;
}

// Undoes the shifts in reverse order. The header goes last because cro_table needs its addresses
// to find the tables. A table whose count fix_cro set to 0 reads as empty here, so its entries are
// not shifted back.
void unrebase_cro(Memory& memory, CroImage image) {
    const std::uint32_t base = image.base;
    shift_table_words(memory, image, 0u - base);
    const CroTable table = cro_table(memory, image, header_segments, segment_stride);
    for (std::uint32_t i = 0; i < table.count; ++i) {
        const std::uint32_t entry = table.address + segment_stride * i;
        const std::uint32_t offset = memory::read_u32(memory, entry, 0);
        const SegmentKind kind = kind_of(memory::read_u32(memory, entry, 8));
        std::uint32_t restored = 0;
        // A code segment at 0x101000 in an image at 0x100000 gets its offset 0x1000 back; Bss
        // entries become 0.
        if (kind != SegmentKind::Bss && offset != 0) restored = offset - base;
        memory::write_u32(memory, entry, 0, restored);
    }
    shift_offset_fields(memory, base, 0u - base);
    memory::write_u32(memory, base, header_fixed_size, 0);
}

// Shrinks the image to what the chosen level keeps and returns that size. Tables from
// `first_cleared` onward in the header are dropped, so nothing may need them afterwards. A level
// outside 1 to 3 returns 0 and writes nothing.
std::uint32_t fix_cro(Memory& memory, CroImage image, std::uint32_t level) {
    std::uint32_t first_cleared = 0;
    switch (level) {
        case 1: first_cleared = 0x120; break;
        case 2: first_cleared = header_import_modules; break;
        case 3: first_cleared = header_named_exports; break;
        default: return 0;
    }
    // Bytes per element, in header order: slot t belongs to the field at header_module_name + 8 *
    // t. Slot 6, for example, has 20-byte entries at header_module_name + 0x30. Reordering the
    // list would give wrong table ends.
    constexpr std::array<std::uint32_t, 15> element_sizes{1, 12, 8, 4, 1, 8, 20, 12, 8, 8, 8, 1, 8, 12, 12};
    const std::uint32_t base = image.base;
    // Starts from the end of the code, so the code is counted as kept even when the remaining
    // tables all end before it.
    std::uint64_t end = std::uint64_t{memory::read_u32(memory, base, header_code)} +
                        memory::read_u32(memory, base, header_code + 4);
    for (std::uint32_t t = 0; t < element_sizes.size(); ++t) {
        const std::uint32_t field = header_module_name + 8 * t;
        if (field >= first_cleared) {
            // Just the count is cleared now; the address word waits until the fixed size is known.
            memory::write_u32(memory, base, field + 4, 0);
            continue;
        }
        const std::uint32_t count = memory::read_u32(memory, base, field + 4);
        if (count == 0) continue;
        // A kept table at 0x103000 with three 20-byte entries ends at 0x10303C; the furthest end
        // wins.
        end = std::max(end, memory::read_u32(memory, base, field) + std::uint64_t{count} * element_sizes[t]);
    }
    std::uint64_t fixed = end < base ? 0 : end - base;
    // Rounds up to a 4 KiB page, then caps at the image. An extent of 0x2345 becomes 0x3000, or
    // 0x2800 when the image is only that large.
    fixed = std::min<std::uint64_t>((fixed + 0xFFF) & ~std::uint64_t{0xFFF}, image.size);
    const auto fixed_size = static_cast<std::uint32_t>(fixed);
    // Dropped tables point at the end of the kept part and have a count of 0, so cro_table reports
    // them as empty.
    for (std::uint32_t field = first_cleared; field <= header_last_table; field += 8) {
        memory::write_u32(memory, base, field, base + fixed_size);
    }
    memory::write_u32(memory, base, header_fixed_size, fixed_size);
    return fixed_size;
}

}  // namespace orvane_core::cro

/*
 * Assembles NCCH containers in memory from plain specs: an optional extended header, ExeFS and
 * RomFS, laid one after another behind a 0x200-byte header. build_ncch drives the work: it packs
 * the code section, appends the parts at a running offset and fills in the header last, once
 * offsets and sizes are known. The offsets also go into the result, so a caller can find a part
 * without parsing the image. The builders write at fixed places in zeroed buffers, so a field left
 * out reads as zero.
 */
#include <stdexcept>

#include "testkit/dump_builder.h"

namespace testkit {
namespace {

constexpr std::uint64_t unit = 0x200;  // media unit
constexpr std::uint64_t access_descriptor_bytes = 0x400;

// Rounds up, so a part that ends inside a unit has that unit counted: 0x201 bytes give 2.
std::uint32_t units(std::uint64_t bytes) { return static_cast<std::uint32_t>(align_up(bytes, unit) / unit); }

}  // namespace

// Groups 0 to 7, each with all 24 low mask bits set. The result takes 8 of the 28 descriptor slots
// in build_exheader.
std::vector<std::uint32_t> all_svc_descriptors() {
    std::vector<std::uint32_t> out;
    for (unsigned group = 0; group < 8; ++group) out.push_back(svc_descriptor(group, 0xFFFFFF));
    return out;
}

Bytes build_exheader(const ExheaderSpec& s) {
    // The limits are the room between fixed offsets: 48 dependencies of 8 bytes fill 0x040 to
    // 0x1C0, 34 services of 8 bytes fill 0x250 to 0x360, and 28 descriptors of 4 bytes fill 0x370
    // to 0x3E0. A 49th dependency would be overwritten by the save data size.
    if (s.dependencies.size() > 48 || s.services.size() > 34 || s.descriptors.size() > 28)
        throw std::invalid_argument("exheader spec has too many entries");
    Bytes out(exheader_bytes, 0);
    put_text(out, 0x000, s.title, 8);
    put_u8(out, 0x00D, static_cast<std::uint8_t>((s.code_compressed ? 1 : 0) | (s.sd_application ? 2 : 0)));
    put_u16le(out, 0x00E, s.remaster_version);
    put_u32le(out, 0x010, s.text_address);
    put_u32le(out, 0x014, s.text_pages);
    put_u32le(out, 0x018, s.text_size);
    put_u32le(out, 0x01C, s.stack_size);
    put_u32le(out, 0x020, s.rodata_address);
    put_u32le(out, 0x024, s.rodata_pages);
    put_u32le(out, 0x028, s.rodata_size);
    put_u32le(out, 0x030, s.data_address);
    put_u32le(out, 0x034, s.data_pages);
    put_u32le(out, 0x038, s.data_size);
    put_u32le(out, 0x03C, s.bss_size);
    for (std::size_t i = 0; i < s.dependencies.size(); ++i) put_u64le(out, 0x040 + 8 * i, s.dependencies[i]);
    put_u64le(out, 0x1C0, s.save_data_size);
    put_u64le(out, 0x1C8, s.jump_id);
    put_u64le(out, 0x200, s.aci_program_id);
    put_u32le(out, 0x208, s.core_version);
    put_u8(out, 0x20C, s.flag1);
    put_u8(out, 0x20D, s.flag2);
    put_u8(out, 0x20E, s.flag0);
    put_u8(out, 0x20F, s.priority);
    for (std::size_t i = 0; i < s.services.size(); ++i) put_text(out, 0x250 + 8 * i, s.services[i], 8);
    put_u8(out, 0x36F, s.resource_limit_category);
    // Writes all 28 slots, because a free one has to hold unused_descriptor and not the buffer's
    // zero.
    for (std::size_t i = 0; i < 28; ++i)
        put_u32le(out, 0x370 + 4 * i, i < s.descriptors.size() ? s.descriptors[i] : unused_descriptor);
    return out;
}

Bytes build_exefs(const std::vector<ExefsSection>& sections) {
    if (sections.size() > 10) throw std::invalid_argument("an ExeFS holds at most ten sections");
    Bytes out(0x200, 0);
    // Section offsets count from the end of the header, so the first is 0 and its data lies at
    // 0x200. If that section has 0x210 bytes, the second gets offset 0x400.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        put_text(out, 0x10 * i, s.name, 8);
        put_u32le(out, 0x10 * i + 8, static_cast<std::uint32_t>(offset));
        put_u32le(out, 0x10 * i + 12, static_cast<std::uint32_t>(s.data.size()));
        // The hash at 0x1E0 - 0x20 i stays zero.
        put_bytes(out, 0x200 + offset, s.data);
        offset = align_up(offset + s.data.size(), 0x200);
    }
    out.resize(0x200 + offset, 0);
    return out;
}

BuiltNcch build_ncch(const NcchSpec& spec) {
    BuiltNcch built;
    std::optional<ExheaderSpec> exheader = spec.exheader;
    std::vector<ExefsSection> sections = spec.exefs;
    if (spec.compress_code) {
        for (auto& s : sections) {
            if (s.name != ".code") continue;
            // Without a packed result the section keeps its plain bytes and code_compressed stays
            // false, so the flag follows what was stored.
            if (auto packed = blz_compress(s.data)) {
                s.data = std::move(*packed);
                built.code_compressed = true;
            }
        }
    }
    // A flag the spec set itself survives, so a code section that comes already packed keeps its
    // mark.
    if (exheader) exheader->code_compressed = exheader->code_compressed || built.code_compressed;

    Bytes& out = built.bytes;
    out.assign(0x200, 0);
    std::uint64_t at = 0x200;
    if (exheader) {
        built.exheader_offset = at;
        put_bytes(out, at, build_exheader(*exheader));
        at += exheader_bytes + access_descriptor_bytes;  // the access descriptor stays zero
    }
    Bytes exefs;
    if (!sections.empty()) {
        exefs = build_exefs(sections);
        built.exefs_offset = at;
        // Repeats the placement rule of build_exefs, so the two must change together. The results
        // are positions in the whole image.
        std::uint64_t offset = 0;
        for (const auto& s : sections) {
            built.section_offsets.push_back(at + 0x200 + offset);
            offset = align_up(offset + s.data.size(), 0x200);
        }
        put_bytes(out, at, exefs);
        at += exefs.size();
    }
    BuiltRomfs romfs;
    if (spec.romfs) {
        romfs = build_romfs(*spec.romfs, spec.romfs_options);
        at = align_up(at, 0x1000);
        built.romfs_offset = at;
        built.level3_offset = at + romfs.level3_offset;
        put_bytes(out, at, romfs.bytes);
        at += romfs.bytes.size();
    }
    out.resize(align_up(out.size(), unit), 0);

    // Stored little-endian at 0x188, so bit 32 opens byte 0x18C, bit 40 opens byte 0x18D, and bits
    // 57 and 58 are masks 0x02 and 0x04 of byte 0x18F. Flags from the spec replace the derived
    // ones as a whole.
    std::uint64_t flags = 0;
    if (spec.flags) {
        flags = *spec.flags;
    } else {
        flags |= std::uint64_t{1} << 32;                      // platform: Old 3DS
        flags |= std::uint64_t{exheader ? 3u : 1u} << 40;     // content type: data, executable
        flags |= std::uint64_t{1} << 58;                      // no crypto
        if (!spec.romfs) flags |= std::uint64_t{1} << 57;     // no RomFS
    }

    put_text(out, 0x100, "NCCH", 4);
    put_u32le(out, 0x104, units(out.size()));
    put_u64le(out, 0x108, spec.partition_id);
    put_text(out, 0x110, spec.maker_code, 2);
    put_u16le(out, 0x112, spec.ncch_version);
    put_u64le(out, 0x118, spec.program_id);
    put_text(out, 0x150, spec.product_code, 16);
    put_u32le(out, 0x180, exheader ? static_cast<std::uint32_t>(exheader_bytes) : 0);
    put_u64le(out, 0x188, flags);
    if (!exefs.empty()) {
        put_u32le(out, 0x1A0, units(built.exefs_offset));
        put_u32le(out, 0x1A4, units(exefs.size()));
        put_u32le(out, 0x1A8, 1);  // the hashed region: the ExeFS header
    }
    if (spec.romfs) {
        put_u32le(out, 0x1B0, units(built.romfs_offset));
        put_u32le(out, 0x1B4, units(romfs.bytes.size()));
        // Header and master hash, rounded up: a hash size of 0x20 gives 0x80 bytes, which is one
        // unit.
        put_u32le(out, 0x1B8, units(0x60 + std::uint64_t{spec.romfs_options.master_hash_size}));
    }
    return built;
}

}  // namespace testkit

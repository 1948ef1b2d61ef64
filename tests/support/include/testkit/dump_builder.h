#pragma once
// Builds game dumps from their formats, for tests and the pack-title tool:
// NCCH partitions (header, extended header, ExeFS, RomFS), NCSD cartridge
// images and CIA archives. Results are plain bytes with the positions of
// their parts, so tests can damage them (overwrite fields, cut them short).
// Hashes and signatures stay zero.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testkit/blz_encoder.h"
#include "testkit/dump_bytes.h"
#include "testkit/romfs_writer.h"
#include "testkit/smdh_builder.h"

namespace testkit {

inline constexpr std::uint64_t default_title_id = 0x0004000000F1A200;
inline constexpr std::uint32_t unused_descriptor = 0xFFFFFFFF;

// Kernel capability descriptors.
constexpr std::uint32_t svc_descriptor(unsigned group, std::uint32_t bits) {
    return 0xF0000000u | (group & 7) << 24 | (bits & 0xFFFFFF);
}
constexpr std::uint32_t kernel_version_descriptor(std::uint16_t version) { return 0xFC000000u | version; }
constexpr std::uint32_t handle_table_descriptor(std::uint32_t size) { return 0xFE000000u | (size & 0x3FF); }
// `memory_type` as stored: 1 application, 2 system, 3 base.
constexpr std::uint32_t kernel_flags_descriptor(std::uint8_t memory_type, bool shared_device_memory) {
    return 0xFF000000u | std::uint32_t{memory_type & 0xFu} << 8 | (shared_device_memory ? 1u << 6 : 0u);
}
// Eight descriptors that enable every supervisor call 0 to 191.
std::vector<std::uint32_t> all_svc_descriptors();

// The extended header's fields, as stored.
struct ExheaderSpec {
    std::string title = "test";
    bool code_compressed = false;  // the NCCH builder sets it when it compresses ".code"
    bool sd_application = false;
    std::uint16_t remaster_version = 0;
    std::uint32_t text_address = 0x00100000;
    std::uint32_t text_pages = 0;
    std::uint32_t text_size = 0;
    std::uint32_t stack_size = 0x4000;
    std::uint32_t rodata_address = 0;
    std::uint32_t rodata_pages = 0;
    std::uint32_t rodata_size = 0;
    std::uint32_t data_address = 0;
    std::uint32_t data_pages = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_size = 0;
    std::vector<std::uint64_t> dependencies;  // up to 48
    std::uint64_t save_data_size = 0;
    std::uint64_t jump_id = 0;
    std::uint64_t aci_program_id = 0;
    std::uint32_t core_version = 2;
    std::uint8_t flag1 = 0;  // byte 0x20C
    std::uint8_t flag2 = 0;  // byte 0x20D
    std::uint8_t flag0 = 0;  // byte 0x20E: ideal processor, affinity mask, system mode << 4
    std::uint8_t priority = 0x30;
    std::vector<std::string> services;  // up to 34, eight bytes each
    std::uint8_t resource_limit_category = 0;
    std::vector<std::uint32_t> descriptors;  // up to 28; the other slots are unused
};

inline constexpr std::size_t exheader_bytes = 0x400;
// The 0x400-byte extended header (the access descriptor that follows it in
// an NCCH is not part of it).
Bytes build_exheader(const ExheaderSpec& spec);

struct ExefsSection {
    std::string name;
    Bytes data;
};

// Ten entries at most; each section starts at a multiple of 0x200 after the
// 0x200-byte header.
Bytes build_exefs(const std::vector<ExefsSection>& sections);

struct NcchSpec {
    std::uint64_t partition_id = default_title_id;
    std::uint64_t program_id = default_title_id;
    std::string maker_code = "00";
    std::uint16_t ncch_version = 2;
    std::string product_code = "CTR-P-TEST";
    // Nothing: platform Old 3DS, content type data + executable (data only
    // without an extended header), no crypto, and no RomFS when there is none.
    std::optional<std::uint64_t> flags;
    std::optional<ExheaderSpec> exheader;
    std::vector<ExefsSection> exefs;
    // Compresses the ".code" section (and marks the extended header) when
    // that makes it shorter.
    bool compress_code = false;
    std::optional<std::vector<RomfsFile>> romfs;
    RomfsOptions romfs_options;
};

struct BuiltNcch {
    Bytes bytes;
    // From the NCCH's start; 0 when absent.
    std::uint64_t exheader_offset = 0;
    std::uint64_t exefs_offset = 0;
    std::uint64_t romfs_offset = 0;
    std::uint64_t level3_offset = 0;
    bool code_compressed = false;
    std::vector<std::uint64_t> section_offsets;  // one per ExeFS section
};

BuiltNcch build_ncch(const NcchSpec& spec);

struct NcsdSpec {
    std::uint64_t media_id = default_title_id;
    std::array<Bytes, 8> partitions;  // empty: unused slot
    std::array<std::uint8_t, 8> fs_types{};
    std::array<std::uint8_t, 8> crypt_types{};
    std::uint64_t first_partition_offset = 0x4000;
};

struct BuiltNcsd {
    Bytes bytes;
    std::array<std::uint64_t, 8> partition_offsets{};  // 0 for unused slots
};

BuiltNcsd build_ncsd(const NcsdSpec& spec);

struct CiaContent {
    std::uint32_t id = 0;
    std::uint16_t index = 0;
    std::uint16_t type = 0;  // bit 0: encrypted
    Bytes data;
    bool present = true;  // set in the bitmap, and its bytes written
};

struct CiaSpec {
    std::uint32_t cert_chain_size = 0xA00;
    std::uint32_t ticket_size = 0x350;
    std::uint32_t tmd_signature_type = 0x00010004;
    std::uint64_t title_id = default_title_id;
    std::uint16_t title_version = 0;
    std::vector<CiaContent> contents;
    // The SMDH put at meta + 0x400; no meta section when absent.
    std::optional<Bytes> meta_smdh;
    // The meta size the header states (the section is always written whole).
    std::uint32_t meta_size = 0x3AC0;
};

struct BuiltCia {
    Bytes bytes;
    std::uint64_t tmd_offset = 0;
    std::uint64_t tmd_header_offset = 0;  // after the signature block
    std::uint64_t content_offset = 0;
    std::vector<std::uint64_t> content_offsets;  // where each content's bytes start
    std::vector<std::uint64_t> record_offsets;   // each content chunk record
    std::uint64_t meta_offset = 0;
};

// Signature block size by type: 0x240, 0x140 or 0x80 (types 0-5; others by
// their low 16 bits modulo 3, so a damaged type still gets a layout).
std::uint64_t tmd_signature_block_size(std::uint32_t type);

BuiltCia build_cia(const CiaSpec& spec);

}  // namespace testkit

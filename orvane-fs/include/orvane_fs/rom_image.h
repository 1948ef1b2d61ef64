#pragma once
// RomImage: an opened game. The executable NCCH of a dump with its parsed
// header, extended header, ExeFS table and RomFS, over the shared mapping of
// the dump, plus what is attached while the title boots: an update's own
// image and the layered RomFS of the title's mods. It keeps no record of the
// container the NCCH came from.
//
// Also here: the two container searches that need the NCCH and RomFS
// readers, `content_romfs_range` and `find_child_cia`.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_fs/cia.h"
#include "orvane_fs/error.h"
#include "orvane_fs/exefs.h"
#include "orvane_fs/exheader.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/ncch.h"
#include "orvane_fs/romfs.h"

namespace orvane_fs {

// The title's mods laid over its RomFS; built elsewhere and never changed
// once built.
struct LayeredRomfs;
struct AttachedUpdate;

// One of the code set's three parts as the extended header describes it.
struct CodeSegment {
    std::uint32_t address = 0;
    std::uint32_t pages = 0;  // 4 KiB pages
    std::uint32_t size = 0;   // bytes
    bool operator==(const CodeSegment&) const = default;
};

struct RomImage {
    NcchHeader ncch;
    // Replaced by the update's on `attach_update_image`, and by a mod's
    // "exheader.bin" through the mod loader.
    Exheader exheader;
    std::vector<ExefsEntry> exefs;
    // Absent when the NCCH has none or marks it as not mounted.
    std::optional<RomfsLevel3> romfs;
    SharedDump mapping;
    std::uint64_t ncch_offset = 0;
    std::uint64_t exefs_start = 0;  // ncch_offset + the header's exefs_offset
    std::shared_ptr<const LayeredRomfs> layered;
    std::unique_ptr<AttachedUpdate> update;
    // The opened NCCH's own flag; it stays when the extended header is replaced.
    bool code_compressed = false;

    // What the boot and the loaders read, from the header (the base's own)
    // and from the extended header (the update's once one is attached).
    const std::string& maker_code() const { return ncch.maker_code; }
    const std::string& product_code() const { return ncch.product_code; }
    std::uint64_t program_id() const { return ncch.program_id; }
    std::uint16_t ncch_version() const { return ncch.ncch_version; }
    // Flag byte 4: 1 for an Old 3DS title, 2 for a New 3DS title.
    std::uint8_t platform() const { return static_cast<std::uint8_t>(ncch.flags >> 32); }
    const std::string& exheader_title() const { return exheader.title; }
    std::uint16_t remaster_version() const { return exheader.remaster_version; }
    CodeSegment text() const { return {exheader.text_address, exheader.text_pages, exheader.text_size}; }
    CodeSegment rodata() const { return {exheader.rodata_address, exheader.rodata_pages, exheader.rodata_size}; }
    CodeSegment data() const { return {exheader.data_address, exheader.data_pages, exheader.data_size}; }
    std::uint32_t stack_size() const { return exheader.stack_size; }
    std::uint32_t bss_size() const { return exheader.bss_size; }
    std::uint8_t priority() const { return exheader.priority; }
    std::uint8_t ideal_processor() const { return exheader.ideal_processor; }
    std::uint8_t memory_mode() const { return exheader.memory_mode; }
    std::uint16_t kernel_version() const { return exheader.kernel_version; }
    // 0 application, 1 system, 2 base.
    std::uint8_t memory_region() const { return exheader.memory_type; }
    bool shared_device_memory() const { return exheader.shared_device_memory; }
};

// An attached update: its own image on its own mapping, and the update CIA's
// title id and version.
struct AttachedUpdate {
    RomImage image;
    std::uint64_t title_id = 0;
    std::uint16_t title_version = 0;
};

// Where a range of the dump lies.
struct DumpRange {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    bool operator==(const DumpRange&) const = default;
};

inline constexpr std::uint64_t exheader_offset_in_ncch = 0x200;
// Header and extended header: what an NCCH must have to be opened.
inline constexpr std::uint64_t ncch_min_size = 0x600;

// Opens the NCCH at `ncch_offset` in the dump; the image keeps the reference.
FsResult<RomImage> open_ncch(SharedDump dump, std::uint64_t ncch_offset);

// A section's bytes in the dump, the update's first when one is attached;
// nothing when no entry has the name or its range does not lie in the dump.
std::optional<std::span<const std::uint8_t>> exefs_section(const RomImage& image, std::string_view name);

// The 0x400 raw extended-header bytes, the update's when one is attached.
std::span<const std::uint8_t> exheader_bytes(const RomImage& image);

// The image's own ".code" (never the update's), decompressed when the opened
// NCCH says so, as a new buffer.
FsResult<std::vector<std::uint8_t>> exefs_code(const RomImage& image);

// The base takes the update's extended header and keeps the update, dropping
// one attached before; its header, ExeFS table, RomFS, layered RomFS and
// `code_compressed` stay its own.
void attach_update_image(RomImage& base, AttachedUpdate update);

// The level-3 area of a CIA content's RomFS in the dump: nothing when the
// content is absent, not in the file, encrypted, without a RomFS or damaged.
std::optional<DumpRange> content_romfs_range(std::span<const ContentRecord> contents, const MappedDump& dump,
                                             std::uint16_t index);

// The first CIA file in the RomFS of a cartridge image's partition 2 (the
// Download Play child), searched depth first with the last subdirectory
// first. The caller checks that the range lies within `data`.
std::optional<DumpRange> find_child_cia(std::span<const std::uint8_t> data);

// A RomFS error met while opening an NCCH, as `RomfsUnreadable`.
FsError romfs_unreadable(const FsError& error);

}  // namespace orvane_fs

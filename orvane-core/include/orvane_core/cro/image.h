#pragma once
// CRO modules and the static module (CRS) as they lie in guest memory: the
// header's offset fields, segment tags, the export, import and relocation
// tables, and the operations on one image. Preparing an image turns its
// offsets into guest addresses in place; unrebasing turns them back.
//
// Every count comes from the guest, so every table walk stops at the first
// entry that would reach past the module's end (base + size), with one
// warning per table. Reads of unmapped memory give 0; writes go through the
// write paths so watches and write generations see them, except the
// relocation write, which may patch read-only code.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/memory/memory.h"

namespace orvane_core::cro {

inline constexpr char log_target[] = "orvane_core::cro";

// Header fields.
inline constexpr std::uint32_t header_magic = 0x80;
inline constexpr std::uint32_t header_name = 0x84;
inline constexpr std::uint32_t header_next = 0x88;
inline constexpr std::uint32_t header_previous = 0x8C;
inline constexpr std::uint32_t header_file_size = 0x90;
inline constexpr std::uint32_t header_fixed_size = 0x98;
inline constexpr std::uint32_t header_handler = 0xAC;
inline constexpr std::uint32_t header_code = 0xB0;
inline constexpr std::uint32_t header_data = 0xB8;
inline constexpr std::uint32_t header_module_name = 0xC0;
inline constexpr std::uint32_t header_segments = 0xC8;
inline constexpr std::uint32_t header_named_exports = 0xD0;
inline constexpr std::uint32_t header_indexed_exports = 0xD8;
inline constexpr std::uint32_t header_import_modules = 0xF0;
inline constexpr std::uint32_t header_import_patches = 0xF8;
inline constexpr std::uint32_t header_named_imports = 0x100;
inline constexpr std::uint32_t header_indexed_imports = 0x108;
inline constexpr std::uint32_t header_anonymous_imports = 0x110;
inline constexpr std::uint32_t header_internal_relocations = 0x128;
inline constexpr std::uint32_t header_last_table = 0x130;

// Names are read up to the first NUL or unmapped page, at most this long.
inline constexpr std::uint32_t name_limit = 512;
// A relocation batch without an end marker stops this far past its start.
inline constexpr std::uint32_t batch_limit = 0xC000;

enum class SegmentKind : std::uint8_t { Code = 0, RoData = 1, Data = 2, Bss = 3 };

enum class CroError : std::uint8_t { NotACro = 0, BadSegment = 2 };

struct RelocationKind {
    enum Value : std::uint8_t {
        Nothing,
        AbsoluteAddress,
        RelativeAddress,
        ThumbBranch,
        ArmBranch,
        ModifyArmBranch,
        AlignedRelativeAddress,
        Unknown,
    };
    Value value = Nothing;
    std::uint8_t raw = 0;  // the type byte, printed for Unknown
    bool operator==(const RelocationKind&) const = default;
};

// 0 Nothing, 2 and 10 AbsoluteAddress, 3 RelativeAddress, 4 ThumbBranch,
// 5 ArmBranch, 6 ModifyArmBranch, 42 AlignedRelativeAddress, else Unknown.
RelocationKind relocation_kind(std::uint8_t raw);

std::string to_string(SegmentKind kind);
std::string to_string(CroError error);
// "Unknown(28)" for an unknown type byte 28.
std::string to_string(RelocationKind kind);

// A module image: where it lies and how many bytes the request gave it.
struct CroImage {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
};

struct CroSegment {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    SegmentKind kind = SegmentKind::Code;
    bool operator==(const CroSegment&) const = default;
};

struct CroExports {
    std::unordered_map<std::string, std::uint32_t> named;
    std::vector<std::uint32_t> indexed;  // 0 for an unresolvable tag
};

// Where the Data and BSS segments of a module go.
struct SegmentBuffers {
    std::uint32_t data_address = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_address = 0;
    std::uint32_t bss_size = 0;
};

// Segment `index` of the module; none at or past the segment count. Kinds
// above 3 read as Bss.
std::optional<CroSegment> cro_segment(memory::Memory& memory, std::uint32_t base, std::uint32_t index);
// The address a segment tag names (bits 0-3 the segment, bits 4-31 the
// offset), when the segment exists and the offset lies below its size.
std::optional<std::uint32_t> resolve_tag(memory::Memory& memory, std::uint32_t base, std::uint32_t tag);
// A name as text (see `name_limit`).
std::string read_cro_name(memory::Memory& memory, std::uint32_t address);
// The name the module header at 0xC0 points at; empty when the field is 0.
std::string cro_module_name(memory::Memory& memory, std::uint32_t base);

// Validates and rebases the image in place, moves a Data segment's place to
// its buffer and applies the internal relocations. On BadSegment the image
// stays as far as preparation got.
std::expected<void, CroError> prepare_cro(memory::Memory& memory, CroImage image, const SegmentBuffers& buffers,
                                          bool static_module);

// Writes one relocated word at `address`: S + A, S + A - P or nothing.
void apply_relocation(memory::Memory& memory, std::uint32_t address, RelocationKind kind, std::uint32_t addend,
                      std::uint32_t symbol, std::uint32_t place);
// Applies the batch of patches at `batch` against `symbol` and stores
// `resolved` as the batch's resolved flag.
void apply_relocation_batch(memory::Memory& memory, std::uint32_t base, std::uint32_t batch, std::uint32_t symbol,
                            std::uint8_t resolved);
// Points every import patch at the module's unresolved-symbol handler and
// clears every resolved flag.
void reset_cro_imports(memory::Memory& memory, CroImage image);
CroExports read_cro_exports(memory::Memory& memory, CroImage image);
std::vector<std::uint32_t> segment_addresses(memory::Memory& memory, CroImage image);
// Undoes `prepare_cro`'s rebasing and clears the fixed size.
void unrebase_cro(memory::Memory& memory, CroImage image);
// Trims a linked image to the tables its fix level keeps (1 to 3; any other
// level changes nothing) and gives the fixed size, 0 for none.
std::uint32_t fix_cro(memory::Memory& memory, CroImage image, std::uint32_t level);

// Table walks bounded by the module. The number of whole `stride`-byte
// entries of the table at `table` that lie inside the image, at most
// `count`; warns once when the table reaches further. `header_offset` names
// the table in the warning.
std::uint32_t entries_inside(CroImage image, std::uint32_t table, std::uint32_t count, std::uint32_t stride,
                             std::uint32_t header_offset);

struct CroTable {
    std::uint32_t address = 0;
    std::uint32_t count = 0;
};
// The table whose address and count lie at header `field` and `field + 4`,
// cut to the entries inside the image; empty when either word is 0.
CroTable cro_table(memory::Memory& memory, CroImage image, std::uint32_t field, std::uint32_t stride);

}  // namespace orvane_core::cro

template <>
struct fmt::formatter<orvane_core::cro::SegmentKind> : fmt::formatter<std::string_view> {
    auto format(orvane_core::cro::SegmentKind kind, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvane_core::cro::to_string(kind), ctx);
    }
};
template <>
struct fmt::formatter<orvane_core::cro::CroError> : fmt::formatter<std::string_view> {
    auto format(orvane_core::cro::CroError error, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvane_core::cro::to_string(error), ctx);
    }
};
template <>
struct fmt::formatter<orvane_core::cro::RelocationKind> : fmt::formatter<std::string_view> {
    auto format(orvane_core::cro::RelocationKind kind, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvane_core::cro::to_string(kind), ctx);
    }
};

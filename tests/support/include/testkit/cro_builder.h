#pragma once
// Builds CRO module and "static.crs" bytes from lists of segments, exports,
// imports and patches, for the recompiler's and the module loader's tests.
// The result is plain bytes with the positions of its parts, so tests can
// damage it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testkit/dump_bytes.h"

namespace testkit {

struct CroSegmentSpec {
    std::uint32_t kind = 0;  // 0: code
    Bytes data;              // placed in the file; its size is the segment's
    // For "static.crs" and damaged modules: the offset and size written into
    // the table instead of those of `data`.
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> size;
};

struct CroExportSpec {
    std::string name;
    std::uint32_t tag = 0;
};

struct CroPatchSpec {
    std::uint32_t target = 0;  // segment tag of the patched word
    std::uint8_t kind = 2;
    std::uint8_t segment = 0;  // the segment the value refers to
    std::uint32_t addend = 0;
};

// A run of import patches the loader applies together; the builder sets
// the last flag on the final patch (`segment` is not written).
using CroBatchSpec = std::vector<CroPatchSpec>;

struct CroNamedImportSpec {
    std::string name;
    CroBatchSpec batch;
};

// An import of an import module: an index into the exporter's indexed
// exports, or a segment tag in the exporter (anonymous).
struct CroListedImportSpec {
    std::uint32_t word = 0;
    CroBatchSpec batch;
};

struct CroImportSpec {
    std::string module;
    std::vector<std::uint32_t> tags;  // anonymous imports without a batch
    std::vector<CroListedImportSpec> indexed;
    std::vector<CroListedImportSpec> anonymous;  // after `tags`
};

struct CroSpec {
    std::string name = "module";
    std::string magic = "CRO0";  // "CRS0" for a static module
    std::uint32_t handler = 0;   // segment tag of the unresolved-symbol handler
    std::vector<CroSegmentSpec> segments;
    std::vector<CroExportSpec> named_exports;
    std::vector<std::uint32_t> indexed_exports;
    std::vector<CroImportSpec> imports;
    std::vector<CroPatchSpec> import_patches;
    std::vector<CroPatchSpec> relocation_patches;
    std::vector<CroNamedImportSpec> named_imports;
};

struct BuiltCro {
    Bytes bytes;
    std::vector<std::uint32_t> segment_offsets;  // where each segment's data starts
    // Where each batch starts: those of the named imports, then those of
    // every import module's indexed imports, then of their anonymous ones.
    std::vector<std::uint32_t> batch_offsets;
};

// Segment tags: bits 0-3 the segment index, bits 4-31 the offset in it.
constexpr std::uint32_t cro_tag(std::uint32_t segment, std::uint32_t offset) { return offset << 4 | (segment & 0xF); }

// The header is 0x138 bytes (the magic at 0x80, the file size at 0x90, the
// first code and data segments at 0xB0 and 0xB8); segment data follows at
// 16-byte boundaries, then the tables and the strings.
BuiltCro build_cro(const CroSpec& spec);

}  // namespace testkit

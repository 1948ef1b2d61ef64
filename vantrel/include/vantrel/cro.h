#pragma once
// CRO modules and "static.crs" as the recompiler reads them: segments,
// exports, imports and the patches the module loader applies. Nothing here
// fails loudly or logs: a file that cannot be read or parsed is absent.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/rom.h"

namespace vantrel {

// A segment tag names a place in a module: bits 0-3 the segment index,
// bits 4-31 the offset in that segment.
struct CroSegment {
    std::uint32_t offset = 0;  // a file offset; an executable address in "static.crs"
    std::uint32_t size = 0;
    std::uint32_t kind = 0;  // 0: code
    bool operator==(const CroSegment&) const = default;
};

struct CroExport {
    std::string name;
    std::uint32_t tag = 0;
    bool operator==(const CroExport&) const = default;
};

struct CroPatch {
    std::uint32_t target = 0;   // segment tag of the patched word
    std::uint32_t segment = 0;  // the segment the patched value refers to
    std::uint32_t addend = 0;
    std::uint8_t kind = 0;  // 2 and 38 write an absolute 32-bit address
    bool operator==(const CroPatch&) const = default;
};

struct CroImport {
    std::string module;  // the exporting module's name
    std::uint32_t tag = 0;  // a place in the exporting module
    bool operator==(const CroImport&) const = default;
};

struct CroModule {
    std::string name;
    std::vector<CroSegment> segments;
    std::vector<CroExport> named_exports;
    std::vector<std::uint32_t> indexed_exports;
    std::vector<CroPatch> relocation_patches;
    std::vector<CroPatch> import_patches;
    std::vector<CroImport> imports;
    bool operator==(const CroModule&) const = default;
};

struct ModuleFile {
    CroModule module;
    Bytes bytes;  // the whole file: the module's code image is cut from it
};

// The build's replacement RomFS files (from the title's update or mods).
class FileSource {
public:
    virtual ~FileSource() = default;
    // A copy of the file at a RomFS path, or nothing.
    virtual std::optional<Bytes> read(std::string_view path) const = 0;
};

// A ".cro" file the RomFS walk found.
struct FoundModuleFile {
    std::string path;
    std::uint64_t data_offset = 0;  // from the RomFS's data offset
    std::uint64_t data_size = 0;
};

// A RomFS may list any number of modules over one large extent of the dump;
// these bound what is kept. Real titles' modules are a few MiB.
struct ModuleLimits {
    std::uint64_t file_bytes = std::uint64_t{128} << 20;  // like the bound on compressed code
    std::uint64_t total_bytes = std::uint64_t{1} << 30;
};

std::optional<CroModule> read_cro(std::span<const std::uint8_t> bytes);
// The entries of one table, or nothing when a header word or an entry lies
// outside the file. A count of 0 gives an empty table whatever the offset.
std::optional<std::vector<std::span<const std::uint8_t>>> cro_table(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t offset_word,
                                                                    std::uint32_t count_word,
                                                                    std::uint32_t entry_size);
std::string cro_string(std::span<const std::uint8_t> bytes, std::uint64_t offset);
std::vector<CroPatch> read_patches(std::span<const std::span<const std::uint8_t>> entries);

std::optional<ModuleFile> read_module_file(const FileSource* source, const Dump& dump, const FoundModuleFile& found,
                                           std::uint64_t max_file_bytes = ModuleLimits{}.file_bytes);
std::vector<ModuleFile> collect_modules(std::span<const FoundModuleFile> found, const FileSource* source,
                                        const Dump& dump, ModuleLimits limits = {});
std::optional<CroModule> read_static_crs(const Dump& dump, const FileSource* source,
                                         std::uint64_t max_file_bytes = ModuleLimits{}.file_bytes);

// The address a segment tag names: index below the segment count, offset
// below that segment's size, and (when `code_only`) the segment of kind 0.
std::optional<std::uint32_t> resolve_tag(const CroModule& module, std::uint32_t tag, bool code_only);

}  // namespace vantrel

#pragma once
// Code images: the executable's text, or one CRO module's code segment, with
// the addresses known to start code and, for a module, the code words that
// the module loader rewrites when it places the module.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

// Why an address is a candidate start. The values are fixed: discovery and
// code generation compare them as numbers.
enum class StartKind : std::uint8_t {
    EntryPoint = 0,
    Call = 1,
    DataPointer = 2,
    Export = 3,
    Relocation = 4,
    Import = 5,
    Gap = 6,
    Override = 7,
    Hint = 8,
};

struct ImageStart {
    std::uint32_t address = 0;
    StartKind kind = StartKind::EntryPoint;
    bool operator==(const ImageStart&) const = default;
};

struct CodeImage {
    std::string name;  // "executable", or the module's own name
    // Modules only: positions of the code words an absolute patch rewrites.
    std::optional<std::set<std::uint32_t>> relocated;
    std::vector<std::uint8_t> code;
    std::uint32_t base = 0;  // a module's addresses are offsets in its file
    std::vector<ImageStart> starts;  // in the order found; duplicates kept
};

// Defined with the readers that make them (cro.h, rom.h).
struct CroModule;
struct ModuleFile;
struct CodeSegments;

// Every named export, then every indexed export, whose tag names a place in
// a code segment.
std::vector<std::uint32_t> export_starts(const CroModule& module);

// The places a list of modules (then "static.crs", when given) import from
// `wanted`, one per call, in table order; a place named twice comes twice.
class NamedImportWalk {
public:
    NamedImportWalk(std::span<const CroModule* const> modules, const CroModule* static_module, const CroModule& wanted);
    std::optional<std::uint32_t> next();

private:
    std::span<const CroModule* const> modules_;
    const CroModule* static_module_;
    const CroModule& wanted_;
    std::size_t module_ = 0;  // modules_.size() is the static module
    std::size_t record_ = 0;
};
// Every place the walk gives, in order.
std::vector<std::uint32_t> find_named(std::span<const CroModule* const> modules, const CroModule* static_module,
                                      const CroModule& wanted);
// The import starts of `target`: what every module file (then the static
// module, when there is one) imports from it.
std::vector<std::uint32_t> import_starts(std::span<const ModuleFile> files, const CroModule* static_module,
                                         const CroModule& target);

// The places in [start, end) whose four bytes a patch of kind 2 or 38
// (relocations first, then import patches) fills with an absolute address.
std::set<std::uint32_t> absolute_relocation_places(const CroModule& module, std::uint32_t start, std::uint32_t end);

// The executable's image, named "executable": its entry, the static
// module's exports, what the modules import from it, and the words of its
// read-only and data segments that point into its text.
CodeImage chained_addresses(CodeSegments segments, std::span<const std::uint32_t> static_exports,
                            std::span<const std::uint32_t> executable_imports);
// A module's image without its name, or nothing when it has no usable code
// segment.
std::optional<CodeImage> build_module_image(const ModuleFile& file, std::span<const std::uint32_t> imports);
std::optional<CodeImage> module_image(std::span<const ModuleFile> files, const CroModule* static_module,
                                      const ModuleFile& file);

}  // namespace vantrel

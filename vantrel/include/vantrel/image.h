#pragma once
// Code images: the executable's text, or one CRO module's code segment, with
// the addresses known to start code and, for a module, the code words that
// the module loader rewrites when it places the module.
#include <cstdint>
#include <optional>
#include <set>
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

}  // namespace vantrel

#pragma once
// The C unit writer: the whole set of generated C files of one title, as
// (name, text) pairs in memory, and the preparation it needs per image
// (contained functions, the overrides that belong to it). Also the two small
// services the build offers around it: writing one generated file and
// forwarding compile progress.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/discover.h"
#include "vantrel/error.h"
#include "vantrel/image.h"
#include "vantrel/overrides.h"

namespace vantrel::codegen {

// Units are closed once they hold this many guest instructions or more.
inline constexpr std::size_t unit_instructions = 5000;
// Contained functions of more instructions than this are left out and
// called through their container.
inline constexpr std::size_t contained_instructions = 128;

// The start of each large contained function to the start of its final
// container, for one image's functions (by start).
std::map<std::uint32_t, std::uint32_t> find_containers(const std::map<std::uint32_t, FunctionInfo>& functions);

// The overrides of an image, in list order: those without a module for the
// executable (no module name), else those naming exactly its module.
std::vector<const Override*> overrides_of_image(std::span<const Override> overrides,
                                                const std::optional<std::string>& module);

// Creates or truncates `path` and writes all of `bytes`;
// "could not write PATH, ERROR" on failure.
Result<void> write_output_file(const std::filesystem::path& path, std::string_view bytes);

// Receives the compile step's counts (sources finished, sources in all).
using CompileCountSink = std::function<void(std::size_t, std::size_t)>;

// Hands the two counts in order to the sink (when there is one); true to go
// on, false once the cancel flag (when there is one) is set.
bool report_compile_progress(const CompileCountSink& sink, const std::atomic<bool>* cancel, std::size_t finished,
                             std::size_t total);

// One code image as the writer sees it: the executable has no module name.
struct UnitImage {
    const CodeImage* image = nullptr;
    std::optional<std::string> module;
    const Discovery* discovery = nullptr;
};

struct OutputFile {
    std::string name;
    std::string text;
    bool operator==(const OutputFile&) const = default;
};

// "recomp.h", each image's functions header, "entries.c", "overrides.h"
// (only with overrides) and the units "code000.c" on. Images come in order,
// the executable first. Fails only on an internal inconsistency.
Result<std::vector<OutputFile>> write_units(std::span<const UnitImage> images, std::span<const Override> overrides);

// A text as a C string literal: '"', '\\' and '?' escaped, every byte outside
// 0x20..0x7E as a three-digit octal escape.
std::string c_string_literal(std::string_view text);

// 64-bit FNV-1a of the image's bytes [start, end) relative to its base; the
// offset basis for an empty range or one reaching past the bytes.
std::uint64_t piece_hash(const CodeImage& image, std::uint32_t start, std::uint32_t end);

}  // namespace vantrel::codegen

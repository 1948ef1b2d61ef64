#pragma once
// Placing a title's executable code in guest memory: the three segments the
// extended header describes, the zero-filled BSS after them and the main
// thread's stack below 0x10000000, each on FCRAM pages of the title's memory
// region. Runs on a freshly built machine, after the configuration pages and
// before the main thread exists.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "orvane_core/memory/memory.h"
#include "orvane_fs/error.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::loader {

// The loader's error: a reader's FsError shown with its own text, or one of
// the ways an extended header can ask for a layout that cannot be made.
struct LoaderError {
    struct CodeImageTooSmall {
        bool operator==(const CodeImageTooSmall&) const = default;
    };
    // No free run of FCRAM pages is large enough. `what` names the part
    // (".text", "the BSS", "the main stack") and is always a literal.
    struct NoRoom {
        std::string_view what;
        bool operator==(const NoRoom&) const = default;
    };
    // The guest range would pass the top of the 32-bit address space.
    struct OutsideAddressSpace {
        std::string_view what;
        bool operator==(const OutsideAddressSpace&) const = default;
    };

    using Value = std::variant<orvane_fs::FsError, CodeImageTooSmall, NoRoom, OutsideAddressSpace>;
    Value value;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    bool operator==(const LoaderError&) const = default;
};

std::string to_string(const LoaderError& error);

template <class T>
using LoaderResult = std::expected<T, LoaderError>;

// One segment of the code set, with where its bytes start in the code image.
// Sizes are the extended header's 32-bit fields; everything computed from
// them is done in 64 bits.
struct CodeSegment {
    std::string_view name;  // ".text", ".rodata", ".data"
    std::uint32_t address = 0;
    std::uint32_t pages = 0;
    std::uint32_t size = 0;  // bytes
    std::uint32_t permissions = 0;
    std::uint64_t offset = 0;  // in the code image
    bool operator==(const CodeSegment&) const = default;
};

inline constexpr std::uint32_t main_stack_top = 0x10000000;
inline constexpr std::uint64_t main_stack_minimum = 0x4000;

// The image's .text, .rodata and .data in that order.
std::array<CodeSegment, 3> code_segments(const orvane_fs::RomImage& image);

// The BSS: right after .data's pages, its size rounded up to whole pages.
struct BssRange {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
};
BssRange bss_range(const orvane_fs::RomImage& image);

// Maps the title's code image (its code after the update and the mods) and
// the BSS; gives whether a mod changed the code.
LoaderResult<bool> map_code_image(Machine& machine, const orvane_fs::RomImage& image);

// The mapping itself, from a code image already in hand; `changed` is passed
// back as the result. The diagnostics of the sources are map_code_image's.
LoaderResult<bool> map_code_bytes(Machine& machine, const orvane_fs::RomImage& image,
                                  std::span<const std::uint8_t> code, bool changed);

// Maps the main thread's stack: at least 0x4000 bytes, whole pages, ending at
// 0x10000000.
LoaderResult<void> map_main_stack(Machine& machine, std::uint32_t stack_size);

}  // namespace orvane_core::loader

template <>
struct fmt::formatter<orvane_core::loader::LoaderError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const orvane_core::loader::LoaderError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(orvane_core::loader::to_string(error), ctx);
    }
};

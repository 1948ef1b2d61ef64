/*
 * Carries a failed read back to the caller as a value. A reader returns FsResult<T>, which holds
 * either the result or an FsError, and the FsError wraps one record chosen by the kind of failure,
 * with the offsets, magics or text that describe it. Callers test the kind with `is`, fetch the
 * record with `get`, or turn the whole error into a message through `to_string` or fmt. Nothing
 * here keeps shared state, and equality reaches down into the records, so two errors can be
 * compared whole.
 */
#pragma once
// FsError: the one error type of every reader in this library (containers,
// NCCH, extended header, ExeFS, RomFS, compressed code, patches, layered
// RomFS). Each variant is a small record; `to_string` gives its fixed text.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "platform/error.h"

namespace orvane_fs {

// The fixed reasons and kinds the variants carry. Variants that hold a
// string_view are only ever given one of these (or another literal), so the
// view never dangles.
namespace reason {
inline constexpr std::string_view unknown_tmd_signature_type = "unknown TMD signature type";

inline constexpr std::string_view unexpected_ivfc_version = "unexpected IVFC version";
inline constexpr std::string_view absurd_level3_block_size = "absurd level 3 block size";
inline constexpr std::string_view level3_header_size = "level 3 header is not 0x28 bytes";
inline constexpr std::string_view file_past_image_end = "a file runs past the end of the image";

inline constexpr std::string_view blz_shorter_than_footer = "buffer shorter than the footer";
inline constexpr std::string_view blz_footer_outside = "footer points outside the buffer";
inline constexpr std::string_view blz_reference_truncated = "back-reference truncated";
inline constexpr std::string_view blz_run_underflows = "run underflows the output";
inline constexpr std::string_view blz_run_past_output = "run reads past the output";
// Refused before allocating: more than any title can map.
inline constexpr std::string_view blz_output_too_large = "the output would be too large";

inline constexpr std::string_view not_bps = "not a BPS patch";
inline constexpr std::string_view not_ips = "not an IPS patch";
inline constexpr std::string_view bps_damaged = "the BPS patch is damaged";
inline constexpr std::string_view bps_wrong_target = "the BPS patch made something other than its target";
inline constexpr std::string_view patch_cut_short = "the patch is cut short";
inline constexpr std::string_view patch_too_much_memory = "the patch asks for too much memory";
}  // namespace reason

// What `CiaNotGame` says a .cia is.
namespace cia_kind {
inline constexpr std::string_view update = "an update";
inline constexpr std::string_view downloadable_content = "downloadable content";
}  // namespace cia_kind

using Magic = std::array<std::uint8_t, 4>;

// Records with the same fields are still separate types: MalformedCia and MalformedBlz each hold
// one string_view, yet with equal text they compare unequal because the variant holds different
// alternatives.
struct FsError {
    struct Io {
        std::string message;  // the platform layer's error text
        bool operator==(const Io&) const = default;
    };
    // Filled by position as offset, expected, found; the two magics share a type, so swapping them
    // still compiles.
    struct BadMagic {
        std::uint64_t offset = 0;
        Magic expected{};
        Magic found{};
        bool operator==(const BadMagic&) const = default;
    };
    struct ReadPastEnd {
        std::uint64_t offset = 0;
        std::uint64_t region_size = 0;
        bool operator==(const ReadPastEnd&) const = default;
    };
    struct UnrecognizedFormat {
        bool operator==(const UnrecognizedFormat&) const = default;
    };
    struct NoExecutablePartition {
        bool operator==(const NoExecutablePartition&) const = default;
    };
    struct NcchEncrypted {
        std::uint8_t crypto_method = 0;
        bool operator==(const NcchEncrypted&) const = default;
    };
    struct CiaEncrypted {
        bool operator==(const CiaEncrypted&) const = default;
    };
    struct CiaNotGame {
        std::string_view kind;  // cia_kind::update or cia_kind::downloadable_content
        bool operator==(const CiaNotGame&) const = default;
    };
    struct MalformedCia {
        std::string_view reason;
        bool operator==(const MalformedCia&) const = default;
    };
    struct RomfsUnreadable {
        // Owned, unlike the `reason` views, so this text may be put together at run time.
        std::string text;
        bool operator==(const RomfsUnreadable&) const = default;
    };
    struct NoCodeSection {
        bool operator==(const NoCodeSection&) const = default;
    };
    struct MalformedBlz {
        std::string_view reason;
        bool operator==(const MalformedBlz&) const = default;
    };
    struct MalformedRomfs {
        std::string_view reason;
        bool operator==(const MalformedRomfs&) const = default;
    };
    struct PathNotFound {
        // An owned copy, so the error can outlive the string that was looked up.
        std::string path;
        bool operator==(const PathNotFound&) const = default;
    };
    struct MalformedPatch {
        std::string_view reason;
        bool operator==(const MalformedPatch&) const = default;
    };
    struct PatchForOtherVersion {
        bool operator==(const PatchForOtherVersion&) const = default;
    };

    // Declaration order is the variants' numbering.
    using Value = std::variant<Io, BadMagic, ReadPastEnd, UnrecognizedFormat, NoExecutablePartition,
                               NcchEncrypted, CiaEncrypted, CiaNotGame, MalformedCia, RomfsUnreadable,
                               NoCodeSection, MalformedBlz, MalformedRomfs, PathNotFound, MalformedPatch,
                               PatchForOtherVersion>;
    // A default-constructed FsError holds the first alternative, an Io with an empty message;
    // there is no "no error" state, and success is expressed by FsResult instead.
    Value value;

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    // Null when the error is of another kind. The pointer leads into this object, so it must not
    // outlive the error or be kept across an assignment to `value`.
    template <class V>
    const V* get() const {
        return std::get_if<V>(&value);
    }
    bool operator==(const FsError&) const = default;
};

// 16 at present, so `value.index()` runs from 0 to 15; it follows the variant's list by itself.
inline constexpr std::size_t fs_error_variant_count = std::variant_size_v<FsError::Value>;

inline FsError io_error(const platform::Error& error) { return FsError{FsError::Io{error.message}}; }
inline FsError read_past_end(std::uint64_t offset, std::uint64_t region_size) {
    return FsError{FsError::ReadPastEnd{offset, region_size}};
}

// The variant's message, as users and log lines see it.
std::string to_string(const FsError& error);

// A failure has to be returned as std::unexpected holding the FsError. T may be void for steps
// that only succeed or fail.
template <class T>
using FsResult = std::expected<T, FsError>;

}  // namespace orvane_fs

// Inherits `parse` from the string_view formatter, so width and alignment apply to the whole
// message: `{:>40}` pads it on the left to 40 columns.
template <>
struct fmt::formatter<orvane_fs::FsError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const orvane_fs::FsError& error, Context& ctx) const {
        // The temporary string from `to_string` lives until this full expression ends, by which
        // time its characters have been written to the output.
        return fmt::formatter<std::string_view>::format(orvane_fs::to_string(error), ctx);
    }
};

#pragma once
// Opening a game dump: maps the file, tells an NCSD cartridge image, a CIA
// archive and a bare NCCH apart by their magic words, and opens the
// executable NCCH inside as a RomImage. Nothing of the dump is copied; the
// image holds the one mapping.
#include <filesystem>
#include <string_view>

#include "orvane_fs/error.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"

namespace orvane_fs {

inline constexpr std::string_view dump_log_target = "orvane_fs";

// Shorter than this, a file is no dump of any kind.
inline constexpr std::uint64_t dump_min_size = 261;

// The container tests and the NCCH open, on a dump already mapped (or held
// as bytes). The tests run in a fixed order: "NCSD" at 0x100 wins over a CIA
// header size in the first word, and a file that looks like a CIA is never
// tried as a bare NCCH.
FsResult<RomImage> open_dump(SharedDump dump);

// Maps `path` read-only and opens it. Failures leave nothing behind; a
// mapping, open or size failure is `Io`.
FsResult<RomImage> open_dump_mapped(const std::filesystem::path& path);

}  // namespace orvane_fs

#pragma once
// Fetching the Zig toolchain when the computer has no C compiler: a fixed
// release, downloaded with the computer's curl or wget from the community
// mirrors in random order and then the official site, checked for its size
// and SHA-256 before anything unpacks it, unpacked with tar into the tools
// folder. Log target "orvane::zig".
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane/error.h"
#include "platform/clock.h"
#include "vantrel/compile.h"

namespace orvane::zig {

inline constexpr std::string_view download_log_target = "orvane::zig";

// One platform's Zig release and where it comes from.
struct ZigRelease {
    std::string version;  // "0.17.0"
    std::string archive;  // the archive's file name on the download sites
    std::uint64_t size = 0;
    std::string sha256;   // of the archive, 64 lower-case hexadecimal digits
    std::string site;     // the official site, scheme and host
    std::string program;  // the compiler's file name in the unpacked folder
    bool operator==(const ZigRelease&) const = default;
};

ZigRelease linux_release();
ZigRelease windows_release();
// The release for the computer this runs on.
ZigRelease host_release();

inline constexpr unsigned mirror_list_limit_seconds = 30;
inline constexpr unsigned archive_limit_seconds = 1800;

// The downloader as probe_downloader numbers it (0 curl, 1 wget), the URL,
// the file to write (none: standard output) and a time limit in seconds.
std::vector<std::string> download_command(int downloader, std::string_view url,
                                          const std::optional<std::filesystem::path>& output, unsigned limit_seconds);

// The lines of a mirror list that begin with "https://", trimmed, in order.
std::vector<std::string> mirror_urls(std::string_view text);
// The shuffle's seed: the wall clock in nanoseconds since 1970 plus one, or
// 1 before 1970.
std::uint64_t mirror_seed(const platform::Clock& clock);
// Shuffles with a xorshift generator from `seed` (not 0), swapping from the
// last place down.
void shuffle_mirrors(std::vector<std::string>& mirrors, std::uint64_t seed);
// Bytes arrived over the archive's size, in 32-bit floats, at most 1.
float download_fraction(std::uint64_t arrived, std::uint64_t size);

// The compiler of an unpacked release: tools/zig-VERSION/PROGRAM with the
// leading argument "cc", when that is a regular file.
std::optional<vantrel::Compiler> release_compiler(const std::filesystem::path& tools, const ZigRelease& release);

using DownloadProgress = std::function<void(float)>;

// Downloads, checks and unpacks the host's release into `tools`, reporting
// progress from 0 to 1 and stopping once `cancel` is set ("cancelled").
Result<vantrel::Compiler> download_zig(const std::filesystem::path& tools, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancel);
// The same for a given release, with the mirrors shuffled from `clock`.
Result<vantrel::Compiler> download_zig(const std::filesystem::path& tools, const DownloadProgress& progress,
                                       const std::atomic<bool>& cancel, const ZigRelease& release,
                                       const platform::Clock& clock);

}  // namespace orvane::zig

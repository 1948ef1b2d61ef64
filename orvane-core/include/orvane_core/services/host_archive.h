#pragma once
// The console's writable archives as host folders: save data, extra data,
// shared extra data, system save data and the SD card, one folder each under
// the save root. Every operation takes the archive's folder and stays inside
// it; what fails answers the console's own result code.
//
// Existence is decided from metadata that does not follow links, walked one
// name at a time from the archive's folder: "a file" is a regular file, "a
// directory" a directory, anything else that exists (a link, a FIFO, a
// device) is neither, and a path that passes through a link in a middle part
// does not exist, so no operation reaches outside the archive's folder. Files are opened without blocking and
// used only while they are regular files, so a FIFO planted at a save path
// fails at once instead of hanging the emulation thread. No host file stays
// open between calls.
//
// Log target "orvane_core::services::host_archive": a host failure is
// "fs: host filesystem error: {}" at error level; metadata checks are never
// logged.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/services/result_code.h"

namespace orvane_core::services::host_archive {

inline constexpr char log_target[] = "orvane_core::services::host_archive";

inline constexpr ResultCode result_file_not_found{0xC8804470};       // or what the path names is no file
inline constexpr ResultCode result_directory_not_found{0xC8804471};  // or no directory; or the archive root
inline constexpr ResultCode result_file_exists{0xC82044B4};
inline constexpr ResultCode result_directory_exists{0xC82044B9};
inline constexpr ResultCode result_directory_not_empty{0xC92044F0};
inline constexpr ResultCode result_archive_not_found{0xC8A04478};
inline constexpr ResultCode result_is_directory{0xE0C04702};
inline constexpr ResultCode result_invalid_path{0xE0E046BE};
inline constexpr ResultCode result_host_failure{0xD960442C};

template <class T>
using HostResult = std::expected<T, ResultCode>;

// Layout under the save root; ids as 16 upper-case hexadecimal digits.
std::filesystem::path savedata_root(const std::filesystem::path& save_root, std::uint64_t program_id);
std::filesystem::path extdata_root(const std::filesystem::path& save_root, std::uint64_t id, bool shared);
std::filesystem::path system_save_root(const std::filesystem::path& save_root, std::uint64_t id);
std::filesystem::path sdmc_root(const std::filesystem::path& save_root);

// What a format request gives and a format-info request returns.
struct FormatInfo {
    std::uint32_t total_size = 0;
    std::uint32_t directories = 0;
    std::uint32_t files = 0;
    bool duplicate_data = false;
    bool operator==(const FormatInfo&) const = default;
};

// "FormatInfo { total_size: 512, directories: 1, files: 2, duplicate_data: false }"
std::string debug_text(const FormatInfo& info);

// The archive's format file: its folder's path with ".format" appended,
// beside the folder, so it never shows in a listing of the archive.
std::filesystem::path format_file_path(const std::filesystem::path& root);
inline constexpr std::size_t format_file_size = 16;
std::vector<std::uint8_t> encode_format_info(const FormatInfo& info);

struct DirectoryEntry {
    std::string name;  // valid UTF-8; what is not became U+FFFD
    std::uint64_t size = 0;  // 0 for a directory
    bool is_directory = false;
    bool operator==(const DirectoryEntry&) const = default;
};

// The path text split at "/" and "\" and appended to the root; empty and "."
// components are skipped, ".." and components the host would read as a root
// or a drive fail with 0xE0E046BE. An empty path is the root itself.
HostResult<std::filesystem::path> resolve_archive_path(const std::filesystem::path& root, std::string_view path);

// The host path of the file, creating it empty when `create` is set and it is
// missing.
HostResult<std::filesystem::path> open_host_file(const std::filesystem::path& root, std::string_view path,
                                                 bool create);
HostResult<void> create_host_file(const std::filesystem::path& root, std::string_view path, std::uint64_t size);
HostResult<void> delete_host_file(const std::filesystem::path& root, std::string_view path);
HostResult<void> rename_host_file(const std::filesystem::path& root, std::string_view old_path,
                                  std::string_view new_path);
HostResult<void> create_host_directory(const std::filesystem::path& root, std::string_view path);
HostResult<void> delete_host_directory(const std::filesystem::path& root, std::string_view path, bool recursive);
HostResult<void> rename_host_directory(const std::filesystem::path& root, std::string_view old_path,
                                       std::string_view new_path);
// Sorted by name, bytewise.
HostResult<std::vector<DirectoryEntry>> list_host_directory(const std::filesystem::path& root, std::string_view path);

// Empties (or creates) the folder and writes its format file.
HostResult<void> format_archive_folder(const std::filesystem::path& root, const FormatInfo& info);
// None when the folder is no directory; zeros and false when the format file
// can't be read or is shorter than 13 bytes.
std::optional<FormatInfo> read_format_info(const std::filesystem::path& root);
// Removes the folder and, without complaint, its format file.
HostResult<void> delete_archive_folder(const std::filesystem::path& root);

// Whole-file helpers on a path open_host_file gave. A read gives the count
// read (short at the end of the file); a write gives the count, all of it.
// A failed open, seek, read or write is 0xD960442C, never a quiet 0.
HostResult<std::uint64_t> read_host_file(const std::filesystem::path& path, std::uint64_t offset,
                                         std::span<std::uint8_t> destination);
HostResult<std::uint64_t> write_host_file(const std::filesystem::path& path, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes);
HostResult<void> set_host_file_size(const std::filesystem::path& path, std::uint64_t size);
// The file's current length; none when it is no regular file.
std::optional<std::uint64_t> host_file_size(const std::filesystem::path& path);

// The fs service's numbering of its open files and directories: the counter
// moves on (wrapping at 32 bits) and the object is stored under the new
// value, replacing any old one there; the first number is 1.
template <class Map>
std::uint32_t register_open_object(Map& map, std::uint32_t& counter, typename Map::mapped_type object) {
    counter += 1;
    map.insert_or_assign(counter, std::move(object));
    return counter;
}
template <class Map>
std::uint32_t register_open_directory(Map& map, std::uint32_t& counter, typename Map::mapped_type object) {
    return register_open_object(map, counter, std::move(object));
}
template <class Map>
std::uint32_t register_open_file(Map& map, std::uint32_t& counter, typename Map::mapped_type object) {
    return register_open_object(map, counter, std::move(object));
}

}  // namespace orvane_core::services::host_archive

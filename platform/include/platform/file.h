#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path);
Result<std::string> read_text_file(const std::filesystem::path& path);

// How write_file_atomic writes: the temporary file's name in the target's
// folder ("<name>.new" when empty) and the call that syncs a descriptor to
// the disk (fsync when null; a test makes it fail).
struct AtomicWrite {
    std::string temporary_name;
    int (*sync)(int fd) = nullptr;
};

// Writes under "<path>.new", syncs it, renames it over `path` and syncs the
// folder, so a reader sees the old contents or the new ones, never half of
// them, and after a crash the new name still holds the whole file. A failed
// write removes the temporary file and leaves `path` as it was.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               const AtomicWrite& how = {});
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Whether one path component, appended to a folder, would name something
// outside it by itself: a drive or a root of its own. Linux has neither for a
// component without "/", so only other hosts refuse such forms.
bool component_is_rooted(std::string_view component);

}  // namespace platform

namespace platform {

// A file opened read-only for reads at given offsets. Only regular files are
// opened, without blocking (a FIFO given as a dump must not hang the caller).
// The size is taken once, at open; readers check their offsets against it.
class File {
public:
    // The error's `cause` holds the system's own words ("No such file or
    // directory", "Is a directory", "not a regular file").
    static Result<File> open(const std::filesystem::path& path);

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    std::uint64_t size() const { return size_; }
    // One pread at `offset` into `buffer`, retried while interrupted: the
    // number of bytes read (0 at the end of the file), or the system's error
    // text in `cause`.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The whole of a file that the user or a pack put in place (a cheats file, a
// plugin, a mod's code, a Download Play child): read only when, after links
// are followed, it is a regular file of at most `max_bytes`, and opened
// without blocking, so a FIFO or a device cannot hang or swamp the caller.
// The error's `cause` says why in a few words ("not a regular file", "larger
// than 4 MiB", or the system's own words).
Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// "4 MiB", "1 KiB" or "100 bytes": a size limit as the messages above give it.
std::string size_limit_text(std::uint64_t bytes);

}  // namespace platform

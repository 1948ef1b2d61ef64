// Host-folder archives: path resolution, the file and directory operations
// with their result codes, the format file and the whole-file helpers.
#include "orvane_core/services/host_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services::host_archive {

namespace fs = std::filesystem;

namespace {

// Turns guest paths into host paths below an archive root and carries out file and folder
// operations there, answering with result codes. resolve_names splits the path into plain names,
// kind_beneath finds what those names lead to, and the host call that changes anything follows
// once those checks pass. The whole-file helpers near the end take a finished host path, such as
// open_host_file returns, and open it anew on each call, so no descriptor or file position
// outlives a call. An archive's format record is a file beside its folder, not inside it, so
// formatting and deleting handle the two separately.
enum class Kind : std::uint8_t { Missing, File, Directory, Link, Other };

// From metadata that does not follow links.
Kind kind_of(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A lookup that fails for some other reason also counts as Missing, so a caller that expects
    // nothing here goes on and meets the real error in its own host call.
    if (ec || status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) return Kind::Missing;
    if (status.type() == fs::file_type::regular) return Kind::File;
    if (status.type() == fs::file_type::directory) return Kind::Directory;
    if (status.type() == fs::file_type::symlink) return Kind::Link;
    return Kind::Other;
}

// A descriptor closed with the object.
struct Descriptor {
    // Negative means nothing is held. kind_beneath assigns a new value while it walks, and whoever
    // does that has to close the old descriptor first, since the destructor sees just the last
    // one.
    int fd = -1;
    explicit Descriptor(int value) : fd(value) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A guest path inside an archive: the host path and its plain names below
// the root.
struct ArchivePath {
    fs::path host;
    std::vector<std::string> names;

    std::span<const std::string> parent_names() const {
        // No names means the root itself, which then stands as its own parent; first() must not be
        // asked for size() - 1 of an empty list, which would wrap around.
        return std::span(names).first(names.empty() ? 0 : names.size() - 1);
    }
};

// What the names below the root lead to, walked one name at a time from the
// root without following any link: a link in a middle part, or a middle part
// that is no directory, makes the path missing, so that nothing reached
// through a link can lie outside the archive. The root itself may be a link
// (a player may keep a save folder elsewhere).
Kind kind_beneath(const fs::path& root, std::span<const std::string> names) {
    // O_NOFOLLOW is left out here and present in the loop below: that difference is what admits a
    // linked root but no linked folder beneath it.
    Descriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) return Kind::Missing;
    if (names.empty()) return Kind::Directory;
    // Each folder is opened relative to the one before it. For the names a, b, c the loop opens a
    // in the root and b in a, and leaves c to the fstatat below. On an early return the Descriptor
    // closes the last folder reached.
    for (const std::string& name : names.first(names.size() - 1)) {
        const int next = ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return Kind::Missing;
        ::close(folder.fd);
        folder.fd = next;
    }
    struct stat st {};
    // The last name is examined without being opened, so a FIFO or device cannot block here, and a
    // link is reported as Link instead of as its target.
    if (::fstatat(folder.fd, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Missing;
    if (S_ISREG(st.st_mode)) return Kind::File;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    if (S_ISLNK(st.st_mode)) return Kind::Link;
    return Kind::Other;
}

// The one-argument form hands the host a whole path, in which links in the middle parts are
// followed, and serves for the archive root; this form walks the guest's names one by one and is
// the one for paths inside an archive.
Kind kind_of(const fs::path& root, const ArchivePath& path) { return kind_beneath(root, path.names); }
Kind parent_kind(const fs::path& root, const ArchivePath& path) { return kind_beneath(root, path.parent_names()); }

// The names of a guest path, as `resolve_archive_path` takes them.
HostResult<ArchivePath> resolve_names(const fs::path& root, std::string_view path) {
    ArchivePath resolved{root, {}};
    std::size_t start = 0;
    // The bound is inclusive so that an empty path or a trailing separator yields one last empty
    // component, which is skipped. "/a/./b\" gives "", "a", ".", "b" and "", and so the names a
    // and b; "" and "/" give no names and mean the root.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // ".." is refused rather than resolved, so even "a/../b", which would stay inside, is an
        // invalid path. A rooted component has to be stopped before the append below, because
        // appending an absolute path to a filesystem path replaces what was there.
        if (component == ".." || platform::component_is_rooted(component)) {
            return std::unexpected(result_invalid_path);
        }
        resolved.host /= fs::path{component};
        resolved.names.emplace_back(component);
    }
    return resolved;
}

// The details go to the log alone; the caller gets the same result code whatever went wrong on the
// host.
ResultCode host_failure(std::string_view text) {
    platform::log::error(log_target, "fs: host filesystem error: {}", text);
    return result_host_failure;
}

ResultCode host_failure(const fs::path& path, const std::error_code& ec) {
    return host_failure(fmt::format("{}: {}", path.string(), ec.message()));
}

// Takes the error number as an argument because later calls, such as a close, may overwrite errno
// before the message is built.
ResultCode host_failure_errno(const fs::path& path, int err) {
    return host_failure(fmt::format("{}: {}", path.string(), std::strerror(err)));
}

// Upper case and padded to a fixed width, so 0x4000 becomes "0000000000004000" and one id has
// exactly one folder name.
std::string hex16(std::uint64_t id) { return fmt::format("{:016X}", id); }

// An open descriptor of a regular file, closed with the object.
class RegularFile {
public:
    RegularFile(const fs::path& path, int flags, mode_t mode = 0) {
        // O_NONBLOCK keeps the open from waiting on a FIFO with no partner at the other end; it
        // makes no difference to regular files. What was opened is then checked on the descriptor
        // itself, so the check and the later reads or writes concern the same object.
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
        if (fd_ < 0) {
            error_ = errno;
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            error_ = errno;
        } else if (!S_ISREG(st.st_mode)) {
            // The descriptor is still open in this case, so ok() has to be asked before fd() is
            // used; a non-negative fd() is no proof of success. The destructor closes it either
            // way.
            error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        } else {
            size_ = static_cast<std::uint64_t>(st.st_size);
        }
    }
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t size_ = 0;
};

// The largest offset the host calls accept. A greater value would turn negative when cast to
// off_t, so the comparisons against it come before the casts.
constexpr std::uint64_t max_offset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Reads at `offset` until the destination is full or the file ends.
std::expected<std::uint64_t, int> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> destination) {
    std::uint64_t got = 0;
    while (got < destination.size()) {
        const std::uint64_t at = offset + got;
        // The first test catches the 64-bit sum wrapping around, the second an offset that off_t
        // cannot hold. Both end the read with what has been gathered so far, like the end of the
        // file, and not with an error.
        if (at < offset || at > max_offset) break;  // nothing lies that far
        // A single call asks for 1 GiB at most, and a short read simply goes round again: a 3 GiB
        // destination takes at least three calls.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(destination.size() - got, 1u << 30));
        const ssize_t n = ::pread(fd, destination.data() + got, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    return got;
}

HostResult<void> create_file_sized(const fs::path& path, std::uint64_t size) {
    // O_TRUNC empties a file that already exists, so callers must first have found the name
    // Missing. O_NOFOLLOW makes the open fail if the last name is a link, instead of creating or
    // emptying its target.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(host_failure_errno(path, errno));
    int err = 0;
    if (size > max_offset) {
        err = EFBIG;
    } else if (size != 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Kept aside because the close below may change errno. A size of zero needs no ftruncate,
        // as the open has already left the file empty.
        err = errno;
    }
    ::close(fd);
    if (err != 0) return std::unexpected(host_failure_errno(path, err));
    return {};
}

// Both paths resolved, the first failure first.
HostResult<std::pair<ArchivePath, ArchivePath>> resolve_both(const fs::path& root, std::string_view old_path,
                                                             std::string_view new_path) {
    auto from = resolve_names(root, old_path);
    if (!from) return std::unexpected(from.error());
    auto to = resolve_names(root, new_path);
    if (!to) return std::unexpected(to.error());
    return std::pair{std::move(*from), std::move(*to)};
}

// A new name whose folder is missing fails on the host; one whose folder is
// reached through a link fails the same way, before anything moves.
HostResult<void> host_rename(const fs::path& root, const ArchivePath& from, const ArchivePath& to) {
    // Callers have already looked up the old name, and with it the old folder; the new folder is
    // checked here. A missing one is reported as a host failure, unlike creation, which answers
    // result_directory_not_found.
    if (parent_kind(root, to) != Kind::Directory) return std::unexpected(host_failure_errno(to.host, ENOENT));
    std::error_code ec;
    // The host's rename may silently replace an existing target, so callers must have found the
    // new name Missing before they come here.
    fs::rename(from.host, to.host, ec);
    if (ec) return std::unexpected(host_failure(from.host, ec));
    return {};
}

}  // namespace

fs::path savedata_root(const fs::path& save_root, std::uint64_t program_id) {
    return save_root / "savedata" / hex16(program_id);
}

fs::path extdata_root(const fs::path& save_root, std::uint64_t id, bool shared) {
    // The name "shared" cannot collide with an id's folder, since hex16 yields sixteen characters.
    return shared ? save_root / "extdata" / "shared" / hex16(id) : save_root / "extdata" / hex16(id);
}

fs::path system_save_root(const fs::path& save_root, std::uint64_t id) {
    return save_root / "nand" / "system-save" / hex16(id);
}

fs::path sdmc_root(const fs::path& save_root) { return save_root / "sdmc"; }

std::string debug_text(const FormatInfo& info) {
    return fmt::format("FormatInfo {{ total_size: {}, directories: {}, files: {}, duplicate_data: {} }}",
                       info.total_size, info.directories, info.files, info.duplicate_data);
}

fs::path format_file_path(const fs::path& root) {
    // The suffix is added to the folder's own name, giving "savedata/ID.format" next to the
    // folder. With a trailing separator left in place it would become "savedata/ID/.format",
    // inside the archive, where the game would see it and a format would wipe it.
    fs::path folder = root;
    // "savedata/ID/" names the same folder as "savedata/ID".
    if (!folder.has_filename() && folder.has_parent_path()) folder = folder.parent_path();
    fs::path file = folder;
    file += ".format";
    return file;
}

std::vector<std::uint8_t> encode_format_info(const FormatInfo& info) {
    std::vector<std::uint8_t> bytes(format_file_size, 0);
    auto put = [&](std::size_t at, std::uint32_t value) {
        // Lowest byte first, whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
        // read_format_info puts the words together the same way, so the two must change together.
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    put(0, info.total_size);
    put(4, info.directories);
    put(8, info.files);
    bytes[12] = info.duplicate_data ? 1 : 0;
    return bytes;
}

HostResult<fs::path> resolve_archive_path(const fs::path& root, std::string_view path) {
    // Works on the text alone: nothing is looked up on the host, so the returned path may not
    // exist and may pass through a link.
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    return std::move(resolved->host);
}

HostResult<fs::path> open_host_file(const fs::path& root, std::string_view path, bool create) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    switch (kind_of(root, *resolved)) {
        case Kind::File: return std::move(resolved->host);
        case Kind::Directory: return std::unexpected(result_is_directory);
        // A link is no save file of ours, and neither opening nor creating
        // may go where it points.
        case Kind::Link: return std::unexpected(result_file_not_found);
        case Kind::Other:
            // A FIFO or device: opening it could block.
            return std::unexpected(host_failure(fmt::format("{} is not a regular file", resolved->host.string())));
        case Kind::Missing: break;
    }
    // The folder is checked before the create flag, so a missing folder gives the same answer
    // whether or not the file was to be created, and missing folders are not made along the way.
    // An empty path with no root folder ends up here too.
    if (parent_kind(root, *resolved) != Kind::Directory) return std::unexpected(result_directory_not_found);
    if (!create) return std::unexpected(result_file_not_found);
    if (auto made = create_file_sized(resolved->host, 0); !made) return std::unexpected(made.error());
    return std::move(resolved->host);
}

HostResult<void> create_host_file(const fs::path& root, std::string_view path, std::uint64_t size) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    // Whatever stands at the name counts as existing, a folder or a link included. This test also
    // protects present data, because create_file_sized would truncate it.
    if (kind_of(root, *resolved) != Kind::Missing) return std::unexpected(result_file_exists);
    if (parent_kind(root, *resolved) != Kind::Directory) return std::unexpected(result_directory_not_found);
    return create_file_sized(resolved->host, size);
}

HostResult<void> delete_host_file(const fs::path& root, std::string_view path) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    // Folders, links and special files get the same answer as a missing name, so this call removes
    // regular files and nothing else.
    if (kind_of(root, *resolved) != Kind::File) return std::unexpected(result_file_not_found);
    std::error_code ec;
    fs::remove(resolved->host, ec);
    if (ec) return std::unexpected(host_failure(resolved->host, ec));
    return {};
}

HostResult<void> rename_host_file(const fs::path& root, std::string_view old_path, std::string_view new_path) {
    auto paths = resolve_both(root, old_path, new_path);
    if (!paths) return std::unexpected(paths.error());
    if (kind_of(root, paths->first) != Kind::File) return std::unexpected(result_file_not_found);
    // Renaming a file to its own name ends here as well, since the new name is then not Missing.
    if (kind_of(root, paths->second) != Kind::Missing) return std::unexpected(result_file_exists);
    return host_rename(root, paths->first, paths->second);
}

HostResult<void> create_host_directory(const fs::path& root, std::string_view path) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (kind_of(root, *resolved) != Kind::Missing) return std::unexpected(result_directory_exists);
    // One level is made per call: for "a/b" the folder a must already be there.
    if (parent_kind(root, *resolved) != Kind::Directory) return std::unexpected(result_directory_not_found);
    std::error_code ec;
    fs::create_directory(resolved->host, ec);
    if (ec) return std::unexpected(host_failure(resolved->host, ec));
    return {};
}

HostResult<void> delete_host_directory(const fs::path& root, std::string_view path, bool recursive) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (kind_of(root, *resolved) != Kind::Directory) return std::unexpected(result_directory_not_found);
    // No names means the archive's root, which is a directory and would pass the test above. It is
    // refused here; removing the whole archive is the task of delete_archive_folder.
    if (resolved->names.empty()) return std::unexpected(result_directory_not_found);
    const fs::path& folder = resolved->host;
    std::error_code ec;
    if (recursive) {
        // Links inside are removed themselves, never followed.
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected(host_failure(folder, ec));
        return {};
    }
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(host_failure(folder, ec));
    // A fresh iterator equals the end iterator when the folder holds nothing, as "." and ".." are
    // skipped. Without this test the remove below would fail on a filled folder and be reported as
    // a host failure.
    if (it != fs::directory_iterator{}) return std::unexpected(result_directory_not_empty);
    fs::remove(folder, ec);
    if (ec) return std::unexpected(host_failure(folder, ec));
    return {};
}

HostResult<void> rename_host_directory(const fs::path& root, std::string_view old_path,
                                       std::string_view new_path) {
    auto paths = resolve_both(root, old_path, new_path);
    if (!paths) return std::unexpected(paths.error());
    if (kind_of(root, paths->first) != Kind::Directory) return std::unexpected(result_directory_not_found);
    // Moving a folder into itself, such as "a" to "a/b", passes these checks; the host's rename
    // then refuses it, which gives a host failure.
    if (kind_of(root, paths->second) != Kind::Missing) return std::unexpected(result_directory_exists);
    return host_rename(root, paths->first, paths->second);
}

HostResult<std::vector<DirectoryEntry>> list_host_directory(const fs::path& root, std::string_view path) {
    auto resolved = resolve_names(root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (kind_of(root, *resolved) != Kind::Directory) return std::unexpected(result_directory_not_found);
    const fs::path& folder = resolved->host;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(host_failure(folder, ec));
    std::vector<DirectoryEntry> entries;
    for (; it != fs::directory_iterator{}; it.increment(ec)) {
        if (ec) return std::unexpected(host_failure(folder, ec));
        const fs::path& entry_path = it->path();
        DirectoryEntry entry;
        entry.name = platform::utf8_lossy(entry_path.filename().native());
        struct stat st {};
        // lstat describes a link itself, so a link to a folder is listed as a non-directory. An
        // entry that cannot be examined, for instance because it has just vanished, stays in the
        // list with its default fields.
        if (::lstat(entry_path.c_str(), &st) == 0) {
            entry.is_directory = S_ISDIR(st.st_mode);
            entry.size = entry.is_directory ? 0 : static_cast<std::uint64_t>(st.st_size);
        }
        entries.push_back(std::move(entry));
    }
    // The host returns entries in no particular order; sorting gives the game the same sequence on
    // each listing. The comparison goes by character code, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

HostResult<void> format_archive_folder(const fs::path& root, const FormatInfo& info) {
    std::error_code ec;
    // Whatever stands at the root goes, a plain file included. If the root is a link, the link is
    // removed and its target keeps its contents.
    if (kind_of(root) != Kind::Missing) {
        fs::remove_all(root, ec);
        if (ec) return std::unexpected(host_failure(root, ec));
    }
    // Missing parents are made too, and the format file written next needs them as well, since it
    // sits beside the root.
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(host_failure(root, ec));
    if (auto written = platform::write_file_atomic(format_file_path(root), encode_format_info(info)); !written) {
        return std::unexpected(host_failure(written.error().message));
    }
    platform::log::info(log_target, "fs: formatted {}", root.string());
    return {};
}

std::optional<FormatInfo> read_format_info(const fs::path& root) {
    // No value means there is no archive folder. A folder whose record is missing, unreadable or
    // too short still counts as an archive and yields a default FormatInfo.
    if (kind_of(root) != Kind::Directory) return std::nullopt;
    std::array<std::uint8_t, format_file_size> bytes{};
    RegularFile file(format_file_path(root), O_RDONLY);
    if (!file.ok()) return FormatInfo{};
    auto got = read_at(file.fd(), 0, bytes);
    // Thirteen bytes are the three 4-byte words plus the flag at offset 12; what follows is
    // padding that is not read.
    if (!got || *got < 13) return FormatInfo{};
    auto word = [&](std::size_t at) {
        return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
               std::uint32_t{bytes[at + 3]} << 24;
    };
    return FormatInfo{word(0), word(4), word(8), bytes[12] != 0};
}

HostResult<void> delete_archive_folder(const fs::path& root) {
    if (kind_of(root) != Kind::Directory) return std::unexpected(result_archive_not_found);
    std::error_code ec;
    // The folder goes first: if that fails, the record is still there to describe what remains.
    fs::remove_all(root, ec);
    if (ec) return std::unexpected(host_failure(root, ec));
    fs::remove(format_file_path(root), ec);  // a missing format file is no failure
    return {};
}

HostResult<std::uint64_t> read_host_file(const fs::path& path, std::uint64_t offset,
                                         std::span<std::uint8_t> destination) {
    RegularFile file(path, O_RDONLY | O_NOFOLLOW);
    if (!file.ok()) return std::unexpected(host_failure_errno(path, file.error()));
    // Fewer bytes than asked for is a success: reading 100 bytes at offset 90 of a 100-byte file
    // returns 10, and an offset past the end returns 0.
    auto got = read_at(file.fd(), offset, destination);
    if (!got) return std::unexpected(host_failure_errno(path, got.error()));
    return *got;
}

HostResult<std::uint64_t> write_host_file(const fs::path& path, std::uint64_t offset,
                                          std::span<const std::uint8_t> bytes) {
    auto failed = [&](int err) {
        platform::log::error(log_target, "fs: writing {} failed: {}", path.string(), std::strerror(err));
        return std::unexpected(result_host_failure);
    };
    // Without O_CREAT a missing file is an error, even when there are no bytes to write.
    RegularFile file(path, O_WRONLY | O_NOFOLLOW);
    if (!file.ok()) return failed(file.error());
    std::uint64_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = offset + done;
        // Checked again for each piece, so a write that starts within range and runs past the
        // limit fails with EFBIG after its earlier pieces have reached the file.
        if (at < offset || at > max_offset) return failed(EFBIG);
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size() - done, 1u << 30));
        const ssize_t n = ::pwrite(file.fd(), bytes.data() + done, want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        // A write that makes no progress would keep this loop going forever, so it is turned into
        // an error.
        if (n == 0) return failed(EIO);
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

HostResult<void> set_host_file_size(const fs::path& path, std::uint64_t size) {
    RegularFile file(path, O_WRONLY | O_NOFOLLOW);
    if (!file.ok()) return std::unexpected(host_failure_errno(path, file.error()));
    if (size > max_offset) return std::unexpected(host_failure_errno(path, EFBIG));
    // Shortens the file, or lengthens it with bytes that read as zero.
    if (::ftruncate(file.fd(), static_cast<off_t>(size)) != 0) {
        return std::unexpected(host_failure_errno(path, errno));
    }
    return {};
}

std::optional<std::uint64_t> host_file_size(const fs::path& path) {
    RegularFile file(path, O_RDONLY | O_NOFOLLOW);
    // Failure is not logged here, unlike in the other whole-file helpers; the caller just learns
    // that there is no size.
    if (!file.ok()) return std::nullopt;
    return file.size();
}

}  // namespace orvane_core::services::host_archive

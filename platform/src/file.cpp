/*
 * Reads whole files, replaces files atomically and offers reads at an offset through a movable
 * handle. Failures come back as an Error with a full sentence and the bare cause. Descriptors are
 * closed by destructors, Fd within one function and File for a longer life, so early returns need
 * no cleanup for them. A write goes to a temporary file that is synced and renamed over the target
 * before the folder is synced; changing that order would risk losing the old content before the
 * new is on disk.
 */
#include "platform/file.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

namespace platform {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(errno_error("read", path.string(), errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(errno_error("read", path.string(), errno));
    // open() accepts a folder for reading, so it is turned down here with a clear cause.
    if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error("read", path.string(), EISDIR));
    std::vector<std::uint8_t> bytes;
    // The size is only a hint for the allocation. The loop reads until end of file, so files that
    // report size 0, as many in /proc do, are still read in full.
    bytes.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal arrived before any data was read; the read is simply tried again.
            if (errno == EINTR) continue;
            return std::unexpected(errno_error("read", path.string(), errno));
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    return bytes;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(bytes->begin(), bytes->end());
}

namespace {
// "could not write PATH, CAUSE", with the system's words apart as well.
Error write_error(const std::filesystem::path& path, int err) {
    Error error = errno_error("write", path.string(), err);
    error.cause = std::strerror(err);
    return error;
}
}  // namespace

// Until the rename succeeds the target keeps its old content, and failures remove the temporary
// file once it has been created. An error from the folder sync is different: the new content is
// already in place by then, but may not survive a power loss.
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                               const AtomicWrite& how) {
    // The caller may supply its own sync function; it then serves for both the file and the
    // folder.
    int (*const sync)(int) = how.sync != nullptr ? how.sync : ::fsync;
    std::filesystem::path temporary = path;
    // By default "a.cfg" is written through "a.cfg.new". Staying in the same folder matters, since
    // rename() cannot cross file systems.
    if (how.temporary_name.empty()) {
        temporary += ".new";
    } else {
        temporary.replace_filename(how.temporary_name);
    }
    // The replacement keeps the old file's permissions; a new file gets 0644.
    mode_t mode = 0644;
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    // Whatever sits at the temporary name (a leftover, or a link planted
    // there) is removed rather than written through.
    ::unlink(temporary.c_str());
    {
        // O_EXCL makes the open fail if something has appeared at the name since the unlink, and
        // O_NOFOLLOW refuses a link.
        Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
        if (file.fd < 0) return std::unexpected(write_error(temporary, errno));
        const auto failed = [&](int err) {
            ::unlink(temporary.c_str());
            return std::unexpected(write_error(temporary, err));
        };
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t put = ::write(file.fd, bytes.data() + done, bytes.size() - done);
            if (put < 0) {
                if (errno == EINTR) continue;
                return failed(errno);
            }
            // write() may take less than it was given: if 60 of 100 bytes went out, the next round
            // sends 40 from offset 60.
            done += static_cast<std::size_t>(put);
        }
        ::fchmod(file.fd, mode);  // the umask may have narrowed it
        if (sync(file.fd) != 0) return failed(errno);
        // The exchange leaves -1 behind so that ~Fd does not close the descriptor again. The
        // result is checked because close() can report a late write error.
        if (::close(std::exchange(file.fd, -1)) != 0) return failed(errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        // Saved first, as the unlink may change errno.
        int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(write_error(path, err));
    }
    // The rename itself reaches the disk with the folder's entry.
    std::filesystem::path folder = path.parent_path();
    // A bare name such as "a.cfg" has an empty parent, which means the current folder.
    if (folder.empty()) folder = ".";
    Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0 || sync(dir.fd) != 0) {
        const int err = errno;
        Error error = errno_error("sync", folder.string(), err);
        error.cause = std::strerror(err);
        return std::unexpected(std::move(error));
    }
    return {};
}

Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view text) {
    return write_file_atomic(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Result<File> File::open(const std::filesystem::path& path) {
    auto failure = [&](int err) {
        Error e = errno_error("open", path.string(), err);
        e.cause = std::strerror(err);
        return std::unexpected(std::move(e));
    };
    // Non-blocking, so opening a FIFO returns at once; it is refused below.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failure(errno);
    File file;
    // From here file owns the descriptor, so each refusal below closes it through ~File.
    file.fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure(errno);
    if (S_ISDIR(st.st_mode)) return failure(EISDIR);
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(Error{"could not open " + path.string() + ", not a regular file", "not a regular file"});
    }
    file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    return file;
}

File::File(File&& other) noexcept : fd_(other.fd_), size_(other.size_) {
    // With -1 left behind, the source's destructor closes nothing and its read_at() reports a
    // closed file.
    other.fd_ = -1;
    other.size_ = 0;
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        other.fd_ = -1;
        other.size_ = 0;
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

// May return fewer bytes than asked for, so callers loop; 0 means end of file or an empty buffer.
// pread() does not move the descriptor's position, so reads at different offsets do not disturb
// one another.
Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (fd_ < 0) return std::unexpected(Error{"could not read a closed file", std::strerror(EBADF)});
    if (buffer.empty()) return 0;
    // Such an offset does not fit off_t and would turn negative in the cast. It counts as past the
    // end.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return 0;
    for (;;) {
        ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        int err = errno;
        return std::unexpected(Error{std::string("could not read, ") + std::strerror(err), std::strerror(err)});
    }
}

Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto file = File::open(path);
    if (!file) return std::unexpected(file.error());
    // Checked before the buffer is allocated. A file of exactly max_bytes is accepted.
    if (file->size() > max_bytes) {
        std::string cause = "larger than " + size_limit_text(max_bytes);
        return std::unexpected(Error{"could not read " + path.string() + ", " + cause, cause});
    }
    // As large as it was when opened; what it grew by since is not read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file->size()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto got = file->read_at(done, std::span(bytes).subspan(done));
        if (!got) {
            return std::unexpected(Error{"could not read " + path.string() + ", " + got.error().cause, got.error().cause});
        }
        if (*got == 0) break;  // it shrank since it was opened
        done += *got;
    }
    bytes.resize(done);
    return bytes;
}

// Uses the largest unit that divides the size evenly: 1048576 gives "1 MiB", 1572864 gives "1536
// KiB" and 1536 gives "1536 bytes".
std::string size_limit_text(std::uint64_t bytes) {
    if (bytes >= (std::uint64_t{1} << 20) && bytes % (std::uint64_t{1} << 20) == 0) {
        return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Joining a rooted component such as "/etc" to a folder with operator/ would discard the folder,
// so this lets a caller tell such components apart.
bool component_is_rooted(std::string_view component) {
    const std::filesystem::path path{component};
    return path.has_root_name() || path.has_root_directory();
}

}  // namespace platform

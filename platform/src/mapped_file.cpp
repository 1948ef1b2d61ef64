/*
 * Maps regular files read-only into memory and registers each mapping with the signal code, which
 * truncated() later asks about the slot it was given. open() creates the mapping and its slot, a
 * move hands both over, and the destructor gives both back. install_mapping_guard() sets up the
 * signal handlers; open() does not call it itself.
 */
#include "platform/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "signals.h"

namespace platform {
Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
    // Non-blocking, so a FIFO or a device given as a dump cannot hang the
    // caller in open(); only regular files are mapped.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_error("map", path.string(), errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(errno_error("map", path.string(), err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        if (S_ISDIR(st.st_mode)) return std::unexpected(errno_error("map", path.string(), EISDIR));
        return std::unexpected(Error{"could not map " + path.string() + ", not a regular file", "not a regular file"});
    }
    MappedFile file;
    file.size_ = static_cast<std::size_t>(st.st_size);
    // mmap() refuses a length of 0, so an empty file succeeds without a mapping or a slot.
    if (file.size_ == 0) {
        ::close(fd);
        return file;
    }
    void* data = ::mmap(nullptr, file.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before the close, which may change errno.
    int err = errno;
    ::close(fd);  // the mapping keeps the file open by itself
    if (data == MAP_FAILED) return std::unexpected(errno_error("map", path.string(), err));
    file.data_ = static_cast<const std::uint8_t*>(data);
    file.mapped_ = file.size_;
    file.slot_ = detail::register_mapping(data, file.size_);
    return file;
}

MappedFile::MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        this->~MappedFile();
        data_ = other.data_;
        size_ = other.size_;
        mapped_ = other.mapped_;
        slot_ = other.slot_;
        // The source is left without data or slot, so its destructor releases nothing and the
        // mapping keeps a single owner.
        other.data_ = nullptr;
        other.size_ = other.mapped_ = 0;
        other.slot_ = -1;
    }
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        // Unregistered before the unmap: afterwards the address range may be reused for something
        // else while the slot still names it.
        detail::unregister_mapping(slot_);
        ::munmap(const_cast<std::uint8_t*>(data_), mapped_);
    }
    data_ = nullptr;
    slot_ = -1;
}

bool MappedFile::truncated() const { return detail::mapping_truncated(slot_); }

void install_mapping_guard() { detail::install_signal_handlers(); }

}  // namespace platform

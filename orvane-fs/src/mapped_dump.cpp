#include "orvane_fs/mapped_dump.h"

namespace orvane_fs {

MappedDump::MappedDump(Storage storage, std::filesystem::path path)
    : storage_(std::move(storage)), path_(std::move(path)) {
    // Both kinds of storage keep their bytes in place when moved, but the view
    // is taken only once the storage sits in this object.
    if (auto* file = std::get_if<platform::MappedFile>(&storage_)) {
        bytes_ = file->bytes();
    } else {
        const auto& owned = std::get<std::vector<std::uint8_t>>(storage_);
        bytes_ = {owned.data(), owned.size()};
    }
}

FsResult<SharedDump> MappedDump::map(const std::filesystem::path& path) {
    auto file = platform::MappedFile::open(path);
    // Every caller names the dump it opens: the cause alone, so the message
    // does not name the path twice.
    if (!file) {
        const platform::Error& error = file.error();
        return std::unexpected(FsError{FsError::Io{error.cause.empty() ? error.message : error.cause}});
    }
    return SharedDump(new MappedDump(std::move(*file), path));
}

SharedDump MappedDump::from_bytes(std::vector<std::uint8_t> bytes, std::filesystem::path path) {
    return SharedDump(new MappedDump(std::move(bytes), std::move(path)));
}

bool MappedDump::truncated() const {
    const auto* file = std::get_if<platform::MappedFile>(&storage_);
    return file != nullptr && file->truncated();
}

}  // namespace orvane_fs

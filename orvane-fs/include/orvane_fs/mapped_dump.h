#pragma once
// MappedDump: the read-only bytes of a whole dump file, shared by everything
// that reads the opened game (the RomImage, readers that keep slices of the
// dump). Holders share it through std::shared_ptr, whose count is atomic; the
// mapping goes away with the last holder.
//
// A mapped file's descriptor is closed as soon as the map exists. If the file
// shrinks while mapped, the pages past its new end read as zeros
// (`truncated()` then says so); every size here is the one known at open, so
// readers never look at the file's current length.
//
// A dump can also be held as owned bytes (tests, images built in memory).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "orvane_fs/error.h"
#include "platform/mapped_file.h"

namespace orvane_fs {

class MappedDump {
public:
    // Maps `path` read-only; failures are `Io`.
    static FsResult<std::shared_ptr<const MappedDump>> map(const std::filesystem::path& path);
    // Takes the bytes over; `path` only names them.
    static std::shared_ptr<const MappedDump> from_bytes(std::vector<std::uint8_t> bytes,
                                                        std::filesystem::path path = {});

    MappedDump(const MappedDump&) = delete;
    MappedDump& operator=(const MappedDump&) = delete;

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    const std::uint8_t* data() const { return bytes_.data(); }
    std::uint64_t size() const { return bytes_.size(); }
    const std::filesystem::path& path() const { return path_; }
    // True once the mapped file was found shorter than when it was mapped
    // (the missing part then reads as zeros). Never true for owned bytes.
    bool truncated() const;

private:
    using Storage = std::variant<platform::MappedFile, std::vector<std::uint8_t>>;
    MappedDump(Storage storage, std::filesystem::path path);

    Storage storage_;
    std::filesystem::path path_;
    std::span<const std::uint8_t> bytes_;
};

using SharedDump = std::shared_ptr<const MappedDump>;

}  // namespace orvane_fs

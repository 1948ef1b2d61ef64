#pragma once
// Read-only mappings of whole files, sized when opened. A file that shrinks
// under us must not crash the program: a bus error inside one of our mappings
// maps zero pages over the mapping and marks it truncated.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/error.h"

namespace platform {

class MappedFile {
public:
    static Result<MappedFile> open(const std::filesystem::path& path);

    MappedFile() = default;
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    // True once the file was found shorter than when it was opened.
    bool truncated() const;

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    int slot_ = -1;
};

// Installs the bus-error handler that protects mappings; done once by open().
void install_mapping_guard();

}  // namespace platform

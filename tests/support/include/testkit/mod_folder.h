#pragma once
// A title's mod folder in a temporary place, removed when the fixture goes:
// "romfs" with replacement and added files, "romfs_ext" with patches and
// stubs, and whatever odd entries a test needs (links, empty folders).
#include <filesystem>
#include <span>
#include <string_view>

#include "testkit/dump_bytes.h"
#include "testkit/testkit.h"

namespace testkit {

class ModFolder {
public:
    ModFolder();

    // The mod folder itself (it exists, and starts empty).
    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return root_ / child; }

    // Writes a file below the mod folder (parents created) and gives its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::span<const std::uint8_t> bytes) const;
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view text) const;
    // The same below "romfs" and "romfs_ext".
    std::filesystem::path romfs(const std::filesystem::path& relative, std::string_view text) const;
    std::filesystem::path romfs_ext(const std::filesystem::path& relative, std::span<const std::uint8_t> bytes) const;

    // An empty folder (parents created).
    std::filesystem::path folder(const std::filesystem::path& relative) const;
    // A symbolic link at `relative` pointing at `target` (taken as it is,
    // so a relative target is relative to the link's folder).
    std::filesystem::path link(const std::filesystem::path& relative, const std::filesystem::path& target) const;
    void remove(const std::filesystem::path& relative) const;

private:
    TempDir temp_;
    std::filesystem::path root_;
};

}  // namespace testkit

/*
 * Makes a mod folder inside a temporary directory and writes, links and removes entries in it by
 * relative path. The writing methods all end in the byte form of write, which creates missing
 * parent folders and returns the full path.
 */
#include "testkit/mod_folder.h"

#include <fstream>

namespace testkit {

// root_ is built from temp_, so the class must declare temp_ first.
ModFolder::ModFolder() : root_(temp_.path() / "mods" / "0004000000F1A300") {
    std::filesystem::create_directories(root_);
}

std::filesystem::path ModFolder::write(const std::filesystem::path& relative,
                                       std::span<const std::uint8_t> bytes) const {
    // The path must not be absolute, as operator/ would then drop root_.
    auto full = root_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return full;
}

std::filesystem::path ModFolder::write(const std::filesystem::path& relative, std::string_view text) const {
    return write(relative, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::filesystem::path ModFolder::romfs(const std::filesystem::path& relative, std::string_view text) const {
    return write(std::filesystem::path("romfs") / relative, text);
}

std::filesystem::path ModFolder::romfs_ext(const std::filesystem::path& relative,
                                           std::span<const std::uint8_t> bytes) const {
    return write(std::filesystem::path("romfs_ext") / relative, bytes);
}

std::filesystem::path ModFolder::folder(const std::filesystem::path& relative) const {
    auto full = root_ / relative;
    std::filesystem::create_directories(full);
    return full;
}

std::filesystem::path ModFolder::link(const std::filesystem::path& relative,
                                      const std::filesystem::path& target) const {
    auto full = root_ / relative;
    std::filesystem::create_directories(full.parent_path());
    // The target is stored as given and need not exist; a relative one resolves from the link's
    // own folder, not from root_. An existing entry at full makes this throw.
    std::filesystem::create_symlink(target, full);
    return full;
}

void ModFolder::remove(const std::filesystem::path& relative) const { std::filesystem::remove_all(root_ / relative); }

}  // namespace testkit

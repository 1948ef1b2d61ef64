/*
 * Writes a program's text into a temporary directory and adds the owner's execute permission to
 * those the file already has.
 */
#include "testkit/stub_program.h"

namespace testkit {

std::filesystem::path write_program(const TempDir& dir, const std::filesystem::path& relative, std::string_view text) {
    const std::filesystem::path path = dir.write(relative, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    return path;
}

}  // namespace testkit

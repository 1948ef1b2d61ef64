#include "vantrel/overrides.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

namespace vantrel {

Result<std::vector<std::filesystem::path>> hand_override_files(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Links are followed: a link to a folder is read as that folder.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_directory(status)) return std::vector<fs::path>{path};

    std::vector<fs::path> files;
    fs::directory_iterator it(path, ec);
    if (ec) return fail(fmt::format("could not read {}, {}", path.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // ".c" alone has no extension; "a.C" has "C".
        if (it->path().filename().extension() == ".c") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace vantrel

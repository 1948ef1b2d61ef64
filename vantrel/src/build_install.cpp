// Where a build works and where its library goes.
#include <fmt/format.h>

#include "platform/env.h"
#include "vantrel/abi/native_library.h"
#include "vantrel/build.h"

namespace vantrel {

namespace fs = std::filesystem;

// The title id becomes sixteen upper-case hex digits with leading zeros, so 0x40000 gives the
// folder 0000000000040000. Nothing is created here.
fs::path work_folder(std::uint64_t title_id) {
    fs::path root;
    if (auto local = platform::local_app_data_dir()) {
        root = *local;
    } else {
        std::error_code ec;
        root = fs::temp_directory_path(ec);
        if (ec) root = "/tmp";
    }
    return root / "vantrel" / fmt::format("{:016X}", title_id);
}

// The library is copied beside its target and then renamed, so a copy that stops halfway never
// bears the target's name.
Result<fs::path> install_library(const fs::path& library, std::uint64_t title_id) {
    const auto folder = abi::library_folder();
    if (!folder) return fail("there is no place to install the library");
    const fs::path target = *folder / abi::library_file_name(title_id);
    const auto named = [&](std::string_view suffix) { return fs::path(target.string() + std::string(suffix)); };
    const fs::path staging = named(".new");
    std::error_code ec;
    const auto failed = [&] { return fail(fmt::format("could not install {}, {}", target.string(), ec.message())); };

    fs::create_directories(*folder, ec);
    if (ec) return failed();
    // Overwriting lets an install go on when an earlier one left its .new file behind.
    fs::copy_file(library, staging, fs::copy_options::overwrite_existing, ec);
    if (ec) return failed();
    // symlink_status does not follow links, so a link whose goal is gone still counts and is moved
    // aside.
    if (fs::exists(fs::symlink_status(target, ec))) {
        // A numbered file that cannot go (a library still loaded, say) keeps
        // its name; the current one takes the first free number.
        constexpr int kept = 16;
        for (int n = 0; n < kept; ++n) {
            std::error_code ignored;
            fs::remove(named(fmt::format(".old{}", n)), ignored);
        }
        // With every number free the old library becomes .old0; if .old0 could not be removed it
        // becomes .old1. Should all sixteen stay, the name is .old16.
        int free = kept;
        for (int n = 0; n < kept; ++n) {
            std::error_code ignored;
            if (!fs::exists(fs::symlink_status(named(fmt::format(".old{}", n)), ignored))) {
                free = n;
                break;
            }
        }
        fs::rename(target, named(fmt::format(".old{}", free)), ec);
        if (ec) return failed();
    }
    // rename sets ec afresh, so a not-found error left by the status test above does not count as
    // a failure.
    fs::rename(staging, target, ec);
    if (ec) return failed();
    return target;
}

}  // namespace vantrel

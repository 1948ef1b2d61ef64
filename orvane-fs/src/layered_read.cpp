// Reading a layered RomFS, and the host folder and file access it rests on.
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

#include "orvane_fs/layered.h"
#include "platform/log.h"
#include "orvane_fs/reader.h"
#include "platform/text.h"

namespace orvane_fs {
namespace {

namespace fs = std::filesystem;

// The first extent that ends after `offset` (extents are sorted and do not
// overlap, so their ends rise too).
std::vector<Extent>::const_iterator first_ending_after(const std::vector<Extent>& extents, std::uint64_t offset) {
    return std::partition_point(extents.begin(), extents.end(),
                                [&](const Extent& e) { return e.start + e.length <= offset; });
}

}  // namespace

std::uint64_t read_host_range(const fs::path& path, std::uint64_t offset, std::span<std::uint8_t> destination,
                              const OnceFlag* reported) {
    // Opened without blocking and read only when it is a regular file: a mod
    // file swapped for a FIFO or a device while the game runs must not hang
    // the emulation.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        if (!reported || reported->set())
            platform::log::warn(layered_log_target, "mods: {} can't be read", path.string());
        return 0;
    }
    std::uint64_t got = 0;
    if (offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        while (got < destination.size()) {
            const std::uint64_t at = offset + got;
            if (at > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(destination.size() - got, std::uint64_t{1} << 30));
            ssize_t n = ::pread(fd, destination.data() + got, want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::uint64_t>(n);
        }
    }
    ::close(fd);
    return got;
}

FsResult<std::vector<HostFolderEntry>> list_host_dir(const fs::path& path) {
    const auto failed = [&](const std::error_code& ec) {
        return std::unexpected(
            io_error(platform::Error{fmt::format("could not read the folder {}, {}", path.string(), ec.message())}));
    };
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return failed(ec);
    std::vector<HostFolderEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return failed(ec);
        const auto& entry_path = it->path();
        std::string name = entry_path.filename().string();
        if (!platform::utf8_valid(name)) {
            platform::log::warn(layered_log_target, "mods: {} has a name a RomFS can't hold",
                                platform::utf8_lossy(entry_path.string()));
            continue;
        }
        entries.push_back(HostFolderEntry{entry_path, std::move(name)});
    }
    if (ec) return failed(ec);
    std::sort(entries.begin(), entries.end(),
              [](const HostFolderEntry& a, const HostFolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::uint64_t read_layered_at(const LayeredRomfs& layered, std::span<const std::uint8_t> dump, std::uint64_t offset,
                              std::span<std::uint8_t> destination) {
    if (offset >= layered.total_size) return 0;
    const std::uint64_t n = std::min<std::uint64_t>(destination.size(), layered.total_size - offset);
    const std::uint64_t end = offset + n;
    auto out = destination.first(n);
    std::fill(out.begin(), out.end(), std::uint8_t{0});

    const std::uint64_t m = layered.metadata.size();
    if (n == 0) return 0;
    if (offset < m) {
        const std::uint64_t k = std::min(m - offset, n);
        std::memcpy(out.data(), layered.metadata.data() + offset, k);
    }

    for (auto it = first_ending_after(layered.extents, offset); it != layered.extents.end() && it->start < end; ++it) {
        const std::uint64_t from = std::max(offset, it->start);
        const std::uint64_t to = std::min(end, it->start + it->length);
        if (from >= to) continue;
        const std::uint64_t inner = from - it->start;
        const std::uint64_t count = to - from;
        auto part = out.subspan(from - offset, count);
        if (auto* game = std::get_if<GameBytes>(&it->source)) {
            // Only when the whole range lies within the dump; otherwise the
            // bytes stay zero.
            auto at = checked_add(game->dump_offset, inner);
            if (at && *at <= dump.size() && count <= dump.size() - *at)
                std::memcpy(part.data(), dump.data() + *at, count);
        } else if (auto* mod = std::get_if<ModFile>(&it->source)) {
            read_host_range(mod->path, inner, part, &it->unreadable_reported);
        } else if (auto* patched = std::get_if<PatchedBytes>(&it->source)) {
            if (inner <= patched->bytes.size()) {
                const std::uint64_t k = std::min<std::uint64_t>(count, patched->bytes.size() - inner);
                if (k > 0) std::memcpy(part.data(), patched->bytes.data() + inner, k);
            }
        }
    }
    return n;
}

std::optional<std::vector<std::uint8_t>> read_layered_file(const LayeredRomfs& layered, std::uint64_t offset,
                                                           std::uint64_t size) {
    auto it = std::partition_point(layered.extents.begin(), layered.extents.end(),
                                   [&](const Extent& e) { return e.start < offset; });
    // Empty files share their start with the file placed after them.
    for (; it != layered.extents.end() && it->start == offset; ++it) {
        if (it->length != size) continue;
        if (std::holds_alternative<GameBytes>(it->source)) return std::nullopt;
        if (auto* patched = std::get_if<PatchedBytes>(&it->source)) return patched->bytes;
        std::vector<std::uint8_t> bytes(size, 0);
        read_host_range(std::get<ModFile>(it->source).path, 0, bytes, &it->unreadable_reported);
        return bytes;
    }
    return std::nullopt;
}

}  // namespace orvane_fs

#include "orvane_fs/exefs.h"

#include <algorithm>

#include "orvane_fs/reader.h"

namespace orvane_fs {

FsResult<std::vector<ExefsEntry>> parse_exefs_header(std::span<const std::uint8_t> data) {
    Reader r(data);
    std::vector<ExefsEntry> entries;
    for (std::uint64_t i = 0; i < 10; ++i) {
        ExefsEntry e;
        e.name = r.text(0x10 * i, 8);
        e.offset = r.u32le(0x10 * i + 8);
        e.size = r.u32le(0x10 * i + 12);
        if (r.failed()) return std::unexpected(*r.error());
        // An unused slot; its hash need not even be there.
        if (e.name.empty() && e.size == 0) continue;
        auto hash = r.bytes(0x1E0 - 0x20 * i, 32);
        if (r.failed()) return std::unexpected(*r.error());
        std::copy(hash.begin(), hash.end(), e.hash.begin());
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace orvane_fs

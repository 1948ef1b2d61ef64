// Watches: merged ranges per map, null fast entries while they stand, and a
// hook call the first time an access touches one.
#include "orvane_core/memory/watch.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "orvane_core/memory/memory.h"

namespace orvane_core::memory {

namespace {

constexpr std::uint32_t last_page = page_count - 1;

// [address, address + max(length, 1)), the end limited to 0xFFFFFFFF.
std::uint32_t access_end(std::uint32_t address, std::uint32_t length) {
    std::uint64_t end = std::uint64_t{address} + std::max<std::uint32_t>(length, 1);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, 0xFFFFFFFF));
}

// The watches overlapping [start, end), taken out of the map, greatest start
// first. The watches never overlap each other, so their ends rise with their
// starts and the walk down can stop at the first one ending at or below start.
std::vector<std::pair<std::uint32_t, std::uint32_t>> take_overlapping(WatchMap& watches, std::uint64_t start,
                                                                      std::uint64_t end) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
    auto it = end > 0xFFFFFFFF ? watches.end() : watches.lower_bound(static_cast<std::uint32_t>(end));
    while (it != watches.begin()) {
        auto previous = std::prev(it);
        if (previous->second <= start) break;
        taken.emplace_back(*previous);
        it = watches.erase(previous);
    }
    return taken;
}

void trigger(Memory& memory, bool write, std::uint32_t address, std::uint32_t length) {
    if (!memory.watch_hooks) return;
    WatchMap& watches = write ? memory.write_watches : memory.read_watches;
    if (watches.empty()) return;
    auto fired = take_overlapping(watches, address, access_end(address, length));
    if (fired.empty()) return;

    for (const auto& [s, e] : fired) {
        // The hooks may be replaced by what the callback does; call the ones
        // installed now, and go on without a call once they are gone.
        if (memory.watch_hooks) {
            WatchHooks hooks = *memory.watch_hooks;
            WatchCallback callback = write ? hooks.on_write : hooks.on_read;
            if (callback != nullptr) callback(hooks.context, hooks.linear_base, memory, s, e - s);
        }
        // The callback may have added watches again; they keep their pages slow.
        for (std::uint32_t page = s >> 12; page <= ((e - 1) >> 12); ++page) {
            std::uint64_t page_start = std::uint64_t{page} << 12;
            if (watch_overlaps(watches, page_start, page_start + page_size)) continue;
            if (!write) {
                memory.read_pages[page] = memory.full_read_pages[page];
                continue;
            }
            std::uint8_t* host = memory.full_write_pages[page];
            if (host != nullptr && !memory.page_generations.empty()) {
                auto physical = physical_address_of(memory.physical, host);
                if (physical && memory.page_generations.contains(*physical >> 12)) continue;
            }
            memory.write_pages[page] = host;
        }
    }
}

}  // namespace

bool watch_overlaps(const WatchMap& watches, std::uint64_t start, std::uint64_t end) {
    if (watches.empty() || start >= end) return false;
    auto it = end > 0xFFFFFFFF ? watches.end() : watches.lower_bound(static_cast<std::uint32_t>(end));
    if (it == watches.begin()) return false;
    return std::prev(it)->second > start;
}

void take_overlapping_ranges(WatchMap& watches, PageTable& fast_table, std::uint32_t start, std::uint32_t length) {
    std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{start} + length, 0xFFFFFFFF));
    if (start >= end) return;
    std::uint32_t merged_start = start;
    std::uint32_t merged_end = end;
    for (const auto& [s, e] : take_overlapping(watches, start, end)) {
        merged_start = std::min(merged_start, s);
        merged_end = std::max(merged_end, e);
    }
    watches.insert_or_assign(merged_start, merged_end);

    // The pages of the merged parts were nulled when those watches were added.
    std::uint64_t last = std::min<std::uint64_t>((std::uint64_t{start} + length - 1) >> 12, last_page);
    for (std::uint64_t page = start >> 12; page <= last; ++page) fast_table[static_cast<std::uint32_t>(page)] = nullptr;
}

void check_read_watch(Memory& memory, std::uint32_t address, std::uint32_t length) {
    trigger(memory, false, address, length);
}

void check_write_watch(Memory& memory, std::uint32_t address, std::uint32_t length) {
    trigger(memory, true, address, length);
}

}  // namespace orvane_core::memory

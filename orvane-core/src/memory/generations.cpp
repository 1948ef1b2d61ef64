// Write generations of physical pages, for the GPU's caches.
#include "orvane_core/memory/generations.h"

#include <algorithm>
#include <vector>

#include "orvane_core/memory/memory.h"

namespace orvane_core::memory {

namespace {

struct PageRange {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
    std::uint64_t count() const { return std::uint64_t{last} - first + 1; }
    bool holds(std::uint32_t page) const { return page >= first && page <= last; }
};

// From the page of the address to the page of the range's last byte; the
// page of the address for an empty range, the last page when the sum passes
// the top of the space.
PageRange pages_of(std::uint32_t address, std::uint64_t length) {
    std::uint32_t first = address >> 12;
    if (length == 0) return {first, first};
    std::uint64_t last = (std::uint64_t{address} + length - 1) >> 12;
    return {first, static_cast<std::uint32_t>(std::min<std::uint64_t>(last, page_count - 1))};
}

// Calls `f(virtual page)` for every virtual page a mapping puts over the
// physical page.
template <class F>
void for_each_virtual_page(const Memory& memory, std::uint32_t physical_page, F&& f) {
    std::uint32_t p = physical_page << 12;
    for (const auto& [start, m] : memory.mappings) {
        if (p - m.physical < m.size) f((p - m.physical + m.start) >> 12);
    }
}

bool tracked(const Memory& memory, const std::uint8_t* host) {
    if (host == nullptr || memory.page_generations.empty()) return false;
    auto physical = physical_address_of(memory.physical, host);
    return physical && memory.page_generations.contains(*physical >> 12);
}

}  // namespace

std::uint64_t track_physical_range(Memory& memory, std::uint32_t address, std::uint32_t length) {
    memory.generation += 1;
    const std::uint64_t g = memory.generation;
    PageRange range = pages_of(address, length);
    for (std::uint64_t page = range.first; page <= range.last; ++page) {
        auto p = static_cast<std::uint32_t>(page);
        if (!memory.page_generations.try_emplace(p, g).second) continue;
        for_each_virtual_page(memory, p, [&](std::uint32_t v) { memory.write_pages[v] = nullptr; });
    }
    return g;
}

void note_physical_write(Memory& memory, std::uint32_t address, std::uint64_t length) {
    if (memory.page_generations.empty()) return;
    PageRange range = pages_of(address, length);

    // A long write over few tracked pages looks the tracked pages up rather
    // than every page of the write.
    std::vector<std::uint32_t> written;
    if (range.count() > memory.page_generations.size()) {
        for (const auto& [p, g] : memory.page_generations) {
            if (range.holds(p)) written.push_back(p);
        }
    } else {
        for (std::uint64_t page = range.first; page <= range.last; ++page) {
            if (memory.page_generations.contains(static_cast<std::uint32_t>(page))) {
                written.push_back(static_cast<std::uint32_t>(page));
            }
        }
    }

    for (std::uint32_t p : written) memory.page_generations.erase(p);
    for (std::uint32_t p : written) {
        for_each_virtual_page(memory, p, [&](std::uint32_t v) {
            std::uint64_t page_start = std::uint64_t{v} << 12;
            if (watch_overlaps(memory.write_watches, page_start, page_start + page_size)) return;
            // The full entry can belong to another mapping laid over this
            // one; when its physical page is still tracked it stays slow.
            std::uint8_t* host = memory.full_write_pages[v];
            if (tracked(memory, host)) return;
            memory.write_pages[v] = host;
        });
    }
}

bool physical_range_unchanged(const Memory& memory, std::uint32_t address, std::uint32_t length,
                              std::uint64_t generation) {
    if (memory.page_generations.empty()) return false;
    PageRange range = pages_of(address, length);
    for (std::uint64_t page = range.first; page <= range.last; ++page) {
        auto it = memory.page_generations.find(static_cast<std::uint32_t>(page));
        if (it == memory.page_generations.end() || it->second > generation) return false;
    }
    return true;
}

}  // namespace orvane_core::memory

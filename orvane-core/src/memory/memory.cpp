// Building guest memory and keeping its mappings.
#include "orvane_core/memory/memory.h"

#include <algorithm>
#include <vector>

#include "platform/log.h"

namespace orvane_core::memory {

namespace {

// The greatest size that can be rounded up to whole pages in 32 bits; one byte more would wrap to
// 0.
constexpr std::uint32_t largest_size = 0xFFFFF000;
constexpr std::uint32_t page_mask = ~(page_size - 1);

// One watch anywhere in a page takes the whole page off the fast path. The bounds are 64-bit
// because the last page ends at 2^32.
bool page_watched(const WatchMap& watches, std::uint32_t page) {
    std::uint64_t start = std::uint64_t{page} << 12;
    return watch_overlaps(watches, start, start + page_size);
}

}  // namespace

Memory new_memory(std::uint8_t new_3ds, std::uint32_t application_size) {
    Memory memory;
    memory.physical = new_physical_memory(new_3ds, application_size);
    return memory;
}

// Enters each page in the full tables by its permissions, and in the fast tables only when nothing
// needs to see the accesses. The slow paths rely on that difference.
void map_range(Memory& memory, std::uint32_t virtual_start, std::uint32_t physical, std::uint32_t size,
               std::uint32_t permissions, MemoryState state) {
    if (size >= 1 && size <= largest_size) {
        std::uint32_t pages = (size + page_size - 1) / page_size;
        for (std::uint32_t k = 0; k < pages; ++k) {
            std::uint32_t p = physical + page_size * k;
            std::uint8_t* host = physical_pointer(memory.physical, p, page_size);
            if (host == nullptr) {
                platform::log::error(log_target, "map: no physical memory at 0x{:08X}", p);
                // Only this page is left out; the pages after it are still mapped.
                continue;
            }
            std::uint32_t v = (virtual_start + page_size * k) >> 12;
            if (permissions & permission_read) {
                memory.full_read_pages[v] = host;
                if (!page_watched(memory.read_watches, v)) memory.read_pages[v] = host;
            }
            if (permissions & permission_write) {
                memory.full_write_pages[v] = host;
                // A tracked physical page must stay out of the fast write table, or a write
                // through this new mapping would not end its generation.
                bool tracked = !memory.page_generations.empty() && memory.page_generations.contains(p >> 12);
                if (!tracked && !page_watched(memory.write_watches, v)) memory.write_pages[v] = host;
            }
        }
    }
    Mapping mapping{virtual_start & page_mask, (size + page_size - 1) & page_mask, physical, permissions, state};
    // A mapping with the same start is replaced. One with another start is kept even where the two
    // overlap, and find_mapping chooses between them.
    memory.mappings.insert_or_assign(mapping.start, mapping);
}

// Clears the table entries, then trims the mappings so that only their parts outside the range
// remain.
void unmap_range(Memory& memory, std::uint32_t virtual_start, std::uint32_t size) {
    std::uint32_t first = virtual_start >> 12;
    for (std::uint32_t k = 0; k < size / page_size; ++k) {
        // The mask wraps the page index, keeping it inside the tables.
        std::uint32_t v = (first + k) & (page_count - 1);
        memory.full_read_pages[v] = nullptr;
        memory.full_write_pages[v] = nullptr;
        memory.read_pages[v] = nullptr;
        memory.write_pages[v] = nullptr;
    }

    // The end without 32-bit wrap, so a range reaching the top of the space
    // still cuts the mappings below it.
    std::uint64_t end = std::uint64_t{virtual_start} + size;
    std::vector<Mapping> cut;
    for (auto it = memory.mappings.begin(); it != memory.mappings.end() && it->first < end;) {
        const Mapping& m = it->second;
        if (std::uint64_t{m.start} + m.size > virtual_start) {
            // Copied before the erase, which destroys the entry that m refers to.
            cut.push_back(m);
            it = memory.mappings.erase(it);
        } else {
            ++it;
        }
    }
    // Removing 0x2000 to 0x3000 from a mapping of 0x1000 to 0x5000 leaves a head of 0x1000 bytes
    // at 0x1000 and a tail of 0x2000 bytes at 0x3000, whose physical start moves up by 0x2000.
    for (const Mapping& m : cut) {
        std::uint64_t m_end = std::uint64_t{m.start} + m.size;
        if (m.start < virtual_start) {
            memory.mappings.insert_or_assign(
                m.start, Mapping{m.start, virtual_start - m.start, m.physical, m.permissions, m.state});
        }
        if (end < m_end) {
            auto tail_start = static_cast<std::uint32_t>(end);
            memory.mappings.insert_or_assign(
                tail_start, Mapping{tail_start, static_cast<std::uint32_t>(m_end - end),
                                    m.physical + (tail_start - m.start), m.permissions, m.state});
        }
    }
}

// Maps the destination onto the physical pages behind the source, one source mapping at a time. On
// an unmapped source it returns false, and the pieces made before that stay mapped.
bool mirror_range(Memory& memory, std::uint32_t destination, std::uint32_t source, std::uint32_t size) {
    if (size == 0 || size > largest_size) return true;
    std::uint32_t total = (size + page_size - 1) & page_mask;
    std::uint32_t done = 0;
    while (done < total) {
        std::uint32_t s = source + done;
        // This is a copy, so map_range below may change the mappings while its fields are in use.
        auto m = find_mapping(memory, s);
        if (!m) {
            platform::log::warn(log_target, "mirror: source 0x{:08X} is not mapped", s);
            return false;
        }
        // Ends the piece where the source mapping or the request ends, since the next mapping may
        // lie elsewhere in physical memory.
        std::uint32_t piece = std::min(m->size - (s - m->start), total - done);
        map_range(memory, destination + done, m->physical + (s - m->start), piece,
                  m->permissions | permission_read | permission_write, MemoryState::Alias);
        done += piece;
    }
    return true;
}

std::optional<Mapping> find_mapping(const Memory& memory, std::uint32_t address) {
    // Mappings may overlap (a later one laid over an earlier one), so walk
    // down from the greatest start at or below the address.
    for (auto it = memory.mappings.upper_bound(address); it != memory.mappings.begin();) {
        --it;
        const Mapping& m = it->second;
        // The start is never above the address here, so the difference cannot wrap; start + size
        // could, for a mapping that reaches the top.
        if (address - m.start < m.size) return m;
    }
    return std::nullopt;
}

// For an unmapped address, describes the gap around it. With mappings at 0x1000 to 0x2000 and from
// 0x8000, address 0x3000 gives base 0x2000 and size 0x6000.
MemoryInfo query_memory(const Memory& memory, std::uint32_t address) {
    if (auto m = find_mapping(memory, address)) return MemoryInfo{m->start, m->size, m->permissions, m->state};
    auto above = memory.mappings.upper_bound(address);
    std::uint32_t base = 0;
    if (above != memory.mappings.begin()) {
        const Mapping& below = std::prev(above)->second;
        base = below.start + below.size;
    }
    std::uint32_t limit = above != memory.mappings.end() ? above->first : largest_size;
    return MemoryInfo{base, limit - base, 0, MemoryState::Free};
}

void note_unmapped_access(Memory& memory, std::uint32_t address) {
    memory.unmapped_accesses += 1;
    // A page seen for the first time gets a count of 0, so the warning is logged once per page
    // while the counts go on.
    std::uint32_t& count = memory.unmapped_pages[address & page_mask];
    bool first = count == 0;
    count += 1;
    if (first) platform::log::warn(log_target, "access to unmapped guest address 0x{:08X}", address);
}

}  // namespace orvane_core::memory

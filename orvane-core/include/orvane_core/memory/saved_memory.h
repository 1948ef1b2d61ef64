#pragma once
// How the guest sees physical memory, as a saved state keeps it: mappings,
// page tables by physical address, FCRAM page use and regions. The raw bytes
// of the blocks travel beside this record; watches, write generations, the
// unmapped-access record and the write log are not kept.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "orvane_core/error.h"
#include "orvane_core/memory/memory.h"

namespace orvane_core::memory {

inline constexpr std::uint32_t no_physical_page = 0xFFFFFFFF;

struct SavedPage {
    std::uint32_t index = 0;                   // virtual page number, 0 to 0xFFFFF
    std::uint32_t read = no_physical_page;     // physical address behind full_read_pages
    std::uint32_t write = no_physical_page;    // physical address behind full_write_pages
    bool operator==(const SavedPage&) const = default;
};

// Fields in the order saved states encode them.
struct SavedMemory {
    std::vector<Mapping> mappings;  // ascending start
    std::vector<SavedPage> pages;   // ascending index, each page with a full-table entry
    std::vector<std::uint8_t> page_use;
    // first_page and page_count of the application, system and base regions.
    std::array<std::uint32_t, 6> regions{};
    bool operator==(const SavedMemory&) const = default;
};

SavedMemory save_memory(const Memory& memory);

// Whether the record fits the memory: page use as long as FCRAM's pages, the
// regions inside them, every page inside the map and every physical page
// wholly inside one block. A saved state runs it before it overwrites the
// blocks' bytes, so that a refused state leaves the memory as it was.
Result<void> check_saved_memory(const Memory& memory, const SavedMemory& saved);

// The mapping table of the saved mappings, by start; of two with one start
// the later is kept.
std::map<std::uint32_t, Mapping> read_page_map(std::span<const Mapping> mappings);

// Rebuilds the tables, mappings, page use and regions from the record, after
// the state reader has put the blocks' bytes back. Everything is checked
// before anything changes: on an error the memory is as it was.
Result<void> restore_memory(Memory& memory, SavedMemory saved);

}  // namespace orvane_core::memory

/*
 * Turns the live page tables, mappings, FCRAM use bytes and region bounds into a form without host
 * pointers, and back again. Saving replaces each host pointer by a physical address, since a host
 * address means nothing in another run; restoring looks the pointer up afresh in the memory it is
 * given. restore_memory runs check_saved_memory before its first change, so a refused state leaves
 * the memory as it was. The bytes held in the pages are not copied here.
 */
#include "orvane_core/memory/saved_memory.h"

#include <fmt/format.h>

namespace orvane_core::memory {

namespace {

constexpr char size_mismatch[] = "the console's memory is not the size the state has";

// A pointer that physical_address_of can't place is saved just like a null one, so after a restore
// the page has no pointer for that kind of access.
std::uint32_t physical_of(const PhysicalMemory& physical, const std::uint8_t* host) {
    if (host == nullptr) return no_physical_page;
    return physical_address_of(physical, host).value_or(no_physical_page);
}

// A saved physical page is usable when it is absent or one block holds all
// of its 4096 bytes.
bool page_backed(const PhysicalMemory& physical, std::uint32_t address) {
    return address == no_physical_page || physical_pointer(physical, address, page_size) != nullptr;
}

}  // namespace

Result<void> check_saved_memory(const Memory& memory, const SavedMemory& saved) {
    const std::size_t fcram_page_count = memory.physical.fcram_pages.size();
    // restore_memory replaces the whole vector of use bytes, so the count must match exactly, not
    // merely be large enough.
    if (saved.page_use.size() != fcram_page_count) return std::unexpected(Error{size_mismatch});
    // The allocators walk a region's use bytes, so a region must lie inside them.
    for (std::size_t r = 0; r < 3; ++r) {
        // Added in 64 bits because both numbers come from the state: in 32 bits, 0xFFFFFFFF + 2
        // would wrap to 1 and pass the test.
        std::uint64_t end = std::uint64_t{saved.regions[2 * r]} + saved.regions[2 * r + 1];
        if (end > fcram_page_count) return std::unexpected(Error{size_mismatch});
    }
    for (const SavedPage& page : saved.pages) {
        // restore_memory uses the index directly as a subscript into four page tables.
        if (page.index > page_count - 1) return std::unexpected(Error{"a page of the state is past the memory map"});
        for (std::uint32_t address : {page.read, page.write}) {
            if (!page_backed(memory.physical, address)) {
                return std::unexpected(
                    Error{fmt::format("the state maps a page to 0x{:08X}, where there is no memory", address)});
            }
        }
    }
    return {};
}

SavedMemory save_memory(const Memory& memory) {
    SavedMemory saved;
    for (std::uint32_t v = 0; v < page_count; ++v) {
        const std::uint8_t* read = memory.full_read_pages[v];
        const std::uint8_t* write = memory.full_write_pages[v];
        // Pages with neither pointer are left out. restore_memory clears the tables first, so a
        // page missing from the list comes back unmapped.
        if (read == nullptr && write == nullptr) continue;
        saved.pages.push_back(SavedPage{v, physical_of(memory.physical, read), physical_of(memory.physical, write)});
    }
    saved.page_use = memory.physical.fcram_pages;
    saved.mappings.reserve(memory.mappings.size());
    for (const auto& [start, mapping] : memory.mappings) saved.mappings.push_back(mapping);
    for (std::size_t r = 0; r < 3; ++r) {
        // Two words per region, the first page and then the count: region 1 is in words 2 and 3.
        saved.regions[2 * r] = memory.physical.regions[r].first_page;
        saved.regions[2 * r + 1] = memory.physical.regions[r].page_count;
    }
    return saved;
}

Result<void> restore_memory(Memory& memory, SavedMemory saved) {
    if (auto checked = check_saved_memory(memory, saved); !checked) return checked;

    memory.physical.fcram_pages = std::move(saved.page_use);
    for (std::size_t r = 0; r < 3; ++r) {
        memory.physical.regions[r] = Region{saved.regions[2 * r], saved.regions[2 * r + 1]};
    }

    // Everything derived from the old mapping goes before the saved pages are laid in. Watches,
    // hooks and page generations are not in the saved state; with none standing, the fast tables
    // may hold the same pointers as the full ones.
    memory.full_read_pages.clear();
    memory.full_write_pages.clear();
    memory.read_pages.clear();
    memory.write_pages.clear();
    memory.read_watches.clear();
    memory.write_watches.clear();
    memory.page_generations.clear();
    memory.watch_hooks.reset();
    memory.unmapped_pages.clear();

    for (const SavedPage& page : saved.pages) {
        if (page.read != no_physical_page) {
            // Not null: the check above found one block behind the whole page.
            std::uint8_t* host = physical_pointer(memory.physical, page.read, page_size);
            memory.full_read_pages[page.index] = host;
            memory.read_pages[page.index] = host;
        }
        if (page.write != no_physical_page) {
            std::uint8_t* host = physical_pointer(memory.physical, page.write, page_size);
            memory.full_write_pages[page.index] = host;
            memory.write_pages[page.index] = host;
        }
    }

    memory.mappings = read_page_map(saved.mappings);
    return {};
}

std::map<std::uint32_t, Mapping> read_page_map(std::span<const Mapping> mappings) {
    // The table orders them by start; in the saved order a later mapping
    // with the same start takes the earlier one's place.
    std::map<std::uint32_t, Mapping> table;
    for (const Mapping& mapping : mappings) table.insert_or_assign(mapping.start, mapping);
    return table;
}

}  // namespace orvane_core::memory

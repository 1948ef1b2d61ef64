#pragma once
// Watches over guest virtual ranges: the first guest access that touches a
// watched range calls a hook (the GPU writes its drawing back) before the
// access goes on. A watched page has a null fast entry, so other pages pay
// nothing.
#include <cstdint>
#include <map>

namespace orvane_core::memory {

struct Memory;
class PageTable;

// start -> end (exclusive); the ranges of one map never overlap.
using WatchMap = std::map<std::uint32_t, std::uint32_t>;

using WatchCallback = void (*)(void* context, std::uint32_t linear_base, Memory& memory, std::uint32_t start,
                               std::uint32_t length);

struct WatchHooks {
    WatchCallback on_read = nullptr;
    WatchCallback on_write = nullptr;
    void* context = nullptr;
    std::uint32_t linear_base = 0;
};

// Adds [start, start + length) to the map, merged with every watch it
// overlaps, and nulls the fast entries of its pages.
void take_overlapping_ranges(WatchMap& watches, PageTable& fast_table, std::uint32_t start, std::uint32_t length);

// Trigger the watches an access overlaps, once each, when hooks are
// installed; without hooks the watches stay and their pages stay slow.
void check_read_watch(Memory& memory, std::uint32_t address, std::uint32_t length);
void check_write_watch(Memory& memory, std::uint32_t address, std::uint32_t length);

// Whether a watch of the map overlaps [start, end); end may be 2^32.
bool watch_overlaps(const WatchMap& watches, std::uint64_t start, std::uint64_t end);

}  // namespace orvane_core::memory

#pragma once
// The runner's direct-mapped cache of native code by guest address. Misses
// are cached too, so an address without native code costs one lookup in the
// library only once. Replaced by an empty one whenever stale flags or module
// placements change; never invalidated otherwise.
#include <cstdint>
#include <vector>

#include "vantrel/abi/native_library.h"

namespace orvane_core::recompiled {

struct CacheEntry {
    std::uint32_t key = empty_key;
    vantrel::abi::Code code = nullptr;
    static constexpr std::uint32_t empty_key = 0xFFFFFFFF;
};

struct CodeCache {
    static constexpr std::size_t entry_count = 65536;
    std::vector<CacheEntry> entries = std::vector<CacheEntry>(entry_count);

    static constexpr std::size_t index_of(std::uint32_t key) {
        return static_cast<std::uint32_t>(key * 0x9E3779B1u) >> 16;
    }
    // The code for `key` (address with the Thumb bit), asking the library on a miss.
    vantrel::abi::Code lookup(const vantrel::abi::NativeLibrary& library, std::uint32_t key);
    void clear() { entries.assign(entry_count, CacheEntry{}); }
};

}  // namespace orvane_core::recompiled

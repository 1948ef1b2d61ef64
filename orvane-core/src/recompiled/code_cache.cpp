/*
 * Keeps looked-up native code in slots picked by index_of, so a repeated key skips the library and
 * a colliding key replaces it.
 */
#include "orvane_core/recompiled/code_cache.h"

namespace orvane_core::recompiled {

vantrel::abi::Code CodeCache::lookup(const vantrel::abi::NativeLibrary& library, std::uint32_t key) {
    CacheEntry& entry = entries[index_of(key)];
    if (entry.key != key) {
        entry.key = key;
        entry.code = vantrel::abi::code_for(library, key);
    }
    return entry.code;
}

}  // namespace orvane_core::recompiled

#pragma once
// Compares the hashed pieces a native library describes its code with against
// the code in guest memory, so that functions made from other bytes (mods,
// patches, cheats, a CRO loaded at run time) run in the interpreter instead.
#include <cstdint>
#include <span>

#include "orvane_core/memory/memory.h"
#include "orvane_core/recompiled/code_cache.h"
#include "vantrel/abi/native_library.h"

namespace orvane_core::recompiled {

inline constexpr char log_target[] = "orvane_core::recompiled";

// Rewrites the stale flags and starts of one code image (0: the executable,
// 1 + m: module m, whose pieces are offsets from `base`) and returns how many
// functions are stale. Does nothing without origins or pieces.
std::uint32_t check_code_image(const vantrel::abi::NativeLibrary& library, std::size_t image, std::uint32_t base,
                               memory::Memory& memory);

// Checks the executable and empties the cache; returns the stale count.
std::uint32_t hash_code_pieces(const vantrel::abi::NativeLibrary& library, CodeCache& cache, memory::Memory& memory);

// Places the module named `name` at `base` (0 = unloaded), empties the cache
// and checks the module's code there. An unknown name changes nothing.
void mark_stale_functions(vantrel::abi::NativeLibrary& library, CodeCache& cache, std::span<const std::uint8_t> name,
                          std::uint32_t base, memory::Memory& memory);

}  // namespace orvane_core::recompiled

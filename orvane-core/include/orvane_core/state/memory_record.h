#pragma once
// The saved memory map: every mapping, the physical pages behind every
// mapped virtual page, the FCRAM page use and the three regions (six varints
// without a count). The bytes of the physical blocks travel beside it.
#include "orvane_core/memory/saved_memory.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_memory_map(Encoder& encoder, const memory::SavedMemory& saved);
// ReadRefused for a memory state past the last one (11).
Encoded<memory::SavedMemory> read_memory_map(Decoder& decoder);

}  // namespace orvane_core::state

#pragma once
// The saved state of ldr:ro and the CRO linker: the static module's
// address, every module with its exports and segments, the imports no
// module could supply and the modules copied into pages of their own. The
// modules' bytes are guest memory and travel with it. Names come from guest
// memory, so they travel as the bytes they are, UTF-8 or not.
#include "orvane_core/memory/memory.h"
#include "orvane_core/native_seam.h"
#include "orvane_core/services/ldr_ro.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_cro_state(Encoder& encoder, const services::LdrRoState& state);
// At most cro::unresolved_limit unresolved names are kept, the first ones.
Encoded<services::LdrRoState> read_cro_state(Decoder& decoder);

void write_cro_module(Encoder& encoder, const cro::CroModule& module);
Encoded<cro::CroModule> read_cro_module(Decoder& decoder);
void write_cro_mirror(Encoder& encoder, const services::CroMapping& mapping);
Encoded<services::CroMapping> read_cro_mirror(Decoder& decoder);

// Puts a read record in place of the running one. With a native library
// attached, the library first hears that every running module is unloaded,
// then where each restored module lies, so that its functions are matched
// to guest memory anew.
void restore_cro_state(services::LdrRoState saved, services::LdrRoState& running, NativeRunner* runner,
                       memory::Memory& memory);

}  // namespace orvane_core::state

#pragma once
// The saved records of the two infrared services: ir:USER with its Circle
// Pad Pro, and ir:rst's C-stick ring. Periods and ring indexes are read as
// they stand: the device ticks take a period of at least one tick, mask
// ir:rst's index and take ir:USER's indexes modulo the ring's capacity.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/ir_rst_state.h"
#include "orvane_core/services/ir_user_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

void write_ir_user_state(Encoder& encoder, const services::IrUserState& state);
Encoded<services::IrUserState> read_ir_user_state(Decoder& decoder);

void write_ir_rst_state(Encoder& encoder, const services::IrRstState& state);
Encoded<services::IrRstState> read_ir_rst_state(Decoder& decoder);

// The three events name live Events. The game's shared memory is held
// without a reference and may be gone, as in a running machine.
Result<void> check_ir_user_ids(const services::IrUserState& state, const kernel::Kernel& kernel);
// The block names a live SharedMemory whose page is the saved one, and the
// event a live Event.
Result<void> check_ir_rst_ids(const services::IrRstState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

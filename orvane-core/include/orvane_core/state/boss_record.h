#pragma once
// The background-download service's saved record: the opt-out flag, the
// task-finish event and the registered task ids, each as its eight bytes.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/boss.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

// The flag travels as a u32 and is read back as its low byte.
void write_boss_state(Encoder& encoder, const services::BossState& state);
Encoded<services::BossState> read_boss_state(Decoder& decoder);

// The task-finish event, when made, names a live Event.
Result<void> check_boss_ids(const services::BossState& state, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

#pragma once
// The saved kernel: the object table with its reference counts, the handles,
// every thread, the scheduler's flags and the process's numbers, written
// exactly as the running kernel keeps them. Nothing is renumbered, so the
// ids and handles the guest and the services hold stay good across a load.
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"

namespace orvane_core::state {

// One thread: its registers as of its last switch-out, its identity and
// TLS, and everything about its wait and what the wait must answer.
void write_thread(Encoder& encoder, const kernel::Thread& thread);
Encoded<kernel::Thread> read_thread(Decoder& decoder);

// One object: its kind's number, then its fields.
void write_kernel_object(Encoder& encoder, const kernel::KernelObject& object);
Encoded<kernel::KernelObject> read_kernel_object(Decoder& decoder);

// Hash maps go out in ascending key order, so the same kernel always gives
// the same bytes.
void write_kernel(Encoder& encoder, const kernel::Kernel& kernel);
// A new kernel, not yet checked: see check_kernel_record.
Encoded<kernel::Kernel> read_kernel(Decoder& decoder);

// Whether a decoded kernel can run: every handle, thread index and object id
// it holds names something that is there, its free list names free slots
// once each, and its threads' places, TLS blocks and priorities are ones the
// kernel hands out. What a running kernel itself leaves stale (timers and
// pulse objects whose slot was freed or reused, a wait on an object already
// gone) is accepted. Refused with kernel_ids_refused.
Result<void> check_kernel_record(const kernel::Kernel& kernel);

}  // namespace orvane_core::state

// The saved thread. The record's names differ from the kernel's in places:
// the thread id register is the record's `tls` and the TLS block its
// `tls_block`; the slice start and the fresh-slice flag are `run_start` and
// `restart_pending`; the outcome and the kind of wait are `wait_result` and
// `wait_call`.
#include <utility>

#include "orvane_core/state/cpu_record.h"
#include "orvane_core/state/kernel_record.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using kernel::Thread;
using kernel::ThreadState;
using kernel::WaitKind;
using kernel::WaitOutcome;

// These counts bound the tags read_variant accepts, so that the enum casts get a known value: with
// 7 states, the tags 0 to 6. A state, wait kind or outcome added to the kernel needs its count
// raised here, or records that use it would be refused.
constexpr std::uint32_t thread_state_count = 7;
constexpr std::uint32_t wait_kind_count = 4;
constexpr std::uint32_t wait_outcome_count = 2;

void write_outcome(Encoder& encoder, const WaitOutcome& outcome) {
    encoder.write_variant(static_cast<std::uint32_t>(outcome.kind));
    // A satisfied wait alone has an index; the other outcome is just its tag. read_outcome must
    // make the same test, or it would take the next field's bytes for an index.
    if (outcome.kind == WaitOutcome::Kind::Satisfied) encoder.write_u64(outcome.index);
}

Encoded<WaitOutcome> read_outcome(Decoder& decoder) {
    WaitOutcome outcome;
    EncodingError error{};
    if (!take(decoder.read_variant(wait_outcome_count), outcome.kind, error)) return std::unexpected(error);
    // The kind has been stored by the take above, so it can decide here whether an index follows.
    // If none does, index keeps its initial value.
    if (outcome.kind == WaitOutcome::Kind::Satisfied && !take(decoder.read_u64(), outcome.index, error)) {
        return std::unexpected(error);
    }
    return outcome;
}

void write_wait_kind(Encoder& encoder, WaitKind kind) { encoder.write_variant(static_cast<std::uint32_t>(kind)); }

Encoded<WaitKind> read_wait_kind(Decoder& decoder) {
    // read_optional needs a reader that yields WaitKind itself, so the tag is converted here and
    // not by take's cast, as the thread's state is.
    return map_encoded(decoder.read_variant(wait_kind_count), [](std::uint32_t kind) { return WaitKind(kind); });
}

}  // namespace

// The order of these calls is the record's layout, and read_thread repeats it; a field moved or
// resized here has to change there too.
void write_thread(Encoder& encoder, const Thread& thread) {
    encoder.write_u32(thread.index);
    encoder.write_text(thread.name);
    // No count goes ahead of the registers, and the reader takes exactly 16 of them.
    for (std::uint32_t reg : thread.regs) encoder.write_u32(reg);
    write_psr(encoder, thread.flags);
    // Gathers the three floating-point fields into one VfpState, the form its writer takes;
    // read_thread spreads them out again.
    write_vfp_state(encoder, VfpState{thread.vfp, thread.fpscr, thread.fpexc});
    encoder.write_u32(thread.thread_register);
    encoder.write_u32(thread.priority);
    encoder.write_variant(static_cast<std::uint32_t>(thread.state));
    encoder.write_u32(thread.entry);
    encoder.write_u32(thread.stack_top);
    encoder.write_u32(thread.tls);
    encoder.write_i32(thread.processor);
    write_u32_list(encoder, thread.wait_list);
    encoder.write_bool(thread.wait_all);
    write_optional_u64(encoder, thread.wake_tick);
    encoder.write_u64(thread.slice_start);
    encoder.write_bool(thread.fresh_slice);
    write_optional_u32(encoder, thread.arbiter_address);
    (void)write_optional(encoder, thread.outcome, write_outcome);
    (void)write_optional(encoder, thread.wait_kind, write_wait_kind);
    // The id closes the record, well apart from the index that opens it, and the reader must keep
    // the two in those places.
    encoder.write_u32(thread.id);
}

Encoded<Thread> read_thread(Decoder& decoder) {
    Thread thread;
    // Receives the floating-point group during the read, since the thread has no single field to
    // take it.
    VfpState vfp;
    EncodingError error{};
    // Dormant (5) is read like every other state: the scheduler neither runs
    // nor wakes a thread in it.
    bool read = take(decoder.read_u32(), thread.index, error) && take(decoder.read_text(), thread.name, error) &&
                take(read_fixed_array<std::uint32_t, 16>(decoder, read_u32_item), thread.regs, error) &&
                take(read_psr(decoder), thread.flags, error) && take(read_vfp_state(decoder), vfp, error) &&
                take(decoder.read_u32(), thread.thread_register, error) &&
                take(decoder.read_u32(), thread.priority, error) &&
                take(decoder.read_variant(thread_state_count), thread.state, error) &&
                take(decoder.read_u32(), thread.entry, error) && take(decoder.read_u32(), thread.stack_top, error) &&
                take(decoder.read_u32(), thread.tls, error) && take(decoder.read_i32(), thread.processor, error) &&
                take(read_u32_list(decoder), thread.wait_list, error) &&
                take(decoder.read_bool(), thread.wait_all, error) &&
                take(read_optional_u64(decoder), thread.wake_tick, error) &&
                take(decoder.read_u64(), thread.slice_start, error) &&
                take(decoder.read_bool(), thread.fresh_slice, error) &&
                take(read_optional_u32(decoder), thread.arbiter_address, error) &&
                take(read_optional<WaitOutcome>(decoder, read_outcome), thread.outcome, error) &&
                take(read_optional<WaitKind>(decoder, read_wait_kind), thread.wait_kind, error) &&
                take(decoder.read_u32(), thread.id, error);
    // A failure drops the partly filled thread, so the caller sees a complete one or an error.
    if (!read) return std::unexpected(error);
    thread.vfp = vfp.s;
    thread.fpscr = vfp.fpscr;
    thread.fpexc = vfp.fpexc;
    return thread;
}

}  // namespace orvane_core::state

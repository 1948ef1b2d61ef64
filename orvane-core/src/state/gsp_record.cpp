/*
 * Saves and restores the GSP service's state with its queued GX commands, and tests the kernel
 * object id the state refers to. The write and read functions share one fixed field order, with
 * nothing in the record to name a field. Decoding does not look at the kernel: check_gsp_ids does
 * that afterwards, with the decoded state and the kernel whose objects the id must match.
 */
#include "orvane_core/state/gsp_record.h"

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {

namespace {

Encoded<services::GxCommandRecord> read_gx_command_record(Decoder& decoder) {
    services::GxCommandRecord record;
    EncodingError error{};
    // A command is one byte and seven words with no count between them, so the 7 must equal the
    // length of `words`.
    if (!take(decoder.read_u8(), record.command, error) ||
        !take(read_fixed_array<std::uint32_t, 7>(decoder, read_u32_item), record.words, error)) {
        return std::unexpected(error);
    }
    return record;
}

}  // namespace

void write_gx_command_record(Encoder& encoder, const services::GxCommandRecord& record) {
    encoder.write_u8(record.command);
    for (std::uint32_t word : record.words) encoder.write_u32(word);
}

// Reads what write_list makes with write_gx_command_record: the number of commands, then the
// commands in queue order.
Encoded<std::vector<services::GxCommandRecord>> read_gx_command_list(Decoder& decoder) {
    return read_list<services::GxCommandRecord>(decoder, read_gx_command_record);
}

void write_gsp_state(Encoder& encoder, const services::GspState& state) {
    write_optional_u32(encoder, state.shared_memory_handle);
    encoder.write_u32(state.shared_memory_address);
    write_optional_u32(encoder, state.interrupt_event_handle);
    write_optional_u32(encoder, state.interrupt_event);
    encoder.write_u32(state.thread_slot);
    encoder.write_bool(state.has_right);
    (void)write_list(encoder, state.queued_commands, write_gx_command_record);
    // No count is written for the flips. The reader fills entries 0 and 1 by hand, so a change of
    // the array's length must be made there too.
    for (const auto& flip : state.pending_flips) write_optional_u32_pair(encoder, flip);
    encoder.write_bool(state.queue_deferred);
}

Encoded<services::GspState> read_gsp_state(Decoder& decoder) {
    services::GspState state;
    EncodingError error{};
    if (!take(read_optional_u32(decoder), state.shared_memory_handle, error) ||
        !take(decoder.read_u32(), state.shared_memory_address, error) ||
        !take(read_optional_u32(decoder), state.interrupt_event_handle, error) ||
        !take(read_optional_u32(decoder), state.interrupt_event, error) ||
        !take(decoder.read_u32(), state.thread_slot, error) || !take(decoder.read_bool(), state.has_right, error) ||
        !take(read_gx_command_list(decoder), state.queued_commands, error) ||
        !take(read_optional_u32_pair(decoder), state.pending_flips[0], error) ||
        !take(read_optional_u32_pair(decoder), state.pending_flips[1], error) ||
        !take(decoder.read_bool(), state.queue_deferred, error)) {
        return std::unexpected(error);
    }
    return state;
}

Result<void> check_gsp_ids(const services::GspState& state, const kernel::Kernel& kernel) {
    // Taken from the variant itself, so the number follows if the kinds of KernelObject are
    // reordered.
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    // A state without an interrupt event has no id to test and passes.
    if (!state.interrupt_event) return {};
    // The outer braces make the array and the inner ones its single entry, an id with the kind of
    // object it must name.
    const ServiceId ids[] = {{*state.interrupt_event, event_kind}};
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

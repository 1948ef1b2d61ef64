/*
 * Turns a Y2rState into a flat sequence of encoded fields and back, and checks the one kernel
 * object id it holds. The writer and the reader walk the same fields in the same order, with small
 * per-item helpers for the two arrays. Decoding needs no kernel, so the id is checked in a
 * separate step that is given one.
 */
#include "orvane_core/state/y2r_record.h"

#include <array>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::Y2rState;
using services::Y2rTransfer;

void write_transfer(Encoder& encoder, const Y2rTransfer& transfer) {
    encoder.write_u32(transfer.address);
    encoder.write_u16(transfer.unit);
    encoder.write_u16(transfer.gap);
}

// The takes run left to right and stop at the first failure, whose error is returned in place of a
// partly filled transfer. unit and gap are both 16 bits wide, so swapping them on one side only
// would still decode, with the values exchanged.
Encoded<Y2rTransfer> read_transfer(Decoder& decoder) {
    Y2rTransfer transfer;
    EncodingError error{};
    if (!take(decoder.read_u32(), transfer.address, error) || !take(decoder.read_u16(), transfer.unit, error) ||
        !take(decoder.read_u16(), transfer.gap, error)) {
        return std::unexpected(error);
    }
    return transfer;
}

// Free functions in the same shape as the transfer helpers, so the coefficients can go through the
// same array routines.
void write_i32_item(Encoder& encoder, std::int32_t value) { encoder.write_i32(value); }
Encoded<std::int32_t> read_i32_item(Decoder& decoder) { return decoder.read_i32(); }

}  // namespace

void write_y2r_state(Encoder& encoder, const Y2rState& state) {
    encoder.write_u32(state.input_format);
    encoder.write_u32(state.output_format);
    encoder.write_u32(state.rotation);
    encoder.write_bool(state.block_alignment);
    encoder.write_u32(state.line_width);
    encoder.write_u32(state.lines);
    (void)write_fixed_array(encoder, state.coefficients, write_i32_item);
    // Five 32-bit values in a row: a change of order here must be matched in read_y2r_state, as
    // the widths would not reveal it.
    encoder.write_u32(state.standard_coefficient);
    encoder.write_u32(state.alpha);
    encoder.write_u32(state.spatial_dithering);
    encoder.write_u32(state.temporal_dithering);
    encoder.write_u32(state.reserved);
    encoder.write_bool(state.transfer_end_interrupt);
    (void)write_fixed_array(encoder, state.transfers, write_transfer);
    write_optional_u32(encoder, state.end_event);
}

Encoded<Y2rState> read_y2r_state(Decoder& decoder) {
    Y2rState state;
    EncodingError error{};
    // One && chain, so no field is read after a failure and error keeps the cause.
    bool read = take(decoder.read_u32(), state.input_format, error) &&
                take(decoder.read_u32(), state.output_format, error) &&
                take(decoder.read_u32(), state.rotation, error) &&
                take(decoder.read_bool(), state.block_alignment, error) &&
                take(decoder.read_u32(), state.line_width, error) && take(decoder.read_u32(), state.lines, error) &&
                take(read_fixed_array<std::int32_t, 8>(decoder, read_i32_item), state.coefficients, error) &&
                take(decoder.read_u32(), state.standard_coefficient, error) &&
                take(decoder.read_u32(), state.alpha, error) &&
                take(decoder.read_u32(), state.spatial_dithering, error) &&
                take(decoder.read_u32(), state.temporal_dithering, error) &&
                take(decoder.read_u32(), state.reserved, error) &&
                take(decoder.read_bool(), state.transfer_end_interrupt, error) &&
                take(read_fixed_array<Y2rTransfer, 5>(decoder, read_transfer), state.transfers, error) &&
                take(read_optional_u32(decoder), state.end_event, error);
    if (!read) return std::unexpected(error);
    return state;
}

Result<void> check_y2r_ids(const Y2rState& state, const kernel::Kernel& kernel) {
    // Taken from the variant itself, so the number follows Event if the alternatives of
    // KernelObject are reordered.
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    // Without an end event the list stays empty, and the check below still runs.
    if (state.end_event) ids.push_back({*state.end_event, event_kind});
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

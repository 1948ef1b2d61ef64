/*
 * Saves and restores the HID service's state together with the console input that goes with it.
 * write_hid_state takes the two as separate arguments and puts the input last; read_hid_state
 * returns both in one SavedHid. The input also has its own pair of functions, which the larger
 * record reuses, so a change to its fields changes both layouts. check_hid_ids is a separate step
 * after decoding, as it needs a kernel to look the event ids up in.
 */
#include "orvane_core/state/hid_record.h"

#include <utility>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::HidState;
using services::Quaternion;
using Touch = std::pair<std::uint16_t, std::uint16_t>;

// Free functions around the encoder's and decoder's float calls, in the shape that the array
// helpers take for their items.
void write_f32_item(Encoder& encoder, float value) { encoder.write_f32(value); }
Encoded<float> read_f32_item(Decoder& decoder) { return decoder.read_f32(); }

// The two halves have the same width, so their order is all that tells them apart.
void write_touch(Encoder& encoder, const Touch& touch) {
    encoder.write_u16(touch.first);
    encoder.write_u16(touch.second);
}

Encoded<Touch> read_touch(Decoder& decoder) {
    Touch touch;
    EncodingError error{};
    if (!take(decoder.read_u16(), touch.first, error) || !take(decoder.read_u16(), touch.second, error)) {
        return std::unexpected(error);
    }
    return touch;
}

void write_orientation(Encoder& encoder, const Quaternion& orientation) {
    (void)write_fixed_array(encoder, orientation, write_f32_item);
}

// The 4 is the number of floats in a Quaternion; the writer takes it from the type, the reader
// states it.
Encoded<Quaternion> read_orientation(Decoder& decoder) { return read_fixed_array<float, 4>(decoder, read_f32_item); }

}  // namespace

void write_console_input(Encoder& encoder, const ConsoleInput& input) {
    encoder.write_u32(input.buttons);
    encoder.write_f32(input.circle_x);
    encoder.write_f32(input.circle_y);
    encoder.write_f32(input.c_stick_x);
    encoder.write_f32(input.c_stick_y);
    (void)write_optional(encoder, input.touch, write_touch);
    encoder.write_f32(input.tilt_x);
    encoder.write_f32(input.tilt_y);
}

Encoded<ConsoleInput> read_console_input(Decoder& decoder) {
    ConsoleInput input;
    EncodingError error{};
    // The && chain stops at the first failed take. The fields after it keep their initial state,
    // and `error` tells why that read failed.
    bool read = take(decoder.read_u32(), input.buttons, error) && take(decoder.read_f32(), input.circle_x, error) &&
                take(decoder.read_f32(), input.circle_y, error) && take(decoder.read_f32(), input.c_stick_x, error) &&
                take(decoder.read_f32(), input.c_stick_y, error) &&
                take(read_optional<Touch>(decoder, read_touch), input.touch, error) &&
                take(decoder.read_f32(), input.tilt_x, error) && take(decoder.read_f32(), input.tilt_y, error);
    if (!read) return std::unexpected(error);
    return input;
}

void write_hid_state(Encoder& encoder, const HidState& hid, const ConsoleInput& input) {
    write_optional_u32(encoder, hid.shared_memory);
    encoder.write_u32(hid.mapped_address);
    encoder.write_u32(hid.physical_address);
    write_u32_list(encoder, hid.handles);
    write_u32_list(encoder, hid.events);
    encoder.write_u32(hid.last_pad);
    encoder.write_u32(hid.pad_index);
    encoder.write_u32(hid.touch_index);
    encoder.write_u32(hid.accelerometer_users);
    encoder.write_u32(hid.gyroscope_users);
    encoder.write_u32(hid.accelerometer_index);
    encoder.write_u32(hid.gyroscope_index);
    // Two tick values per entry, newest before previous, and no count: the length of reset_ticks
    // is part of the layout.
    for (const memory::RingTicks& ticks : hid.reset_ticks) {
        encoder.write_u64(ticks.newest);
        encoder.write_u64(ticks.previous);
    }
    (void)write_optional(encoder, hid.last_tilt, write_orientation);
    write_console_input(encoder, input);
}

Encoded<SavedHid> read_hid_state(Decoder& decoder) {
    SavedHid saved;
    // A reference, so the reads below fill the HidState inside `saved` and nothing has to be
    // copied back at the end.
    HidState& hid = saved.hid;
    EncodingError error{};
    bool read = take(read_optional_u32(decoder), hid.shared_memory, error) &&
                take(decoder.read_u32(), hid.mapped_address, error) &&
                take(decoder.read_u32(), hid.physical_address, error) &&
                take(read_u32_list(decoder), hid.handles, error) && take(read_u32_list(decoder), hid.events, error) &&
                take(decoder.read_u32(), hid.last_pad, error) && take(decoder.read_u32(), hid.pad_index, error) &&
                take(decoder.read_u32(), hid.touch_index, error) &&
                take(decoder.read_u32(), hid.accelerometer_users, error) &&
                take(decoder.read_u32(), hid.gyroscope_users, error) &&
                take(decoder.read_u32(), hid.accelerometer_index, error) &&
                take(decoder.read_u32(), hid.gyroscope_index, error);
    for (memory::RingTicks& ticks : hid.reset_ticks) {
        // Testing `read` first keeps the decoder still after a failure. Without it, a later take
        // could run from the wrong position and replace the first error, or a good one could set
        // `read` back to true.
        read = read && take(decoder.read_u64(), ticks.newest, error) && take(decoder.read_u64(), ticks.previous, error);
    }
    // last_tilt and the input follow the ticks in the record, so they cannot join the first chain
    // and must wait for the loop.
    read = read && take(read_optional<Quaternion>(decoder, read_orientation), hid.last_tilt, error) &&
           take(read_console_input(decoder), saved.input, error);
    if (!read) return std::unexpected(error);
    return saved;
}

Result<void> check_hid_ids(const SavedHid& saved, const kernel::Kernel& kernel) {
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    // Ids are passed on as they stand, duplicates included, each paired with the event kind so
    // that an id of some other object does not match.
    for (std::uint32_t id : saved.hid.events) ids.push_back({id, event_kind});
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

/*
 * Saves the camera service's state as a run of fields and rebuilds it from them. The writers put
 * down no field names, so each reader has to take the same widths in the same order as its writer.
 * Readers fill a fresh object and hand back either that or the first decoding error, which leaves
 * any running state alone. Small records nest in larger ones: contexts inside configs, receives
 * and events inside ports, and both arrays inside the whole state. Kernel ids are not judged while
 * decoding; check_cam_ids does that afterwards, when a kernel is at hand to compare them with.
 */
#include "orvane_core/state/cam_record.h"

#include <array>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::CameraConfig;
using services::CameraContext;
using services::CameraPort;
using services::CameraPortEvents;
using services::CameraReceive;
using services::CamState;

// The contexts go first, through the public context writer, and the two scalars follow. Adding a
// field here means adding it at the same place in read_config.
void write_config(Encoder& encoder, const CameraConfig& config) {
    (void)write_fixed_array(encoder, config.contexts, write_camera_context);
    encoder.write_u64(config.context);
    encoder.write_u8(config.frame_rate);
}

Encoded<CameraConfig> read_config(Decoder& decoder) {
    CameraConfig config;
    EncodingError error{};
    // The || chain runs left to right and stops at the first take that fails, so nothing more is
    // decoded after an error and that error is the one returned.
    if (!take(read_fixed_array<CameraContext, 2>(decoder, read_camera_context), config.contexts, error) ||
        !take(decoder.read_u64(), config.context, error) || !take(decoder.read_u8(), config.frame_rate, error)) {
        return std::unexpected(error);
    }
    return config;
}

void write_receive(Encoder& encoder, const CameraReceive& receive) {
    write_u32_pair(encoder, {receive.destination, receive.image_size});
}

Encoded<CameraReceive> read_receive(Decoder& decoder) {
    // The braces fill CameraReceive by position: the first number becomes destination and the
    // second image_size, matching write_receive. Swapping the two would still decode, but with the
    // values exchanged.
    return map_encoded(read_u32_pair(decoder), [](U32Pair pair) { return CameraReceive{pair.first, pair.second}; });
}

void write_events(Encoder& encoder, const CameraPortEvents& events) {
    encoder.write_u32(events.received);
    encoder.write_u32(events.vsync);
    encoder.write_u32(events.buffer_error);
}

Encoded<CameraPortEvents> read_events(Decoder& decoder) {
    return map_encoded(read_u32_triple(decoder), [](std::array<std::uint32_t, 3> ids) {
        // Here too the ids are matched by position alone. All three have the same type, so
        // reordering the struct's members would put ids under the wrong events without a compile
        // error.
        return CameraPortEvents{ids[0], ids[1], ids[2]};
    });
}

}  // namespace

// Two 16-bit sizes come before three single bytes. read_config relies on this layout twice per
// camera, since each config holds two contexts.
void write_camera_context(Encoder& encoder, const CameraContext& context) {
    encoder.write_u16(context.width);
    encoder.write_u16(context.height);
    encoder.write_u8(context.format);
    encoder.write_u8(context.flip);
    encoder.write_u8(context.effect);
}

Encoded<CameraContext> read_camera_context(Decoder& decoder) {
    CameraContext context;
    EncodingError error{};
    if (!take(decoder.read_u16(), context.width, error) || !take(decoder.read_u16(), context.height, error) ||
        !take(decoder.read_u8(), context.format, error) || !take(decoder.read_u8(), context.flip, error) ||
        !take(decoder.read_u8(), context.effect, error)) {
        return std::unexpected(error);
    }
    return context;
}

// The optional fields record whether they are present, so a port with no camera, receive or events
// comes back with those still empty rather than zero.
void write_camera_port(Encoder& encoder, const CameraPort& port) {
    write_optional_u64(encoder, port.camera);
    encoder.write_bool(port.capturing);
    (void)write_optional(encoder, port.receive, write_receive);
    write_optional_u64(encoder, port.transfer_due);
    encoder.write_bool(port.trimming);
    // The trim corners are stored as signed 16-bit numbers, so a negative coordinate keeps its
    // sign when read back.
    encoder.write_i16(port.trim_x0);
    encoder.write_i16(port.trim_y0);
    encoder.write_i16(port.trim_x1);
    encoder.write_i16(port.trim_y1);
    encoder.write_u32(port.transfer_bytes);
    write_optional_u64(encoder, port.vsync_due);
    (void)write_list(encoder, port.vsync_times, write_u64_item);
    (void)write_optional(encoder, port.events, write_events);
}

Encoded<CameraPort> read_camera_port(Decoder& decoder) {
    CameraPort port;
    EncodingError error{};
    // The && operator fixes the order of evaluation, which is what keeps these reads in step with
    // write_camera_port. Once one fails, the rest are skipped and error holds the cause.
    bool read = take(read_optional_u64(decoder), port.camera, error) &&
                take(decoder.read_bool(), port.capturing, error) &&
                take(read_optional<CameraReceive>(decoder, read_receive), port.receive, error) &&
                take(read_optional_u64(decoder), port.transfer_due, error) &&
                take(decoder.read_bool(), port.trimming, error) && take(decoder.read_i16(), port.trim_x0, error) &&
                take(decoder.read_i16(), port.trim_y0, error) && take(decoder.read_i16(), port.trim_x1, error) &&
                take(decoder.read_i16(), port.trim_y1, error) &&
                take(decoder.read_u32(), port.transfer_bytes, error) &&
                take(read_optional_u64(decoder), port.vsync_due, error) &&
                take(read_list<std::uint64_t>(decoder, read_u64_item), port.vsync_times, error) &&
                take(read_optional<CameraPortEvents>(decoder, read_events), port.events, error);
    if (!read) return std::unexpected(error);
    return port;
}

void write_cam_state(Encoder& encoder, const CamState& state) {
    (void)write_fixed_array(encoder, state.cameras, write_config);
    (void)write_fixed_array(encoder, state.ports, write_camera_port);
}

Encoded<CamState> read_cam_state(Decoder& decoder) {
    CamState state;
    EncodingError error{};
    // The counts are part of the layout: three configs, then two ports. Changing either array's
    // size in CamState needs the same change here, and alters what a record contains.
    if (!take(read_fixed_array<CameraConfig, 3>(decoder, read_config), state.cameras, error) ||
        !take(read_fixed_array<CameraPort, 2>(decoder, read_camera_port), state.ports, error)) {
        return std::unexpected(error);
    }
    return state;
}

// Gathers the event ids of the ports that have events and has the kernel's objects checked against
// them in one call. A port without events adds nothing, so with one port set the list has three
// ids, and with both it has six.
Result<void> check_cam_ids(const CamState& state, const kernel::Kernel& kernel) {
    // The kind is the position of Event in the KernelObject variant, worked out at compile time,
    // so it follows along if the variant's alternatives are reordered.
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    for (const CameraPort& port : state.ports) {
        if (!port.events) continue;
        for (std::uint32_t id : {port.events->received, port.events->vsync, port.events->buffer_error}) {
            ids.push_back({id, event_kind});
        }
    }
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

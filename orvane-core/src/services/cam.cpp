// The cam:u service: cameras on ports, their contexts and frame rates, the
// port events, and the device tick that raises vsyncs and delivers pictures
// into guest memory.
#include "orvane_core/services/cam.h"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/cam_picture.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

// Keeps the state of cameras and ports in `machine.cam` and works on it from two sides:
// `handle_cam_request` changes it on the game's commands, and `update_cameras` compares due times
// with the machine's ticks and acts on them. A picture is delivered only when a port has a camera,
// is capturing and holds a receive request. Capture and request may come in either order;
// whichever is second sets `transfer_due`. Delivery uses the request up, so the game asks again
// for each picture. After capturing changes, the host camera has to be told through `tell_source`
// or `set_active`.
constexpr char cam_log_target[] = "orvane_core::services::cam";
constexpr char event_handle_name[] = "cam event";
constexpr ResultCode result_bad_size{0xE0E01BFD};
// The largest picture made: four times the largest size code's.
constexpr std::uint64_t max_picture_pixels = 640 * 480 * 4;
// Sizes reported as too large, kept so the report comes once per size.
constexpr std::size_t max_logged_sizes = 64;

struct Size {
    std::uint16_t width;
    std::uint16_t height;
};
// The game's size code is the index, so entries can't be reordered or removed.
constexpr std::array<Size, 8> size_codes{{
    {640, 480}, {320, 240}, {160, 120}, {352, 288}, {176, 144}, {256, 192}, {512, 384}, {400, 240},
}};

Size size_of_code(std::uint32_t code) {
    // Only the low byte counts, so 0x101 is code 1. A code of 8 or more gives 320x240 instead of
    // an error.
    code &= 0xFF;
    return code < size_codes.size() ? size_codes[code] : Size{320, 240};
}

// Port 0 with bit 0, port 1 with bit 1.
template <class Action>
void for_ports(CamState& cam, std::uint32_t mask, Action action) {
    // A mask of 3 runs the action on both ports, 0 on neither. Setters use this form; getters use
    // `picked_port`, which settles on one.
    for (std::size_t p = 0; p < cam.ports.size(); ++p) {
        if (mask & (1u << p)) action(p, cam.ports[p]);
    }
}

// A query needs exactly one port even if the mask names both or none: masks 0, 1 and 3 give port
// 0, and 2 gives port 1.
CameraPort& picked_port(CamState& cam, std::uint32_t mask) {
    return cam.ports[(mask & 1) == 0 && (mask & 2) != 0 ? 1 : 0];
}

// Bit n selects camera n; bits beyond the last camera are ignored.
template <class Action>
void for_cameras(CamState& cam, std::uint32_t mask, Action action) {
    for (std::size_t c = 0; c < cam.cameras.size(); ++c) {
        if (mask & (1u << c)) action(cam.cameras[c]);
    }
}

// Context A with bit 0, B with bit 1.
template <class Action>
void for_contexts(CamState& cam, std::uint32_t camera_mask, std::uint32_t context_word, Action action) {
    // Runs over each pairing of a selected camera with a selected context: camera mask 3 with
    // context word 3 reaches four contexts.
    for_cameras(cam, camera_mask, [&](CameraConfig& camera) {
        for (std::size_t i = 0; i < camera.contexts.size(); ++i) {
            if (context_word & (1u << i)) action(camera.contexts[i]);
        }
    });
}

// A new "cam event" handle to one of a port's events, copied to the game.
void reply_event_handle(Machine& machine, CommandBuffer buffer, std::uint32_t command, std::uint32_t event) {
    reply_copied_handle(buffer, machine.memory, command, kernel::new_handle(machine.kernel, event, event_handle_name));
}

void tell_source(Machine& machine) {
    // The host source runs while at least one port captures. It works from the current flags, so
    // it has to be called after they have changed.
    const CamState& cam = machine.cam;
    if (machine.camera) machine.camera->set_active(cam.ports[0].capturing || cam.ports[1].capturing);
}

// Leaves the receive request in place: a later `start_capture` finds it and sets a new due time.
void stop_port(CameraPort& port) {
    port.capturing = false;
    port.transfer_due.reset();
}

// Command 0x13: port 0 takes the lowest selected camera, port 1 camera 2.
void activate_cameras(Machine& machine, std::uint32_t mask) {
    CamState& cam = machine.cam;
    std::optional<std::uint64_t> wanted[2];
    // Camera 2 can end up on both ports. Mask 4 puts it on port 0 and port 1, mask 5 puts camera 0
    // on port 0 and camera 2 on port 1, and mask 3 gives port 0 camera 0 and leaves port 1 empty.
    // Mask 0 takes the cameras off both.
    if (mask & 1) wanted[0] = 0;
    else if (mask & 2) wanted[0] = 1;
    else if (mask & 4) wanted[0] = 2;
    if (mask & 4) wanted[1] = 2;
    for (std::size_t p = 0; p < cam.ports.size(); ++p) {
        CameraPort& port = cam.ports[p];
        // A port that keeps its camera goes on undisturbed, with its capture and due times; only a
        // changed port is stopped.
        if (port.camera == wanted[p]) continue;
        port.camera = wanted[p];
        stop_port(port);
        // `frame_period` looks up the rate through `port.camera`, so the new camera has to be set
        // before this.
        if (port.camera) port.vsync_due = machine.ticks + frame_period(cam, port);
        else port.vsync_due.reset();
    }
    tell_source(machine);
}

void start_capture(Machine& machine, std::uint32_t mask) {
    CamState& cam = machine.cam;
    for_ports(cam, mask, [&](std::size_t number, CameraPort& port) {
        if (!port.camera) {
            platform::log::warn(cam_log_target, "cam: port {} captures with no camera on it", number);
            return;
        }
        // Starting twice must not push back a transfer that is already timed.
        if (port.capturing) return;
        port.capturing = true;
        // The request came before the capture, so the transfer is timed from here; `set_receive`
        // covers the other order.
        if (port.receive) port.transfer_due = machine.ticks + frame_period(cam, port);
    });
    tell_source(machine);
}

void set_receive(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t destination = read_command_word(buffer, memory, 1);
    const std::uint32_t mask = read_command_word(buffer, memory, 2);
    const std::uint32_t image_size = read_command_word(buffer, memory, 3);
    CamState& cam = machine.cam;
    CameraPort& port = picked_port(cam, mask);
    const CameraPortEvents events = ensure_port_events(machine.kernel, port);
    // Clears what the previous picture left behind. Otherwise a wait on the handle returned below
    // could end at once, before the new picture has arrived.
    if (auto* received = kernel::object_as<kernel::Event>(machine.kernel, events.received)) received->signalled = false;
    // A port holds one request; a second one before delivery replaces the destination and the size
    // of the first.
    port.receive = CameraReceive{destination, image_size};
    // Without a capture no time is set, and the request waits for `start_capture`.
    if (port.capturing) port.transfer_due = machine.ticks + frame_period(cam, port);
    else port.transfer_due.reset();
    reply_event_handle(machine, buffer, command, events.received);
}

// Command 0x2A: the picked port's latest vsync ticks into static buffer 0.
void reply_vsync_timing(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t mask = read_command_word(buffer, memory, 1);
    // Five is also the number of times `update_cameras` keeps and the room in `bytes` below, so
    // the three have to change together.
    const std::uint32_t count = std::min<std::uint32_t>(read_command_word(buffer, memory, 2), 5);
    const CameraPort& port = picked_port(machine.cam, mask);
    std::array<std::uint8_t, 5 * 8> bytes{};
    // Times come newest first. If fewer vsyncs have happened than were asked for, the remaining
    // entries stay zero and still count in the length.
    for (std::uint32_t i = 0; i < count && i < port.vsync_times.size(); ++i) {
        for (std::uint32_t b = 0; b < 8; ++b) {
            bytes[i * 8 + b] = static_cast<std::uint8_t>(port.vsync_times[i] >> (8 * b));
        }
    }
    // Static buffer 0 of the thread making the request, found through its local storage.
    const StaticBuffer target = static_buffer(machine.kernel.threads[*machine.kernel.current].tls, memory, 0);
    const std::uint32_t written = std::min(count * 8, target.size);
    memory::write_bytes(memory, target.address, std::span{bytes}.first(written));
    write_command_word(buffer, memory, 0, (command << 16) | 0x42);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, (written << 14) | 2);
    write_command_word(buffer, memory, 3, target.address);
}

// Command 0x12: the trim of the given size centred in the camera's picture,
// in 16-bit signed arithmetic.
void centre_trim(CameraPort& port, std::uint32_t trim_width, std::uint32_t trim_height, std::uint32_t camera_width,
                 std::uint32_t camera_height) {
    auto start = [](std::uint32_t camera, std::uint32_t trim) {
        const auto camera16 = static_cast<std::int16_t>(camera);
        const auto trim16 = static_cast<std::int16_t>(trim);
        // The difference is cut to 16 bits before it is halved, and halving rounds towards zero: a
        // camera width of 5 with a trim of 10 gives -2. Doing it in full integers would differ for
        // sizes whose difference leaves the 16-bit range.
        return static_cast<std::int16_t>(static_cast<std::int16_t>(camera16 - trim16) / 2);
    };
    port.trim_x0 = start(camera_width, trim_width);
    port.trim_y0 = start(camera_height, trim_height);
    // The end comes from the start plus the size, so an odd margin does not change the trim's
    // width. A camera of 641 and a trim of 400 give 120 to 520, leaving 120 pixels on the left and
    // 121 on the right.
    port.trim_x1 = static_cast<std::int16_t>(port.trim_x0 + static_cast<std::int16_t>(trim_width));
    port.trim_y1 = static_cast<std::int16_t>(port.trim_y0 + static_cast<std::int16_t>(trim_height));
}

std::uint32_t float_bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Zeros at the destination, a bounded chunk at a time and never past the
// end of the address space.
void write_zeros(memory::Memory& memory, std::uint32_t destination, std::uint64_t count) {
    constexpr std::size_t chunk = 0x10000;
    const std::vector<std::uint8_t> zeros(chunk, 0);
    // From destination 0xFFFFF000 only 0x1000 bytes remain, so a count of 0x2000 becomes 0x1000
    // and the address in the loop never wraps to 0.
    count = std::min<std::uint64_t>(count, (std::uint64_t{1} << 32) - destination);
    for (std::uint64_t done = 0; done < count; done += chunk) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - done));
        memory::write_bytes(memory, static_cast<std::uint32_t>(destination + done), std::span{zeros}.first(length));
    }
}

// The port must have a valid camera and a receive request, since both are dereferenced without a
// test; `update_cameras` checks this before it calls.
void deliver_picture(Machine& machine, CameraPort& port) {
    CamState& cam = machine.cam;
    const CameraConfig& camera = cam.cameras[*port.camera];
    const CameraContext& context = camera.contexts[camera.context == 1 ? 1 : 0];
    const CameraReceive receive = *port.receive;
    // Both sides are 16-bit values set by the game, so the product is formed in 64 bits and
    // checked before a picture of that size is allocated.
    const std::uint64_t pixels = std::uint64_t{context.width} * context.height;
    if (pixels > max_picture_pixels) {
        const std::pair size{context.width, context.height};
        // The count is tested before the insert, so the set stops growing at its limit; sizes
        // first seen after that are no longer reported.
        if (cam.oversize_logged.size() < max_logged_sizes && cam.oversize_logged.insert(size).second) {
            platform::log::warn(cam_log_target, "cam: a {}x{} picture is more than the cameras make, sending black",
                                context.width, context.height);
        }
        // Two bytes a pixel, or less if the game's buffer is smaller. The game still gets its
        // event, so it doesn't wait for a picture that never comes.
        write_zeros(machine.memory, receive.destination, std::min<std::uint64_t>(receive.image_size, pixels * 2));
    } else {
        // The shared pointer keeps this frame alive while it is converted, even if the source
        // moves on to another. Without a source or a frame the picture is black.
        std::shared_ptr<const CameraFrame> frame = machine.camera ? machine.camera->frame() : nullptr;
        const std::vector<std::uint8_t> picture = camera_picture(context, port, frame.get());
        const std::size_t length = std::min<std::size_t>(picture.size(), receive.image_size);
        memory::write_bytes(machine.memory, receive.destination, std::span{picture}.first(length));
    }
    // One request gives one picture. With the request and the due time cleared, later ticks
    // deliver nothing until command 0x07 comes again.
    port.receive.reset();
    port.transfer_due.reset();
    // Signalled last, when the bytes are in guest memory, so a thread woken by it sees the
    // finished picture.
    kernel::signal_event(machine.kernel, ensure_port_events(machine.kernel, port).received);
}

}  // namespace

std::uint64_t camera_frame_period(std::uint8_t frame_rate) {
    // Frames per second, indexed by the rate code: code 8 gives 30, code 4 gives 8.5, which is why
    // these are doubles. Codes from 12 up count as 30. The period is cut to whole ticks.
    constexpr std::array<double, 12> rates{15, 15, 15, 10, 8.5, 5, 20, 20, 30, 30, 15, 20};
    const double rate = frame_rate < rates.size() ? rates[frame_rate] : 30.0;
    return static_cast<std::uint64_t>(static_cast<double>(ticks_per_second) / rate);
}

std::uint64_t frame_period(const CamState& cam, const CameraPort& port) {
    // A port without a valid camera is timed like rate code 0, 15 frames a second, so callers get
    // a usable period in this case too.
    if (!port.camera || *port.camera >= cam.cameras.size()) return camera_frame_period(0);
    return camera_frame_period(cam.cameras[*port.camera].frame_rate);
}

CameraPortEvents ensure_port_events(kernel::Kernel& kernel, CameraPort& port) {
    // The three events are made together on first need and their ids stay with the port, so
    // handles given out at different times lead to the same events.
    if (!port.events) {
        const std::uint32_t received = insert_held_object(kernel, kernel::Event{"CAM:Received"});
        const std::uint32_t vsync = insert_held_object(kernel, kernel::Event{"CAM:Vsync"});
        const std::uint32_t buffer_error = insert_held_object(kernel, kernel::Event{"CAM:BufferError"});
        port.events = CameraPortEvents{received, vsync, buffer_error};
    }
    return *port.events;
}

std::optional<std::uint32_t> max_transfer_lines(std::uint16_t width, std::uint16_t height) {
    if (width == 0 || height == 0 || (std::uint32_t{width} * height) % 128 != 0) return std::nullopt;
    // Searches downwards, so the first hit is the largest. At most 2560 pixels go in one transfer,
    // the lines must divide the height, and the pixels must be a multiple of 128. For 352x288 it
    // starts at 7, which does not divide 288; 6 gives 2112 pixels, no multiple of 128; 5 does not
    // divide 288; 4 gives 1408 and is the answer. A width over 2560 starts at 0, so the loop never
    // runs.
    for (std::uint32_t n = std::min<std::uint32_t>(2560 / width, height); n >= 1; --n) {
        if (height % n == 0 && (n * width) % 128 == 0) return n;
    }
    return std::nullopt;
}

// Goes through scaling, flipping, conversion and trimming in that order. The flip works on the
// three-byte RGB pixels, so it comes before the conversion; the trim works on the converted rows
// and therefore needs their stride in the target format. A null frame gives black of the right
// size.
std::vector<std::uint8_t> camera_picture(const CameraContext& context, const CameraPort& port,
                                         const CameraFrame* frame) {
    const std::uint32_t width = context.width;
    const std::uint32_t height = context.height;
    std::vector<std::uint8_t> rgb = frame != nullptr ? scale_camera_frame(*frame, width, height)
                                                     : std::vector<std::uint8_t>(std::size_t{width} * height * 3, 0);
    flip_camera_picture(rgb, width, height, context.flip);
    std::vector<std::uint8_t> converted = convert_camera_picture(rgb, width, height, context.format, context.effect);
    if (!port.trimming) return converted;
    const CameraTrim trim{port.trim_x0, port.trim_y0, port.trim_x1, port.trim_y1};
    return trim_camera_picture(std::move(converted), width, height, camera_row_stride(width, context.format), trim);
}

void update_cameras(Machine& machine) {
    CamState& cam = machine.cam;
    const std::uint64_t now = machine.ticks;
    for (CameraPort& port : cam.ports) {
        if (!port.camera || *port.camera >= cam.cameras.size()) continue;
        if (port.vsync_due && *port.vsync_due <= now) {
            // Counted from now and not from the missed due time, so a late tick raises one vsync
            // instead of a burst to catch up.
            port.vsync_due = now + frame_period(cam, port);
            // Newest first, as `reply_vsync_timing` hands them out; the oldest drops off beyond
            // five.
            port.vsync_times.insert(port.vsync_times.begin(), now);
            if (port.vsync_times.size() > 5) port.vsync_times.resize(5);
            kernel::signal_event(machine.kernel, ensure_port_events(machine.kernel, port).vsync);
        }
        // Comes after the vsync, so when both are due in one tick the vsync is signalled before
        // the picture.
        if (port.transfer_due && port.receive && *port.transfer_due <= now) deliver_picture(machine, port);
    }
}

// Cases that return have written their own reply; those that break share the plain success reply
// at the end. A new case that answers values must return, or that reply would overwrite its own.
bool handle_cam_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    CamState& cam = machine.cam;
    const std::uint32_t command = command_of(header);
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    auto answer = [&](std::initializer_list<std::uint32_t> values) {
        reply_ok(buffer, memory, command, std::span{values.begin(), values.size()});
    };
    auto port_events = [&](std::uint32_t mask) { return ensure_port_events(machine.kernel, picked_port(cam, mask)); };

    switch (command) {
        case 0x01: start_capture(machine, word(1)); break;
        case 0x02:
            for_ports(cam, word(1), [](std::size_t, CameraPort& port) { stop_port(port); });
            tell_source(machine);
            break;
        case 0x03: {
            // True only if each selected port captures; an empty mask also gives 1, since no port
            // speaks against it.
            bool all = true;
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { all = all && port.capturing; });
            answer({all ? 1u : 0u});
            return true;
        }
        case 0x05: reply_event_handle(machine, buffer, command, port_events(word(1)).vsync); return true;
        case 0x06: reply_event_handle(machine, buffer, command, port_events(word(1)).buffer_error); return true;
        case 0x07: set_receive(machine, buffer, command); return true;
        case 0x08: {
            // Answers 1 when no selected port is still waiting for a picture, which makes it the
            // question whether the receives are done.
            bool none = true;
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { none = none && !port.receive; });
            answer({none ? 1u : 0u});
            return true;
        }
        case 0x09: {
            // Lines times width at two bytes a pixel: 4 lines of 640 pixels make 5120 bytes.
            // Command 0x0B sets the same field directly in bytes.
            const std::uint32_t bytes = (word(2) & 0xFFFF) * 2 * (word(3) & 0xFFFF);
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { port.transfer_bytes = bytes; });
            break;
        }
        case 0x0A: {
            const auto width = static_cast<std::uint16_t>(word(1));
            const auto height = static_cast<std::uint16_t>(word(2));
            if (auto lines = max_transfer_lines(width, height)) {
                answer({*lines});
            } else {
                reply_result(buffer, memory, command, result_bad_size);
            }
            return true;
        }
        case 0x0B: {
            const std::uint32_t bytes = word(2) & 0xFFFF;
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { port.transfer_bytes = bytes; });
            break;
        }
        case 0x0C: answer({picked_port(cam, word(1)).transfer_bytes}); return true;
        case 0x0D: {
            // Both factors are cut to 16 bits, and the largest product of two such values still
            // fits in 32.
            const std::uint32_t area = (word(1) & 0xFFFF) * (word(2) & 0xFFFF);
            std::optional<std::uint32_t> unit;
            if (area != 0 && area % 128 == 0) {
                // Looks for the largest multiple of 256 up to 2560 that divides the picture's
                // bytes. 352x288 has 202752 bytes: 2560 leaves a rest, 2304 goes in 88 times and
                // is the answer. An area divisible by 128 makes the bytes divisible by 256, so the
                // search can't come up empty.
                for (std::uint32_t size = 2560; size >= 256 && !unit; size -= 256) {
                    if ((std::uint64_t{area} * 2) % size == 0) unit = size;
                }
            }
            if (unit) answer({*unit});
            else reply_result(buffer, memory, command, result_bad_size);
            return true;
        }
        case 0x0E: {
            const bool on = (word(2) & 0xFF) != 0;
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { port.trimming = on; });
            break;
        }
        case 0x0F: answer({picked_port(cam, word(1)).trimming ? 1u : 0u}); return true;
        case 0x10: {
            const auto x0 = static_cast<std::int16_t>(word(2));
            const auto y0 = static_cast<std::int16_t>(word(3));
            const auto x1 = static_cast<std::int16_t>(word(4));
            const auto y1 = static_cast<std::int16_t>(word(5));
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) {
                port.trim_x0 = x0;
                port.trim_y0 = y0;
                port.trim_x1 = x1;
                port.trim_y1 = y1;
            });
            break;
        }
        case 0x11: {
            const CameraPort& port = picked_port(cam, word(1));
            // Goes through the unsigned 16-bit type so that the sign doesn't spread into the upper
            // half: -1 is answered as 0x0000FFFF.
            auto half = [](std::int16_t value) { return std::uint32_t{static_cast<std::uint16_t>(value)}; };
            answer({half(port.trim_x0), half(port.trim_y0), half(port.trim_x1), half(port.trim_y1)});
            return true;
        }
        case 0x12: {
            const std::uint32_t tw = word(2), th = word(3), cw = word(4), ch = word(5);
            for_ports(cam, word(1), [&](std::size_t, CameraPort& port) { centre_trim(port, tw, th, cw, ch); });
            break;
        }
        case 0x13: activate_cameras(machine, word(1)); break;
        case 0x14: {
            const std::uint32_t context = word(2);
            // A camera has one active context, so both bits or none mean context A; B needs bit 1
            // alone.
            const std::uint64_t picked = (context & 1) == 0 && (context & 2) != 0 ? 1 : 0;
            for_cameras(cam, word(1), [&](CameraConfig& camera) { camera.context = picked; });
            break;
        }
        case 0x1D: {
            const auto flip = static_cast<std::uint8_t>(word(2));
            for_contexts(cam, word(1), word(3), [&](CameraContext& context) { context.flip = flip; });
            break;
        }
        case 0x1E: {
            const auto width = static_cast<std::uint16_t>(word(2));
            const auto height = static_cast<std::uint16_t>(word(3));
            // The context mask is in word 8 for this command, not in word 3 as for the other
            // context settings.
            for_contexts(cam, word(1), word(8), [&](CameraContext& context) {
                context.width = width;
                context.height = height;
            });
            break;
        }
        case 0x1F: {
            const Size size = size_of_code(word(2));
            for_contexts(cam, word(1), word(3), [&](CameraContext& context) {
                context.width = size.width;
                context.height = size.height;
            });
            break;
        }
        case 0x20: {
            const auto rate = static_cast<std::uint8_t>(word(2));
            // Due times already set stay as they are; the new rate counts from the next one worked
            // out.
            for_cameras(cam, word(1), [&](CameraConfig& camera) { camera.frame_rate = rate; });
            break;
        }
        case 0x22: {
            const auto effect = static_cast<std::uint8_t>(word(2));
            for_contexts(cam, word(1), word(3), [&](CameraContext& context) { context.effect = effect; });
            break;
        }
        case 0x25: {
            const auto format = static_cast<std::uint8_t>(word(2));
            for_contexts(cam, word(1), word(3), [&](CameraContext& context) { context.format = format; });
            break;
        }
        case 0x2A: reply_vsync_timing(machine, buffer, command); return true;
        case 0x2B:
            // A fixed answer that is the same for any state. The size word packs 640 into the low
            // half and 480 into the high half.
            answer({0, float_bits(1.0f), 0, float_bits(-35.0f), 0, 0, 0, float_bits(64.0f), float_bits(64.0f),
                    float_bits(250.0f), float_bits(35.0f), 640 | (480u << 16), 0, 0, 0, 0});
            return true;
        case 0x33: {
            // The rate sits in bits 16 to 23 of word 2, and the camera mask in the low byte of
            // word 1.
            const auto rate = static_cast<std::uint8_t>(word(2) >> 16);
            for_cameras(cam, word(1) & 0xFF, [&](CameraConfig& camera) { camera.frame_rate = rate; });
            break;
        }
        case 0x34:
        case 0x35: {
            // One word packs four settings: the camera mask in bits 0 to 7, the contexts in bits 8
            // and 9, the flip in bits 16 to 23 and the effect above it. 0x02010101 means camera 0,
            // context A, flip 1 and effect 2. Word 2 is a size code for 0x34, and width in the low
            // half with height in the high half for 0x35.
            const std::uint32_t package = word(1);
            const std::uint32_t value = word(2);
            const Size size = command == 0x34
                                  ? size_of_code(value)
                                  : Size{static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(value >> 16)};
            const auto flip = static_cast<std::uint8_t>(package >> 16);
            const auto effect = static_cast<std::uint8_t>(package >> 24);
            for_contexts(cam, package & 0xFF, (package >> 8) & 3, [&](CameraContext& context) {
                context.width = size.width;
                context.height = size.height;
                context.flip = flip;
                context.effect = effect;
            });
            break;
        }
        case 0x39:
            cam.cameras = {};
            // Everything on the port returns to its defaults except the events, since the game may
            // still hold handles to them and new ones would leave those handles waiting on events
            // nobody signals.
            for (CameraPort& port : cam.ports) port = CameraPort{.events = port.events};
            if (machine.camera) machine.camera->set_active(false);
            break;
        case 0x3A:
            // Takes cameras, requests and due times off the ports but, unlike 0x39, keeps the
            // cameras' settings and the ports' trim and transfer size.
            for (CameraPort& port : cam.ports) {
                stop_port(port);
                port.camera.reset();
                port.receive.reset();
                port.vsync_due.reset();
            }
            if (machine.camera) machine.camera->set_active(false);
            break;
        case 0x3B: {
            std::uint32_t mask = 0;
            for (const CameraPort& port : cam.ports) {
                // Rebuilds the mask from the ports. Camera 2 on both ports sets its bit once and
                // gives 4; cameras 0 and 2 give 5.
                if (port.camera) mask |= 1u << *port.camera;
            }
            answer({mask});
            return true;
        }
        case 0x1A:
        case 0x1C: answer({1}); return true;
        case 0x2F:
        case 0x30:
        case 0x36:
        case 0x3C: answer({0}); return true;
        case 0x32: answer({0, 0, 0, 0, 0, 0}); return true;
        default:
            // The rest of 0x04 to 0x3E are accepted and change nothing.
            if (command < 0x04 || command > 0x3E) return false;
            break;
    }
    // The shared success reply, without values, for the cases that ended in a break.
    reply_ok(buffer, memory, command);
    return true;
}

}  // namespace orvane_core::services

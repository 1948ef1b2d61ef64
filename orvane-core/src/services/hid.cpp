// The hid service: one shared-memory block with the pad, touch and motion
// rings and five events, written once a frame from the console input.
#include <algorithm>
#include <array>
#include <cmath>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "orvane_core/services/hid.h"
#include "platform/log.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

constexpr char hid_log_target[] = "orvane_core::services::hid";
constexpr char block_name[] = "HID";
constexpr char block_handle_name[] = "HID shared memory";
constexpr std::uint32_t block_size = 0x2B0;
// The order is fixed: update_hid signals by position (0 and 1 for pad and touch, 2 accelerometer,
// 3 gyroscope), and the handles are replied in the same order.
constexpr std::array<const char*, 5> event_names{"HID:PadOrTouch1", "HID:PadOrTouch2", "HID:Accelerometer",
                                                  "HID:Gyroscope", "HID:DebugPad"};

// Offsets in the block.
constexpr std::uint32_t pad_section = 0x00;
// The pad ring ends exactly here: 0x28 + 8 entries of 16 bytes is 0xA8. Likewise the touch ring,
// 0xC8 + 8 * 8, ends at the accelerometer section, 0x108.
constexpr std::uint32_t touch_section = 0xA8;
constexpr std::uint32_t accelerometer_section = 0x108;
constexpr std::uint32_t gyroscope_section = 0x158;

constexpr std::uint32_t pad_mask = 0xF0000FFF;  // ZL and ZR are not part of the HID pad
// The accelerometer reading for 1 g: a console held level reports -512 on y.
constexpr float gravity = 512.0f;
constexpr float rate_scale = 6875.4931640625f;  // 2 * 60 * 180 / pi: twice the quaternion rate, in degrees per second
constexpr float gyroscope_coefficient = 14.375f;
// The bits of 14.375f, as sent to the guest by command 0x15. They must change together with
// gyroscope_coefficient, or the guest would scale the readings wrongly.
constexpr std::uint32_t gyroscope_coefficient_bits = 0x41660000;

enum Ring : std::size_t { pad_ring = 0, touch_ring = 1, accelerometer_ring = 2, gyroscope_ring = 3 };

// The thresholds are strict, so exactly 0.5 sets nothing. Diagonals set two bits: x = 0.8 and y =
// -0.6 give 0x90000000.
std::uint32_t circle_direction(float x, float y) {
    std::uint32_t bits = 0;
    if (x > 0.5f) bits |= 0x10000000;
    if (x < -0.5f) bits |= 0x20000000;
    if (y > 0.5f) bits |= 0x40000000;
    if (y < -0.5f) bits |= 0x80000000;
    return bits;
}

// The circle pad as the console reports it: ±150 at the rim, truncated.
std::uint16_t circle_value(float value) {
    float clamped = std::clamp(value, -1.0f, 1.0f);
    // Goes through a signed type because converting a negative float straight to unsigned is
    // undefined. A value of -0.5 becomes -75, stored as 0xFFB5.
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(clamped * 150.0f)));
}

std::uint16_t sensor_value(float value) {
    float rounded = std::round(value);
    // Clamping comes before the cast, as an out-of-range float conversion is undefined; 40000 is
    // reported as 32767.
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f)));
}

// The Hamilton product with the scalar part first. The order of the operands matters.
Quaternion multiply(const Quaternion& a, const Quaternion& b) {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
            a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
            a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
            a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

// For a unit quaternion this is also the inverse, which tilt_reading relies on.
Quaternion conjugate(const Quaternion& q) { return {q[0], -q[1], -q[2], -q[3]}; }

// x takes the lowest 16 bits: 1, 2, 3 pack to 0x000300020001. The parts are widened first so that
// the shift by 32 is valid.
std::uint64_t pack(std::uint16_t x, std::uint16_t y, std::uint16_t z) {
    return std::uint64_t{x} | std::uint64_t{y} << 16 | std::uint64_t{z} << 32;
}

// Moves a section's index on and, when it wraps to 0, its tick pair.
std::uint32_t advance(std::uint32_t& index, std::uint32_t mask, memory::RingTicks& ticks, std::uint64_t tick) {
    index = (index + 1) & mask;
    if (index == 0) {
        ticks.previous = ticks.newest;
        ticks.newest = tick;
    }
    return index;
}

void write_section_header(memory::Memory& memory, std::uint32_t at, const memory::RingTicks& ticks,
                          std::uint32_t index) {
    memory::write_physical_u32(memory, at + 0x0, static_cast<std::uint32_t>(ticks.newest));
    memory::write_physical_u32(memory, at + 0x4, static_cast<std::uint32_t>(ticks.newest >> 32));
    memory::write_physical_u32(memory, at + 0x8, static_cast<std::uint32_t>(ticks.previous));
    memory::write_physical_u32(memory, at + 0xC, static_cast<std::uint32_t>(ticks.previous >> 32));
    memory::write_physical_u32(memory, at + 0x10, index);
}

void signal_listed(Machine& machine, std::size_t n) {
    // Before make_block has run the list is empty, and the signal is simply skipped.
    if (machine.hid.events.size() > n) kernel::signal_event(machine.kernel, machine.hid.events[n]);
}

// The block and the five events, made together; false when no page is free.
bool make_block(Machine& machine) {
    HidState& hid = machine.hid;
    auto page = memory::fcram_alloc_bottom(machine.memory.physical, memory::region_base, memory::page_size);
    if (!page) {
        platform::log::error(hid_log_target, "hid: no free FCRAM page for the shared memory block");
        return false;
    }
    std::uint32_t block = kernel::insert_object(
        machine.kernel, kernel::SharedMemory{block_name, std::nullopt, 0, block_size, page->address});
    hid.shared_memory = kernel::new_handle(machine.kernel, block, block_handle_name);
    for (const char* name : event_names) {
        std::uint32_t event = insert_held_object(machine.kernel, kernel::Event{name});
        hid.handles.push_back(kernel::new_handle(machine.kernel, event, name));
        hid.events.push_back(event);
    }
    return true;
}

}  // namespace

// Treats the tilt as a rotation whose angle, in radians, is the length of (tilt_x, tilt_y). The
// accelerometer comes from that orientation alone; the gyroscope needs the orientation of the
// previous update as well.
TiltReading tilt_reading(const ConsoleInput& input, const std::optional<Quaternion>& previous) {
    const float a = std::hypot(input.tilt_x, input.tilt_y);
    Quaternion q{1.0f, 0.0f, 0.0f, 0.0f};
    // With no tilt the identity is kept, which avoids dividing 0 by 0 for the axis.
    if (a > 0.0f) {
        const float s = std::sin(a / 2.0f);
        q = {std::cos(a / 2.0f), -s * input.tilt_y / a, 0.0f, s * input.tilt_x / a};
    }
    // Turns the downward vector into the console's own frame. No tilt gives (0, -512, 0); tilt_x
    // of a quarter turn with tilt_y 0 gives (-512, 0, 0).
    const Quaternion down = multiply(multiply(conjugate(q), Quaternion{0.0f, 0.0f, -gravity, 0.0f}), q);
    TiltReading reading;
    reading.orientation = q;
    reading.accelerometer = {sensor_value(down[1]), sensor_value(down[2]), sensor_value(down[3])};
    // Without an earlier orientation there is no rate to work out, and the gyroscope keeps its
    // default value.
    if (previous) {
        const Quaternion& p = *previous;
        const Quaternion d{q[0] - p[0], q[1] - p[1], q[2] - p[2], q[3] - p[3]};
        // The vector part is about half the angle turned since the last update, which rate_scale
        // turns into degrees per second at 60 updates a second. One degree in a frame gives nearly
        // 60, reported as 862.
        const Quaternion w = multiply(conjugate(q), d);
        for (std::size_t i = 0; i < 3; ++i) {
            reading.gyroscope[i] = sensor_value(w[i + 1] * rate_scale * gyroscope_coefficient);
        }
    }
    return reading;
}

void update_hid(Machine& machine, const ConsoleInput& input) {
    HidState& hid = machine.hid;
    // Nothing is written or signalled until the block's address is known, and the stored pad and
    // tilt history stays as it was.
    if (hid.physical_address == 0) return;
    memory::Memory& memory = machine.memory;
    const std::uint32_t base = hid.physical_address;
    // Clears the top bit, so the tick is not negative when read as a signed 64-bit value.
    const std::uint64_t tick = machine.ticks & ~(std::uint64_t{1} << 63);

    // Pad.
    const std::uint32_t state = (input.buttons & pad_mask) | circle_direction(input.circle_x, input.circle_y);
    // Both edges need the previous state, so they are worked out before last_pad is replaced.
    // Going from 0x3 to 0x6 gives pressed 0x4 and released 0x1.
    const std::uint32_t pressed = state & ~hid.last_pad;
    const std::uint32_t released = hid.last_pad & ~state;
    hid.last_pad = state;
    const std::uint32_t pad = advance(hid.pad_index, 7, hid.reset_ticks[pad_ring], tick);
    write_section_header(memory, base + pad_section, hid.reset_ticks[pad_ring], pad);
    // The current state is also kept at a fixed place outside the ring.
    memory::write_physical_u32(memory, base + 0x1C, state);
    const std::uint32_t pad_entry = base + 0x28 + 16 * pad;
    memory::write_physical_u32(memory, pad_entry + 0, state);
    memory::write_physical_u32(memory, pad_entry + 4, pressed);
    memory::write_physical_u32(memory, pad_entry + 8, released);
    memory::write_physical_u16(memory, pad_entry + 12, circle_value(input.circle_x));
    memory::write_physical_u16(memory, pad_entry + 14, circle_value(input.circle_y));

    // Touch.
    const std::uint32_t touch = advance(hid.touch_index, 7, hid.reset_ticks[touch_ring], tick);
    write_section_header(memory, base + touch_section, hid.reset_ticks[touch_ring], touch);
    const std::uint32_t touch_entry = base + 0xC8 + 8 * touch;
    memory::write_physical_u16(memory, touch_entry + 0, input.touch ? input.touch->first : 0);
    memory::write_physical_u16(memory, touch_entry + 2, input.touch ? input.touch->second : 0);
    // This word tells a touch at (0, 0) from no touch, whose coordinates are also written as 0.
    memory::write_physical_u32(memory, touch_entry + 4, input.touch ? 1 : 0);
    // Both events are signalled on each update, whether or not the input changed.
    signal_listed(machine, 0);
    signal_listed(machine, 1);

    // Motion, worked out every frame so the gyroscope has its history.
    const TiltReading reading = tilt_reading(input, hid.last_tilt);
    hid.last_tilt = reading.orientation;
    // Entries are written and the event signalled only while some user has the sensor enabled. Its
    // index stands still otherwise.
    if (hid.accelerometer_users > 0) {
        hid.accelerometer_index = (hid.accelerometer_index + 1) & 7;
        const auto& [x, y, z] = reading.accelerometer;
        memory::write_motion_entry(memory, base + accelerometer_section, hid.reset_ticks[accelerometer_ring],
                                   hid.accelerometer_index, tick, pack(x, y, z));
        signal_listed(machine, 2);
    }
    if (hid.gyroscope_users > 0) {
        // The gyroscope ring has 32 entries, against 8 in the other three.
        hid.gyroscope_index = (hid.gyroscope_index + 1) & 31;
        const auto& [x, y, z] = reading.gyroscope;
        memory::write_motion_entry(memory, base + gyroscope_section, hid.reset_ticks[gyroscope_ring],
                                   hid.gyroscope_index, tick, pack(x, y, z));
        signal_listed(machine, 3);
    }
}

bool handle_hid_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    HidState& hid = machine.hid;
    const std::uint32_t command = command_of(header);
    // Commands 0x11 to 0x14 switch the sensors: 0x11 and 0x12 the accelerometer on and off, 0x13
    // and 0x14 the gyroscope. Users are counted, so one user switching off does not stop another's
    // readings.
    if (header >= 0x00110000 && header <= 0x0014FFFF) {
        std::uint32_t& users = command <= 0x12 ? hid.accelerometer_users : hid.gyroscope_users;
        if (command == 0x11 || command == 0x13) {
            users += 1;
        } else if (users > 0) {
            users -= 1;
        }
        reply_result(buffer, memory, command, result_success);
        return true;
    }
    switch (command) {
        case 0xA: {  // the block and the events
            // Without a free page the reply keeps its shape with no handles,
            // and the next request tries again.
            if (!hid.shared_memory) make_block(machine);
            write_command_word(buffer, memory, 0, 0x000A0047);
            write_command_word(buffer, memory, 1, 0);
            write_command_word(buffer, memory, 2, 0x14000000);
            write_command_word(buffer, memory, 3, hid.shared_memory.value_or(0));
            for (std::uint32_t i = 0; i < event_names.size(); ++i) {
                // Handles that were not made are sent as 0.
                write_command_word(buffer, memory, 4 + i, i < hid.handles.size() ? hid.handles[i] : 0);
            }
            return true;
        }
        case 0x15: {
            const std::uint32_t values[] = {gyroscope_coefficient_bits};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x16: {
            const std::uint32_t values[] = {0, 0, 0, 0, 0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x17: {
            const std::uint32_t values[] = {63};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orvane_core::services

// The ir:USER service and the Circle Pad Pro behind it: connecting, the
// status bytes in the game's shared memory, the device's answers to the
// game's requests and its periodic input report.
#include "orvane_core/services/ir.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "ir_shared.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/services/handlers.h"
#include "periods.h"
#include "platform/log.h"
#include "service_replies.h"

namespace orvane_core::services {
namespace {

// Plays the part of a connected Circle Pad Pro towards the game. handle_ir_request decodes each
// command and changes the state in machine.ir_user; the data of a send goes on to
// circle_pad_pro_request, which either sets the report period or answers with calibration data.
// update_circle_pad_pro sends an input report when one is due. Answers and reports both leave
// through send_ir_packet, which needs a receive ring, so the game has to hand over its memory with
// request 0x18 before 0x6 can connect.
constexpr char ir_target[] = "orvane_core::services::ir";
constexpr ResultCode not_connected{0xC8A10C0D};
// What one send hands the device at most.
constexpr std::uint32_t send_limit = 4096;
// Bytes of an unknown request the warning lists.
constexpr std::size_t listed_bytes = 32;

// Masks for the console's button word. The report carries these two buttons inverted, with a set
// bit for a released one.
constexpr std::uint32_t zl = 0x4000;
constexpr std::uint32_t zr = 0x8000;

std::array<std::uint8_t, 64> make_calibration() {
    constexpr std::array<std::uint8_t, 4> head{0x00, 0x00, 0x08, 0x80};
    constexpr std::array<std::uint8_t, 4> tail{0xFF, 0xFF, 0xFF, 0x53};
    const std::uint32_t scale = std::bit_cast<std::uint32_t>(0.625f);
    std::array<std::uint8_t, 64> data{};
    for (std::size_t block = 0; block < 4; ++block) {
        std::uint8_t* at = data.data() + 16 * block;
        std::copy(head.begin(), head.end(), at);
        // Writes the float twice, lowest byte first: 0.625 is 0x3F200000, so 00 00 20 3F appears
        // two times. With 4 bytes before and 4 after, a block fills 16 bytes, and the four blocks
        // are identical.
        for (std::size_t i = 0; i < 8; ++i) at[4 + i] = static_cast<std::uint8_t>(scale >> (8 * (i % 4)));
        std::copy(tail.begin(), tail.end(), at + 12);
    }
    return data;
}

std::uint16_t stick_value(float value) {
    // NaN is taken as the centre, because clamp would let it through and converting it to an
    // integer is undefined. The centre gives 2048, full deflection 51 or 4045, so the result fits
    // the 12 bits the report has for it.
    double v = std::isnan(value) ? 0.0 : std::clamp(static_cast<double>(value), -1.0, 1.0);
    return static_cast<std::uint16_t>(std::clamp(std::round(v * 1996.8 + 2048.0), 0.0, 4095.0));
}

// The status bytes of a connection, or of none.
void write_connection(Machine& machine, bool connected) {
    auto shared = ir_shared::view(machine);
    ir_shared::write_byte(machine, shared, 0x08, connected ? 2 : 0);
    ir_shared::write_byte(machine, shared, 0x09, 0);
    ir_shared::write_byte(machine, shared, 0x0A, connected ? 2 : 0);
    ir_shared::write_byte(machine, shared, 0x0C, connected ? 1 : 0);
    // Signalled after the bytes are written, so that a game woken by the event finds the new
    // state.
    kernel::signal_event(machine.kernel, ir_shared::event(machine, ir_shared::connection_status));
}

void disconnect(Machine& machine, std::uint32_t command) {
    platform::log::debug(ir_target, "ir:USER: command 0x{:04X}, nothing is connected", command);
    // The shared memory and the ring are kept, so a later 0x6 can connect again without a new
    // 0x18. The event is signalled even if nothing was connected before.
    machine.ir_user.connected = false;
    machine.ir_user.report_period.reset();
    write_connection(machine, false);
}

// Requests 0x1 and 0x18: the game's shared memory, the connection dropped.
void take_shared_memory(Machine& machine, std::uint32_t handle, std::optional<IrReceiveRing> ring) {
    IrUserState& ir = machine.ir_user;
    ir.shared = kernel::resolve_handle(machine.kernel, handle);
    ir.connected = false;
    ir.report_period.reset();
    // Request 0x1 passes no ring, which removes an earlier one; without a ring 0x6 cannot connect.
    ir.ring = ring;
    auto shared = ir_shared::view(machine);
    const std::array<std::uint8_t, 32> zeros{};
    // The cleared 32 bytes end where the packet table begins. The byte at 0x0E lies among them, so
    // it has to be set after the clearing.
    ir_shared::write(machine, shared, 0, zeros);
    ir_shared::write_byte(machine, shared, 0x0E, 1);
}

// "[02, 0A]", the first bytes only of a long request.
std::string byte_list(std::span<const std::uint8_t> bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size() && i < listed_bytes; ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("{:02X}", bytes[i]);
    }
    if (bytes.size() > listed_bytes) text += ", ...";
    return text + "]";
}

// Lowest byte first and without a bounds check: the caller must know that at + 1 lies inside, as
// the test for six bytes does for offsets 2 and 4.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// The device's side of a send.
void circle_pad_pro_request(Machine& machine, std::span<const std::uint8_t> request) {
    IrUserState& ir = machine.ir_user;
    if (request.size() >= 2 && request[0] == 0x01) {
        const std::uint8_t ms = request[1];
        platform::log::debug(ir_target, "ir:USER: the Circle Pad Pro reports every {} ms", ms);
        if (ms != 0) {
            ir.report_period = period_ticks(ms);
            // The first report comes one full period after the request, not at once. A period of 0
            // ms stops the reports until a new request sets one.
            ir.next_report = machine.ticks + *ir.report_period;
        } else {
            ir.report_period.reset();
            ir.next_report = machine.ticks;
        }
        return;
    }
    if (request.size() >= 6 && request[0] == 0x02) {
        const std::uint16_t offset = u16_at(request, 2);
        const std::uint16_t size = u16_at(request, 4);
        platform::log::debug(ir_target, "ir:USER: the Circle Pad Pro's calibration, 0x{:X} bytes at 0x{:X}", size,
                             offset);
        // Both are rounded down to whole 16-byte blocks: offset 0x14 and size 0x2F give 0x20 bytes
        // from 0x10. A size below 16 leaves no data, and the answer is then its five leading bytes
        // alone.
        const std::size_t from = offset & ~0xFu;
        const std::size_t count = size & ~0xFu;
        if (from + count > circle_pad_pro_calibration.size()) {
            platform::log::warn(ir_target, "ir:USER: the Circle Pad Pro's calibration has nothing at 0x{:X}+0x{:X}",
                                offset, size);
            return;
        }
        // The answer repeats the offset and size as the game sent them, not the rounded ones.
        std::vector<std::uint8_t> answer{0x11, request[2], request[3], request[4], request[5]};
        answer.insert(answer.end(), circle_pad_pro_calibration.begin() + static_cast<std::ptrdiff_t>(from),
                      circle_pad_pro_calibration.begin() + static_cast<std::ptrdiff_t>(from + count));
        send_ir_packet(machine, answer);
        return;
    }
    platform::log::warn(ir_target, "ir:USER: the Circle Pad Pro does not know the request {}", byte_list(request));
}

}  // namespace

const std::array<std::uint8_t, 64> circle_pad_pro_calibration = make_calibration();

std::array<std::uint8_t, 6> circle_pad_pro_report(const ConsoleInput& input) {
    const std::uint32_t x = stick_value(input.c_stick_x);
    const std::uint32_t y = stick_value(input.c_stick_y);
    // Both button bits start clear and are set when the button is not held: 0xFF with neither
    // held, 0xDF with just the first one.
    std::uint8_t buttons = 0x9F;
    if ((input.buttons & zl) == 0) buttons |= 0x20;
    if ((input.buttons & zr) == 0) buttons |= 0x40;
    // Two 12-bit values share three bytes, the middle one holding the top of x and the bottom of
    // y. For x = 0x800 and y = 0xFCD they are 00, D8 and FC.
    return {0x10,
            static_cast<std::uint8_t>(x & 0xFF),
            static_cast<std::uint8_t>((x >> 8) | ((y & 0xF) << 4)),
            static_cast<std::uint8_t>(y >> 4),
            buttons,
            0x00};
}

void update_circle_pad_pro(Machine& machine) {
    IrUserState& ir = machine.ir_user;
    if (!ir.connected || !ir.report_period) return;
    const std::uint64_t now = machine.ticks;
    if (now < ir.next_report) return;
    // The due time is moved on before sending, and one call sends one report at most, however late
    // it comes. The lower bound of 1 keeps a zero period out of the calculation.
    ir.next_report = next_due_after(ir.next_report, std::max<std::uint64_t>(*ir.report_period, 1), now);
    send_ir_packet(machine, circle_pad_pro_report(machine.input));
}

bool handle_ir_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    IrUserState& ir = machine.ir_user;
    const std::uint32_t command = command_of(header);
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    // The handle follows the normal words and its descriptor.
    auto handle_word = [&] { return word(normal_words(header) + 2); };
    // Cases that break share the plain success reply at the end; those with more to return write
    // their own reply and return true. An unknown command returns false with no reply written.
    switch (command) {
        case 0x1:
            take_shared_memory(machine, handle_word(), std::nullopt);
            break;
        case 0x18: {
            IrReceiveRing ring;
            ring.buffer_size = word(2);
            ring.max_packets = word(3);
            take_shared_memory(machine, handle_word(), ring);
            break;
        }
        case 0x2:
            ir.shared.reset();
            ir.ring.reset();
            ir.connected = false;
            ir.report_period.reset();
            break;
        case 0x3:
            if (ir.ring) {
                // The old packets stay in memory, but a count of zero makes send_ir_packet start
                // again at the beginning of the data area.
                ir.ring->start = ir.ring->end = ir.ring->count = 0;
                ir_shared::write_ring_words(machine);
            }
            break;
        case 0x4: break;
        case 0x6:
            // Just the low byte of the word is compared. Another value, or a missing ring, leads
            // to a disconnect, and the request itself still succeeds.
            if ((word(1) & 0xFF) == 1 && ir.ring) {
                platform::log::debug(ir_target, "ir:USER: a Circle Pad Pro is connected");
                ir.connected = true;
                ir.report_period.reset();
                write_connection(machine, true);
            } else {
                disconnect(machine, command);
            }
            break;
        case 0x5:
        case 0x7:
        case 0x8:
        case 0x9: disconnect(machine, command); break;
        case 0xA:
        case 0xB:
        case 0xC: {
            // Commands 0xA, 0xB and 0xC become event numbers 0, 1 and 2, so the order of the Event
            // values matters here.
            std::uint32_t id = ir_shared::event(machine, static_cast<ir_shared::Event>(command - 0xA));
            reply_copied_handle(buffer, memory, command, kernel::new_handle(machine.kernel, id, "ir:USER event"));
            return true;
        }
        case 0xD:
        case 0xE: {
            const std::uint32_t size = word(1);
            const std::uint32_t address = word(3);
            if (!ir.connected) {
                reply_result(buffer, memory, command, not_connected);
                return true;
            }
            // A longer send is cut to the limit and still succeeds. The device handles the request
            // before the send event is signalled, so a calibration answer is already in the ring
            // by then.
            circle_pad_pro_request(machine, read_guest_buffer(memory, address, std::min(size, send_limit)));
            kernel::signal_event(machine.kernel, ir_shared::event(machine, ir_shared::send));
            break;
        }
        case 0x11:
        case 0x12:
        case 0x14: reply_words(buffer, memory, (command << 16) | 0x80, 0, {0}); return true;
        case 0x13:
        case 0x17: reply_words(buffer, memory, (command << 16) | 0x80, 0, {ir.connected ? 2u : 0u}); return true;
        case 0x15:
        case 0x16: reply_words(buffer, memory, (command << 16) | 0xC0, 0, {0, 0}); return true;
        case 0x19:
            if (ir.ring) {
                IrReceiveRing& ring = *ir.ring;
                // Releases the oldest packets, at most as many as are waiting. With 4 slots, start
                // 3 and count 2, releasing 5 frees 2 and moves start to 1. The game chooses
                // max_packets, so the divisor is kept from being zero.
                const std::uint32_t k = std::min(word(1), ring.count);
                ring.count -= k;
                ring.start = static_cast<std::uint32_t>((std::uint64_t{ring.start} + k) %
                                                        std::max<std::uint32_t>(ring.max_packets, 1));
                ir_shared::write_ring_words(machine);
            }
            break;
        case 0x1A:
            ir_shared::write_byte(machine, ir_shared::view(machine), 0x0B, static_cast<std::uint8_t>(word(1)));
            break;
        default: return false;
    }
    reply_result(buffer, memory, command, result_success);
    return true;
}

}  // namespace orvane_core::services

// Packets of the Circle Pad Pro: their framing, and the receive ring they go
// into. The ring's geometry is the game's: offsets are worked out in 64 bits
// and an offset read back from the packet table is taken modulo the data
// area's size, so no table the game writes can steer a write outside the
// data area.
#include <algorithm>

#include "ir_shared.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/services/ir.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {
namespace {

constexpr char ir_target[] = "orvane_core::services::ir";
constexpr std::uint64_t table_offset = 0x20;

void warn_lost() {
    // A game that stops releasing packets would meet this at every report.
    if (platform::log::first_time("ir:USER receive buffer full", 0)) {
        platform::log::warn(ir_target, "ir:USER: the receive buffer is full, a packet from the Circle Pad Pro is lost");
    }
}

}  // namespace

std::vector<std::uint8_t> frame_ir_packet(std::uint8_t second, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> packet{0xA5, second};
    const std::size_t n = payload.size();
    if (n < 64) {
        packet.push_back(static_cast<std::uint8_t>(n));
    } else {
        packet.push_back(static_cast<std::uint8_t>(((n >> 8) & 0x3F) | 0x40));
        packet.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.push_back(platform::crc8_smbus(packet));
    return packet;
}

void send_ir_packet(Machine& machine, std::span<const std::uint8_t> payload) {
    IrUserState& ir = machine.ir_user;
    if (!ir.ring) return;
    IrReceiveRing& ring = *ir.ring;
    auto shared = ir_shared::view(machine);
    const std::uint8_t second = shared && shared->size >= 14 ? ir_shared::read_byte(machine, shared, 0x0D) : 0;
    const std::vector<std::uint8_t> packet = frame_ir_packet(second, payload);
    const std::uint64_t length = packet.size();

    const std::uint64_t slots = ring.max_packets;
    const std::uint64_t table_bytes = 8 * slots;
    const std::uint64_t data_size = ring.buffer_size > table_bytes ? ring.buffer_size - table_bytes : 0;
    const std::uint64_t data_offset = table_offset + table_bytes;
    const std::uint64_t wrap = std::max<std::uint64_t>(data_size, 1);
    auto slot_at = [&](std::uint64_t slot) { return table_offset + 8 * slot; };

    if (ring.count >= ring.max_packets) {
        warn_lost();
        return;
    }
    std::uint64_t position = 0;
    if (ring.count > 0) {
        const std::uint64_t newest = (std::uint64_t{ring.end} + slots - 1) % slots;
        const std::uint64_t oldest = ring.start % slots;
        const std::uint64_t newest_offset = ir_shared::read_u32(machine, shared, slot_at(newest)) % wrap;
        const std::uint64_t newest_length = ir_shared::read_u32(machine, shared, slot_at(newest) + 4);
        const std::uint64_t oldest_offset = ir_shared::read_u32(machine, shared, slot_at(oldest)) % wrap;
        position = (newest_offset + newest_length) % wrap;
        const std::uint64_t free = (data_size + oldest_offset - position) % wrap;
        if (free < length) {
            warn_lost();
            return;
        }
    }
    if (data_size < length) return;

    // At most two runs: up to the data area's end, then from its start.
    const std::uint64_t first = std::min(length, data_size - position);
    const std::span<const std::uint8_t> bytes(packet);
    auto write_run = [&](std::uint64_t at, std::span<const std::uint8_t> run) {
        // Only what lies inside the object.
        const std::uint64_t offset = data_offset + at;
        if (!shared || offset >= shared->size) return;
        ir_shared::write(machine, shared, offset, run.first(std::min<std::uint64_t>(run.size(), shared->size - offset)));
    };
    write_run(position, bytes.first(first));
    write_run(0, bytes.subspan(first));

    const std::uint64_t end = ring.end % slots;
    ir_shared::write_u32(machine, shared, slot_at(end), static_cast<std::uint32_t>(position));
    ir_shared::write_u32(machine, shared, slot_at(end) + 4, static_cast<std::uint32_t>(length));
    ring.end = static_cast<std::uint32_t>((end + 1) % slots);
    ring.count += 1;
    ir_shared::write_ring_words(machine);
    kernel::signal_event(machine.kernel, ir_shared::event(machine, ir_shared::receive));
}

}  // namespace orvane_core::services

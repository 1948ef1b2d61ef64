// The ir:rst service: the "IRRST" block and its update event, and the ring
// of eight entries the device tick writes at the game's period.
#include "orvane_core/services/ir_rst.h"

#include <algorithm>
#include <cmath>

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "periods.h"
#include "platform/log.h"
#include "service_objects.h"
#include "service_replies.h"

namespace orvane_core::services {
namespace {

constexpr char ir_rst_target[] = "orvane_core::services::ir_rst";
constexpr std::uint32_t block_size = 0x1000;
// Keeps bits 0-11, 14, 15 and 24-31 in the pressed and released words; every bit ir_rst_state_word
// can set lies within it.
constexpr std::uint32_t changed_mask = 0xFF00CFFF;
constexpr std::uint32_t zl_zr = 0xC000;

// The block and the event, made together once; false when no page is free
// (nothing is made, and the next request tries again).
bool make_block(Machine& machine) {
    IrRstState& rst = machine.ir_rst;
    if (rst.memory && rst.event) return true;
    auto page = memory::fcram_alloc_bottom(machine.memory.physical, memory::region_base, memory::page_size);
    if (!page) {
        platform::log::error(ir_rst_target, "ir:rst: no free FCRAM page for the shared memory block");
        return false;
    }
    // Cleared before the SharedMemory object exposes the page, since the ring fills one entry per
    // sample and the game could otherwise read old contents in entries not yet written.
    memory::zero_physical(machine.memory, page->address, memory::page_size);
    std::uint32_t block = insert_held_object(
        machine.kernel, kernel::SharedMemory{"IRRST", std::nullopt, 0, block_size, page->address});
    rst.memory = IrRstBlock{block, page->address};
    rst.event = insert_held_object(machine.kernel, kernel::Event{"IRRST:Update"});
    return true;
}

// Stores the low half first, so 0x0000000123456789 puts 0x23456789 at `at` and 0x00000001 at `at +
// 4`.
void write_u64(memory::Memory& memory, std::uint32_t at, std::uint64_t value) {
    memory::write_physical_u32(memory, at, static_cast<std::uint32_t>(value));
    memory::write_physical_u32(memory, at + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace

// The comparisons are strict, so a stick at exactly 0.5 sets no direction, and NaN sets none
// either. A diagonal sets two bits: x 0.7 with y -0.6 gives 0x09000000.
std::uint32_t ir_rst_state_word(const ConsoleInput& input) {
    std::uint32_t state = input.buttons & zl_zr;
    if (input.c_stick_x > 0.5f) state |= 0x01000000;
    if (input.c_stick_x < -0.5f) state |= 0x02000000;
    if (input.c_stick_y > 0.5f) state |= 0x04000000;
    if (input.c_stick_y < -0.5f) state |= 0x08000000;
    return state;
}

// NaN becomes 0 before the clamp, because casting it to an integer would be undefined. Results run
// from -156 to 156, with 0.5 giving 78.
std::int16_t ir_rst_stick_value(float value) {
    float clamped = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::clamp(std::round(clamped * 156.0f), -32768.0f, 32767.0f));
}

void update_ir_rst(Machine& machine) {
    IrRstState& rst = machine.ir_rst;
    if (!rst.period || !rst.memory || !rst.event) return;
    const std::uint64_t now = machine.ticks;
    if (now < rst.next_due) return;
    const std::uint64_t period = std::max<std::uint64_t>(*rst.period, 1);
    // Masked on reading as well as on advancing, so the entry address stays within the eight slots
    // whatever index the state holds.
    const std::uint32_t i = rst.index & 7;
    rst.index = (i + 1) & 7;
    rst.next_due = next_due_after(rst.next_due, period, now);

    const std::uint32_t state = ir_rst_state_word(machine.input);
    // Both edges come from comparing with the previous sample: going from 0x4000 to 0x8000 gives
    // pressed 0x8000 and released 0x4000. last_state must be replaced only after both are
    // computed.
    const std::uint32_t pressed = state & ~rst.last_state & changed_mask;
    const std::uint32_t released = rst.last_state & ~state & changed_mask;
    rst.last_state = state;
    // Each pass through slot 0 shifts the newest tick into previous, so the header holds the start
    // times of the last two rounds of the ring.
    if (i == 0) {
        rst.reset_ticks.previous = rst.reset_ticks.newest;
        rst.reset_ticks.newest = now;
    }

    memory::Memory& memory = machine.memory;
    const std::uint32_t base = rst.memory->physical;
    // The 0x18-byte header comes first, then 16 bytes per entry; slot 7 starts at 0x88 and ends at
    // 0x98.
    const std::uint32_t entry = base + 0x18 + 16 * i;
    memory::write_physical_u32(memory, entry + 0, state);
    memory::write_physical_u32(memory, entry + 4, pressed);
    memory::write_physical_u32(memory, entry + 8, released);
    memory::write_physical_u16(memory, entry + 12, static_cast<std::uint16_t>(ir_rst_stick_value(machine.input.c_stick_x)));
    memory::write_physical_u16(memory, entry + 14, static_cast<std::uint16_t>(ir_rst_stick_value(machine.input.c_stick_y)));
    write_u64(memory, base + 0x00, rst.reset_ticks.newest);
    write_u64(memory, base + 0x08, rst.reset_ticks.previous);
    // The index is stored after its entry and the event is signalled last, so a game woken by the
    // event finds the index naming a finished sample.
    memory::write_physical_u32(memory, base + 0x10, i);
    kernel::signal_event(machine.kernel, *rst.event);
}

bool handle_ir_rst_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    IrRstState& rst = machine.ir_rst;
    const std::uint32_t command = command_of(header);
    if (header >= 0x00040000 && header <= 0x0009FFFF) {
        reply_words(buffer, memory, (command << 16) | 0xC0, 0, {0, 0});
        return true;
    }
    switch (command) {
        case 0x1: {  // the block and the event, two new handles each time
            std::uint32_t block_handle = 0;
            std::uint32_t event_handle = 0;
            if (make_block(machine)) {
                block_handle = kernel::new_handle(machine.kernel, rst.memory->object, "ir:rst shared memory");
                event_handle = kernel::new_handle(machine.kernel, *rst.event, "ir:rst update event");
            }
            reply_words(buffer, memory, 0x00010043, 0, {copy_two_handles, block_handle, event_handle});
            return true;
        }
        case 0x2: {  // sampling on, the ring from index 0
            const std::uint32_t ms = read_command_word(buffer, memory, 1);
            // If no page is free the period is still set, and update_ir_rst stays idle until a
            // later request manages to make the block.
            make_block(machine);
            rst.period = period_ticks(std::max<std::uint32_t>(ms, 1));
            rst.next_due = machine.ticks + *rst.period;
            rst.index = 0;
            reply_result(buffer, memory, command, result_success);
            return true;
        }
        case 0x3:
            // Only the period goes; the block, the event and their handles stay, and command 0x2
            // can start sampling again on the same objects.
            rst.period.reset();
            reply_result(buffer, memory, command, result_success);
            return true;
        default:
            return false;
    }
}

}  // namespace orvane_core::services

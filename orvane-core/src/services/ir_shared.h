/*
 * Gives bounds-checked access to a shared memory object whose id sits in machine.ir_user, and
 * creates the three events that go with it. A caller takes a View of the object, then passes it
 * with an offset to the read and write helpers, which test the range with fits before touching
 * physical memory. An empty View is accepted everywhere and behaves like a range that does not
 * fit. Multi-byte values are little-endian whatever the host. The ring words and the events draw
 * on the same ir_user state.
 */
#pragma once
// The game's ir:USER shared memory as the service reaches it. The layout
// inside comes from the game, so every read and write is checked against
// the SharedMemory object's size; one that does not fit is skipped (a read
// gives 0).
#include <cstdint>
#include <optional>
#include <span>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/machine.h"
#include "orvane_core/memory/physical.h"
#include "service_objects.h"

namespace orvane_core::services::ir_shared {

struct View {
    std::uint32_t physical = 0;
    std::uint64_t size = 0;
};

// A View is a copy of the object's address and size, so it should be taken anew for each operation
// rather than kept. It is empty when no id is set or the id does not name a SharedMemory object.
inline std::optional<View> view(Machine& machine) {
    if (!machine.ir_user.shared) return std::nullopt;
    const auto* block = kernel::object_as<kernel::SharedMemory>(machine.kernel, *machine.ir_user.shared);
    if (block == nullptr) return std::nullopt;
    return View{block->physical, block->size};
}

// Testing the offset first keeps the subtraction from wrapping. With size 0x1000 and offset 0xFFE,
// a length of 4 fails because only 2 bytes remain. The last term keeps the end within the 32-bit
// physical space.
inline bool fits(const View& shared, std::uint64_t offset, std::uint64_t length) {
    return offset <= shared.size && length <= shared.size - offset &&
           std::uint64_t{shared.physical} + offset + length <= 0x1'0000'0000;
}

inline void write(Machine& machine, const std::optional<View>& shared, std::uint64_t offset,
                  std::span<const std::uint8_t> bytes) {
    if (!shared || !fits(*shared, offset, bytes.size())) return;
    (void)memory::write_physical(machine.memory, shared->physical + static_cast<std::uint32_t>(offset), bytes);
}

inline void write_byte(Machine& machine, const std::optional<View>& shared, std::uint64_t offset, std::uint8_t value) {
    const std::uint8_t bytes[1] = {value};
    write(machine, shared, offset, bytes);
}

// All four bytes go through one bounds check, so a word straddling the end is skipped whole
// instead of being half written.
inline void write_u32(Machine& machine, const std::optional<View>& shared, std::uint64_t offset, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    write(machine, shared, offset, bytes);
}

inline std::uint8_t read_byte(Machine& machine, const std::optional<View>& shared, std::uint64_t offset) {
    std::uint8_t bytes[1] = {0};
    if (shared && fits(*shared, offset, 1)) {
        (void)memory::read_physical(machine.memory.physical, shared->physical + static_cast<std::uint32_t>(offset), bytes);
    }
    return bytes[0];
}

inline std::uint32_t read_u32(Machine& machine, const std::optional<View>& shared, std::uint64_t offset) {
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    if (shared && fits(*shared, offset, 4)) {
        (void)memory::read_physical(machine.memory.physical, shared->physical + static_cast<std::uint32_t>(offset), bytes);
    }
    return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
           std::uint32_t{bytes[3]} << 24;
}

// The values index the array built in event(), so their order must match the order of creation
// there.
enum Event : std::size_t { receive = 0, send = 1, connection_status = 2 };

// The three events, made together on first need.
inline std::uint32_t event(Machine& machine, Event which) {
    auto& events = machine.ir_user.events;
    // Asking for one event creates all three; later calls return the same object ids, which are
    // not handles.
    if (!events) {
        events = std::array<std::uint32_t, 3>{
            insert_held_object(machine.kernel, kernel::Event{"ir:USER:Receive"}),
            insert_held_object(machine.kernel, kernel::Event{"ir:USER:Send"}),
            insert_held_object(machine.kernel, kernel::Event{"ir:USER:ConnectionStatus"}),
        };
    }
    return (*events)[which];
}

// `start`, `end`, `count` and 0 at 0x10, together, once the ring's layout is
// known and the object holds them.
inline void write_ring_words(Machine& machine) {
    const auto& ring = machine.ir_user.ring;
    auto shared = view(machine);
    // 0x20 is the end of the word at 0x1C, so the four words are written together or not at all.
    if (!ring || !shared || shared->size < 0x20) return;
    write_u32(machine, shared, 0x10, ring->start);
    write_u32(machine, shared, 0x14, ring->end);
    write_u32(machine, shared, 0x18, ring->count);
    write_u32(machine, shared, 0x1C, 0);
}

}  // namespace orvane_core::services::ir_shared

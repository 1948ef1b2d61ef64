// The write log spin detection keeps over guest writes.
#include "orvane_core/memory/write_log.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "orvane_core/memory/memory.h"

namespace orvane_core::memory {

// emplace replaces a log that is already running, so its saved bytes are dropped and the new one
// starts empty.
void begin_write_log(Memory& memory) { memory.write_log.emplace(); }

void begin_bounded_write_log(Memory& memory) {
    memory.write_log.emplace();
    memory.write_log->unbounded = false;
}

// Must run before the guest's write lands: it reads the old bytes from memory, and undo_write_log
// can only put back what was read here.
void check_code_write(Memory& memory, std::uint32_t address, std::uint32_t length) {
    assert(length <= 4 && "guest writes are 1 to 4 bytes");
    if (!memory.write_log) return;
    length = std::min<std::uint32_t>(length, 4);
    std::uint8_t before[4] = {};
    read_bytes(memory, address, std::span<std::uint8_t>(before, length));

    WriteLog& log = *memory.write_log;
    for (std::uint32_t k = 0; k < length; ++k) {
        if (!log.unbounded && log.saved_bytes.size() >= bounded_write_log_capacity) {
            log.overflowed = true;
            return;
        }
        // try_emplace keeps the first value saved for an address. If a byte goes 5, 6, 7, the log
        // holds 5 throughout.
        log.saved_bytes.try_emplace(address + k, before[k]);
    }
}

void undo_write_log(Memory& memory) {
    // The log is taken out first, so check_code_write returns at once for writes made while the
    // old bytes go back.
    std::optional<WriteLog> log = std::exchange(memory.write_log, std::nullopt);
    if (log) {
        for (const auto& [address, byte] : log->saved_bytes) write_bytes(memory, address, std::span(&byte, 1));
    }
    begin_write_log(memory);
}

// Compares values, not accesses: a byte that was changed and then set back counts as unchanged.
// Without a log, or after an overflow, nothing can be proved and the answer is false.
bool write_log_unchanged_outside(Memory& memory, std::uint32_t low, std::uint32_t high) {
    if (!memory.write_log || memory.write_log->overflowed) return false;
    for (const auto& [address, byte] : memory.write_log->saved_bytes) {
        if (address >= low && address < high) continue;
        std::uint8_t now = 0;
        read_bytes(memory, address, std::span(&now, 1));
        if (now != byte) return false;
    }
    return true;
}

void end_write_log(Memory& memory) { memory.write_log.reset(); }

}  // namespace orvane_core::memory

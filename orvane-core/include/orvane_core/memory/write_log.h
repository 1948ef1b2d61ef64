#pragma once
// The write log: for every byte the guest writes while it exists, the value
// the byte held before its first such write. Spin detection uses it to tell
// whether a stretch of guest code changed memory, and to undo it.
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace orvane_core::memory {

struct Memory;

inline constexpr std::size_t bounded_write_log_capacity = 1024;

struct WriteLog {
    std::unordered_map<std::uint32_t, std::uint8_t> saved_bytes;
    bool overflowed = false;
    bool unbounded = true;
};

void begin_write_log(Memory& memory);
void begin_bounded_write_log(Memory& memory);
// Records the `length` (1 to 4) bytes a guest write at `address` is about to
// replace; called by the guest write path while a log exists.
void check_code_write(Memory& memory, std::uint32_t address, std::uint32_t length);
// Writes every recorded byte back and starts a new, unbounded log.
void undo_write_log(Memory& memory);
// Whether every recorded address outside [low, high) holds its recorded byte
// again; false without a log or when it overflowed.
bool write_log_unchanged_outside(Memory& memory, std::uint32_t low, std::uint32_t high);
void end_write_log(Memory& memory);

}  // namespace orvane_core::memory

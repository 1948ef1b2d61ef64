#pragma once
// The cheat engine: once a frame, before any guest code runs, every cheat
// that is on runs as a small program over guest memory, and enhancements
// that were turned off put back the bytes they changed. Writes into the
// game's code or a loaded module are reported to the native library so the
// functions made from the old bytes run in the interpreter.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "orvane_core/cheats/cheat_list.h"
#include "orvane_core/memory/memory.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::cheats {

// Lines one cheat's run may process in a frame.
inline constexpr std::uint64_t step_limit = 100'000;

struct AddressRange {
    std::uint32_t start = 0;
    std::uint64_t end = 0;  // past the last byte
    bool contains(std::uint32_t address) const { return address >= start && address < end; }
};

struct CheatWriteState {
    bool recording = false;
    std::map<std::uint32_t, std::uint16_t> undo;  // the running enhancement's undo bytes while recording
    std::vector<AddressRange> module_ranges;      // the loaded CRO modules
    std::vector<bool> module_touched;
    std::optional<AddressRange> code_range;       // the game's text segment
    bool code_changed = false;
};

void run_cheats(Machine& machine);

// Runs one cheat's codes; `pad` is this frame's pad word.
void run_cheat_codes(memory::Memory& memory, CheatWriteState& state, std::uint32_t pad,
                     std::span<const std::optional<CheatCode>> codes);
// 0 outside every mapping; otherwise the little-endian value of 1, 2 or 4
// bytes through the read page tables.
std::uint32_t cheat_read(memory::Memory& memory, std::uint32_t address, std::uint32_t size);
void cheat_write(memory::Memory& memory, CheatWriteState& state, std::uint32_t address, std::uint32_t size,
                 std::uint32_t value);
// The E code at line `e`: `count` bytes from the lines after it to
// `address` + `offset`; each data line counts one step against `steps`.
// Gives the index of the last line it consumed.
std::size_t run_patch_code(memory::Memory& memory, CheatWriteState& state, std::uint32_t address, std::uint32_t count,
                           std::uint32_t offset, bool skipping, std::span<const std::optional<CheatCode>> codes,
                           std::size_t e, std::uint64_t& steps);
// Puts an enhancement's changed bytes back where the game left them alone.
void put_bytes_back(memory::Memory& memory, CheatWriteState& state, const std::map<std::uint32_t, std::uint16_t>& undo);

}  // namespace orvane_core::cheats

#pragma once
// The machine's own run state as a saved state keeps it: whether the title
// exited or faulted, what it printed and the fatal reports it sent, force
// black, the frame counter, the clock start and the run loop's deadlines,
// the trail of supervisor calls, the counters of the interpreted share, and
// the bytes each built-in enhancement changed.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "orvane_core/state/encoding.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::state {

inline constexpr std::size_t trail_length = 64;

// One enhancement's changed bytes, as the cheat keeps them: address ->
// (byte it wrote << 8) | byte before its first write. Saved as the old byte,
// then the new one.
using ChangedBytes = std::map<std::uint32_t, std::uint16_t>;

struct EnhancementPatches {
    std::string name;
    ChangedBytes bytes;
    bool operator==(const EnhancementPatches&) const = default;
};

// Fields in the order saved states encode them.
struct MachineRunState {
    bool exited = false;
    bool faulted = false;
    std::string debug_output;
    std::vector<std::string> fatal_reports;
    bool force_black = false;
    std::uint64_t frames = 0;
    std::uint64_t clock_start = 0;
    std::uint64_t frame_deadline = 0;
    std::uint64_t device_deadline = 0;
    std::uint64_t slice_deadline = 0;
    std::array<std::uint32_t, trail_length> trail{};  // saved as a list of exactly 64
    std::uint64_t trail_next = 0;
    std::uint64_t interpreted = 0;
    std::uint64_t native_ticks = 0;
    std::vector<EnhancementPatches> enhancement_patches;
    bool operator==(const MachineRunState&) const = default;
};

// The machine's values; one entry for every enhancement with changed bytes,
// in cheat-list order.
MachineRunState save_run_state(const Machine& machine);

void write_run_state(Encoder& encoder, const MachineRunState& state);
// ReadRefused for a trail of other than 64 items.
Encoded<MachineRunState> read_run_state(Decoder& decoder);

// The saved entries by name; of two with one name the later is kept.
std::map<std::string, ChangedBytes> index_changed_bytes(std::vector<EnhancementPatches> patches);

// Puts the record in place. The trail's next slot is taken modulo 64 and a
// debug output past the machine's limit keeps its newest lines; every
// enhancement of the current list takes the bytes saved under its name, or
// none, and the other cheats keep theirs.
void restore_run_state(Machine& machine, MachineRunState state);

}  // namespace orvane_core::state

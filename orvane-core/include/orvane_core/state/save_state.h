#pragma once
// The save-state image: "ORVANEST", the version text with its length, the
// running title's id, then five sections, each a u64 length, a u32 size and
// one LZ4 block: the machine's record, then FCRAM, VRAM, DSP RAM and AXI
// WRAM as raw bytes. Both directions run between frames on the emulation
// thread and touch no file; the shell picks the slot file and words the
// messages around these texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/error.h"
#include "platform/zeroed_reservation.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::state {

inline constexpr std::string_view state_magic = "ORVANEST";
inline constexpr std::string_view state_version = "1.0.2";

inline constexpr std::string_view state_ends_early = "the state ends early";
inline constexpr std::string_view state_memory_size_refused = "the console's memory is not the size the state has";

// The whole image. The machine is left as it was, but for the drawing a
// hardware rasterizer holds, which goes back into guest memory first (a
// failure there is logged and the save goes on).
Result<std::vector<std::uint8_t>> save_state(Machine& machine);

// Puts an image back into the running machine. Everything is decoded and
// checked before the first part is replaced, so a refused image leaves the
// machine as it was, but for its spin detection, which starts over either
// way.
Result<void> load_state(Machine& machine, std::span<const std::uint8_t> image);

// The encoded machine record a save puts in its first section.
Result<std::vector<std::uint8_t>> encode_machine_state(const Machine& machine);

// Appends the u64 block length plus 4, the u32 content size and the block.
Result<void> write_section(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> content);

// A section's decoded bytes, in a mapping that costs nothing until written:
// runs of zeros are never written, so most of a console's memory costs
// nothing to load.
struct SectionContent {
    platform::ZeroedReservation buffer;
    std::size_t size = 0;
    std::vector<std::pair<std::size_t, std::size_t>> written;  // (start, end), ascending; the rest is zero
    std::span<const std::uint8_t> bytes() const { return {buffer.data(), size}; }
};

// Consumes one section from the front of `cursor` and gives its content.
// With `expected_size`, a section declaring another size is refused with
// state_memory_size_refused before anything is allocated.
Result<SectionContent> read_section(std::span<const std::uint8_t>& cursor,
                                    std::optional<std::size_t> expected_size = std::nullopt);

// Consumes the u64 title id.
Result<std::uint64_t> read_title_id(std::span<const std::uint8_t>& cursor);

}  // namespace orvane_core::state

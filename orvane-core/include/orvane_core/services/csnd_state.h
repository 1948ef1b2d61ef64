#pragma once
// What the machine keeps of the sound-channel service "csnd:SND": its 32
// sound channels, its sessions by the id srv numbered them with, the id the
// next one gets, the two capture units and the master volume.
#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace orvane_core::services {

// The shared memory block Initialize allocated.
struct CsndSharedMemory {
    std::uint32_t physical = 0;
    std::uint32_t size = 0;  // bytes, whole 4 KiB pages
    bool operator==(const CsndSharedMemory&) const = default;
};

// Fields in the order saved states encode them.
struct CsndSession {
    std::optional<CsndSharedMemory> shared_memory;  // absent until Initialize
    std::optional<std::uint32_t> shared_memory_object;
    std::optional<std::uint32_t> mutex_object;
    std::uint32_t shared_memory_handle = 0;
    std::uint32_t mutex_handle = 0;
    std::uint32_t status_offset = 0;
    std::uint32_t channel_info_offset = 0;
    std::uint32_t capture_info_offset = 0;
    std::uint32_t fourth_offset = 0;  // kept, not used
    std::uint32_t channel_mask = 0;
    std::uint8_t capture_units = 0;  // bit n: the session holds capture unit n
    bool operator==(const CsndSession&) const = default;
};

// One sound channel's registers and playback state, fields in the order
// saved states encode them; all zero in a new machine.
struct CsndChannel {
    std::uint16_t control = 0;  // bit 15 on, 14 running, 12-13 encoding, 10-11 loop mode, 7 hold, 6 interpolate
    std::uint16_t timer = 0;    // 0x10000 - the game's timer value
    std::uint16_t volume_left = 0;  // in use, at most 0x8000
    std::uint16_t volume_right = 0;
    std::uint16_t set_volume_left = 0;
    std::uint16_t set_volume_right = 0;
    std::uint16_t capture_volume_left = 0;  // the extra volume word, kept and not mixed
    std::uint16_t capture_volume_right = 0;
    std::uint32_t start_address = 0;  // physical
    std::uint32_t size = 0;           // bytes, 27 bits
    std::uint32_t loop_address = 0;
    std::uint32_t adpcm_state = 0;       // predictor in bits 0-15, step index from bit 16
    std::uint32_t loop_adpcm_state = 0;  // the same, bit 31: load it at each loop
    std::uint32_t current_address = 0;
    std::uint32_t current_size = 0;
    std::uint32_t position = 0;  // bytes consumed of the current block
    bool hold = false;           // keeps adding the current sample while off
    bool adpcm_high_nibble = false;
    std::uint32_t timer_accumulator = 0;
    std::int16_t previous_sample = 0;
    std::int16_t sample = 0;
    std::int16_t adpcm_predictor = 0;
    std::uint8_t adpcm_index = 0;
    bool operator==(const CsndChannel&) const = default;
};

inline constexpr std::size_t csnd_channel_count = 32;

struct CsndState {
    std::array<CsndChannel, csnd_channel_count> channels{};
    std::map<std::uint32_t, CsndSession> sessions;
    std::uint32_t next_session_id = 1;
    std::array<bool, 2> capture_unit_taken{};
    std::uint16_t master_volume = 0x8000;  // unity; no command changes it
    bool operator==(const CsndState&) const = default;
};

// Numbers a new session and gives it a default entry: the next id (a stored
// 0 counts as 1), the counter moving past it and skipping 0 when it wraps.
// After a wrap an id still in use is passed over, so two live sessions never
// share one entry.
std::uint32_t open_csnd_session(CsndState& state);

}  // namespace orvane_core::services

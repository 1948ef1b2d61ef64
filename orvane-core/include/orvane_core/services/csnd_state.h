#pragma once
// What the machine keeps of the sound-channel service "csnd:SND": its
// sessions by the id srv numbered them with, the id the next one gets, and
// the two capture units.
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

struct CsndState {
    std::map<std::uint32_t, CsndSession> sessions;
    std::uint32_t next_session_id = 1;
    std::array<bool, 2> capture_unit_taken{};
    bool operator==(const CsndState&) const = default;
};

// Numbers a new session and gives it a default entry: the next id (a stored
// 0 counts as 1), the counter moving past it and skipping 0 when it wraps.
// After a wrap an id still in use is passed over, so two live sessions never
// share one entry.
std::uint32_t open_csnd_session(CsndState& state);

}  // namespace orvane_core::services

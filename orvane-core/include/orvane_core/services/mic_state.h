#pragma once
// What the machine keeps of the microphone service "mic:u": the shared
// memory the game gave, the running sampling and the settings the game set.
// Fields in the order saved states encode them.
#include <cstdint>
#include <optional>

namespace orvane_core::services {

struct MicSampling {
    std::uint8_t encoding = 0;  // 0 u8, 1 u16, 2 s8, 3 s16
    std::uint8_t rate = 0;      // a sample every (rate + 1) * 8192 ticks
    std::uint32_t offset = 0;   // of the sample area in the shared memory
    std::uint32_t size = 0;     // bytes
    bool looping = false;       // round and round, else once through
    std::uint32_t position = 0;  // bytes written since the start or the last wrap
    std::uint64_t next_sample_tick = 0;
    bool operator==(const MicSampling&) const = default;
};

struct MicState {
    std::optional<std::uint32_t> shared_memory;  // object id, one reference held
    std::uint32_t shared_memory_size = 0;
    std::optional<MicSampling> sampling;
    std::uint8_t gain = 0;
    bool power = false;
    bool clamp = false;
    bool allow_shell_closed = false;
    std::uint32_t client_version = 0;
    std::optional<std::uint32_t> buffer_full_event;  // "MIC:BufferFull", one reference held
    bool operator==(const MicState&) const = default;
};

}  // namespace orvane_core::services

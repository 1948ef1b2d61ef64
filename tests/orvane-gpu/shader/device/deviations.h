#pragma once
// Cases of the device differential whose difference comes from the device's
// own compiler (free to reshape text not marked precise) or its float mode
// (denormal results flushed), not from the translation. Each is skipped,
// never loosened; a new entry names its seed and slot run and what differed.
#include <array>
#include <cstdint>
#include <utility>

namespace shader_test {

// No case of the current seeds differs.
inline constexpr std::array<std::pair<std::uint64_t, unsigned>, 0> device_deviations{};

}  // namespace shader_test

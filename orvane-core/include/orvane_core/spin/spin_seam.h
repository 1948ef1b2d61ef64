#pragma once
// What the native GetSystemTick service hands the spin decision: the
// processor state the thread would go on from, and what a skip stood for.
// The machine holds the decision as a slot, so the service needs nothing of
// the probe and an empty slot simply never skips.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace orvane_core {
struct Machine;
}

namespace orvane_core::recompiled {
class LibraryRunner;
}

namespace orvane_core::spin {

// The processor state a probe starts from, taken at a GetSystemTick.
struct ProbeSnapshot {
    std::array<std::uint32_t, 32> vfp{};
    std::array<std::uint32_t, 16> r{};
    std::uint8_t n = 0;
    std::uint8_t z = 0;
    std::uint8_t c = 0;
    std::uint8_t v = 0;
    std::uint8_t q = 0;
    std::uint8_t thumb = 0;
    std::uint8_t ge = 0;
    std::uint8_t exclusive = 0;
    std::uint32_t exclusive_address = 0;
    std::uint32_t tls = 0;
    std::uint32_t fpscr = 0;
    bool operator==(const ProbeSnapshot&) const = default;
};

// What a skip of whole passes stood for.
struct SpinSkip {
    std::uint64_t ticks = 0;  // time skipped
    std::uint64_t work = 0;   // guest work in it, without the answered ticks' cost
    std::uint64_t svcs = 0;   // supervisor calls the passes made
    bool operator==(const SpinSkip&) const = default;
};

// (machine, snapshot, now, return address with the Thumb bit, period of the
// pass history, stop tick, event tick, runner) -> a skip, or none.
using SpinDecision =
    std::function<std::optional<SpinSkip>(Machine&, const ProbeSnapshot&, std::uint64_t, std::uint32_t, std::uint64_t,
                                          std::optional<std::uint64_t>, std::optional<std::uint64_t>,
                                          recompiled::LibraryRunner&)>;

}  // namespace orvane_core::spin

#pragma once
// Time as the program sees it, behind a seam so tests can fake it.
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic nanoseconds from an arbitrary origin.
    virtual std::uint64_t monotonic_ns() const = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC (negative before it).
    virtual std::int64_t utc_ns() const = 0;
    // The local time zone's offset from UTC in seconds, at the current time.
    virtual std::int32_t local_offset_seconds() const = 0;
};

// The host's clocks.
const Clock& system_clock();

// Waiting, behind the same kind of seam as the clock: a test's sleeper moves
// its fake clock on instead.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep_ns(std::uint64_t ns) = 0;
};

// Sleeps the calling thread.
Sleeper& system_sleeper();

}  // namespace platform

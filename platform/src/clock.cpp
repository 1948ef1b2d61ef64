/*
 * Implements the clock and sleeper interfaces on POSIX time calls. Both objects hold no state and
 * have static storage, so callers share the returned references and never own them.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {
namespace {

class SystemClock final : public Clock {
public:
    std::uint64_t monotonic_ns() const override {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return std::uint64_t(now.tv_sec) * 1'000'000'000ull + std::uint64_t(now.tv_nsec);
    }
    std::int64_t utc_ns() const override {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return std::int64_t(now.tv_sec) * 1'000'000'000ll + now.tv_nsec;
    }
    std::int32_t local_offset_seconds() const override {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        // The offset is the one in force now, so it can change with daylight saving while the
        // program runs.
        localtime_r(&now, &local);
        return static_cast<std::int32_t>(local.tm_gmtoff);
    }
};

const SystemClock system_clock_instance;

class SystemSleeper final : public Sleeper {
public:
    void sleep_ns(std::uint64_t ns) override {
        timespec wait{static_cast<std::time_t>(ns / 1'000'000'000ull), static_cast<long>(ns % 1'000'000'000ull)};
        // When a signal interrupts the sleep, nanosleep stores the time left in `wait`, so the
        // loop resumes with the remainder. Any other error ends it.
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
    }
};

SystemSleeper system_sleeper_instance;

}  // namespace

const Clock& system_clock() { return system_clock_instance; }

Sleeper& system_sleeper() { return system_sleeper_instance; }

}  // namespace platform

#pragma once
// Shared fixtures for the test programs: a fake clock, a capture of log
// records, temporary folders and environment overrides.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/log.h"

namespace testkit {

class FakeClock : public platform::Clock {
public:
    std::uint64_t monotonic_ns() const override { return monotonic; }
    std::int64_t utc_ns() const override { return utc; }
    std::int32_t local_offset_seconds() const override { return offset; }

    std::uint64_t monotonic = 0;
    std::int64_t utc = 0;
    std::int32_t offset = 0;
};

// Records each wait and moves the clock on by it.
class FakeSleeper : public platform::Sleeper {
public:
    explicit FakeSleeper(FakeClock& clock) : clock_(clock) {}
    void sleep_ns(std::uint64_t ns) override {
        waits.push_back(ns);
        clock_.monotonic += ns;
    }
    std::vector<std::uint64_t> waits;

private:
    FakeClock& clock_;
};

struct CapturedRecord {
    platform::log::Level level;
    std::string target;
    std::string message;
};

// Installs a logger (stderr off) with the given filter and a capture sink for
// the lifetime of the object; the previous logger comes back afterwards.
class LogCapture {
public:
    explicit LogCapture(std::string filter = "trace", const platform::Clock* clock = nullptr);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const;
    // Messages of the records whose target starts with `target`.
    std::vector<std::string> messages(std::string_view target = "") const;
    bool contains(std::string_view needle) const;
    void clear();
    platform::log::Logger& logger() { return *logger_; }

private:
    class CaptureSink;
    std::shared_ptr<CaptureSink> sink_;
    platform::log::Logger* logger_ = nullptr;
    std::unique_ptr<platform::log::Logger> previous_;
};

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }
    // Writes a file (parents created) and returns its path.
    std::filesystem::path write(const std::filesystem::path& relative, std::string_view contents) const;

private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable until destroyed.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace testkit

/*
 * Changes process-wide or disk state for the length of a test and undoes it: LogCapture swaps in a
 * recording logger, TempDir owns a fresh directory and ScopedEnv sets or clears a variable.
 * Constructors make the change and destructors reverse it, so nested captures or nested changes to
 * one variable must end in reverse order.
 */
#include "testkit/testkit.h"

#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace testkit {

class LogCapture::CaptureSink : public platform::log::Sink {
public:
    void write(platform::log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        records.push_back({level, std::string(target), std::string(message)});
    }
    // Guards records, as threads may log while a test reads; LogCapture locks it too.
    mutable std::mutex mutex;
    std::vector<CapturedRecord> records;
};

LogCapture::LogCapture(std::string filter, const platform::Clock* clock) : sink_(std::make_shared<CaptureSink>()) {
    platform::log::LoggerOptions options;
    options.filter = std::move(filter);
    options.clock = clock;
    options.to_stderr = false;
    auto logger = std::make_unique<platform::log::Logger>(options);
    logger->add_sink(sink_);
    // Taken before ownership moves into replace, which leaves the local pointer empty.
    logger_ = logger.get();
    previous_ = platform::log::replace(std::move(logger));
}

LogCapture::~LogCapture() { platform::log::replace(std::move(previous_)); }

// Returns a copy made under the lock, so messages and contains can loop without blocking writers.
std::vector<CapturedRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::vector<std::string> LogCapture::messages(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        // Matches by prefix, so an empty target selects all records.
        if (r.target.starts_with(target)) out.push_back(r.message);
    }
    return out;
}

bool LogCapture::contains(std::string_view needle) const {
    for (const auto& r : records()) {
        if (r.message.find(needle) != std::string::npos) return true;
    }
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
}

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / fmt::format("orvane-test-{:016x}", (std::uint64_t(rd()) << 32) | rd());
        std::error_code ec;
        // False for a name that exists, so a directory made by someone else is not taken over; the
        // loop draws another name.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            break;
        }
    }
}

TempDir::~TempDir() {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::filesystem::path& relative, std::string_view contents) const {
    auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return full;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer. An unset variable leaves old_ empty,
    // so the destructor unsets it again and does not set it to "".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

}  // namespace testkit

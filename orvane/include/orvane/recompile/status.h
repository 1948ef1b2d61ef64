#pragma once
// A recompile job's status: the stage it is in, shared between the job's
// thread, its compile workers and whoever shows it; and the progress lines
// that "--prepare" prints for it. Log target "orvane::recompile".
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvane::recompile {

inline constexpr std::string_view log_target = "orvane::recompile";

// The Zig toolchain is being downloaded: bytes arrived over its size.
struct Downloading {
    float fraction = 0.0f;
    bool operator==(const Downloading&) const = default;
};
// The game's code is read and the build prepared.
struct Reading {
    bool operator==(const Reading&) const = default;
};
// C units compiled so far, of all of them.
struct CompilingCode {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const CompilingCode&) const = default;
};
// The library is linked and being installed.
struct Installing {
    bool operator==(const Installing&) const = default;
};
// The library is installed.
struct Ready {
    bool operator==(const Ready&) const = default;
};
// The job ended with this error text.
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};

using RecompileStatus = std::variant<Downloading, Reading, CompilingCode, Installing, Ready, Failed>;

// Ready and Failed; the others are running states.
bool is_final(const RecompileStatus& status);

inline constexpr std::string_view lost_track_text = "lost track";

// One job's status behind one mutex. A writer that fails while holding the
// lock leaves it poisoned: readers then get Failed("lost track") and later
// writers change nothing.
class SharedStatus {
public:
    using Instant = std::chrono::steady_clock::time_point;

    explicit SharedStatus(RecompileStatus initial) : status_(std::move(initial)) {}

    // A copy of the status.
    RecompileStatus read() const;
    // When the job ended; none while it runs.
    std::optional<Instant> finished() const;
    // Runs `change` on the fields under the lock unless poisoned; an
    // exception from it poisons the status and goes no further.
    void update(const std::function<void(RecompileStatus&, std::optional<Instant>&)>& change);

private:
    mutable std::mutex mutex_;
    RecompileStatus status_;
    std::optional<Instant> finished_;
    bool poisoned_ = false;
};

// The download's progress callback: Downloading with this fraction.
void report_download_progress(SharedStatus& status, float fraction);

// 0.05 + 0.9 × done / total in 32-bit floats, a total of 0 taken as 1.
float compiling_fraction(std::uint64_t done, std::uint64_t total);
// "progress 0.27 Compiling the game's code (3 of 12)"; none for Failed.
std::optional<std::string> progress_line(const RecompileStatus& status);

}  // namespace orvane::recompile

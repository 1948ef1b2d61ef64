/*
 * Keeps the state of a recompilation behind one mutex and turns it into progress lines of text.
 * Writers change the state through update(), as report_download_progress() does, while readers
 * take copies with read() and finished(). A change that throws marks the state as poisoned, and
 * from then on read() gives a failure and update() does nothing.
 */
#include "orvane/recompile/status.h"

#include <fmt/format.h>

namespace orvane::recompile {
namespace {

// Joins several lambdas into one callable, so that std::visit picks the one whose parameter
// matches the alternative held.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace

bool is_final(const RecompileStatus& status) {
    return std::holds_alternative<Ready>(status) || std::holds_alternative<Failed>(status);
}

RecompileStatus SharedStatus::read() const {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Failed{std::string(lost_track_text)};
    return status_;
}

std::optional<SharedStatus::Instant> SharedStatus::finished() const {
    std::lock_guard lock(mutex_);
    // Poisoning plays no part here: the last stored instant is still given when read() already
    // answers Failed.
    return finished_;
}

void SharedStatus::update(const std::function<void(RecompileStatus&, std::optional<Instant>&)>& change) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
        // Runs with the lock held. An exception may come after half of the change was made, hence
        // the mark below.
        change(status_, finished_);
    } catch (...) {
        poisoned_ = true;
    }
}

void report_download_progress(SharedStatus& status, float fraction) {
    status.update([fraction](RecompileStatus& current, std::optional<SharedStatus::Instant>&) {
        current = Downloading{fraction};
    });
}

float compiling_fraction(std::uint64_t done, std::uint64_t total) {
    // A total of 0 counts as 1 to avoid a division by zero, so 0 of 0 gives 0.05.
    const float units = static_cast<float>(total == 0 ? 1 : total);
    // Fills the span between Reading's 0.05 and Installing's 0.95: 5 of 10 gives 0.05 + 4.5 / 10 =
    // 0.5.
    return 0.05f + (0.9f * static_cast<float>(done)) / units;
}

std::optional<std::string> progress_line(const RecompileStatus& status) {
    return std::visit(
        Overloaded{
            [](const Downloading& s) -> std::optional<std::string> {
                return fmt::format("progress {:.2f} Downloading the compiler", s.fraction);
            },
            [](const Reading&) -> std::optional<std::string> {
                return fmt::format("progress {:.2f} Reading the game's code", 0.05f);
            },
            [](const CompilingCode& s) -> std::optional<std::string> {
                return fmt::format("progress {:.2f} Compiling the game's code ({} of {})",
                                   compiling_fraction(s.done, s.total), s.done, s.total);
            },
            [](const Installing&) -> std::optional<std::string> {
                return fmt::format("progress {:.2f} Installing the recompiled code", 0.95f);
            },
            [](const Ready&) -> std::optional<std::string> { return fmt::format("progress {:.2f} Ready", 1.0f); },
            [](const Failed&) -> std::optional<std::string> { return std::nullopt; },
        },
        status);
}

}  // namespace orvane::recompile

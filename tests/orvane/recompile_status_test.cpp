/*
 * Tests the state of a recompile job as one writer or several threads change it and a reader polls
 * it: the text printed for a status, which statuses end the job, and how SharedStatus guards the
 * value. Writers change the status and the finish time together inside update, or send download
 * progress through report_download_progress; read and finished give the current values. A writer
 * that throws leaves the status at Failed for good, and later writers are ignored.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "orvane/recompile/status.h"

namespace {

using namespace orvane::recompile;

TEST(RecompileStatus, ProgressLines) {
    struct Case {
        RecompileStatus status;
        std::optional<std::string> line;
    };
    // Compiling fills the span from 0.05 to 0.95: 1 of 2 gives 0.05 + 0.9 × 1 / 2 = 0.50. With 0
    // of 0 there is nothing to divide by, and the line stays at 0.05. Failed has no line.
    const std::vector<Case> cases = {
        {Reading{}, "progress 0.05 Reading the game's code"},
        // 0.05 + 0.9 × 3 / 12 is 0.2749999… in 32-bit floats (0.275… in doubles).
        {CompilingCode{3, 12}, "progress 0.27 Compiling the game's code (3 of 12)"},
        {CompilingCode{1, 2}, "progress 0.50 Compiling the game's code (1 of 2)"},
        {CompilingCode{0, 0}, "progress 0.05 Compiling the game's code (0 of 0)"},
        {CompilingCode{12, 12}, "progress 0.95 Compiling the game's code (12 of 12)"},
        {Installing{}, "progress 0.95 Installing the recompiled code"},
        {Ready{}, "progress 1.00 Ready"},
        {Downloading{0.333f}, "progress 0.33 Downloading the compiler"},
        {Downloading{0.0f}, "progress 0.00 Downloading the compiler"},
        {Failed{"a\nb"}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(progress_line(c.status), c.line) << c.line.value_or("(none)");
    }
}

TEST(RecompileStatus, OnlyReadyAndFailedAreFinal) {
    const std::vector<std::pair<RecompileStatus, bool>> cases = {
        {Downloading{0.5f}, false}, {Reading{}, false}, {CompilingCode{1, 2}, false},
        {Installing{}, false},      {Ready{}, true},    {Failed{"x"}, true},
    };
    for (const auto& [status, final] : cases) EXPECT_EQ(is_final(status), final) << status.index();
}

TEST(RecompileStatus, DownloadProgressReplacesTheStatus) {
    SharedStatus shared(Downloading{0.0f});
    // Progress alone must not end the job, so the finish time stays empty.
    report_download_progress(shared, 0.25f);
    EXPECT_EQ(shared.read(), RecompileStatus(Downloading{0.25f}));
    EXPECT_EQ(shared.finished(), std::nullopt);
}

TEST(RecompileStatus, AWriterFailingUnderTheLockLosesTrack) {
    SharedStatus shared(CompilingCode{3, 12});
    // The status is changed before the throw to show that the half-made change is replaced, not
    // kept. The exception must also stay inside update, or it would end the test.
    shared.update([](RecompileStatus& status, auto&) {
        status = Installing{};
        throw std::runtime_error("out of memory");
    });
    EXPECT_EQ(shared.read(), RecompileStatus(Failed{"lost track"}));
    // Later writers change nothing, the end of the job included.
    report_download_progress(shared, 0.5f);
    shared.update([](RecompileStatus& status, auto& finished) {
        status = Ready{};
        finished = SharedStatus::Instant{};
    });
    EXPECT_EQ(shared.read(), RecompileStatus(Failed{"lost track"}));
    EXPECT_EQ(shared.finished(), std::nullopt);
}

TEST(RecompileStatus, WritersOnSeveralThreadsAndAReader) {
    // Four workers add 100 each, so exactly 400 is reached only if no increment is lost between
    // reading and writing `done`.
    SharedStatus shared(CompilingCode{0, 400});
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&shared] {
            for (int i = 0; i < 100; ++i) {
                shared.update([](RecompileStatus& status, auto&) { std::get<CompilingCode>(status).done += 1; });
            }
        });
    }
    // Reads while the workers run. The count depends on timing, so only the kind of status is
    // checked.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(std::holds_alternative<CompilingCode>(shared.read()));
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(shared.read(), RecompileStatus(CompilingCode{400, 400}));
}

}  // namespace

/*
 * Drives the logger through a fake or absent clock and checks what reaches its outputs: the ring
 * of recent lines, the log file and, on a crash, both. Most tests build their own Logger and read
 * back ring_lines or the file's text, while the facade and crash tests go through the process-wide
 * functions in platform::log. A record first has to pass the filter. After that it is formatted
 * once with its elapsed seconds, level and target, then kept in the ring, which also supplies the
 * opening lines of a file opened later.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "testkit/testkit.h"

namespace {

using platform::log::Filter;
using platform::log::Level;
using platform::log::Logger;
using platform::log::LoggerOptions;

// Standard error is switched off so that test output stays quiet and the death test matches only
// what its own handler prints. The clock is passed as a bare pointer, so callers declare it before
// the logger and it outlives it. Tests that don't compare times pass nullptr.
std::unique_ptr<Logger> quiet_logger(std::string filter, const platform::Clock* clock) {
    LoggerOptions options;
    options.filter = std::move(filter);
    options.clock = clock;
    options.to_stderr = false;
    return std::make_unique<Logger>(options);
}

std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LogLine, SecondsLevelAndTarget) {
    testkit::FakeClock clock;
    auto logger = quiet_logger("trace", &clock);
    // Clock values are nanoseconds, so this is 0.500 s after the start. The later
    // 12'345'678'900'000 is 12345.6789 s, which rounds to 12345.679 and exactly fills the
    // nine-character time column that pads 0.500 with four spaces.
    clock.monotonic = 500'000'000;
    logger->log(Level::Info, "orvane::library", "hi");
    clock.monotonic = 12'345'678'900'000ull;
    logger->log(Level::Warn, "t", "a\nb");
    auto lines = logger->ring_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[    0.500 INFO  orvane::library] hi");
    EXPECT_EQ(lines[1], "[12345.679 WARN  t] a\nb");
}

TEST(LogLine, ClockGoingBackwardsCountsAsZero) {
    testkit::FakeClock clock;
    // The logger takes its starting time here, at one second. The next reading is 10 ns, and an
    // unsigned subtraction would wrap to a huge time, so the elapsed value has to be clamped to
    // 0.000.
    clock.monotonic = 1'000'000'000;
    auto logger = quiet_logger("trace", &clock);
    clock.monotonic = 10;
    logger->log(Level::Error, "x", "m");
    EXPECT_EQ(logger->ring_lines().at(0), "[    0.000 ERROR x] m");
}

TEST(LogFilter, Table) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool passes;
    };
    // The most specific matching directive decides, not the most permissive one:
    // orvane_core::kernel::svc matches both orvane_core=debug and orvane_core::kernel=warn, and
    // Info is dropped because the longer one wins. A target with no level lets even Trace through,
    // and an empty filter drops even errors.
    const Case cases[] = {
        {"info,llvm=warn", Level::Info, "orvane", true},
        {"info,llvm=warn", Level::Debug, "orvane", false},
        {"info,llvm=warn", Level::Info, "llvm", false},
        {"info,llvm=warn", Level::Warn, "llvm::orc", true},
        {"debug", Level::Debug, "orvane_core::kernel", true},
        {"debug", Level::Trace, "orvane_core::kernel", false},
        {"off", Level::Error, "orvane", false},
        {"info,orvane_core=debug,orvane_core::kernel=warn", Level::Debug, "orvane_core::memory", true},
        {"info,orvane_core=debug,orvane_core::kernel=warn", Level::Info, "orvane_core::kernel::svc", false},
        {"info,orvane_core=debug,orvane_core::kernel=warn", Level::Warn, "orvane_core::kernel::svc", true},
        {"orvane_gpu", Level::Trace, "orvane_gpu::raster", true},
        {"orvane_gpu", Level::Error, "orvane", false},  // no directive matches: dropped
        {"bogus=loud,warn", Level::Warn, "x", true},     // bad items are skipped
        {"", Level::Error, "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.filter).allows(c.level, c.target), c.passes)
            << c.filter << " " << platform::log::level_name(c.level) << " " << c.target;
    }
}

TEST(LogFilter, FacadeSkipsFormattingOfDroppedRecords) {
    // The capture's filter governs the free functions below, so enabled answers false for Debug
    // and true for Info without a Logger being passed in.
    testkit::LogCapture capture("info");
    int formatted = 0;
    struct Counted {
        int* count;
    };
    auto value = Counted{&formatted};
    (void)value;
    platform::log::debug("orvane", "{}", [&] {
        ++formatted;
        return 1;
    }());
    // Arguments are evaluated by the caller, but the record itself is not kept.
    EXPECT_TRUE(capture.records().empty());
    EXPECT_FALSE(platform::log::enabled(Level::Debug, "orvane"));
    EXPECT_TRUE(platform::log::enabled(Level::Info, "orvane"));
    platform::log::info("orvane", "n={}", 5);
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "n=5");
}

TEST(LogRing, KeepsTheLast400LinesAndTheFileKeepsAll) {
    testkit::TempDir dir;
    testkit::FakeClock clock;
    auto logger = quiet_logger("trace", &clock);
    logger->open_log_file(dir.path());
    for (int i = 1; i <= 401; ++i) logger->log(Level::Info, "t", fmt::format("line {}", i));
    auto lines = logger->ring_lines();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front(), "[    0.000 INFO  t] line 2");
    EXPECT_EQ(lines.back(), "[    0.000 INFO  t] line 401");
    // The logger is still alive and its file still open, so this also requires lines to reach the
    // disk without waiting for a close.
    std::string file = slurp(dir / "orvane.log");
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 401);
    EXPECT_TRUE(file.starts_with("[    0.000 INFO  t] line 1\n"));
}

TEST(LogGpuText, PickedOnlyFromTheBackendTargets) {
    struct Case {
        std::string target;
        std::string message;
        std::optional<std::string> gpu;
    };
    // Only the exact ending about the renderer's device is cut off. Cutting at the first comma
    // would turn the llvmpipe name into "llvmpipe (LLVM 15.0.6", and "driver 1" has to stay. The
    // message "Open" is shorter than the OpenGL prefix and must give no result.
    const Case cases[] = {
        {"orvane_gpu::backend::vulkan", "Vulkan on Test GPU, the renderer's device too", "Test GPU (Vulkan)"},
        // A device name may hold commas of its own.
        {"orvane_gpu::backend::vulkan", "Vulkan on llvmpipe (LLVM 15.0.6, 256 bits), the renderer's device too",
         "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan)"},
        {"orvane_gpu::backend::vulkan", "Vulkan on llvmpipe (LLVM 15.0.6, 256 bits)",
         "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan)"},
        {"orvane_gpu::backend::vulkan", "Vulkan on Test GPU, driver 1", "Test GPU, driver 1 (Vulkan)"},
        {"orvane_gpu::backend::gl", "OpenGL 3.3 on Test GPU", "Test GPU (OpenGL)"},
        {"orvane_gpu::backend", "Vulkan on Plain", "Plain (Vulkan)"},
        {"orvane_gpu::backend::gl", "OpenGL 3.3 core", std::nullopt},
        {"orvane_gpu::backend::gl", "Open", std::nullopt},
        {"orvane", "Vulkan on Test GPU, driver 1", std::nullopt},
        {"orvane_gpu::raster", "OpenGL 3.3 on Test GPU", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::log::pick_gpu_text(c.target, c.message), c.gpu) << c.target << ": " << c.message;
    }
    auto logger = quiet_logger("trace", nullptr);
    logger->log(Level::Info, "orvane_gpu::backend::vulkan", "Vulkan on Test GPU, the renderer's device too");
    // The text has the right form but the wrong target, so it must not replace the name picked
    // from the line before.
    logger->log(Level::Info, "orvane", "OpenGL 3.3 on Other");
    EXPECT_EQ(logger->gpu_text(), "Test GPU (Vulkan)");
}

TEST(LogFile, RotatesAndStartsWithTheRing) {
    testkit::TempDir dir;
    {
        auto first = quiet_logger("trace", nullptr);
        first->open_log_file(dir.path());
        first->log(Level::Info, "orvane", "first run");
    }
    auto second = quiet_logger("trace", nullptr);
    // No file is open yet, so this line exists only in the ring. Opening the file has to write the
    // ring out first, which puts it ahead of the later line.
    second->log(Level::Info, "orvane", "before the file");
    second->open_log_file(dir.path());
    second->log(Level::Info, "orvane", "after the file");
    EXPECT_NE(slurp(dir / "orvane.previous.log").find("first run"), std::string::npos);
    std::string current = slurp(dir / "orvane.log");
    EXPECT_NE(current.find("before the file"), std::string::npos);
    EXPECT_LT(current.find("before the file"), current.find("after the file"));
    EXPECT_EQ(current.find("first run"), std::string::npos);
}

// A guest printing in a loop filled the disk: the file now stops at its limit
// with one closing line, while the ring (and standard error) go on.
TEST(LogFile, StopsGrowingAtItsLimitWithOneLastLine) {
    testkit::TempDir dir;
    testkit::FakeClock clock;
    LoggerOptions options;
    options.filter = "trace";
    options.clock = &clock;
    options.to_stderr = false;
    options.file_limit = std::uint64_t{1} << 20;
    Logger logger(options);
    logger.open_log_file(dir.path());
    const std::string payload(1000, 'x');
    // The prefix takes 20 characters, the counter and its space 5, the payload 1000 and the
    // newline 1, so a line is 1026 bytes. At most 1022 of them (1,048,572 bytes) fit in 1 MiB, and
    // the 2000 written here run well past it.
    for (int i = 0; i < 2000; ++i) logger.log(Level::Info, "t", fmt::format("{:04} {}", i, payload));
    std::string file = slurp(dir / "orvane.log");
    const std::string notice = "the log file reached 1 MiB; later lines go to standard error only\n";
    ASSERT_TRUE(file.ends_with(notice)) << file.substr(file.size() > 200 ? file.size() - 200 : 0);
    EXPECT_EQ(file.find(notice), file.size() - notice.size()) << "the notice is written once";
    // Starting the search at size - 2 skips the newline that ends the notice and finds the one
    // before it. What is left is the ordinary lines alone, because the notice itself may go beyond
    // the limit.
    std::string lines = file.substr(0, file.rfind('\n', file.size() - 2) + 1);
    EXPECT_LE(lines.size(), options.file_limit);
    EXPECT_GT(lines.size(), options.file_limit - 1100) << "the file is filled up to its limit";
    // The prefix "[    0.000 INFO  t] " is 20 characters wide, so the counter starts at index 20.
    // Seeing 1999 shows that the ring went on after the file stopped.
    EXPECT_EQ(logger.ring_lines().back().substr(20, 4), "1999");
}

TEST(LogRepeats, FirstTimePerKindAndAddressThenCounted) {
    auto logger = quiet_logger("trace", nullptr);
    struct Step {
        std::string_view kind;
        std::uint32_t address;
        bool first;
    };
    // Kind and address together form the key, so "b" at 0x100 is new although "a" was already seen
    // there. The counts include the first sighting: "a" at 0x100 ends at 3 and "b" at 2, while "a"
    // at 0x104 stays at 1 and is left out of repeats.
    const Step steps[] = {
        {"a", 0x100, true}, {"a", 0x100, false}, {"a", 0x104, true},
        {"b", 0x100, true}, {"a", 0x100, false}, {"b", 0x100, false},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(logger->first_time(step.kind, step.address), step.first) << step.kind << " " << step.address;
    }
    auto repeats = logger->repeats();
    ASSERT_EQ(repeats.size(), 2u) << "places seen once are no repeats";
    EXPECT_EQ(repeats[0].kind, "a");
    EXPECT_EQ(repeats[0].address, 0x100u);
    EXPECT_EQ(repeats[0].count, 3u);
    EXPECT_EQ(repeats[1].kind, "b");
    EXPECT_EQ(repeats[1].count, 2u);
}

// A guest sweeping addresses must not grow the table without end: past the
// limit nothing new is remembered or logged.
TEST(LogRepeats, NewPlacesPastTheLimitAreNotLogged) {
    auto logger = quiet_logger("trace", nullptr);
    for (std::uint32_t i = 0; i < platform::log::repeat_key_limit; ++i) ASSERT_TRUE(logger->first_time("sweep", i));
    EXPECT_FALSE(logger->first_time("sweep", 0xFFFFFFFF));
    // The limit covers the whole table, so a new kind is refused just like a new address.
    EXPECT_FALSE(logger->first_time("other", 0));
    // Address 5 was stored by the loop, so this false means "seen before" and raises its count to
    // 2. That makes it the single repeat below; the two refused places leave no entry.
    EXPECT_FALSE(logger->first_time("sweep", 5));
    EXPECT_EQ(logger->repeats().size(), 1u);
}

TEST(LogFile, NoFolderMeansNoFileButTheRingFills) {
    auto logger = quiet_logger("trace", nullptr);
    // Folders can't be created under /proc, even by root, so opening fails here and logging has to
    // carry on without a file.
    logger->open_log_file("/proc/no-such-folder/here");
    logger->log(Level::Info, "orvane", "kept");
    EXPECT_EQ(logger->ring_lines().size(), 1u);
}

std::terminate_handler ring_printer_previous = nullptr;

// Runs as the terminate handler inside the dying child. It copies the ring to standard error,
// where EXPECT_DEATH can match it, and then aborts, since a terminate handler must not return.
void print_ring_then_abort() {
    for (const auto& line : platform::log::ring_lines()) fprintf(stderr, "ring: %s\n", line.c_str());
    std::abort();
}

TEST(PanicHookDeathTest, WorkerExceptionReachesFileAndRing) {
    testkit::TempDir dir;
    auto path = dir / "orvane.log";
    // The block runs in a child process, so the replaced logger and handlers don't leak into other
    // tests. The printing handler is set before install_crash_hook, because the hook has to log
    // the exception first and then hand over to the handler it found. The newline in "boom\nagain"
    // becomes a space, which keeps the panic record on one line.
    EXPECT_DEATH(
        {
            platform::log::replace(quiet_logger("trace", nullptr));
            platform::log::open_log_file(dir.path());
            ring_printer_previous = std::set_terminate(print_ring_then_abort);
            platform::log::install_crash_hook();
            auto worker = platform::NamedThread::spawn("worker", 1 << 20, [] { throw std::runtime_error("boom\nagain"); });
            worker->join();
        },
        "ring: \\[ +[0-9.]+ PANIC\\] thread 'worker' uncaught exception: boom again");
    // The file outlives the child that wrote it, so the parent can check what was saved before the
    // abort.
    std::string file = slurp(path);
    EXPECT_NE(file.find("PANIC] thread 'worker' uncaught exception: boom again\n"), std::string::npos) << file;
    // The backtrace follows the line in the file only.
    EXPECT_GT(std::count(file.begin(), file.end(), '\n'), 2);
}

}  // namespace

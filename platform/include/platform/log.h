#pragma once
// The logging facade. Every record has a level and a target named after the
// module that writes it ("orvane_core::memory"); a record is formatted only
// after the installed logger said it wants it.
//
//   platform::log::info("orvane::library", "found {} dumps", count);
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {
class Clock;
}

namespace platform::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);  // case-insensitive

// One filter item: a target prefix (none matches every target) and the most
// verbose level it lets through.
struct Directive {
    std::optional<std::string> target;
    Level level = Level::Info;
};

// Comma-separated items, each a level, a target (all levels) or target=level;
// of the directives whose target prefixes the record's, the longest decides;
// none drops the record. Bad items are skipped.
struct Filter {
    std::vector<Directive> directives;

    static Filter parse(std::string_view text);
    bool allows(Level level, std::string_view target) const;
    Level max_level() const;
};

inline constexpr std::string_view default_filter = "info,llvm=warn";
inline constexpr std::size_t ring_capacity = 400;

enum class ColorStyle { Auto, Always, Never };

// Extra outputs (the test kit's capture sink).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

struct LoggerOptions {
    std::string filter{default_filter};
    ColorStyle style = ColorStyle::Auto;
    const Clock* clock = nullptr;  // the system clock when null
    bool to_stderr = true;
    // The log file stops growing here: a guest printing in a loop must not
    // fill the disk. Standard error and the ring go on.
    std::uint64_t file_limit = std::uint64_t{256} << 20;
};

// "[" seconds (9 columns, 3 decimals) " " level (5 columns) " " target "] " message
std::string format_line(double seconds, Level level, std::string_view target, std::string_view message);
// What a GPU backend's start-up line says of the GPU ("Test GPU (Vulkan)").
std::optional<std::string> pick_gpu_text(std::string_view target, std::string_view message);

struct Repeat {
    std::string kind;
    std::uint32_t address = 0;
    std::uint64_t count = 0;  // every time, the logged one included
};

inline constexpr std::size_t repeat_key_limit = 65536;

class Logger {
public:
    explicit Logger(LoggerOptions options);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level, std::string_view target) const { return filter_.allows(level, target); }
    Level max_level() const { return max_level_; }
    void log(Level level, std::string_view target, std::string_view message);
    void flush();

    void add_sink(std::shared_ptr<Sink> sink);
    // Rotates "orvane.log" to "orvane.previous.log" in `data_folder`, opens a
    // new "orvane.log" and copies the ring into it. Failures are silent.
    void open_log_file(const std::filesystem::path& data_folder);
    std::vector<std::string> ring_lines() const;
    std::optional<std::string> gpu_text() const;
    double seconds_since_start() const;

    // The crash hook's entry: "[ secs PANIC] thread 'name' description" to the
    // file and the ring, the backtrace to the file only. Signal-safe enough:
    // the state lock is only tried.
    void record_panic(std::string_view thread_name, std::string_view description, bool from_signal);

    // What a guest can repeat without end (an odd instruction in a loop, a
    // call on a bad handle) is logged the first time per kind and address;
    // later times are only counted. True the first time. At most
    // `repeat_key_limit` places are remembered: past that nothing new is
    // logged, so a guest sweeping addresses cannot flood the log either.
    bool first_time(std::string_view kind, std::uint32_t address);
    // The places seen more than once, in kind then address order.
    std::vector<Repeat> repeats() const;
    bool has_file() const;

private:
    struct State;
    Filter filter_;
    Level max_level_;
    const Clock* clock_;
    std::uint64_t start_ns_;
    std::uint64_t file_limit_;
    std::unique_ptr<State> state_;

    void write_to_file(std::string_view line);
};

// The process's logger, or null before init_logging.
Logger* current();
// Installs `logger` unless one is installed already; returns whether it was.
bool install(std::unique_ptr<Logger> logger);
// Puts `logger` in place and hands back the one that was there (tests).
std::unique_ptr<Logger> replace(std::unique_ptr<Logger> logger);

// Reads ORVANE_LOG and ORVANE_LOG_STYLE, installs the logger and the crash hook.
void init_logging();
// The panic hook alone: uncaught exceptions and fatal signals reach the log.
void install_crash_hook();
void open_log_file(const std::filesystem::path& data_folder);
std::vector<std::string> ring_lines();
std::optional<std::string> gpu_text();
// Whether the installed logger writes a log file.
bool has_log_file();
// The installed logger's first_time; true when there is none.
bool first_time(std::string_view kind, std::uint32_t address);
std::vector<Repeat> repeats();

namespace detail {
extern std::atomic<std::uint8_t> max_level;
}

inline bool enabled(Level level, std::string_view target) {
    if (static_cast<std::uint8_t>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
    Logger* logger = current();
    return logger != nullptr && logger->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace platform::log

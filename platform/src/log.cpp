/*
 * Filters messages by target and level and passes the accepted ones to standard error, the added
 * sinks, the log file and a ring of recent lines in memory. One installed Logger serves the
 * process through an atomic pointer, and the free functions at the end forward to it or return a
 * default when there is none. Lines logged before the file is opened wait in the ring and are
 * copied into the file when it opens. Crash hooks record a panic line and a backtrace without
 * waiting for the logger's mutex.
 */
#include "platform/log.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "platform/clock.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "signals.h"

namespace platform::log {

namespace detail {
// install() and replace() store the logger's highest level here; 0 stands for no logger.
std::atomic<std::uint8_t> max_level{0};
}

namespace {

// The result is a view into the caller's text, valid only as long as that text is.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
    }
    return spdlog::level::off;
}

// Repeats until the whole text is out, since write() may take only part of it. It neither locks
// nor allocates, and the panic path uses it too.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return;  // a write error is ignored
        }
        text.remove_prefix(static_cast<std::size_t>(put));
    }
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
    }
    return "OFF";
}

// Only ASCII letters are lowered, by hand, so the locale plays no part. The whole word must match:
// "Warn" is a level, "warning" is not.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (lower == "off") return Level::Off;
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

// Items are separated by commas. "info,orvane_gpu=debug,net" sets Info for targets in general,
// Debug for those starting with orvane_gpu, and Trace for those starting with net, because a bare
// word that is no level is taken as a target.
Filter Filter::parse(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view item = trim_ascii(text.substr(0, comma));
        // The text moves on before the item is examined, so each continue below still advances the
        // loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        std::size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                filter.directives.push_back({std::nullopt, *level});
            } else {
                filter.directives.push_back({std::string(item), Level::Trace});
            }
            continue;
        }
        std::string_view target = trim_ascii(item.substr(0, equals));
        auto level = parse_level(trim_ascii(item.substr(equals + 1)));
        if (!level || target.empty()) continue;  // a bad item is skipped
        filter.directives.push_back({std::string(target), *level});
    }
    return filter;
}

// The directive with the longest matching prefix decides. With "info,orvane_gpu=off" the target
// "orvane_gpu::backend" matches both, at lengths 0 and 10, so it is silenced. Prefixes are plain
// text: "net" also matches "network". If nothing matches, nothing is logged.
bool Filter::allows(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    std::size_t best_length = 0;
    for (const auto& directive : directives) {
        std::size_t length = directive.target ? directive.target->size() : 0;
        if (directive.target && !target.starts_with(*directive.target)) continue;
        // Later directives of the same length win, as later items override.
        if (best == nullptr || length >= best_length) {
            best = &directive;
            best_length = length;
        }
    }
    if (best == nullptr || best->level == Level::Off) return false;
    return level != Level::Off && level <= best->level;
}

// An upper bound over the directives: no message above it can pass allows(). An empty filter gives
// Off.
Level Filter::max_level() const {
    Level most = Level::Off;
    for (const auto& directive : directives) most = std::max(most, directive.level);
    return most;
}

// At 1.5 seconds, an Info message "up" from target net becomes "[    1.500 INFO  net] up".
std::string format_line(double seconds, Level level, std::string_view target, std::string_view message) {
    return fmt::format("[{:9.3f} {:<5} {}] {}", seconds, level_name(level), target, message);
}

// Recognizes the GPU backend's start-up messages: "Vulkan on llvmpipe" gives "llvmpipe (Vulkan)",
// and "OpenGL 4.6 on llvmpipe" gives "llvmpipe (OpenGL)". Other messages give nothing, so log()
// keeps the text it already has. The wording here must stay in step with the messages themselves.
std::optional<std::string> pick_gpu_text(std::string_view target, std::string_view message) {
    if (!target.starts_with("orvane_gpu::backend")) return std::nullopt;
    if (message.size() < 7) return std::nullopt;
    if (message.starts_with("Vulkan on ")) {
        // The device's own name may hold commas ("llvmpipe (LLVM 15.0.6, 256
        // bits)"): only the note that the renderer shares it is cut.
        std::string_view rest = message.substr(10);
        constexpr std::string_view shared_device_note = ", the renderer's device too";
        if (rest.ends_with(shared_device_note)) rest.remove_suffix(shared_device_note.size());
        return std::string(rest) + " (Vulkan)";
    }
    if (message.starts_with("OpenGL ")) {
        std::string_view rest = message.substr(7);
        // The first " on " ends the version, so a later one inside the device's name is kept.
        std::size_t on = rest.find(" on ");
        if (on != std::string_view::npos) return std::string(rest.substr(on + 4)) + " (OpenGL)";
    }
    return std::nullopt;
}

namespace {

// Orders repeat places by kind, then address, and finds one from a
// string_view without making a string: a guest repeating a bad call asks on
// every call.
struct RepeatOrder {
    using is_transparent = void;
    using Key = std::pair<std::string, std::uint32_t>;
    using View = std::pair<std::string_view, std::uint32_t>;
    // Stored keys and lookup keys both become views here, so the comparison treats them alike.
    static View view(const Key& key) { return {key.first, key.second}; }
    static View view(const View& key) { return key; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        return view(a) < view(b);
    }
};

}  // namespace

// The mutex guards what changes after construction. stderr_sink is set only in the constructor and
// does its own locking, so log() uses it without the mutex.
struct Logger::State {
    std::mutex mutex;
    int file = -1;
    // Bytes of log lines written to the current file, newlines included; compared with
    // file_limit_.
    std::uint64_t file_bytes = 0;
    bool file_full = false;
    // The newest lines, oldest first, up to ring_capacity.
    std::deque<std::string> ring;
    // How often each kind and address was reported. first_time() stops adding entries at
    // repeat_key_limit, which bounds the memory used.
    std::map<std::pair<std::string, std::uint32_t>, std::uint64_t, RepeatOrder> repeats;
    // The latest text that pick_gpu_text() found.
    std::optional<std::string> gpu;
    std::vector<std::shared_ptr<Sink>> sinks;
    std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> stderr_sink;

    void push(std::string line) {
        ring.push_back(std::move(line));
        while (ring.size() > ring_capacity) ring.pop_front();
    }
};

// Members are initialized in the order the class declares them, so filter_ must be declared before
// max_level_ and clock_ before start_ns_, which read them. A null clock means the system clock.
Logger::Logger(LoggerOptions options)
    : filter_(Filter::parse(options.filter)),
      max_level_(filter_.max_level()),
      clock_(options.clock != nullptr ? options.clock : &system_clock()),
      start_ns_(clock_->monotonic_ns()),
      file_limit_(options.file_limit),
      state_(std::make_unique<State>()) {
    if (options.to_stderr) {
        spdlog::color_mode mode = options.style == ColorStyle::Always  ? spdlog::color_mode::always
                                  : options.style == ColorStyle::Never ? spdlog::color_mode::never
                                                                        : spdlog::color_mode::automatic;
        state_->stderr_sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
        state_->stderr_sink->set_pattern("[%H:%M:%S.%e %^%-5l%$ %n] %v");
        // The sink lets every level through, because the filter has already decided by the time it
        // is called.
        state_->stderr_sink->set_level(spdlog::level::trace);
    }
}

Logger::~Logger() {
    if (state_->file >= 0) ::close(state_->file);
}

double Logger::seconds_since_start() const {
    std::uint64_t now = clock_->monotonic_ns();
    // Unsigned subtraction would wrap to a huge time if the clock read earlier than at the start.
    if (now < start_ns_) return 0.0;
    return static_cast<double>(now - start_ns_) / 1e9;
}

// Standard error is served before the mutex is taken. Sinks run with it held, so a sink must not
// log through this logger from write(): the mutex is not recursive and the call would deadlock.
void Logger::log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    if (state_->stderr_sink) {
        spdlog::details::log_msg record(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                        spdlog::string_view_t(message.data(), message.size()));
        state_->stderr_sink->log(record);
    }
    std::string line = format_line(seconds_since_start(), level, target, message);
    auto gpu = pick_gpu_text(target, message);

    std::lock_guard lock(state_->mutex);
    // One lock covers sinks, file and ring, so all three see lines in the same order.
    for (const auto& sink : state_->sinks) sink->write(level, target, message);
    write_to_file(line);
    if (gpu) state_->gpu = std::move(gpu);
    state_->push(std::move(line));
}

// Called with the mutex held. Once a line would take the file past its
// limit, one last line says so and the file takes nothing more.
void Logger::write_to_file(std::string_view line) {
    if (state_->file < 0 || state_->file_full) return;
    // The extra byte is the newline.
    std::uint64_t size = line.size() + 1;
    // A line that exactly reaches the limit is still written. With a limit of 1048576 and 1048500
    // bytes written, an 80-byte line would make 1048581, so the notice is written instead. The
    // notice is not counted, and the file can end slightly above the limit.
    if (state_->file_bytes + size > file_limit_) {
        std::string notice =
            format_line(seconds_since_start(), Level::Warn, "platform::log",
                        fmt::format("the log file reached {} MiB; later lines go to standard error only",
                                    file_limit_ >> 20));
        write_all(state_->file, notice);
        write_all(state_->file, "\n");
        state_->file_full = true;
        return;
    }
    write_all(state_->file, line);
    write_all(state_->file, "\n");
    state_->file_bytes += size;
}

// Lines go out through write() with no buffer of their own, so there is nothing to push out.
// Taking the mutex waits for a log call that is holding it.
void Logger::flush() { std::lock_guard lock(state_->mutex); }

void Logger::add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(state_->mutex);
    state_->sinks.push_back(std::move(sink));
}

// The last run's log is kept as orvane.previous.log, replacing an older one. Errors from creating
// the folder or renaming are ignored, as a first run has nothing to rename. If the new file cannot
// be opened, the logger's state stays as it was.
void Logger::open_log_file(const std::filesystem::path& data_folder) {
    std::error_code ec;
    std::filesystem::create_directories(data_folder, ec);
    std::filesystem::rename(data_folder / "orvane.log", data_folder / "orvane.previous.log", ec);
    auto path = data_folder / "orvane.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::lock_guard lock(state_->mutex);
    if (state_->file >= 0) ::close(state_->file);
    state_->file = fd;
    state_->file_bytes = 0;
    state_->file_full = false;
    // Brings in the lines logged before the file existed. The lock is still held, so no new line
    // can slip in ahead of them, and they count toward the limit.
    for (const auto& line : state_->ring) write_to_file(line);
}

// Returns true once for each pair it stores; later calls only raise the count. When the table is
// full a new pair gets false and is not counted, so a flood of distinct addresses goes quiet
// instead of using more memory.
bool Logger::first_time(std::string_view kind, std::uint32_t address) {
    std::lock_guard lock(state_->mutex);
    auto found = state_->repeats.find(RepeatOrder::View{kind, address});
    if (found != state_->repeats.end()) {
        // The count stays at its maximum rather than wrapping to 0.
        if (found->second != UINT64_MAX) ++found->second;
        return false;
    }
    if (state_->repeats.size() >= repeat_key_limit) return false;
    state_->repeats.emplace(RepeatOrder::Key{std::string(kind), address}, 1);
    return true;
}

// Leaves out pairs seen just once. The count includes the first report, so one report and two
// repeats give 3.
std::vector<Repeat> Logger::repeats() const {
    std::lock_guard lock(state_->mutex);
    std::vector<Repeat> out;
    for (const auto& [key, count] : state_->repeats) {
        if (count > 1) out.push_back(Repeat{key.first, key.second, count});
    }
    return out;
}

bool Logger::has_file() const {
    std::lock_guard lock(state_->mutex);
    return state_->file >= 0;
}

// Returns copies, so the caller can use the lines after the lock is released.
std::vector<std::string> Logger::ring_lines() const {
    std::lock_guard lock(state_->mutex);
    return {state_->ring.begin(), state_->ring.end()};
}

std::optional<std::string> Logger::gpu_text() const {
    std::lock_guard lock(state_->mutex);
    return state_->gpu;
}

// Writes past write_to_file(), so the size limit does not apply and a crash is recorded even in a
// full file.
void Logger::record_panic(std::string_view thread_name, std::string_view description, bool from_signal) {
    std::string flat(description);
    // Newlines become spaces to keep the panic on one line of the log.
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::string line = fmt::format("[{:9.3f} PANIC] thread '{}' {}", seconds_since_start(), thread_name, flat);

    // The lock is only tried: the crash may have happened while it was held.
    std::unique_lock lock(state_->mutex, std::try_to_lock);
    int file = state_->file;
    if (file >= 0) {
        write_all(file, line);
        write_all(file, "\n");
        void* frames[64];
        // Holds at most 64 frames. backtrace_symbols_fd() writes straight to the descriptor and,
        // unlike backtrace_symbols(), does not call malloc, which may be unusable after a crash.
        int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, file);
        write_all(file, "\n");
    }
    // The ring is changed only if the lock was obtained, as another thread may be in the middle of
    // changing it. The file is written either way.
    if (lock.owns_lock()) state_->push(std::move(line));
    (void)from_signal;
}

namespace {

// The process's logger. Loggers replaced in tests are handed back to the
// caller; the installed one lives until exit.
std::atomic<Logger*> installed{nullptr};
// Serializes install() and replace(). Readers do not take it; they load the atomic pointer.
std::mutex install_mutex;
// Owns the logger that installed points to. The two are changed together under install_mutex.
std::unique_ptr<Logger> owned;

// The handler that was in place before on_terminate, which calls it after recording the panic.
std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
    std::string description = "uncaught exception";
    if (auto current = std::current_exception()) {
        try {
            // Rethrowing is the way to reach the exception's message from a std::exception_ptr.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            description = std::string("uncaught exception: ") + e.what();
        } catch (...) {
            description = "uncaught exception: unknown";
        }
    } else {
        description = "terminate called without an active exception";
    }
    if (Logger* logger = current()) logger->record_panic(current_thread_name(), description, false);
    // A terminate handler is not supposed to return; the abort below ends the process if this one
    // does or if there was none.
    if (previous_terminate != nullptr) previous_terminate();
    std::abort();
}

// Records the signal by name and returns; it does not end the process itself.
void on_fatal_signal(int number) {
    if (Logger* logger = current()) {
        logger->record_panic(current_thread_name(), std::string("fatal signal ") + platform::detail::signal_name(number),
                             true);
    }
}

}  // namespace

// The acquire pairs with the release stores in install() and replace(), so a thread that sees the
// pointer also sees a fully built logger.
Logger* current() { return installed.load(std::memory_order_acquire); }

// The first logger stays: a later call returns false and its logger is destroyed. The argument
// must not be null, as it is dereferenced.
bool install(std::unique_ptr<Logger> logger) {
    std::lock_guard lock(install_mutex);
    if (owned) return false;
    detail::max_level.store(static_cast<std::uint8_t>(logger->max_level()));
    // Stored before the move below, after which logger.get() would be null.
    installed.store(logger.get(), std::memory_order_release);
    owned = std::move(logger);
    return true;
}

// Accepts null, which leaves no logger installed. The previous logger is handed back, and the
// caller must keep it alive until no thread still uses a pointer it got from current().
std::unique_ptr<Logger> replace(std::unique_ptr<Logger> logger) {
    std::lock_guard lock(install_mutex);
    detail::max_level.store(logger ? static_cast<std::uint8_t>(logger->max_level()) : 0);
    installed.store(logger.get(), std::memory_order_release);
    std::swap(owned, logger);
    return logger;
}

// Runs once only. A second set_terminate() would return on_terminate as the previous handler, and
// on_terminate would then call itself without end.
void install_crash_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        previous_terminate = std::set_terminate(on_terminate);
        platform::detail::set_fatal_signal_hook(on_fatal_signal);
    });
}

void init_logging() {
    LoggerOptions options;
    if (auto filter = env_var("ORVANE_LOG")) options.filter = *filter;
    auto style = env_var("ORVANE_LOG_STYLE");
    // An unset variable equals neither word and gives Auto, as does any other value. The
    // comparison is case-sensitive.
    options.style = style == "always" ? ColorStyle::Always : style == "never" ? ColorStyle::Never : ColorStyle::Auto;
    // The result is not needed: if a logger is already installed, it stays.
    install(std::make_unique<Logger>(options));
    install_crash_hook();
}

void open_log_file(const std::filesystem::path& data_folder) {
    if (Logger* logger = current()) logger->open_log_file(data_folder);
}

// Without a logger the answer is always true, so callers treat each report as new.
bool first_time(std::string_view kind, std::uint32_t address) {
    Logger* logger = current();
    return logger == nullptr || logger->first_time(kind, address);
}

std::vector<Repeat> repeats() {
    Logger* logger = current();
    return logger ? logger->repeats() : std::vector<Repeat>{};
}

bool has_log_file() {
    Logger* logger = current();
    return logger != nullptr && logger->has_file();
}

std::vector<std::string> ring_lines() {
    Logger* logger = current();
    return logger ? logger->ring_lines() : std::vector<std::string>{};
}

std::optional<std::string> gpu_text() {
    Logger* logger = current();
    return logger ? logger->gpu_text() : std::nullopt;
}

// Without a logger the message is dropped.
void write(Level level, std::string_view target, std::string_view message) {
    if (Logger* logger = current()) logger->log(level, target, message);
}

}  // namespace platform::log

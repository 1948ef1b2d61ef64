/*
 * Takes the program from its arguments to an exit code: 0 for success, 1 for a failed run, 2 for a
 * wrong command line. Help, usage errors and --prepare return before any settings are loaded.
 * Otherwise the settings, the data folder and its log file are made ready, and then one App is
 * built from them. It runs either headless, with its report on stdout, or with gamepads, sound and
 * an event loop from the caller's factory.
 */
#include "orvane/run.h"

#include <cstdio>
#include <filesystem>
#include <sys/random.h>

#include "orvane/app.h"
#include "orvane/cli/command_line.h"
#include "orvane/cli/usage.h"
#include "orvane/data_folder.h"
#include "orvane/headless.h"
#include "orvane/recompile/prepare.h"
#include "orvane/settings/file.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/siphash.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";

int usage_error(std::string_view message) {
    // The precision carries the length, since a string_view need not end in a NUL.
    std::fprintf(stderr, "Fennix Clash: %.*s\n", static_cast<int>(message.size()), message.data());
    return 2;
}

void print_usage() { std::fwrite(cli::usage_text.data(), 1, cli::usage_text.size(), stdout); }

// A fresh console id: SipHash-1-3 under random keys of the current time, made
// odd so it is never 0.
std::uint64_t make_console_id() {
    std::uint64_t keys[2] = {0, 0};
    // A failed or short read falls back to the monotonic clock and a stack address, so an id is
    // made even without the system's random source.
    if (::getrandom(keys, sizeof keys, 0) != static_cast<ssize_t>(sizeof keys)) {
        keys[0] = platform::system_clock().monotonic_ns();
        keys[1] = reinterpret_cast<std::uintptr_t>(&keys);
    }
    std::int64_t now = platform::system_clock().utc_ns();
    // A time before 1970 counts as 0. Widening to 128 bits allows the shifts of up to 120 bits
    // below.
    auto value = static_cast<unsigned __int128>(now < 0 ? 0 : now);
    std::uint8_t message[16];
    // Lowest byte first, so the hashed message doesn't depend on the byte order of the processor.
    for (int i = 0; i < 16; ++i) message[i] = static_cast<std::uint8_t>(value >> (8 * i));
    // Setting the lowest bit keeps the result apart from 0, which run() takes to mean that no id
    // has been made.
    return platform::siphash13(keys[0], keys[1], message) | 1;
}

// Sound for the windowed run, unless "--mute"; without it the program goes on.
void start_sound(App& app, const audio::AudioDevice& device) {
    if (app.command_line.mute) return;
    auto output = audio::start_audio_output(device, audio::console_sample_rate);
    if (!output) {
        platform::log::warn(log_target, "no sound, {}", output.error().message);
        return;
    }
    // Set before the output is moved into the app, so the saved volume and mute setting apply from
    // the start.
    output->volume = audio::settings_volume(app.settings.volume, app.settings.mute);
    app.audio = std::move(*output);
}

}  // namespace

// A factory that gives only an error; with it, run() ends a windowed start with exit code 1.
Result<std::unique_ptr<EventLoop>> no_event_loop() {
    return std::unexpected(Error{"the window is not built yet"});
}

int run(std::span<const std::string> args, EventLoopFactory make_event_loop, const audio::AudioDevice& audio_device) {
    platform::log::init_logging();

    auto parsed = cli::parse_command_line(args);
    if (std::holds_alternative<cli::HelpRequested>(parsed)) {
        print_usage();
        return 0;
    }
    if (const auto* error = std::get_if<cli::UsageError>(&parsed)) return usage_error(error->message);
    cli::CommandLine line = std::get<cli::CommandLine>(std::move(parsed));

    // A headless run needs something to show: a game or the test pattern.
    if (line.headless && !line.game && !line.test_pattern) {
        print_usage();
        // stdout is buffered, so it is flushed to put the usage text ahead of the error on stderr
        // when both go to one terminal.
        std::fflush(stdout);
        return usage_error("--headless needs a game");
    }
    if (line.prepare && !line.game) return usage_error("--prepare needs a game");

    std::optional<std::filesystem::path> given;
    if (line.data) given = std::filesystem::path(*line.data);
    // Comes before the settings are loaded, so preparing a game neither creates a console id nor
    // opens the log file.
    if (line.prepare) {
        auto prepared = recompile::run_prepare(std::filesystem::path(*line.game), data_folder(given));
        if (prepared) return 0;
        std::fprintf(stderr, "Fennix Clash: %s\n", prepared.error().message.c_str());
        return 1;
    }

    settings::Settings loaded = settings::load_settings();
    // The new id is saved at once so that later starts find it. If saving fails, this run still
    // uses it.
    if (loaded.console_id == 0) {
        loaded.console_id = make_console_id();
        (void)settings::save_settings(loaded);  // a failure is logged there
    }

    auto data = data_folder(given);
    if (data) {
        // Logging was set up at the start, but its file has to wait until the data folder is
        // known.
        platform::log::open_log_file(*data);
        if (!platform::log::has_log_file()) {
            std::fprintf(stderr,
                         "Fennix Clash: the data folder %s cannot be written: there is no log file, and saves "
                         "will fail there\n",
                         data->string().c_str());
        }
        std::error_code ec;
        auto here = std::filesystem::current_path(ec);
        // When the current folder can't be determined there is nowhere to look for old saves, and
        // the move is skipped.
        if (!ec) move_old_saves(*data, here);
    }

    int status = 0;
    {
        // The command line and the settings are moved away here; from now on they are read through
        // the app.
        App app = make_app(std::move(line), std::move(loaded), data, std::chrono::steady_clock::now());
        if (app.command_line.headless) {
            auto started = start_emulator(app);
            if (!started) {
                std::fprintf(stderr, "Fennix Clash Recomp: %s\n", started.error().message.c_str());
                return 1;
            }
            auto result = run_headless(app, *app.command_line.headless);
            std::fwrite(result.report.data(), 1, result.report.size(), stdout);
            status = result.failed ? 1 : 0;
        } else {
            app.gamepads = gamepad::open_gamepads(app.settings.pad);
            if (app.settings.games) app.calls.scan_library(app, *app.settings.games);
            start_sound(app, audio_device);
            // Declared after the app, so the loop is destroyed first and the app outlives it.
            auto loop = make_event_loop();
            if (!loop) {
                std::fprintf(stderr, "Fennix Clash: could not create an event loop, %s\n", loop.error().message.c_str());
                return 1;
            }
            if (auto ran = (*loop)->run(app); !ran) {
                // An empty message was reported already.
                if (!ran.error().message.empty()) {
                    platform::log::error(log_target, "the event loop failed, {}", ran.error().message);
                    std::fprintf(stderr, "Fennix Clash: %s\n", ran.error().message.c_str());
                }
                status = 1;
            }
        }
    }
    return status;
}

}  // namespace orvane

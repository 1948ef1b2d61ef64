#pragma once
// Input recordings and their playback. A recording is a text file: "clock
// {}" with the clock start the machine booted with, one line for each frame
// whose input changed (frame, buttons in hexadecimal, circle pad x and y,
// touch x and y or -1 -1, tilt x and y, C-stick x and y), and "end {}" with
// the number of frames recorded. The same dump booted with the same clock
// and fed the same inputs runs the same match.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane_core/console_input.h"

namespace orvane_core::replay {

inline constexpr char log_target[] = "orvane_core::replay";
inline constexpr std::size_t writer_buffer_size = 8192;

// Where a recording's text goes: the file through an 8,192-byte buffer, or
// a test's writer. Failures come back as their text.
class RecordingWriter {
public:
    virtual ~RecordingWriter() = default;
    virtual std::expected<void, std::string> write(std::string_view text) = 0;
    // Everything written so far, handed to the file.
    virtual std::expected<void, std::string> flush() = 0;
};

// Creates or empties the file; its error when that fails.
std::expected<std::unique_ptr<RecordingWriter>, std::string> open_recording_file(const std::filesystem::path& path);

// A running recording. Dropping it finishes it (a failure is logged).
struct InputRecording {
    InputRecording() = default;
    InputRecording(InputRecording&&) noexcept = default;
    InputRecording& operator=(InputRecording&& other) noexcept;
    InputRecording(const InputRecording&) = delete;
    InputRecording& operator=(const InputRecording&) = delete;
    ~InputRecording();

    std::filesystem::path path;
    std::unique_ptr<RecordingWriter> writer;  // none on a recording never started
    std::uint64_t frames = 0;                 // recorded so far
    std::optional<ConsoleInput> last;         // the input of the last line written
    bool ended = false;                       // the end line was written
    // The first write or flush failure; finishing reports it, since a
    // recording missing lines does not replay.
    std::optional<std::string> failure;
};

// A recording read for playback: the clock start, the frame it ends at
// (none keeps giving the last input), the input lines in file order, and
// the position the shell advances.
struct InputReplay {
    std::filesystem::path path;
    std::uint64_t clock_ms = 0;
    std::optional<std::uint64_t> end_frame;
    std::vector<std::pair<std::uint64_t, ConsoleInput>> changes;
    std::size_t cursor = 0;
    ConsoleInput current;
};

// Writes the clock line and flushes it. Any failure is returned, and
// nothing is kept open.
std::expected<InputRecording, std::string> start_input_recording(const std::filesystem::path& path,
                                                                 std::uint64_t clock_start);
std::expected<InputRecording, std::string> start_input_recording(std::unique_ptr<RecordingWriter> writer,
                                                                 std::uint64_t clock_start);

// Before each frame runs: a line when the input changed (and for the first
// frame), a flush every 60 frames. Failures are logged and kept.
void record_input_frame(InputRecording& recording, const ConsoleInput& input);

// The end line unless it was written, then a flush. "could not write to the
// input recording, {}" with the first failure met, this call's included.
std::expected<void, std::string> finish_input_recording(InputRecording& recording);

// The whole file, checked; a bad one is "bad recording, {}" with the
// reason, a file that cannot be read its error.
std::expected<InputReplay, std::string> read_input_replay(const std::filesystem::path& path);
// The same over the text of a file.
std::expected<InputReplay, std::string> parse_input_replay(std::string_view text);

// One input line: "{frame} {buttons:x} {circle x} {circle y} {touch x}
// {touch y} {tilt x} {tilt y} {c-stick x} {c-stick y}".
std::string input_line(std::uint64_t frame, const ConsoleInput& input);

}  // namespace orvane_core::replay

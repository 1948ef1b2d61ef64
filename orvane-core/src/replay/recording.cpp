/*
 * Records console input as text: a clock line, a line for a frame whose input differs from the one
 * before, and an end line with the number of frames. Starting a recording writes and flushes the
 * clock line, record_input_frame is then called once per frame, and finish_input_recording closes
 * the text. Lines pass through a memory buffer on their way to the file. A write error in
 * mid-recording doesn't stop the frames; the first one is kept in the recording and finishing
 * reports it. A recording without a writer ignores frames and finishes without error.
 */
#include "orvane_core/replay/recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "orvane_core/replay/text_numbers.h"
#include "platform/log.h"

namespace orvane_core::replay {
namespace {

// In frames. It bounds how much input can still be in the buffer if the process dies.
constexpr std::uint64_t flush_every = 60;

// Copies the text at once, since a later strerror call may reuse its storage.
std::string system_error_text(int error) { return std::strerror(error); }

// The file through a buffer of its own, so a recording costs no system call
// per frame.
class FileWriter : public RecordingWriter {
public:
    // Takes over `file`, which must not be null, and closes it in the destructor. The reserved
    // size is also the limit kept by write, so appending doesn't reallocate.
    explicit FileWriter(std::FILE* file) : file_(file) { buffer_.reserve(writer_buffer_size); }
    // An error in this last spill has nowhere to go; whoever needs to know must call flush first.
    ~FileWriter() override {
        (void)spill();
        std::fclose(file_);
    }

    std::expected<void, std::string> write(std::string_view text) override {
        // Older text goes out before the new, which keeps the order right even for a piece too
        // large for the buffer, written directly below. When the spill fails, the new text is not
        // taken.
        if (buffer_.size() + text.size() > writer_buffer_size) {
            if (auto spilled = spill(); !spilled) return spilled;
        }
        if (text.size() >= writer_buffer_size) return put(text);
        buffer_.append(text);
        return {};
    }

    std::expected<void, std::string> flush() override {
        if (auto spilled = spill(); !spilled) return spilled;
        if (std::fflush(file_) != 0) return std::unexpected(system_error_text(errno));
        return {};
    }

private:
    std::expected<void, std::string> spill() {
        if (buffer_.empty()) return {};
        auto put_out = put(buffer_);
        // Cleared on failure too, so a piece that may be partly written is not sent a second time.
        buffer_.clear();
        return put_out;
    }
    std::expected<void, std::string> put(std::string_view text) {
        // A short write need not set errno, so it is zeroed first and EIO stands in when it stays
        // 0.
        errno = 0;
        if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
            return std::unexpected(system_error_text(errno != 0 ? errno : EIO));
        }
        return {};
    }

    std::FILE* file_;
    std::string buffer_;
};

bool floats_equal(float a, float b) { return a == b; }  // a NaN is never equal

// Exact comparison, without tolerance. A NaN makes an input differ even from itself, so such a
// frame gets its own line each time. The touch values are read only once both are known to be
// present or both absent.
bool same_input(const ConsoleInput& a, const ConsoleInput& b) {
    return a.buttons == b.buttons && floats_equal(a.circle_x, b.circle_x) && floats_equal(a.circle_y, b.circle_y) &&
           floats_equal(a.c_stick_x, b.c_stick_x) && floats_equal(a.c_stick_y, b.c_stick_y) &&
           floats_equal(a.tilt_x, b.tilt_x) && floats_equal(a.tilt_y, b.tilt_y) &&
           a.touch.has_value() == b.touch.has_value() && (!a.touch || *a.touch == *b.touch);
}

// Later errors are often just results of the first, so the first one stays.
void keep_failure(InputRecording& recording, const std::string& error) {
    if (!recording.failure) recording.failure = error;
}

}  // namespace

std::expected<std::unique_ptr<RecordingWriter>, std::string> open_recording_file(const std::filesystem::path& path) {
    errno = 0;
    // Mode "wb" empties a file that already exists.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return std::unexpected(system_error_text(errno != 0 ? errno : ENOENT));
    return std::make_unique<FileWriter>(file);
}

InputRecording& InputRecording::operator=(InputRecording&& other) noexcept {
    if (this != &other) {
        // The recording being replaced is finished first, or its end line would be missing. The
        // source loses its writer, so its destructor does nothing.
        if (writer) (void)finish_input_recording(*this);
        path = std::move(other.path);
        writer = std::move(other.writer);
        frames = other.frames;
        last = std::move(other.last);
        ended = other.ended;
        failure = std::move(other.failure);
    }
    return *this;
}

// A destructor can't return the error, so it goes to the log.
InputRecording::~InputRecording() {
    if (!writer) return;
    if (auto finished = finish_input_recording(*this); !finished) {
        platform::log::warn(log_target, "could not finish the input recording: {}", finished.error());
    }
}

// Buttons are in hexadecimal without a prefix: frame 12 with buttons 0x1f starts "12 1f". No touch
// is written as -1 -1, which keeps the number of columns fixed. The tilt comes before the C-stick.
std::string input_line(std::uint64_t frame, const ConsoleInput& input) {
    const std::int32_t touch_x = input.touch ? input.touch->first : -1;
    const std::int32_t touch_y = input.touch ? input.touch->second : -1;
    return fmt::format("{} {:x} {} {} {} {} {} {} {} {}\n", frame, input.buttons, format_f32(input.circle_x),
                       format_f32(input.circle_y), touch_x, touch_y, format_f32(input.tilt_x),
                       format_f32(input.tilt_y), format_f32(input.c_stick_x), format_f32(input.c_stick_y));
}

std::expected<InputRecording, std::string> start_input_recording(const std::filesystem::path& path,
                                                                 std::uint64_t clock_start) {
    auto writer = open_recording_file(path);
    if (!writer) return std::unexpected(writer.error());
    auto recording = start_input_recording(std::move(*writer), clock_start);
    // Set after the clock line has been written, so a failed start leaves no recording with a
    // path.
    if (recording) recording->path = path;
    return recording;
}

std::expected<InputRecording, std::string> start_input_recording(std::unique_ptr<RecordingWriter> writer,
                                                                 std::uint64_t clock_start) {
    if (auto written = writer->write(fmt::format("clock {}\n", clock_start)); !written) {
        return std::unexpected(written.error());
    }
    // Flushing now makes an unwritable file fail at the start and not many frames later.
    if (auto flushed = writer->flush(); !flushed) return std::unexpected(flushed.error());
    InputRecording recording;
    recording.writer = std::move(writer);
    return recording;
}

void record_input_frame(InputRecording& recording, const ConsoleInput& input) {
    if (!recording.writer) return;
    // The first frame is always written. If frames 0 to 9 are alike and frame 10 differs, the
    // lines are those of 0 and 10.
    if (!recording.last || !same_input(*recording.last, input)) {
        if (auto written = recording.writer->write(input_line(recording.frames, input)); !written) {
            platform::log::warn(log_target, "could not write to the input recording");
            keep_failure(recording, written.error());
        }
        // Also set when the write failed, so the line is not tried again on the next unchanged
        // frame.
        recording.last = input;
    }
    // Counts unchanged frames too, as the frame numbers and the end line depend on it.
    recording.frames += 1;
    if (recording.frames % flush_every == 0) {
        if (auto flushed = recording.writer->flush(); !flushed) {
            platform::log::warn(log_target, "could not flush the input recording");
            keep_failure(recording, flushed.error());
        }
    }
}

std::expected<void, std::string> finish_input_recording(InputRecording& recording) {
    // Puts the kept failure in the message, which may be older than the error passed in.
    auto failed = [&](const std::string& error) {
        keep_failure(recording, error);
        return std::unexpected(fmt::format("could not write to the input recording, {}", *recording.failure));
    };
    if (!recording.writer) return {};
    // Lets this be called more than once: the end line is written one time, and a later call just
    // flushes again.
    if (!recording.ended) {
        if (auto written = recording.writer->write(fmt::format("end {}\n", recording.frames)); !written) {
            return failed(written.error());
        }
        recording.ended = true;
    }
    if (auto flushed = recording.writer->flush(); !flushed) return failed(flushed.error());
    // The last flush can succeed although a line was lost earlier, so a kept failure still makes
    // the finish fail.
    if (recording.failure) return failed(*recording.failure);
    return {};
}

}  // namespace orvane_core::replay

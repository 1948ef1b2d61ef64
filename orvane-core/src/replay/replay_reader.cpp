// Reading a recording for playback, line by line, with the checks that
// make a bad file a clear error instead of a replay that drifts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "orvane_core/replay/recording.h"
#include "orvane_core/replay/text_numbers.h"

namespace orvane_core::replay {
namespace {

// A line longer than this is no input line a recorder writes; reading
// stops there rather than holding the rest of a file without line feeds.
constexpr std::size_t longest_line = 64 * 1024;

// Builds the error value for parse_input_replay. The reason is either a fixed phrase or the text
// of the offending line itself, so the message can show what was refused.
std::unexpected<std::string> bad(std::string_view reason) {
    return std::unexpected(fmt::format("bad recording, {}", reason));
}

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Narrows the view from both ends without copying, so the result points into the caller's text.
// Text that is all whitespace comes back empty.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Splits on runs of whitespace, so leading, trailing and doubled spaces make no empty fields. The
// views point into line and are valid only as long as its text is.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
        if (fields.size() > 10) break;  // too many already
    }
    return fields;
}

// Turns one input line into a frame number and the input from that frame. Six fields are required,
// then tilt and the C-stick come as optional pairs, so 7 or 9 fields are refused. As an example,
// "120 1 0.5 -0.5 -1 0" gives frame 120, buttons 1, the circle at (0.5, -0.5) and no touch.
std::optional<std::pair<std::uint64_t, ConsoleInput>> input_of(std::string_view line) {
    const std::vector<std::string_view> f = fields_of(line);
    if (f.size() != 6 && f.size() != 8 && f.size() != 10) return std::nullopt;
    auto frame = parse_u64(f[0]);
    auto buttons = parse_hex_u32(f[1]);
    auto circle_x = parse_f32(f[2]);
    auto circle_y = parse_f32(f[3]);
    auto touch_x = parse_i32(f[4]);
    auto touch_y = parse_i32(f[5]);
    if (!frame || !buttons || !circle_x || !circle_y || !touch_x || !touch_y) return std::nullopt;
    ConsoleInput input;
    input.buttons = *buttons;
    input.circle_x = *circle_x;
    input.circle_y = *circle_y;
    // A negative x means the screen is not touched. The y field must still be present and parse as
    // a number, but is then ignored.
    if (*touch_x >= 0) {
        input.touch = std::pair{static_cast<std::uint16_t>(*touch_x), static_cast<std::uint16_t>(*touch_y)};
    }
    if (f.size() >= 8) {
        auto tilt_x = parse_f32(f[6]);
        auto tilt_y = parse_f32(f[7]);
        if (!tilt_x || !tilt_y) return std::nullopt;
        input.tilt_x = *tilt_x;
        input.tilt_y = *tilt_y;
    }
    // Ten fields imply that the tilt pair was already read above, so the C-stick cannot be given
    // without tilt.
    if (f.size() == 10) {
        auto c_x = parse_f32(f[8]);
        auto c_y = parse_f32(f[9]);
        if (!c_x || !c_y) return std::nullopt;
        input.c_stick_x = *c_x;
        input.c_stick_y = *c_y;
    }
    return std::pair{*frame, input};
}

// Splits the text into lines, each without its line feed and a carriage
// return before it.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    // Text that ends in a line feed gives no extra empty line, while blank lines in the middle are
    // returned as empty views. A last line without a line feed is still returned.
    std::optional<std::string_view> next() {
        if (at_ >= text_.size()) return std::nullopt;
        std::size_t end = text_.find('\n', at_);
        std::string_view line = text_.substr(at_, end == std::string_view::npos ? std::string_view::npos : end - at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    }

private:
    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// Expects a clock line, then input lines, then optionally an end marker. The first problem ends
// the parse and no partial replay is returned. A blank line before the end marker has no fields
// and so counts as bad.
std::expected<InputReplay, std::string> parse_input_replay(std::string_view text) {
    Lines lines(text);
    auto first = lines.next();
    if (!first) return bad("empty");
    if (!first->starts_with("clock ")) return bad("no clock");
    auto clock = parse_u64(trim(first->substr(6)));
    if (!clock) return bad("no clock");

    InputReplay replay;
    replay.clock_ms = *clock;
    while (auto line = lines.next()) {
        if (line->size() > longest_line) return bad(line->substr(0, longest_line));
        // Once the end marker is read, only blank lines may follow, so a second marker or more
        // input is refused.
        if (replay.end_frame) {
            if (!trim(*line).empty()) return bad("data after the end marker");
            continue;
        }
        if (line->starts_with("end ")) {
            auto end = parse_u64(trim(line->substr(4)));
            if (!end) return bad("invalid end marker");
            // The end frame must lie past the input listed last: after an input at frame 500, "end
            // 500" is refused and "end 501" is accepted.
            if (!replay.changes.empty() && *end <= replay.changes.back().first) {
                return bad("end marker precedes the last input");
            }
            replay.end_frame = *end;
            continue;
        }
        auto input = input_of(*line);
        if (!input) return bad(*line);
        replay.changes.push_back(*input);
    }
    return replay;
}

// Loads the whole file into memory before parsing. A failed open or read gives the system's error
// text, and a parse failure is passed on unchanged. The path is filled in here because the parser
// sees only text.
std::expected<InputReplay, std::string> read_input_replay(const std::filesystem::path& path) {
    // Cleared first so that a nonzero value after a failure comes from the calls below and not
    // from earlier work.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::unexpected(std::string(std::strerror(errno != 0 ? errno : ENOENT)));
    std::string text;
    char buffer[writer_buffer_size];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    // The stream state and errno are saved before fclose, which ends the use of the stream and may
    // change errno.
    const bool failed = std::ferror(file) != 0;
    const int error = errno;
    std::fclose(file);
    if (failed) return std::unexpected(std::string(std::strerror(error != 0 ? error : EIO)));
    auto replay = parse_input_replay(text);
    if (replay) replay->path = path;
    return replay;
}

}  // namespace orvane_core::replay

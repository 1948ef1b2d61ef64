#pragma once
// What the build driver's tests share: the folders a build and a run use
// (APPDATA, LOCALAPPDATA and a data folder of their own), a recorder of the
// events, and the real program run headless over a guest title.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "build_paths.h"
#include "platform/file.h"
#include "platform/process.h"
#include "testkit/testkit.h"
#include "vantrel/build.h"

namespace vantrel_test {

// APPDATA and LOCALAPPDATA inside one temporary folder for the test's life.
struct BuildFolders {
    testkit::TempDir dir;
    testkit::ScopedEnv app_data{"APPDATA", (dir / "app").string()};
    testkit::ScopedEnv local_app_data{"LOCALAPPDATA", (dir / "local").string()};

    std::filesystem::path library_folder() const { return dir / "app" / "vantrel"; }
    std::filesystem::path work() const { return dir / "local" / "vantrel" / "0004000000F1A200"; }
};

// Every event of a build, in the order they came; safe from several threads.
class EventLog {
public:
    EventLog() = default;
    EventLog(const EventLog& other) : events_(other.events()) {}
    vantrel::BuildCallback callback() {
        return [this](vantrel::BuildEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        };
    }
    std::vector<vantrel::BuildEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // One letter an event: G, N, C, B, I.
    std::string kinds() const {
        std::string out;
        for (const auto& event : events()) out += "GNCBI"[event.index()];
        return out;
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> out;
        for (const auto& event : events()) {
            if (const auto* note = std::get_if<vantrel::Note>(&event)) out.push_back(note->text);
        }
        return out;
    }
    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& event : events()) {
            if (const auto* each = std::get_if<T>(&event)) out.push_back(*each);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<vantrel::BuildEvent> events_;
};

struct HeadlessRun {
    int status = -1;
    std::string out;
    std::string err;
    std::string log;                  // the data folder's orvane.log
    std::vector<std::string> guest;   // its "[guest] " lines, without the mark
};

// `fennix --headless FRAMES --rasterizer software [extra...] --data DATA
// TITLE` with APPDATA and
// LOCALAPPDATA of `folders` and a settings file in `data`'s parent.
inline HeadlessRun run_headless(const BuildFolders& folders, const std::filesystem::path& data,
                                const std::filesystem::path& title, unsigned frames,
                                const std::vector<std::string>& extra = {}) {
    platform::ProcessOptions options;
    options.argv = {"env",
                    "APPDATA=" + (folders.dir / "app").string(),
                    "LOCALAPPDATA=" + (folders.dir / "local").string(),
                    "FENNIX_CLASH_SETTINGS_PATH=" + (data.parent_path() / (data.filename().string() + ".toml")).string(),
                    "DISPLAY=",
                    "WAYLAND_DISPLAY=",
                    FENNIX_BINARY,
                    "--headless",
                    std::to_string(frames),
                    // The runs compare code, not drawing: the 3D stays in software.
                    "--rasterizer",
                    "software"};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.argv.insert(options.argv.end(), {"--data", data.string(), title.string()});
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Capture;
    options.cwd = folders.dir.path();
    options.timeout = std::chrono::seconds(150);
    HeadlessRun run;
    auto result = platform::run_process(options);
    EXPECT_TRUE(result) << result.error().message;
    if (!result) return run;
    run.status = result->exit_code;
    run.out = result->out;
    run.err = result->err;
    run.log = platform::read_text_file(data / "orvane.log").value_or("");
    constexpr std::string_view mark = "[guest] ";
    std::size_t at = 0;
    while ((at = run.log.find(mark, at)) != std::string::npos) {
        const std::size_t end = run.log.find('\n', at);
        run.guest.push_back(run.log.substr(at + mark.size(), end == std::string::npos ? end : end - at - mark.size()));
        at = end == std::string::npos ? run.log.size() : end;
    }
    return run;
}

// The share of interpreted code in the report's status line, in percent;
// -1 when the line has none.
inline double interpreted_share(const HeadlessRun& run) {
    constexpr std::string_view mark = " | interpreted ";
    const std::size_t at = run.out.find(mark);
    if (at == std::string::npos) return -1;
    return std::stod(run.out.substr(at + mark.size()));
}

inline std::vector<std::string> expected_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    const std::string text = platform::read_text_file(file).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace vantrel_test

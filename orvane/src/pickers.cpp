/*
 * Asks the user for a folder or a file by running the zenity program and reading the path it
 * prints. The public pick functions build an argument list, run_picker checks that the program
 * exists and runs it, and picker_answer turns exit code and output into a path. Cancelling and
 * failing both come back as no path; a missing program or a failed start is also logged.
 */
#include "orvane/pickers.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/log.h"
#include "platform/process.h"

namespace orvane {
namespace {

constexpr char log_target[] = "orvane";
constexpr char program[] = "zenity";
// A path longer than this is no path the system could open anyway.
constexpr std::size_t most_answer_bytes = 64 * 1024;

bool on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        std::string folder(rest.substr(0, colon));
        // An empty entry between two colons means the current directory, as in /bin::/usr/bin.
        if (folder.empty()) folder = ".";
        if (::access((folder + "/" + std::string(name)).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

std::optional<std::filesystem::path> run_picker(std::vector<std::string> argv) {
    if (!on_path(program)) {
        platform::log::warn(log_target, "{}", no_chooser_warning);
        return std::nullopt;
    }
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.stdout_mode = platform::Stream::Capture;
    options.stderr_mode = platform::Stream::Null;
    options.capture_limit = most_answer_bytes;
    auto result = platform::run_process(options);
    if (!result) {
        platform::log::warn(log_target, "the file chooser did not start, {}", result.error().message);
        return std::nullopt;
    }
    // A chooser ended by a signal gave no answer, so its output isn't looked at.
    if (result->signal != 0) return std::nullopt;
    return picker_answer(result->exit_code, result->out);
}

}  // namespace

std::vector<std::string> folder_picker_arguments(const std::string& title) {
    return {program, "--file-selection", "--title=" + title, "--directory"};
}

std::vector<std::string> file_picker_arguments(const std::string& title, const std::string& filter_name,
                                               std::span<const std::string> extensions) {
    // Extensions come without their dot: the name Games with a and b gives "--file-filter=Games |
    // *.a *.b".
    std::string filter = "--file-filter=" + filter_name + " |";
    for (const std::string& extension : extensions) filter += " *." + extension;
    return {program, "--file-selection", "--title=" + title, filter};
}

std::optional<std::filesystem::path> picker_answer(int exit_code, const std::string& out) {
    // zenity exits with a nonzero code when the user cancels.
    if (exit_code != 0) return std::nullopt;
    std::string_view answer = out;
    // The line feed has to go first, as it hides a carriage return before it: "/a/b\r\n" becomes
    // "/a/b". Just one line end is removed, so "/a\n/b\n" still holds a line feed and is refused
    // below.
    if (answer.ends_with('\n')) answer.remove_suffix(1);
    if (answer.ends_with('\r')) answer.remove_suffix(1);
    // One path: anything past a line feed is no part of it.
    if (answer.empty() || answer.find('\n') != std::string_view::npos || answer.find('\0') != std::string_view::npos)
        return std::nullopt;
    return std::filesystem::path(std::string(answer));
}

std::optional<std::filesystem::path> pick_folder(const std::string& title) {
    return run_picker(folder_picker_arguments(title));
}

std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                               std::span<const std::string> extensions) {
    return run_picker(file_picker_arguments(title, filter_name, extensions));
}

}  // namespace orvane

#pragma once
// The desktop's own folder and file choosers, run as zenity with an argument
// vector (never through a shell). They are modal: the caller waits until
// the player closes the dialog. Cancelling, a failure and a missing zenity
// all come back as no answer.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

inline constexpr char no_chooser_warning[] = "no file chooser, zenity is not installed";

// What each chooser asks zenity, the program's name first.
std::vector<std::string> folder_picker_arguments(const std::string& title);
std::vector<std::string> file_picker_arguments(const std::string& title, const std::string& filter_name,
                                               std::span<const std::string> extensions);

// The chosen path from the chooser's exit and its standard output: a
// non-zero exit or nothing printed is no answer; the one line printed,
// without its line feed, is the path.
std::optional<std::filesystem::path> picker_answer(int exit_code, const std::string& out);

std::optional<std::filesystem::path> pick_folder(const std::string& title);
std::optional<std::filesystem::path> pick_file(const std::string& title, const std::string& filter_name,
                                               std::span<const std::string> extensions);

}  // namespace orvane

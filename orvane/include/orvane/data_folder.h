#pragma once
// Where the player's files live, and showing a folder to the player.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "orvane/error.h"

namespace orvane {

// The command line's folder when given (neither created nor tested), else the
// per-user application-data folder joined with "fennix-clash", else none.
std::optional<std::filesystem::path> data_folder(const std::optional<std::filesystem::path>& given);
// <data>/replays/<title id as 16 upper-case hex digits>
std::filesystem::path replays_folder(const std::filesystem::path& data, std::uint64_t title_id);
// Opens the folder in the desktop's file manager; never fails its caller.
void open_folder(const std::filesystem::path& path);

// Copies a tree: folders recursively, regular files as they are (links
// followed). Anything else (a FIFO, a socket, a device, a link to a folder)
// stops the copy with an error, as does the first failure.
Result<void> copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies ./user into <data>/user once, through "user.copying"; logs the outcome.
void move_old_saves(const std::filesystem::path& data, const std::filesystem::path& current_folder);

}  // namespace orvane

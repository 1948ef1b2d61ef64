#pragma once
// The nine numbered state slots of each title (F5 saves, F8 loads) and the
// title's one recorded match (F6 records and stops, F7 plays it back).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "orvane/app.h"
#include "orvane/error.h"

namespace orvane {

// A state file larger than this is not read: a whole machine, memory and
// all, stays well below it.
inline constexpr std::uint64_t max_state_file_size = std::uint64_t{512} << 20;

// <data>/states/<title id as 16 upper-case hex digits>/<slot>.state; none
// without a running game with a title, or without a data folder.
std::optional<std::filesystem::path> state_slot_path(const App& app, std::uint8_t slot);
// <data>/replays/<title id>/latest.replay, under the same conditions.
std::optional<std::filesystem::path> replay_path(const App& app);

// Hands a file's written bytes to the disk; 0, or -1 with errno set.
using SyncFile = int (*)(int fd);

// Writes a slot's file so that a crash never leaves it empty or half
// written: the bytes go to "state.new" beside it (whatever sits there is
// removed first, never written through), which is synced, renamed over the
// slot, and the folder synced. A failure removes "state.new" and leaves the
// old slot as it was.
Result<void> write_slot_file(const std::filesystem::path& slot, std::span<const std::uint8_t> bytes,
                             SyncFile sync = nullptr);

void save_state_slot(App& app);
void load_state_slot(App& app);

void start_recording(App& app);
void finish_recording(App& app);
// Finishes the running recording, or starts one.
void toggle_recording(App& app);
// Stops a replay that plays, else restarts the game playing the recording.
void play_last_match(App& app);

}  // namespace orvane

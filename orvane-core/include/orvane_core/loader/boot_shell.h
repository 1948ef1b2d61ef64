#pragma once
// Everything of the application shell that booting a title touches, as one
// table of operations. The boot reaches the shell only through it; the shell
// implements it over its own state, tests over a fake.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvane_core/loader/boot_seams.h"
#include "orvane_core/machine.h"
#include "orvane_core/machine_config.h"

namespace orvane_core::loader {

// The dumps that belong with a game: its newest update, its downloadable
// content and its download-play child.
struct CompanionDumps {
    std::optional<std::filesystem::path> update;
    std::vector<std::filesystem::path> dlc;
    std::optional<std::filesystem::path> dlp_child;
};

// One dump of the shell's library as the boot reads it.
struct BootLibraryEntry {
    std::filesystem::path dump;
    std::string title;
    CompanionDumps companions;
};

// The title texts of an icon file (those of the first language that has a
// short title).
struct SmdhTitles {
    std::string short_title;
    std::string long_title;
    std::string publisher;
};

// The running game the boot hands to the shell.
struct RunningGame {
    std::unique_ptr<Machine> machine;
    std::filesystem::path dump;
    std::string display_name;
    std::optional<InputReplay> replay;
    std::optional<InputRecording> recording;
    std::uint64_t started_ns = 0;  // the host's monotonic clock when it started
};

class BootShell {
public:
    virtual ~BootShell() = default;

    // The machine configuration from the effective settings and the command
    // line.
    virtual MachineConfig machine_config_from_settings() = 0;
    // The library's entries, in the library's order.
    virtual std::vector<BootLibraryEntry> library_entries() = 0;
    // The companions found beside the dump, or nothing when its folder can't
    // be searched.
    virtual std::optional<CompanionDumps> find_companion_dumps(const std::filesystem::path& dump) = 0;
    virtual std::optional<SmdhTitles> read_smdh(std::span<const std::uint8_t> icon) = 0;

    // The pending requests, each taken and cleared.
    virtual std::optional<std::filesystem::path> take_pending_recording() = 0;
    virtual std::optional<std::filesystem::path> take_pending_replay() = 0;
    virtual std::optional<std::array<std::uint8_t, 16>> take_launch_parameter() = 0;

    // Replaces the text shown to the player.
    virtual void set_notice(std::string text) = 0;
    // Replaces the running game; the previous one is dropped with all it owns.
    virtual void install_running_game(RunningGame game) = 0;
    // Forgets which camera and microphone sources were attached last, so
    // they are made anew.
    virtual void forget_capture_sources() = 0;
    virtual void attach_camera(Machine& machine) = 0;
    virtual void attach_microphone(Machine& machine) = 0;
    virtual void attach_room(Machine& machine) = 0;
    // Clears the pause flags, the finished-replay flag, the held touch and
    // motion input and the further optional text, and restarts the frame
    // deadline from now.
    virtual void reset_play_state() = 0;
};

}  // namespace orvane_core::loader

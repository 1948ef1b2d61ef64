#pragma once
// Moving the App between the library and a running game.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "orvane/app.h"
#include "orvane/error.h"
#include "orvane_core/machine_config.h"

namespace orvane {

inline constexpr std::uint64_t supported_titles[] = {0x0004000000F1A200, 0x0004000000F1A300, 0x0004000000F1A400};
inline constexpr char unsupported_release_text[] =
    "This build only supports the Japan, USA, and Europe/Australia releases of Fennix Clash.";

// The machine configuration from `settings` (the effective ones at boot, the
// plain ones for the test pattern) and the command line.
orvane_core::MachineConfig machine_config_from_settings(const App& app, const settings::Settings& settings);

// Whether `open_game` starts a title: one of the three releases, or, while a
// Download Play host waits for its child (`dlp_child_host`), a child whose
// low half is one of theirs.
bool supported_title(std::uint64_t title_id, bool download_child);

// Closes what runs, checks the release, puts the title's settings in force
// and boots it. The error is a text for the player.
Result<void> open_game(App& app, const std::filesystem::path& dump);

// The boot's view of the App.
class AppBootShell final : public orvane_core::loader::BootShell {
public:
    explicit AppBootShell(App& app) : app_(app) {}
    orvane_core::MachineConfig machine_config_from_settings() override;
    std::vector<orvane_core::loader::BootLibraryEntry> library_entries() override;
    std::optional<orvane_core::loader::CompanionDumps> find_companion_dumps(const std::filesystem::path& dump) override;
    std::optional<orvane_core::loader::SmdhTitles> read_smdh(std::span<const std::uint8_t> icon) override;
    std::optional<std::filesystem::path> take_pending_recording() override;
    std::optional<std::filesystem::path> take_pending_replay() override;
    std::optional<std::array<std::uint8_t, 16>> take_launch_parameter() override;
    void set_notice(std::string text) override { app_.menus.notice = std::move(text); }
    void install_running_game(orvane_core::loader::RunningGame game) override;
    void forget_capture_sources() override;
    // The machine is the App's running one by now.
    void attach_camera(orvane_core::Machine&) override;
    void attach_microphone(orvane_core::Machine&) override;
    void attach_room(orvane_core::Machine&) override;
    void reset_play_state() override;

private:
    App& app_;
};

}  // namespace orvane

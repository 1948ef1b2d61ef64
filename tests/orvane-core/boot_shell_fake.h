/*
 * Gives the boot tests a shell made of plain fields. A test fills the upper group before calling
 * boot_title(), the loader asks for those values through the overrides, and what it gives back
 * lands in the lower group. The calls list records the config request, the installation, the
 * forgetting of old sources, the attachments and the reset in the order they came, so a test can
 * compare the whole sequence at once.
 */
#pragma once
// A shell for the boot tests: it hands out what a test put in it and keeps
// what the boot gave back, with the calls in the order they came.
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/loader/boot.h"
#include "orvane_core/loader/boot_shell.h"

namespace boot_test {

class FakeShell : public orvane_core::loader::BootShell {
public:
    FakeShell() {
        config = orvane_core::default_machine_config();
        // The same moment as fixed_rtc in boot_fixture.h; the tests compare the machine's clock
        // with that constant.
        config.fixed_clock_ms = 3'786'825'600'000;
    }

    orvane_core::MachineConfig machine_config_from_settings() override {
        calls.push_back("config");
        return config;
    }
    std::vector<orvane_core::loader::BootLibraryEntry> library_entries() override { return entries; }
    std::optional<orvane_core::loader::CompanionDumps> find_companion_dumps(
        const std::filesystem::path& dump) override {
        // Noted so that a test can tell whether the folder was searched at all.
        searched.push_back(dump);
        return companions;
    }
    std::optional<orvane_core::loader::SmdhTitles> read_smdh(std::span<const std::uint8_t> icon) override {
        icon_size = icon.size();
        return smdh;
    }
    // The exchange leaves the field empty, so a request is handed out once and a test can see that
    // it was taken.
    std::optional<std::filesystem::path> take_pending_recording() override { return std::exchange(recording, {}); }
    std::optional<std::filesystem::path> take_pending_replay() override { return std::exchange(replay, {}); }
    std::optional<std::array<std::uint8_t, 16>> take_launch_parameter() override {
        return std::exchange(launch_parameter, {});
    }
    void set_notice(std::string text) override { notice = std::move(text); }
    void install_running_game(orvane_core::loader::RunningGame game) override {
        calls.push_back("install");
        running = std::move(game);
    }
    void forget_capture_sources() override { calls.push_back("forget"); }
    void attach_camera(orvane_core::Machine& machine) override { attached("camera", machine); }
    void attach_microphone(orvane_core::Machine& machine) override { attached("microphone", machine); }
    void attach_room(orvane_core::Machine& machine) override { attached("room", machine); }
    void reset_play_state() override { calls.push_back("reset"); }

    // Needs an installed game; before that there is nothing to refer to.
    orvane_core::Machine& machine() { return *running->machine; }

    // What the shell hands out.
    orvane_core::MachineConfig config;
    std::vector<orvane_core::loader::BootLibraryEntry> entries;
    std::optional<orvane_core::loader::CompanionDumps> companions;
    std::optional<orvane_core::loader::SmdhTitles> smdh;
    std::optional<std::filesystem::path> recording;
    std::optional<std::filesystem::path> replay;
    std::optional<std::array<std::uint8_t, 16>> launch_parameter;

    // What it got back.
    std::optional<std::string> notice;
    std::optional<orvane_core::loader::RunningGame> running;
    std::vector<std::string> calls;
    std::vector<std::filesystem::path> searched;
    std::size_t icon_size = 0;

private:
    void attached(const char* what, orvane_core::Machine& machine) {
        // Each source goes to the machine of the game just installed.
        calls.push_back(running && running->machine.get() == &machine ? what : "wrong machine");
    }
};

}  // namespace boot_test

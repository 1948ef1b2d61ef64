#pragma once
// What the shell shows the menus of its own state each frame, built for the
// frame and read only.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane/download_offer.h"

namespace orvane::menus {

// One entry of the running game's cheat list: its cheats and the built-in
// enhancements together, in the list's order.
struct CheatView {
    std::string name;
    std::string note;  // the cheat's note lines joined with line feeds
    bool on = false;
    bool enhancement = false;
    bool operator==(const CheatView&) const = default;
};

struct RoomViewMember {
    std::string name;
    std::string playing;  // empty while the member has not said
    bool operator==(const RoomViewMember&) const = default;
};

// The Download Play guest as the Multiplayer window shows it.
struct DownloadPlayView {
    std::vector<DownloadOfferItem> offers;  // the offers heard, in the shell's order
    // While a session is under way: its state in words.
    std::optional<std::string> status;
    bool show_progress = false;  // the session is downloading
    float progress = 0.0f;       // the fraction downloaded
    bool operator==(const DownloadPlayView&) const = default;
};

// The joined room.
struct RoomView {
    std::string name;
    std::vector<RoomViewMember> members;  // in the room's order
    // While the shell runs the Download Play guest.
    std::optional<DownloadPlayView> download_play;
    // When this computer opened the room: the port it listens on.
    std::optional<std::uint16_t> hosted_port;
    bool operator==(const RoomView&) const = default;
};

}  // namespace orvane::menus

#pragma once
// One Download Play offer as the menus list it, apart from the guest's
// machinery so that the menus' views need nothing of the room's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

struct DownloadOfferItem {
    std::string title;
    std::string host;  // the sender's nickname in the room
    std::optional<std::vector<std::uint8_t>> icon;  // the SMDH's large icon
    std::optional<std::string> note;
    std::uint64_t child = 0;
    std::uint8_t guests = 0;
    std::uint8_t most = 0;
    bool operator==(const DownloadOfferItem&) const = default;
};

}  // namespace orvane

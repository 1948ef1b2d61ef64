/*
 * Draws the multiplayer window and returns what the player asked for as a list of actions. With a
 * room it shows the members, the way out and, when the room has it, Download Play; without one it
 * shows the fields to join or open a room. Edits go straight into the settings, except the
 * password, which stays in the menu state. A copy of the settings taken before drawing is compared
 * at the end, so the fields don't have to report their own changes.
 */
#include "orvane/menus/multiplayer_page.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "orvane/menus/frame.h"
#include "platform/text.h"

namespace orvane::menus {
namespace {

constexpr std::string_view lead_text =
    "Local wireless play with others goes through a room, which one of you opens and the others join over the "
    "network.";
constexpr std::string_view nickname_tip =
    "The name others see, and the console's own, which games show. It changes with the next game started.";
constexpr std::string_view no_offers_text =
    "No one in the room offers a game to download. A game offers one from its own Download Play menu.";

// Names, titles and notes come from the room's peers: drawn as text, and
// valid UTF-8 whatever they sent.
std::string peer_text(std::string_view text) { return platform::utf8_lossy(text); }

// NaN is tested first because clamp would hand it back: its comparisons with both bounds are
// false.
float clamped_progress(float progress) { return std::isnan(progress) ? 0.0f : std::clamp(progress, 0.0f, 1.0f); }

// The offer's icon, made the first time its child shows and kept by child id
// for the run. None for an icon of the wrong size, or once the menus keep as
// many icons as they take.
std::optional<Texture> offer_icon(Ui& ui, MenuState& menu, const DownloadOfferItem& offer) {
    // The size is checked before the bytes go to create_texture as an image of offer_icon_side by
    // offer_icon_side.
    if (!offer.icon || offer.icon->size() != offer_icon_bytes) return std::nullopt;
    // Looked up before the limit is tested, so icons already made still show once the store is
    // full.
    if (auto kept = menu.offer_icons.find(offer.child); kept != menu.offer_icons.end()) return kept->second;
    if (menu.offer_icons.size() >= max_offer_icons) return std::nullopt;
    // The child id is padded to 16 hex digits, so 0x4DA gives "offer icon 00000000000004DA".
    const std::string name = fmt::format("offer icon {:016X}", offer.child);
    std::optional<Texture> texture = ui.create_texture({.name = name,
                                                        .width = offer_icon_side,
                                                        .height = offer_icon_side,
                                                        .rgba = *offer.icon});
    // A texture that couldn't be made isn't kept, so the next frame that draws the offer tries
    // again.
    if (texture) menu.offer_icons.emplace(offer.child, *texture);
    return texture;
}

// One offer, with its icon if there is one, its title and host, and a button to join. The index is
// the offer's place in this frame's list, and the action carries nothing else to tell which offer
// was meant.
void offer_row(Ui& ui, MenuState& menu, const DownloadOfferItem& offer, std::uint64_t index,
               std::vector<MenuAction>& actions) {
    ui.row([&] {
        if (std::optional<Texture> icon = offer_icon(ui, menu, offer)) {
            ui.image(*icon, {.size = {static_cast<float>(offer_icon_side), static_cast<float>(offer_icon_side)}});
        }
        ui.column([&] {
            ui.label(peer_text(offer.title), {.strong = true});
            ui.label(fmt::format("from {}, {} of {} joined", peer_text(offer.host), offer.guests, offer.most),
                     {.weak = true});
        });
        // Every offer's button reads "Join", so the index keeps their ids apart.
        const std::string id = fmt::format("join offer {}", index);
        // A note on an offer turns its button off, and the note's text is drawn under the row.
        if (ui.button("Join", {.id = id, .enabled = !offer.note})) {
            actions.emplace_back(menu_action::JoinDownload{index});
        }
    });
    if (offer.note) ui.label(peer_text(*offer.note), {.weak = true, .wrap = true});
}

void download_play_section(Ui& ui, MenuState& menu, const DownloadPlayView& download,
                           std::vector<MenuAction>& actions) {
    ui.separator();
    ui.label("Download Play", {.strong = true});
    // A status hides the offers even when there are some, and leaves "Leave" as the section's one
    // button. Offers show again once the status is gone.
    if (download.status) {
        ui.label(peer_text(*download.status), {.wrap = true});
        if (download.show_progress) ui.progress_bar(clamped_progress(download.progress), {});
        if (ui.button("Leave")) actions.emplace_back(menu_action::LeaveDownload{});
    } else if (!download.offers.empty()) {
        for (std::size_t i = 0; i < download.offers.size(); ++i) offer_row(ui, menu, download.offers[i], i, actions);
    } else {
        ui.label(no_offers_text, {.weak = true, .wrap = true});
    }
}

void room_section(Ui& ui, MenuState& menu, const RoomView& room, std::vector<MenuAction>& actions) {
    ui.label(fmt::format("In the room {}", peer_text(room.name)), {.strong = true});
    // A hosted port means the room is open on this computer. It adds this hint and changes the
    // button's text below, but closing and leaving send the same LeaveRoom action.
    if (room.hosted_port) {
        ui.label(fmt::format("Open on port {}. Others join with this computer's address and that port. Over the "
                             "internet the router has to let that port through.",
                             *room.hosted_port),
                 {.wrap = true});
    }
    ui.space(4.0f);
    for (const RoomViewMember& member : room.members) {
        ui.label(member.playing.empty()
                     ? peer_text(member.name)
                     : fmt::format("{}, playing {}", peer_text(member.name), peer_text(member.playing)));
    }
    ui.space(4.0f);
    if (ui.button(room.hosted_port ? "Close the room" : "Leave the room")) {
        actions.emplace_back(menu_action::LeaveRoom{});
    }
    if (room.download_play) download_play_section(ui, menu, *room.download_play, actions);
}

// Shown while there is no room. JoinRoom and OpenRoom are sent empty: the address, name and port
// stay in the settings and the password in the menu state, and one password field serves both
// sections.
void join_and_open_sections(Ui& ui, MenuState& menu, settings::Settings& settings,
                            std::vector<MenuAction>& actions) {
    ui.label("Join a room", {.strong = true});
    ui.row([&] {
        ui.label("Address");
        ui.text_field("room address", settings.room_address, {.hint = "192.168.0.10:24873"});
    });
    ui.row([&] {
        ui.label("Password");
        // Only in the menu state: never saved, never in an action.
        ui.text_field("room password", menu.room_password, {.hint = "none", .password = true});
    });
    // An address of nothing but white space counts as none and keeps "Join" off. The trimming is
    // for this test alone, and the stored text keeps its spaces.
    const bool address = !platform::trim_white_space(settings.room_address).empty();
    if (ui.button("Join", {.enabled = address})) actions.emplace_back(menu_action::JoinRoom{});
    ui.separator();
    ui.label("Open a room", {.strong = true});
    ui.row([&] {
        ui.label("Name");
        ui.text_field("room name", settings.room_name, {.hint = "Fennix Clash Recompiled"});
    });
    ui.row([&] {
        ui.label("Port");
        // The drag works on a 32-bit copy, written back when it reports a change. Its upper bound,
        // 65535, is the largest value 16 bits hold, so the cast loses nothing within the range.
        std::uint32_t port = settings.room_port;
        if (ui.drag({}, port, 1024, 65535, 0.25f, {.id = "room port", .decimals = 0})) {
            settings.room_port = static_cast<std::uint16_t>(port);
        }
    });
    ui.label("The password above, when there is one, is the room's.", {.weak = true, .wrap = true});
    if (ui.button("Open")) actions.emplace_back(menu_action::OpenRoom{});
}

}  // namespace

std::vector<MenuAction> show_multiplayer_window(Ui& ui, MenuState& menu, settings::Settings& settings,
                                                const RoomView* room) {
    std::vector<MenuAction> actions;
    // Has to be taken before the window, as the fields write into the settings while they are
    // drawn.
    const settings::Settings before = settings;
    ui.window({.title = "Multiplayer",
               .id = "multiplayer",
               .open = &menu.multiplayer_open,
               .default_size = {380.0f, 0.0f}},
              [&] {
                  ui.label(lead_text, {.weak = true, .wrap = true});
                  ui.space(4.0f);
                  ui.row([&] {
                      ui.label("Nickname");
                      ui.text_field("nickname", settings.nickname, {.hint = "Player", .max_chars = nickname_characters});
                      ui.hover_text(nickname_tip);
                  });
                  ui.separator();
                  // A null room means the player is in none, so the pointer is followed in this
                  // branch alone.
                  if (room) {
                      room_section(ui, menu, *room, actions);
                  } else {
                      join_and_open_sections(ui, menu, settings, actions);
                  }
              });
    // Runs after the window so that the comparison sees this frame's edits to the nickname,
    // address, name and port together.
    apply_if_changed(before, settings, actions);
    return actions;
}

}  // namespace orvane::menus

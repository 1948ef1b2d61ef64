#pragma once
// The field lists of `Settings` and `GameSettings`, once, in declaration
// order. Reading, writing, comparing and the per-game overlay all walk these
// lists, so a field added to a record but forgotten here shows up everywhere
// at once instead of in one of four places.
#include "orvane/settings/settings.h"

namespace orvane::settings::detail {

// Calls f(key, &Settings::member) for all 36 fields, in the order the file
// writes them.
template <class F>
constexpr void for_each_settings_field(F&& f) {
    f("games", &Settings::games);
    f("language", &Settings::language);
    f("renderer", &Settings::renderer);
    f("hardware_rasterizer", &Settings::hardware_rasterizer);
    f("resolution", &Settings::resolution);
    f("mods_enabled", &Settings::mods_enabled);
    f("plugins_3gx_enabled", &Settings::plugins_3gx_enabled);
    f("texture_packs", &Settings::texture_packs);
    f("frame_interpolation", &Settings::frame_interpolation);
    f("recompiled", &Settings::recompiled);
    f("scale", &Settings::scale);
    f("layout", &Settings::layout);
    f("orientation", &Settings::orientation);
    f("filter", &Settings::filter);
    f("integer_scale", &Settings::integer_scale);
    f("top_shape", &Settings::top_shape);
    f("stereo", &Settings::stereo);
    f("depth_3d", &Settings::depth_3d);
    f("swap_eyes", &Settings::swap_eyes);
    f("volume", &Settings::volume);
    f("mute", &Settings::mute);
    f("show_fps", &Settings::show_fps);
    f("background", &Settings::background);
    f("background_opacity", &Settings::background_opacity);
    f("keys", &Settings::keys);
    f("pad", &Settings::pad);
    f("enhancements", &Settings::enhancements);
    f("per_game", &Settings::per_game);
    f("camera", &Settings::camera);
    f("camera_picture", &Settings::camera_picture);
    f("microphone", &Settings::microphone);
    f("nickname", &Settings::nickname);
    f("console_id", &Settings::console_id);
    f("room_address", &Settings::room_address);
    f("room_name", &Settings::room_name);
    f("room_port", &Settings::room_port);
}

inline constexpr std::size_t settings_field_count = 36;

// Calls f(key, &GameSettings::member, &Settings::member) for the 14
// overridable fields, in declaration order: each per-game field and the
// general field it overrides, which has the same name and value type.
template <class F>
constexpr void for_each_game_field(F&& f) {
    f("hardware_rasterizer", &GameSettings::hardware_rasterizer, &Settings::hardware_rasterizer);
    f("resolution", &GameSettings::resolution, &Settings::resolution);
    f("texture_packs", &GameSettings::texture_packs, &Settings::texture_packs);
    f("frame_interpolation", &GameSettings::frame_interpolation, &Settings::frame_interpolation);
    f("scale", &GameSettings::scale, &Settings::scale);
    f("layout", &GameSettings::layout, &Settings::layout);
    f("orientation", &GameSettings::orientation, &Settings::orientation);
    f("filter", &GameSettings::filter, &Settings::filter);
    f("integer_scale", &GameSettings::integer_scale, &Settings::integer_scale);
    f("top_shape", &GameSettings::top_shape, &Settings::top_shape);
    f("stereo", &GameSettings::stereo, &Settings::stereo);
    f("depth_3d", &GameSettings::depth_3d, &Settings::depth_3d);
    f("language", &GameSettings::language, &Settings::language);
    f("recompiled", &GameSettings::recompiled, &Settings::recompiled);
}

inline constexpr std::size_t game_field_count = 14;

}  // namespace orvane::settings::detail

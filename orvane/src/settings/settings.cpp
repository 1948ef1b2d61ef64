/*
 * Supplies the record that reading starts from and takes a name out of a parsed TOML value.
 * Deserialization overwrites the defaults field by field, so a key the document leaves out keeps
 * its value from here.
 */
#include "orvane/settings/settings.h"

namespace orvane::settings {

// The view points into the string or key held by value, so it must not outlive value.
std::optional<std::string_view> value_name(const toml::Value& value) {
    if (const std::string* text = value.as_string()) return std::string_view(*text);
    // { opengl = {} } or { opengl = [] }: a form the writer never makes but
    // the file accepts.
    const toml::Table* table = value.as_table();
    // Exactly one key can be the name: {} and { opengl = {}, vulkan = {} } both give none.
    if (table == nullptr || table->size() != 1) return std::nullopt;
    const toml::Entry& only = table->entries().front();
    const toml::Table* inner_table = only.value.as_table();
    const toml::Array* inner_array = only.value.as_array();
    if ((inner_table != nullptr && inner_table->empty()) || (inner_array != nullptr && inner_array->items.empty())) {
        return std::string_view(only.key);
    }
    // { opengl = 1 } ends here; read_lenient turns that into an empty variant, not an error.
    return std::nullopt;
}

// An enumeration key that is present but unusable takes EnumNames' fallback, not the value set
// here.
Settings default_settings() {
    Settings s;
    s.games = std::nullopt;
    s.language = Language::English;
    s.renderer = RendererSetting::Vulkan;
    s.hardware_rasterizer = true;
    s.resolution = 2;
    s.mods_enabled = true;
    s.plugins_3gx_enabled = false;
    s.texture_packs = true;
    s.frame_interpolation = false;
    s.recompiled = true;
    s.scale = 2;
    s.layout = Layout::Stacked;
    s.orientation = Orientation::North;
    s.filter = ScreenFilter::Smooth;
    s.integer_scale = false;
    s.top_shape = TopShape::Console;
    s.stereo = StereoMode::Off;
    s.depth_3d = 50;
    s.swap_eyes = false;
    s.volume = 1.0f;
    s.mute = false;
    s.show_fps = false;
    s.background = std::nullopt;
    s.background_opacity = 0.35f;  // the float nearest 0.35, bits 0x3EB33333
    s.keys = default_keys();
    s.pad = default_pad_buttons();
    s.enhancements.clear();
    s.per_game.clear();
    s.camera = CameraSetting::Webcam;
    s.camera_picture = std::nullopt;
    s.microphone = MicrophoneSetting::Nothing;
    s.nickname.clear();
    s.console_id = 0;
    s.room_address.clear();
    s.room_name.clear();
    s.room_port = 24873;
    return s;
}

}  // namespace orvane::settings

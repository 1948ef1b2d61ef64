#pragma once
// The user's configuration: `Settings`, the per-game overrides
// `GameSettings`, their enumerations with the names the settings file uses,
// and `default_settings`, the one place defaults are defined.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane/settings/bindings.h"
#include "orvane/toml/value.h"

namespace orvane::settings {

// Each enumeration is stored as its variant's index in declaration order;
// the file holds the variant's name.
enum class RendererSetting : std::uint8_t { Vulkan, Opengl };
// The index is the console's own language code.
enum class Language : std::uint8_t {
    Japanese,
    English,
    French,
    German,
    Italian,
    Spanish,
    ChineseSimplified,
    Korean,
    Dutch,
    Portuguese,
    Russian,
    ChineseTraditional,
};
enum class Layout : std::uint8_t { Stacked, SideBySide, TopOnly, BottomOnly, LargeTop };
// 0, 90, 180 and 270 degrees.
enum class Orientation : std::uint8_t { North, East, South, West };
enum class ScreenFilter : std::uint8_t { Smooth, Sharp, Pixels };
enum class TopShape : std::uint8_t { Console, Wide16x9, Wide21x9 };
enum class StereoMode : std::uint8_t { Off, Anaglyph, SideBySide, HalfSideBySide, Interlaced };
enum class CameraSetting : std::uint8_t { Webcam, Picture, Nothing };
enum class MicrophoneSetting : std::uint8_t { Computer, Nothing };

// The names of an enumeration's variants in declaration order, and the
// variant an unusable value falls back to (which is the field's default).
template <class E>
struct EnumNames;

template <>
struct EnumNames<RendererSetting> {
    static constexpr std::array<std::string_view, 2> names{"vulkan", "opengl"};
    static constexpr RendererSetting fallback = RendererSetting::Vulkan;
};
template <>
struct EnumNames<Language> {
    static constexpr std::array<std::string_view, 12> names{
        "japanese",           "english", "french", "german",     "italian", "spanish",
        "chinese_simplified", "korean",  "dutch",  "portuguese", "russian", "chinese_traditional"};
    static constexpr Language fallback = Language::English;
};
template <>
struct EnumNames<Layout> {
    static constexpr std::array<std::string_view, 5> names{"stacked", "side_by_side", "top_only", "bottom_only",
                                                           "large_top"};
    static constexpr Layout fallback = Layout::Stacked;
};
template <>
struct EnumNames<Orientation> {
    static constexpr std::array<std::string_view, 4> names{"north", "east", "south", "west"};
    static constexpr Orientation fallback = Orientation::North;
};
template <>
struct EnumNames<ScreenFilter> {
    static constexpr std::array<std::string_view, 3> names{"smooth", "sharp", "pixels"};
    static constexpr ScreenFilter fallback = ScreenFilter::Smooth;
};
template <>
struct EnumNames<TopShape> {
    static constexpr std::array<std::string_view, 3> names{"console", "wide16x9", "wide21x9"};
    static constexpr TopShape fallback = TopShape::Console;
};
template <>
struct EnumNames<StereoMode> {
    static constexpr std::array<std::string_view, 5> names{"off", "anaglyph", "side_by_side", "half_side_by_side",
                                                           "interlaced"};
    static constexpr StereoMode fallback = StereoMode::Off;
};
template <>
struct EnumNames<CameraSetting> {
    static constexpr std::array<std::string_view, 3> names{"Webcam", "Picture", "Nothing"};
    static constexpr CameraSetting fallback = CameraSetting::Webcam;
};
template <>
struct EnumNames<MicrophoneSetting> {
    static constexpr std::array<std::string_view, 2> names{"Computer", "Nothing"};
    static constexpr MicrophoneSetting fallback = MicrophoneSetting::Nothing;
};

// The variant's name; a value outside the enumeration (only a cast makes
// one) gives the fallback's name, so what is written always reads back.
template <class E>
constexpr std::string_view enum_name(E value) {
    const auto& names = EnumNames<E>::names;
    auto index = static_cast<std::size_t>(std::to_underlying(value));
    return index < names.size() ? names[index] : names[static_cast<std::size_t>(std::to_underlying(EnumNames<E>::fallback))];
}

// Exact, case-sensitive.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
    const auto& names = EnumNames<E>::names;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (names[k] == name) return static_cast<E>(k);
    }
    return std::nullopt;
}

// The name a settings value gives: a string, or a table whose only key is
// the name and holds an empty table or an empty array. Anything else gives
// none. Whether the name is known is the caller's question.
std::optional<std::string_view> value_name(const toml::Value& value);

// The settings one game may override; absent follows the general setting.
struct GameSettings {
    std::optional<bool> hardware_rasterizer;
    std::optional<std::uint32_t> resolution;
    std::optional<bool> texture_packs;
    std::optional<bool> frame_interpolation;
    std::optional<std::uint32_t> scale;
    std::optional<Layout> layout;
    std::optional<Orientation> orientation;
    std::optional<ScreenFilter> filter;
    std::optional<bool> integer_scale;
    std::optional<TopShape> top_shape;
    std::optional<StereoMode> stereo;
    std::optional<std::uint32_t> depth_3d;
    std::optional<Language> language;
    std::optional<bool> recompiled;
};

// The whole configuration, fields in the order the file writes them. The
// members carry no defaults of their own: take `default_settings()`.
// Copying is a deep copy; nothing is shared. Both maps keep their keys in
// byte order, which is the order the file writes them in.
struct Settings {
    std::optional<std::filesystem::path> games;
    Language language{};
    RendererSetting renderer{};
    bool hardware_rasterizer = false;
    std::uint32_t resolution = 0;
    bool mods_enabled = false;
    bool plugins_3gx_enabled = false;
    bool texture_packs = false;
    bool frame_interpolation = false;
    bool recompiled = false;
    std::uint32_t scale = 0;
    Layout layout{};
    Orientation orientation{};
    ScreenFilter filter{};
    bool integer_scale = false;
    TopShape top_shape{};
    StereoMode stereo{};
    std::uint32_t depth_3d = 0;
    bool swap_eyes = false;
    float volume = 0.0f;
    bool mute = false;
    bool show_fps = false;
    std::optional<std::filesystem::path> background;
    float background_opacity = 0.0f;
    Keys keys;
    PadButtons pad;
    // Title id as 16 upper-case hexadecimal digits -> enhancement names on.
    std::map<std::string, std::vector<std::string>> enhancements;
    // Title id as 16 upper-case hexadecimal digits -> that game's overrides.
    std::map<std::string, GameSettings> per_game;
    CameraSetting camera{};
    std::optional<std::filesystem::path> camera_picture;
    MicrophoneSetting microphone{};
    std::string nickname;
    std::uint64_t console_id = 0;  // 0: none made yet
    std::string room_address;
    std::string room_name;
    std::uint16_t room_port = 0;
};

Settings default_settings();

}  // namespace orvane::settings

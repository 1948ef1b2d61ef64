// The default record and the enumerations' names.
#include <bit>

#include <gtest/gtest.h>

#include "orvane/settings/settings.h"
#include "orvane/toml/reader.h"

namespace {

using namespace orvane::settings;
namespace toml = orvane::toml;

TEST(SettingsDefaults, EdgeValues) {
    Settings s = default_settings();
    EXPECT_EQ(s.language, Language::English);
    // The number is fixed as well as the name: "japanese" is 0, so a change in the order of the
    // enumeration shows here.
    EXPECT_EQ(static_cast<int>(s.language), 1);
    EXPECT_EQ(s.renderer, RendererSetting::Vulkan);
    EXPECT_TRUE(s.hardware_rasterizer);
    EXPECT_EQ(s.depth_3d, 50u);
    EXPECT_EQ(s.resolution, 2u);
    EXPECT_EQ(s.scale, 2u);
    // The bits are compared, so even the smallest rounding difference counts. 0x3EB33333 is the
    // 32-bit float nearest to 0.35: an exponent of -2 and a fraction of about 1.4, and 1.4 / 4 =
    // 0.35.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.volume), std::bit_cast<std::uint32_t>(1.0f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s.background_opacity), 0x3EB33333u);
    EXPECT_EQ(s.room_port, 24873u);
    EXPECT_EQ(s.camera, CameraSetting::Webcam);
    EXPECT_EQ(s.microphone, MicrophoneSetting::Nothing);
    EXPECT_EQ(s.console_id, 0u);
    // Joined with "||" under EXPECT_FALSE, a single value that is set fails the line; the "&&"
    // lines fail on a single one that is not.
    EXPECT_FALSE(s.games || s.background || s.camera_picture);
    EXPECT_TRUE(s.mods_enabled && s.texture_packs && s.recompiled);
    EXPECT_FALSE(s.plugins_3gx_enabled || s.frame_interpolation || s.integer_scale || s.swap_eyes || s.mute ||
                 s.show_fps);
    EXPECT_TRUE(s.enhancements.empty() && s.per_game.empty() && s.nickname.empty() && s.room_address.empty() &&
                s.room_name.empty());
    EXPECT_EQ(controller_button_name(s.pad.a), "East");
    EXPECT_EQ(controller_button_name(s.pad.b), "South");
    EXPECT_EQ(s.keys, default_keys());
    EXPECT_EQ(s.pad, default_pad_buttons());
    // Each enumeration's default is its fallback.
    EXPECT_EQ(s.layout, EnumNames<Layout>::fallback);
    EXPECT_EQ(s.language, EnumNames<Language>::fallback);
    EXPECT_EQ(s.microphone, EnumNames<MicrophoneSetting>::fallback);
    EXPECT_EQ(s.top_shape, EnumNames<TopShape>::fallback);
}

TEST(SettingsDefaults, GameSettingsStartAbsent) {
    GameSettings g;
    // Absent is not the same as off: a field holding false or 0 would count as present and fail
    // here.
    EXPECT_FALSE(g.hardware_rasterizer || g.resolution || g.texture_packs || g.frame_interpolation || g.scale ||
                 g.layout || g.orientation || g.filter || g.integer_scale || g.top_shape || g.stereo || g.depth_3d ||
                 g.language || g.recompiled);
}

template <class E>
void expect_round_trip(std::initializer_list<std::string_view> names) {
    // The place in the list is the expected value: "side_by_side" is second in Layout and has to
    // be 1. Inserting or moving an enumerator without its name breaks the match.
    std::size_t index = 0;
    for (std::string_view name : names) {
        SCOPED_TRACE(name);
        auto value = enum_from_name<E>(name);
        ASSERT_TRUE(value);
        EXPECT_EQ(static_cast<std::size_t>(*value), index++);
        EXPECT_EQ(enum_name(*value), name);
    }
    // Catches a name that the enumeration has and the list in the test lacks, which the loop
    // cannot see.
    EXPECT_EQ(EnumNames<E>::names.size(), names.size());
}

TEST(SettingsEnums, NamesInDeclarationOrder) {
    expect_round_trip<RendererSetting>({"vulkan", "opengl"});
    expect_round_trip<Language>({"japanese", "english", "french", "german", "italian", "spanish",
                                 "chinese_simplified", "korean", "dutch", "portuguese", "russian",
                                 "chinese_traditional"});
    expect_round_trip<Layout>({"stacked", "side_by_side", "top_only", "bottom_only", "large_top"});
    expect_round_trip<Orientation>({"north", "east", "south", "west"});
    expect_round_trip<ScreenFilter>({"smooth", "sharp", "pixels"});
    expect_round_trip<TopShape>({"console", "wide16x9", "wide21x9"});
    expect_round_trip<StereoMode>({"off", "anaglyph", "side_by_side", "half_side_by_side", "interlaced"});
    // These two enumerations have capital letters in their names, unlike those above. As lookups
    // are exact, the spelling has to stay as it is for saved files to be read.
    expect_round_trip<CameraSetting>({"Webcam", "Picture", "Nothing"});
    expect_round_trip<MicrophoneSetting>({"Computer", "Nothing"});
}

TEST(SettingsEnums, LookupsAreExact) {
    EXPECT_FALSE(enum_from_name<Language>("French"));
    EXPECT_FALSE(enum_from_name<CameraSetting>("picture"));
    // "north" is a name, but one of Orientation; each enumeration accepts only its own.
    EXPECT_FALSE(enum_from_name<Layout>("north"));
    EXPECT_FALSE(enum_from_name<Layout>(" stacked"));
    EXPECT_FALSE(enum_from_name<StereoMode>(""));
    // A value only a cast makes is written as the fallback, so it reads back.
    EXPECT_EQ(enum_name(static_cast<Language>(200)), "english");
    EXPECT_EQ(enum_name(static_cast<MicrophoneSetting>(9)), "Nothing");
}

TEST(SettingsEnums, ValueNames) {
    struct Case {
        std::string value;
        // Empty when the value does not count as a name.
        std::optional<std::string> name;
    };
    // Two shapes are names: a string, and a table with exactly one key whose value is an empty
    // table or an empty array. [1] and { a = 1 } carry content, two keys leave the choice open,
    // and {} has no key to take.
    const Case cases[] = {
        {"\"opengl\"", "opengl"},
        {"{ opengl = {} }", "opengl"},
        {"{ opengl = [] }", "opengl"},
        {"{ opengl = [1] }", std::nullopt},
        {"{ opengl = { a = 1 } }", std::nullopt},
        {"{ opengl = {}, vulkan = {} }", std::nullopt},
        {"{}", std::nullopt},
        {"1", std::nullopt},
        {"[\"opengl\"]", std::nullopt},
        {"1979-05-27", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // `doc` stays alive until the comparison is done, as the value handed to value_name
        // belongs to it.
        auto doc = toml::parse("v = " + c.value, toml::Version::V1_1);
        ASSERT_TRUE(doc) << doc.error().message;
        auto name = value_name(*doc->find("v"));
        EXPECT_EQ(name.has_value(), c.name.has_value());
        if (name && c.name) EXPECT_EQ(*name, *c.name);
    }
}

}  // namespace

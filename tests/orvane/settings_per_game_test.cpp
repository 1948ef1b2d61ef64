// The effective settings of a title, and the equality of records and paths
// the menus decide with.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "orvane/settings/compare.h"
#include "orvane/settings/document.h"
#include "orvane/settings/per_game.h"

namespace {

using namespace orvane::settings;

// The title id the tests below look up. `title_key` turns it into the string that indexes
// `per_game`, so an override reaches this title when it is filed under exactly "0004000000F1A300".
constexpr std::uint64_t american = 0x0004000000F1A300;

// A general record with every overridable field away from its default, so
// an override that leaks into the wrong field shows.
Settings general() {
    // Starting from the defaults gives the fields not listed here known values. A new overridable
    // field needs a line here whose value differs from the override its case sets in the table
    // below. With equal values that case would pass even if the override were ignored.
    Settings s = default_settings();
    s.hardware_rasterizer = false;
    s.resolution = 3;
    s.texture_packs = false;
    s.frame_interpolation = true;
    s.scale = 4;
    s.layout = Layout::SideBySide;
    s.orientation = Orientation::West;
    s.filter = ScreenFilter::Pixels;
    s.integer_scale = true;
    s.top_shape = TopShape::Wide21x9;
    s.stereo = StereoMode::Anaglyph;
    s.depth_3d = 70;
    s.language = Language::German;
    s.recompiled = false;
    // No case below overrides the volume, the nickname or the keys. They are changed here so that
    // a result built from the defaults instead of copied from the general record would compare
    // unequal.
    s.volume = 0.5f;
    s.nickname = "Ana";
    s.keys.a = *keyboard_key_from_name("KeyM");
    return s;
}

TEST(TitleKey, SixteenUpperCaseDigits) {
    // The key has a fixed width: leading zeros are kept, so 0 gives sixteen zeros and the largest
    // 64-bit value gives sixteen F digits. Entries are found by this exact text, so a change of
    // padding or letter case would orphan existing `per_game` entries.
    EXPECT_EQ(title_key(american), "0004000000F1A300");
    EXPECT_EQ(title_key(0), "0000000000000000");
    EXPECT_EQ(title_key(std::numeric_limits<std::uint64_t>::max()), "FFFFFFFFFFFFFFFF");
}

TEST(EffectiveSettings, CopiesWhenNothingApplies) {
    Settings s = general();
    // An entry for a neighbouring id, ending in A200, while the titles tried below are none, A300
    // and A400. An entry that leaked across ids would turn the layout from SideBySide into TopOnly
    // and fail the comparison.
    s.per_game["0004000000F1A200"].layout = Layout::TopOnly;
    // Other spellings of the American id never apply.
    s.per_game["4000000F1A300"].layout = Layout::TopOnly;
    s.per_game["0004000000f1a300"].layout = Layout::TopOnly;
    // Three ways to have no matching entry: no title at all, a title whose id is present only in
    // other spellings, and a title with no entry in any spelling.
    const std::optional<std::uint64_t> titles[] = {std::nullopt, american, 0x0004000000F1A400};
    for (auto title : titles) {
        SCOPED_TRACE(title ? title_key(*title) : "no title");
        EXPECT_TRUE(settings_equal(effective_settings(s, title), s));
    }
    // An entry that sets nothing changes nothing either.
    s.per_game[title_key(american)] = GameSettings{};
    // The entry now exists under the right key but has every field absent. Each field must
    // therefore fall back to the general value and not to a default of its own.
    EXPECT_TRUE(settings_equal(effective_settings(s, american), s));
}

TEST(EffectiveSettings, EachOverrideReplacesItsOwnFieldOnly) {
    struct Case {
        // `set` writes the override into the title's entry and `expect` writes the wanted outcome
        // into a plain record. Because the whole records are then compared, a case catches both a
        // missing override and one that lands in the wrong field.
        std::string name;
        std::function<void(GameSettings&)> set;
        std::function<void(Settings&)> expect;  // the same change made to the general record
    };
    const Case cases[] = {
        {"hardware_rasterizer", [](GameSettings& g) { g.hardware_rasterizer = true; },
         [](Settings& s) { s.hardware_rasterizer = true; }},
        {"resolution", [](GameSettings& g) { g.resolution = 8; }, [](Settings& s) { s.resolution = 8; }},
        {"texture_packs", [](GameSettings& g) { g.texture_packs = true; }, [](Settings& s) { s.texture_packs = true; }},
        {"frame_interpolation", [](GameSettings& g) { g.frame_interpolation = false; },
         [](Settings& s) { s.frame_interpolation = false; }},
        {"scale", [](GameSettings& g) { g.scale = 1; }, [](Settings& s) { s.scale = 1; }},
        {"layout", [](GameSettings& g) { g.layout = Layout::LargeTop; }, [](Settings& s) { s.layout = Layout::LargeTop; }},
        {"orientation", [](GameSettings& g) { g.orientation = Orientation::South; },
         [](Settings& s) { s.orientation = Orientation::South; }},
        {"filter", [](GameSettings& g) { g.filter = ScreenFilter::Sharp; }, [](Settings& s) { s.filter = ScreenFilter::Sharp; }},
        {"integer_scale", [](GameSettings& g) { g.integer_scale = false; }, [](Settings& s) { s.integer_scale = false; }},
        {"top_shape", [](GameSettings& g) { g.top_shape = TopShape::Console; },
         [](Settings& s) { s.top_shape = TopShape::Console; }},
        {"stereo", [](GameSettings& g) { g.stereo = StereoMode::Interlaced; },
         [](Settings& s) { s.stereo = StereoMode::Interlaced; }},
        {"depth_3d beyond 100 stays", [](GameSettings& g) { g.depth_3d = 250; }, [](Settings& s) { s.depth_3d = 250; }},
        {"language", [](GameSettings& g) { g.language = Language::Korean; }, [](Settings& s) { s.language = Language::Korean; }},
        {"recompiled", [](GameSettings& g) { g.recompiled = true; }, [](Settings& s) { s.recompiled = true; }},
        {"an override equal to the general value", [](GameSettings& g) { g.scale = 4; }, [](Settings&) {}},
    };
    // Traced for the "scale" case: the general record has 4, the entry says 1, so the expected
    // record has 1 and everything else as in `general()`. In the last case the override is also 4,
    // so nothing may change.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = general();
        // Indexing the map creates the title's entry, and the case then fills one field of it.
        c.set(s.per_game[title_key(american)]);
        // Copied after the entry is added, so that `per_game` is the same on both sides. Copied
        // before, each comparison would fail on the entry itself.
        Settings expected = s;
        c.expect(expected);
        Settings effective = effective_settings(s, american);
        EXPECT_TRUE(settings_equal(effective, expected));
        // The general record is left alone, and the copy keeps per_game whole.
        EXPECT_TRUE(settings_equal(s, [&] {
            // Built again from scratch instead of being kept as a copy, so the comparison shows
            // that `effective_settings` left its argument untouched.
            Settings g = general();
            c.set(g.per_game[title_key(american)]);
            return g;
        }()));
        EXPECT_EQ(effective.per_game.size(), 1u);
    }
}

TEST(EffectiveSettings, ReadFromAFileTheDepthStaysAsWritten) {
    // The second table drops the leading zeros of the id, so its scale of 9 belongs to another key
    // and must not reach this title.
    auto s = read_settings_text("[per_game.0004000000F1A300]\ndepth_3d = 250\n[per_game.4000000F1A300]\nscale = 9\n");
    ASSERT_TRUE(s) << s.error().message;
    Settings effective = effective_settings(*s, american);
    // Neither reading the file nor applying the entry clamps the depth: 250 arrives as 250.
    // Whoever uses the effective value has to be ready for a number above 100.
    EXPECT_EQ(effective.depth_3d, 250u);
    // The file sets no general scale, so this is the default of 2.
    EXPECT_EQ(effective.scale, 2u);
}

TEST(GameSettingsEqual, AbsentIsNotAValue) {
    struct Case {
        std::string name;
        // Each side starts as an empty record and is changed by its own function, so a case can
        // leave a field absent on one side and set it on the other.
        std::function<void(GameSettings&)> left, right;
        bool equal;
    };
    // An absent field means "use the general value", while a set `false` or 0 overrides it. The
    // two must compare unequal even though `false` looks like a default. The cases for the first
    // and the last field guard against a comparison that drops an end of the record.
    const Case cases[] = {
        {"both empty", [](GameSettings&) {}, [](GameSettings&) {}, true},
        {"recompiled absent against false", [](GameSettings&) {}, [](GameSettings& g) { g.recompiled = false; }, false},
        {"the same value", [](GameSettings& g) { g.depth_3d = 0; }, [](GameSettings& g) { g.depth_3d = 0; }, true},
        {"another value", [](GameSettings& g) { g.layout = Layout::Stacked; },
         [](GameSettings& g) { g.layout = Layout::TopOnly; }, false},
        {"the first field differs", [](GameSettings& g) { g.hardware_rasterizer = true; }, [](GameSettings&) {}, false},
        {"the last field differs", [](GameSettings& g) { g.recompiled = true; },
         [](GameSettings& g) { g.recompiled = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GameSettings a, b;
        c.left(a);
        c.right(b);
        EXPECT_EQ(game_settings_equal(a, b), c.equal);
        // Compared in both directions, since a check that looks at just the fields set on the left
        // would miss a field set only on the right.
        EXPECT_EQ(game_settings_equal(b, a), c.equal);
    }
    // The order of the keys in the file does not matter.
    auto one = read_settings_text("[per_game.X]\nscale = 3\nlayout = \"top_only\"\nrecompiled = false\n");
    auto two = read_settings_text("[per_game.X]\nrecompiled = false\nlayout = \"top_only\"\nscale = 3\n");
    ASSERT_TRUE(one && two);
    // The reader keeps "X" as a key although it is no title id; `at` would throw if the entry had
    // been dropped.
    EXPECT_TRUE(game_settings_equal(one->per_game.at("X"), two->per_game.at("X")));
}

TEST(SettingsEqual, FieldByField) {
    struct Case {
        std::string name;
        std::function<void(Settings&)> left, right;
        bool equal;
    };
    // Declared before the table because its lambdas capture it by reference and run later, in the
    // loop.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Paths compare by component, texts exactly, and floats by value: NaN equals nothing, itself
    // included, while 0.0 equals -0.0. A record with a NaN volume is thus unequal to its own copy,
    // and a caller that acts on inequality will act each time. An entry that exists but holds
    // nothing still counts as a difference from no entry.
    const Case cases[] = {
        {"two defaults", [](Settings&) {}, [](Settings&) {}, true},
        {"games spelled differently", [](Settings& s) { s.games = "a//b/./c"; }, [](Settings& s) { s.games = "a/b/c"; }, true},
        {"games absent against empty", [](Settings&) {}, [](Settings& s) { s.games = ""; }, false},
        {"different backgrounds", [](Settings& s) { s.background = "a"; }, [](Settings& s) { s.background = "b"; }, false},
        {"camera pictures with a trailing separator", [](Settings& s) { s.camera_picture = "/p/q/"; },
         [](Settings& s) { s.camera_picture = "/p/q"; }, true},
        {"volume NaN in both", [&](Settings& s) { s.volume = nan; }, [&](Settings& s) { s.volume = nan; }, false},
        {"opacity zero against negative zero", [](Settings& s) { s.background_opacity = 0.0f; },
         [](Settings& s) { s.background_opacity = -0.0f; }, true},
        {"volume off by one unit", [](Settings&) {},
         [](Settings& s) { s.volume = std::nextafter(1.0f, 2.0f); }, false},
        {"a text differs by case", [](Settings& s) { s.room_name = "Room"; }, [](Settings& s) { s.room_name = "room"; }, false},
        {"a binding", [](Settings&) {}, [](Settings& s) { s.pad.zr = *controller_button_from_name("Mode"); }, false},
        {"the last field", [](Settings&) {}, [](Settings& s) { s.room_port = 1; }, false},
        {"the console id", [](Settings&) {}, [](Settings& s) { s.console_id = 1; }, false},
        {"an enhancement list order", [](Settings& s) { s.enhancements["T"] = {"a", "b"}; },
         [](Settings& s) { s.enhancements["T"] = {"b", "a"}; }, false},
        {"an empty enhancement entry against none", [](Settings& s) { s.enhancements["T"] = {}; }, [](Settings&) {}, false},
        {"per-game entries equal", [](Settings& s) { s.per_game["T"].scale = 1; },
         [](Settings& s) { s.per_game["T"].scale = 1; }, true},
        {"per-game entries under other keys", [](Settings& s) { s.per_game["T"].scale = 1; },
         [](Settings& s) { s.per_game["U"].scale = 1; }, false},
        {"an empty per-game entry against none", [](Settings& s) { s.per_game["T"]; }, [](Settings&) {}, false},
        {"a per-game field absent against set", [](Settings& s) { s.per_game["T"]; },
         [](Settings& s) { s.per_game["T"].recompiled = false; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides start from the same defaults, so a case differs only in what its two
        // functions change.
        Settings a = default_settings(), b = default_settings();
        c.left(a);
        c.right(b);
        EXPECT_EQ(settings_equal(a, b), c.equal);
        EXPECT_EQ(settings_equal(b, a), c.equal);
    }
}

TEST(PathsEqual, ComponentsDecide) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated separators, an inner "." and a trailing separator drop out before the components
    // are compared, without asking the file system. In "/./x" the dot follows the root, so it
    // drops as well, whereas "./a" keeps its leading one. Two spellings of one file can therefore
    // still compare unequal.
    const Case cases[] = {
        {"a//b/./settings.toml", "a/b/settings.toml", true},
        {"/x/y/", "/x/y", true},
        {"/./x", "/x", true},
        {"./a", "a", false},  // a leading "." counts
        {"a/../b", "b", false},  // ".." is not resolved
        {"/a", "a", false},
        {"a/B", "a/b", false},
        {"", "", true},
        {".", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

}  // namespace

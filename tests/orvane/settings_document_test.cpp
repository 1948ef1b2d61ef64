// The settings document both ways: the exact text the writer produces, what
// the reader makes of every kind of value, and what a read and a save give
// back.
#include <bit>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_paths.h"
#include "orvane/settings/compare.h"
#include "orvane/settings/document.h"
#include "platform/file.h"

namespace {

using namespace orvane::settings;
using ::testing::HasSubstr;

// Finds the expected text next to the TOML folder. parent_path drops only the last component, so
// TOML_TEST_DIR must not end in a slash, or the result would still lie inside that folder. A
// failed read is recorded and gives an empty string, which the caller has to stop on.
std::string golden_text() {
    // The settings data sit beside the TOML suite's folder.
    auto path = std::filesystem::path(TOML_TEST_DIR).parent_path() / "settings" / "default.toml";
    auto text = platform::read_text_file(path);
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
}

// Writes the settings and hands back the bare text for comparisons. EXPECT is used because ASSERT
// cannot return from a function with a result, and the streamed message is evaluated only on
// failure, so error() is not touched after a success.
std::string serialized(const Settings& settings) {
    auto text = serialize_settings(settings);
    EXPECT_TRUE(text) << text.error().message;
    return text.value_or("");
}

// Reads a document that must be accepted. A refusal still returns the defaults, so a later
// comparison with the defaults could match, but the failure recorded here already fails the test.
Settings read_ok(std::string_view document) {
    auto settings = read_settings_text(document);
    EXPECT_TRUE(settings) << settings.error().message;
    return settings.value_or(default_settings());
}

// Splits at newlines without counting the end of the last line as a further, empty one. "a\n\nb\n"
// gives "a", "" and "b", and empty text gives no lines. The results are copies, so the argument
// may be a temporary string.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Text without a final newline still yields its last line. The start then becomes size +
        // 1, which ends the loop.
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(SettingsDocument, DefaultsGiveTheGoldenFileAndBack) {
    // The golden text is the fixed point for both directions. Comparing writer and reader with
    // each other alone would miss a mistake they share.
    std::string golden = golden_text();
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(serialized(default_settings()), golden);
    // The count guards lines_of and the line indexes in the tests below as much as the file
    // itself. A new field with a default moves this number and those indexes together.
    EXPECT_EQ(lines_of(golden).size(), 73u);
    EXPECT_TRUE(settings_equal(read_ok(golden), default_settings()));
    // A document with no keys at all reads as the defaults too.
    EXPECT_TRUE(settings_equal(read_ok(""), default_settings()));
}

TEST(SettingsDocument, PerGameEntriesReplaceTheLonePerGameTable) {
    Settings settings = default_settings();
    GameSettings game;
    game.layout = Layout::LargeTop;
    game.depth_3d = 30;
    settings.per_game["0004000000F1A300"] = game;
    auto lines = lines_of(serialized(settings));
    // The 73 default lines lose the plain per-game header and gain a named header and two fields:
    // 73 - 1 + 3 = 75. The assertion also guards the indexes below, which go up to 74.
    ASSERT_EQ(lines.size(), 75u);
    EXPECT_EQ(lines[70], "[enhancements]");
    EXPECT_EQ(lines[71], "");
    EXPECT_EQ(lines[72], "[per_game.0004000000F1A300]");
    EXPECT_EQ(lines[73], "layout = \"large_top\"");
    EXPECT_EQ(lines[74], "depth_3d = 30");

    // Fields come out in declaration order whatever was set first, entries
    // in byte order of their keys, and an entry with no field is its header
    // alone.
    settings.per_game["0004000000F1A300"].recompiled = false;
    // recompiled was set just before this field but has to come out after it, so the order of
    // assignment cannot be what decides the order of the lines.
    settings.per_game["0004000000F1A300"].hardware_rasterizer = true;
    // This entry is added last and must be written first, since the two keys first differ at "2"
    // against "3". It has no field set, yet its header has to appear, or the entry would be lost
    // on the next read.
    settings.per_game["0004000000F1A200"] = GameSettings{};
    std::string text = serialized(settings);
    EXPECT_THAT(text, HasSubstr("[enhancements]\n"
                                "\n"
                                "[per_game.0004000000F1A200]\n"
                                "\n"
                                "[per_game.0004000000F1A300]\n"
                                "hardware_rasterizer = true\n"
                                "layout = \"large_top\"\n"
                                "depth_3d = 30\n"
                                "recompiled = false\n"));
    // The document ends right after the last field, with no blank line as there is between tables.
    EXPECT_TRUE(text.ends_with("recompiled = false\n"));
    // The closing bracket matters in this search: "[per_game.0004..." does not contain
    // "[per_game]", so only the plain header would be found.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("[per_game]")));
}

TEST(SettingsDocument, RootLinesAfterTheTablesFollowBackgroundOpacity) {
    Settings settings = default_settings();
    settings.games = "/home/player/games";
    // A text that is set but empty still gets its line. Leaving it out would read back as a
    // background that was never set.
    settings.background = "";
    settings.camera_picture = "pic.png";
    settings.nickname = "Ana";
    // This is 2^64 - 1, about twice what a signed 64-bit integer can hold, so the number has to
    // stay unsigned all the way to the text.
    settings.console_id = std::numeric_limits<std::uint64_t>::max();
    auto lines = lines_of(serialized(settings));
    // The highest index used below is 33, so at least 34 lines are needed before any of them is
    // looked at.
    ASSERT_GE(lines.size(), 34u);
    EXPECT_EQ(lines[0], "games = \"/home/player/games\"");
    EXPECT_EQ(lines[22], "background = \"\"");
    EXPECT_EQ(lines[23], "background_opacity = 0.35");
    EXPECT_EQ(lines[24], "camera = \"Webcam\"");
    EXPECT_EQ(lines[25], "camera_picture = \"pic.png\"");
    EXPECT_EQ(lines[27], "nickname = \"Ana\"");
    EXPECT_EQ(lines[28], "console_id = 18446744073709551615");
    EXPECT_EQ(lines[32], "");
    // The root lines must all stand before the first header. In TOML a line below "[keys]" belongs
    // to that table, so a root field written there would be read as an unknown key and lost.
    EXPECT_EQ(lines[33], "[keys]");
}

// What one document reads as. `check` looks at the record; `error` is a part
// of the reading error when the document must be refused.
struct ReadCase {
    std::string name;
    std::string document;
    // May be null only when an error is expected, because run returns before calling it in that
    // case. A null function called for an accepted document would throw.
    std::function<void(const Settings&)> check;
    // Empty means that the document must be read. Cases that leave this member out of their braces
    // get the empty string and so take that path.
    std::string error;
};

// Judges one case. An ASSERT here leaves only this function, so the loop that calls it goes on
// with the next case, and the trace puts the name of the case into each failure.
void run(const ReadCase& c) {
    SCOPED_TRACE(c.name);
    auto settings = read_settings_text(c.document);
    if (!c.error.empty()) {
        // The error may be asked for only once the read is known to have failed, so this check has
        // to stop the case.
        ASSERT_FALSE(settings) << "read although it should not";
        EXPECT_THAT(settings.error().message, HasSubstr(c.error));
        return;
    }
    ASSERT_TRUE(settings) << settings.error().message;
    c.check(*settings);
}

// Ends in a newline so that a case can append its keys directly. Being a std::string, it also lets
// a case join it to a literal with a plus sign.
const std::string t300 = "[per_game.0004000000F1A300]\n";

TEST(SettingsDocument, ReadingEachKindOfValue) {
    // Each case takes one of two shapes. A check without an error text must be read, and a null
    // check with an error text must be refused with that text in the message.
    const ReadCase cases[] = {
        // Enumerations fall back, silently, and the rest is still read.
        {"a name in other case", "language = \"French\"\nscale = 3\n",
         [](const Settings& s) {
             // Names are matched by exact case, so "French" is not taken as French and the field
             // falls back to English. The scale on the next line shows that reading went on.
             EXPECT_EQ(s.language, Language::English);
             EXPECT_EQ(s.scale, 3u);
         }},
        {"a camera name in other case", "camera = \"picture\"\n",
         [](const Settings& s) { EXPECT_EQ(s.camera, CameraSetting::Webcam); }},
        {"a number for a name", "renderer = 1\n",
         [](const Settings& s) { EXPECT_EQ(s.renderer, RendererSetting::Vulkan); }},
        {"an array holding a name", "layout = [\"large_top\"]\n",
         [](const Settings& s) { EXPECT_EQ(s.layout, Layout::Stacked); }},
        {"a table naming the variant", "renderer = { opengl = {} }\nstereo = { anaglyph = [] }\n",
         [](const Settings& s) {
             // A table with one key names a variant when the value behind that key is empty,
             // whether it is {} or []. With a value inside, as in opengl = 1 of the next case, it
             // names nothing and the field falls back.
             EXPECT_EQ(s.renderer, RendererSetting::Opengl);
             EXPECT_EQ(s.stereo, StereoMode::Anaglyph);
         }},
        {"a table naming a variant with a value", "renderer = { opengl = 1 }\n",
         [](const Settings& s) { EXPECT_EQ(s.renderer, RendererSetting::Vulkan); }},
        {"a small number for a layout", "layout = 10\n",
         [](const Settings& s) { EXPECT_EQ(s.layout, Layout::Stacked); }},
        {"a name of another enumeration", "filter = \"north\"\nmicrophone = \"Computer\"\n",
         [](const Settings& s) {
             // "north" is a real name, but of an orientation. A name counts only for the
             // enumeration its field has, so the filter takes its own fallback.
             EXPECT_EQ(s.filter, ScreenFilter::Smooth);
             EXPECT_EQ(s.microphone, MicrophoneSetting::Computer);
         }},
        {"a layout beyond the signed range", "layout = 10000000000000000000\n", nullptr,
         "layout: expected a name, found the integer 10000000000000000000"},
        {"the same inside an array", "layout = [1, 10000000000000000000]\n", nullptr, "layout: expected a name"},
        // Per-game enumerations stay unset, and the entry's other keys count.
        {"a per-game name of another enumeration", t300 + "layout = \"north\"\nscale = 4\n",
         [](const Settings& s) {
             // at throws when the key is missing, so this line also checks that the entry was made
             // although one of its values could not be used.
             const GameSettings& g = s.per_game.at("0004000000F1A300");
             // Unset differs from the root fallback: a root layout that cannot be used becomes
             // Stacked, while here the game is left without a layout of its own.
             EXPECT_FALSE(g.layout);
             EXPECT_EQ(g.scale, 4u);
         }},
        {"a per-game number for a name", t300 + "layout = 5\nstereo = \"interlaced\"\n",
         [](const Settings& s) {
             const GameSettings& g = s.per_game.at("0004000000F1A300");
             EXPECT_FALSE(g.layout);
             EXPECT_EQ(g.stereo, StereoMode::Interlaced);
         }},
        {"a per-game layout beyond the signed range", t300 + "layout = 10000000000000000000\n", nullptr,
         "per_game.0004000000F1A300.layout: expected a name"},
        // Everything else is strict and refuses the whole document.
        {"a number as a string", "resolution = \"2\"\n", nullptr,
         "resolution: expected an unsigned 32-bit integer, found a string"},
        {"a number as a float", "resolution = 2.0\n", nullptr,
         "resolution: expected an unsigned 32-bit integer, found a float"},
        {"a negative number", "resolution = -1\n", nullptr,
         "resolution: expected an unsigned 32-bit integer, found the integer -1"},
        {"one past the 32-bit range", "depth_3d = 4294967296\n", nullptr, "depth_3d: expected an unsigned 32-bit"},
        {"a port past 16 bits", "room_port = 70000\n", nullptr,
         "room_port: expected an unsigned 16-bit integer, found the integer 70000"},
        {"a console id past 64 bits", "console_id = 18446744073709551616\n", nullptr,
         "console_id: expected an unsigned 64-bit integer"},
        {"a per-game number as a string", t300 + "resolution = \"2\"\n", nullptr,
         "per_game.0004000000F1A300.resolution: expected an unsigned 32-bit integer, found a string"},
        {"a per-game boolean as a number", t300 + "recompiled = 0\n", nullptr,
         "per_game.0004000000F1A300.recompiled: expected a boolean, found the integer 0"},
        {"a boolean as a string", "mute = \"true\"\n", nullptr, "mute: expected a boolean, found a string"},
        {"a text as a number", "nickname = 5\n", nullptr, "nickname: expected a string, found the integer 5"},
        {"a path as an array", "games = [\"a\"]\n", nullptr, "games: expected a string, found an array"},
        {"a volume as a string", "volume = \"loud\"\n", nullptr, "volume: expected a float, found a string"},
        {"keys as a string", "keys = \"x\"\n", nullptr, "keys: expected struct Keys, found a string"},
        {"pad as a boolean", "pad = true\n", nullptr, "pad: expected struct PadButtons, found a boolean"},
        {"a per-game entry as a string", "[per_game]\n0004000000F1A300 = \"x\"\n", nullptr,
         "per_game.0004000000F1A300: expected struct GameSettings, found a string"},
        {"per_game as an array", "per_game = []\n", nullptr, "per_game: expected a table"},
        {"enhancements as a string", "enhancements = \"x\"\n", nullptr, "enhancements: expected a table"},
        {"an enhancement as a string", "[enhancements]\n0004000000F1A300 = \"x\"\n", nullptr,
         "enhancements.0004000000F1A300: expected an array of strings, found a string"},
        {"an enhancement holding a number", "[enhancements]\n0004000000F1A300 = [\"a\", 1]\n", nullptr,
         "enhancements.0004000000F1A300: expected an array of strings, found an array holding the integer 1"},
        {"an odd key in an error path", "[per_game.\"a b\"]\nscale = true\n", nullptr,
         "per_game.\"a b\".scale: expected an unsigned 32-bit integer"},
        {"a syntax error", "volume = \n", nullptr, "line 1"},
        {"a key defined twice", "scale = 1\nscale = 2\n", nullptr, "defined twice"},
        // Floats: integers count, NaN keeps the default.
        {"a volume given as an integer", "volume = 0\nbackground_opacity = 1\n",
         [](const Settings& s) {
             // Whole numbers are accepted for float fields. Both 0 and 1 have exact float values,
             // so plain equality is enough.
             EXPECT_EQ(s.volume, 0.0f);
             EXPECT_EQ(s.background_opacity, 1.0f);
         }},
        {"a volume of nan", "volume = nan\nbackground_opacity = -nan\n",
         [](const Settings& s) {
             EXPECT_EQ(s.volume, 1.0f);
             // The pattern is that of 0.35f, the default opacity. Comparing bits leaves no room
             // for a value that is merely close, and the sign of the NaN makes no difference to
             // the result.
             EXPECT_EQ(std::bit_cast<std::uint32_t>(s.background_opacity), 0x3EB33333u);
         }},
        {"a volume beyond the float range", "volume = 1e300\nbackground_opacity = -1e39\n",
         [](const Settings& s) {
             // A number too large for a float becomes infinity instead of being refused or cut to
             // the largest float, and the sign is kept. The following case is the edge:
             // 3.4028235e38 still rounds to the largest float. The integer 2^128 - 1 in the case
             // after it rounds up to 2^128 and is infinity again, although it fits no 64-bit
             // integer.
             EXPECT_EQ(s.volume, std::numeric_limits<float>::infinity());
             EXPECT_EQ(s.background_opacity, -std::numeric_limits<float>::infinity());
         }},
        {"the largest float", "volume = 3.4028235e38\n",
         [](const Settings& s) { EXPECT_EQ(s.volume, std::numeric_limits<float>::max()); }},
        {"a huge integer volume", "volume = 340282366920938463463374607431768211455\n",
         [](const Settings& s) { EXPECT_EQ(s.volume, std::numeric_limits<float>::infinity()); }},
        // Keys matching no field, anywhere, are skipped with their values.
        {"unknown root keys", "speed = 3\nVolume = 0.5\n[extra]\nlayout = 10000000000000000000\n",
         [](const Settings& s) { EXPECT_TRUE(settings_equal(s, default_settings())); }},
        {"a root line under [pad]", "[pad]\nvolume = 0.5\n",
         [](const Settings& s) {
             // After the header the key means pad.volume, which matches no button. So neither the
             // root volume nor the pad may change.
             EXPECT_EQ(s.volume, 1.0f);
             EXPECT_EQ(s.pad, default_pad_buttons());
         }},
        {"unknown per-game keys", t300 + "speed = 3\nvolume = \"x\"\n",
         [](const Settings& s) { EXPECT_TRUE(game_settings_equal(s.per_game.at("0004000000F1A300"), {})); }},
        // Records in the forms the writer never makes.
        {"a per-game entry as an array",
         "[per_game]\n0004000000F1A300 = [false, 3, true, false, 1, \"top_only\", \"nowhere\", 2, true]\n",
         [](const Settings& s) {
             // An array fills the record by position, in declaration order. Counting from 0, false
             // goes to hardware_rasterizer, 3 to resolution, the 1 at position 4 to scale,
             // "top_only" at 5 to layout and the last true at 8 to integer_scale.
             const GameSettings& g = s.per_game.at("0004000000F1A300");
             // The field is optional, and an unset optional does not equal false. So this shows
             // that the false was really stored.
             EXPECT_EQ(g.hardware_rasterizer, false);
             EXPECT_EQ(g.resolution, 3u);
             EXPECT_EQ(g.scale, 1u);
             EXPECT_EQ(g.layout, Layout::TopOnly);
             EXPECT_FALSE(g.orientation);  // an unusable name stays unset
             EXPECT_FALSE(g.filter);       // a number is no name
             EXPECT_EQ(g.integer_scale, true);
             // As conditions these optionals ask whether a value is present, not whether it is
             // true. A recompiled field set to false would fail here too, as the array stops
             // before reaching it.
             EXPECT_FALSE(g.top_shape || g.recompiled);
         }},
        {"a per-game array with a bad number", "[per_game]\nX = [true, \"3\"]\n", nullptr,
         "per_game.X.resolution: expected an unsigned 32-bit integer, found a string"},
        {"a per-game array longer than the record",
         "[per_game]\nX = [true, 1, true, true, 1, 'stacked', 'north', 'smooth', true, 'console', 'off', 9, "
         "'korean', false, 'extra', 5]\n",
         [](const Settings& s) {
             // The record has 14 fields here: "korean" stands at position 12 and false at 13. The
             // two elements after them are dropped, whatever their type, and do not cause a
             // refusal.
             EXPECT_EQ(s.per_game.at("X").language, Language::Korean);
             EXPECT_EQ(s.per_game.at("X").recompiled, false);
         }},
        {"a per-game entry as a date-time", "[per_game]\nX = 1979-05-27\n",
         [](const Settings& s) { EXPECT_TRUE(game_settings_equal(s.per_game.at("X"), {})); }},
        // Texts are taken as they are.
        {"an empty games path is present", "games = \"\"\nnickname = \"  Ana \"\n",
         [](const Settings& s) {
             // An empty path and a missing one are different states. The presence check must come
             // first, because the next line looks into the optional.
             ASSERT_TRUE(s.games);
             EXPECT_TRUE(s.games->empty());
             // The spaces around the name are part of the text and are not trimmed.
             EXPECT_EQ(s.nickname, "  Ana ");
         }},
        {"the largest console id", "console_id = 18446744073709551615\n",
         [](const Settings& s) { EXPECT_EQ(s.console_id, std::numeric_limits<std::uint64_t>::max()); }},
        {"enhancements keep their list order", "[enhancements]\nB = [\"z\", \"a\"]\nA = []\n",
         [](const Settings& s) {
             // The order inside a list is data, so "z" stays before "a". The empty list of A still
             // makes an entry instead of counting as no key.
             EXPECT_EQ(s.enhancements.at("B"), (std::vector<std::string>{"z", "a"}));
             EXPECT_TRUE(s.enhancements.at("A").empty());
         }},
        {"only some root keys", "depth_3d = 0\nroom_port = 1\n",
         [](const Settings& s) {
             // Comparing the whole record shows that two present keys change two fields and
             // nothing else. The depth of 0 also has to survive as a value of its own and not be
             // taken for unset.
             Settings expected = default_settings();
             expected.depth_3d = 0;
             expected.room_port = 1;
             EXPECT_TRUE(settings_equal(s, expected));
         }},
    };
    for (const ReadCase& c : cases) run(c);
}

// What a read followed by a save gives back, or what the save alone writes.
TEST(SettingsDocument, RoundTrips) {
    struct Case {
        std::string name;
        std::string document;
        // An entry on one line must equal a complete line of the output. An entry that spans
        // several lines is looked for in the text as a whole.
        std::vector<std::string> written;  // lines the save must hold
        // Searched for anywhere in the output, so an entry has to be specific enough not to turn
        // up inside another key or value.
        std::vector<std::string> absent;   // texts it must not
    };
    const Case cases[] = {
        {"an integer volume comes back as a float", "volume = 1\n", {"volume = 1.0"}, {}},
        {"the largest console id", "console_id = 18446744073709551615\n", {"console_id = 18446744073709551615"}, {}},
        {"an empty games path", "games = \"\"\n", {"games = \"\""}, {}},
        {"unknown keys are gone", "speed = 3\n[extra]\na = 1\n[keys]\nturbo = \"KeyT\"\n", {}, {"speed", "extra", "turbo"}},
        {"an unusable root name becomes the fallback", "layout = \"north\"\n", {"layout = \"stacked\""}, {}},
        {"an unusable per-game name is gone",
         t300 + "layout = \"north\"\n",
         {"[per_game.0004000000F1A300]"},
         {"layout = \"north\""}},
        {"a per-game table with no field", t300, {"[per_game.0004000000F1A300]"}, {"[per_game]"}},
        {"other spellings of a title key are kept", "[per_game.4000000F1A300]\n[per_game.0004000000f1a300]\nscale = 1\n",
         {"[per_game.0004000000f1a300]", "[per_game.4000000F1A300]"}, {}},
        {"one enhancement", "[enhancements]\n0004000000F1A300 = [\"a\"]\n", {"0004000000F1A300 = [\"a\"]"}, {}},
        {"two enhancements", "[enhancements]\n0004000000F1A300 = [\"a\", 'b']\n",
         {"0004000000F1A300 = [\n    \"a\",\n    \"b\",\n]"}, {}},
        {"a windows path", "games = 'C:\\Games'\n", {"games = 'C:\\Games'"}, {}},
        {"a path with a backslash and a single quote", "background = \"C:\\\\Player's\"\n",
         {"background = '''C:\\Player's'''"}, {}},
        {"a tenth", "volume = 0.1\n", {"volume = 0.1"}, {}},
        {"a negative zero opacity", "background_opacity = -0.0\n", {"background_opacity = -0.0"}, {}},
        {"records given as arrays", "keys = [\"KeyQ\"]\n", {"a = \"KeyQ\"", "b = \"KeyZ\""}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto first = read_settings_text(c.document);
        // Unlike in run, this assertion leaves the whole test, so the cases after a refused
        // document are not tried.
        ASSERT_TRUE(first) << first.error().message;
        std::string text = serialized(*first);
        auto lines = lines_of(text);
        for (const std::string& line : c.written) {
            if (line.find('\n') != std::string::npos) {
                // The added newline ties the end of the block to the end of a line. Without it, a
                // closing bracket followed by more text would also match.
                EXPECT_THAT(text, HasSubstr(line + "\n"));
            } else {
                // Equality with a whole line is stricter than a search in the text: "volume = 0.1"
                // would be found inside "volume = 0.15" but is not equal to it.
                EXPECT_THAT(lines, ::testing::Contains(line));
            }
        }
        for (const std::string& gone : c.absent) EXPECT_THAT(text, ::testing::Not(HasSubstr(gone)));
        // What was written reads back as the same record and writes the same text.
        auto second = read_settings_text(text);
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_TRUE(settings_equal(*first, *second));
        // The first save may change the spelling, as with "volume = 1" becoming "volume = 1.0".
        // From then on the text has to stay the same, or each save would alter an untouched file.
        EXPECT_EQ(serialized(*second), text);
    }
}

TEST(SettingsDocument, PathsThatAreNotUtf8AreNotWritten) {
    Settings settings = default_settings();
    // The byte 0xFF occurs nowhere in valid UTF-8, while a POSIX path may hold it. The writer has
    // to refuse such a path, since TOML text must be UTF-8.
    settings.camera_picture = std::filesystem::path("/pictures/\xFF.png");
    auto text = serialize_settings(settings);
    ASSERT_FALSE(text);
    // The message has to name the field, so that it is clear which of the many settings stopped
    // the save.
    EXPECT_THAT(text.error().message, HasSubstr("camera_picture"));
    EXPECT_THAT(text.error().message, HasSubstr("not valid UTF-8"));

    // Starting from the defaults again leaves one bad text at a time. Otherwise the refusal could
    // still come from the earlier field.
    settings = default_settings();
    // Keys are written as text too, so the encoding rule covers them as well as values.
    settings.enhancements["\xFF"] = {"a"};
    EXPECT_FALSE(serialize_settings(settings));
    settings = default_settings();
    // 0xC3 opens a two-byte character and nothing follows it. The text is cut short, not made of
    // an impossible byte as above.
    settings.nickname = "\xC3";
    EXPECT_FALSE(serialize_settings(settings));
}

TEST(SettingsDocument, OddTextsAndKeysSurviveARoundTrip) {
    Settings settings = default_settings();
    // With both kinds of quote in it, the text cannot simply be put between either of them.
    settings.nickname = "a\"b'c";
    settings.room_name = "line one\nline two";
    // The last character is a control character, which TOML allows only as an escape inside a
    // string.
    settings.room_address = "tab\there\x01";
    // The key needs quotes because of its spaces. The three single quotes would end a literal
    // string of the ''' form early, so the writer has to choose another form for them.
    settings.enhancements["key with spaces"] = {"x\\y", "'''"};
    settings.per_game["\"quoted\""].scale = 7;
    // An empty key is valid in TOML only when quoted, and indexing with it creates a normal entry
    // that must not vanish.
    settings.per_game[""].stereo = StereoMode::SideBySide;
    std::string text = serialized(settings);
    auto back = read_settings_text(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    EXPECT_TRUE(settings_equal(*back, settings)) << text;
}

}  // namespace

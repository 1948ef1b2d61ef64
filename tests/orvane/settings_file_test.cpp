// Where the settings file lies, the one-time migration to the place the
// variable names, loading with its bad copy, and saving. Every test points
// the known-folder variables into a temporary folder of its own.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvane/settings/compare.h"
#include "orvane/settings/document.h"
#include "orvane/settings/file.h"
#include "platform/file.h"
#include "testkit/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane::settings;
using ::testing::HasSubstr;

// Gives a marker instead of failing when the file cannot be read. A missing file then shows up in
// a comparison as "(unreadable)" beside the expected text.
std::string contents(const fs::path& path) {
    auto text = platform::read_text_file(path);
    return text.value_or("(unreadable)");
}

class SettingsFile : public ::testing::Test {
protected:
    // Must stay the first member. Members are built in the order they are declared, and the
    // variables below take their paths from this folder.
    testkit::TempDir dir;
    testkit::ScopedEnv appdata{"APPDATA", (dir / "appdata").string()};
    // Tests that clear APPDATA and HOME to have no place at all rely on this one being unset
    // already. A value from the surrounding environment would lead them to a real folder.
    testkit::ScopedEnv xdg{"XDG_DATA_HOME", std::nullopt};
    testkit::ScopedEnv home{"HOME", (dir / "home").string()};
    // Each test starts with no chosen place, so the default one is used until a test names
    // another.
    testkit::ScopedEnv chosen{settings_path_variable, std::nullopt};
    testkit::LogCapture log{"trace"};

    // Spelled out by hand instead of asking default_settings_path, so that the tests do not take
    // their expected path from the code they check.
    fs::path default_file() const { return dir / "appdata" / "fennix-clash" / "settings.toml"; }

    // The capture keeps adding up during a test. A loop that expects an exact number of messages
    // per case has to clear the log first.
    std::vector<std::string> warnings() const { return log.messages("orvane::settings"); }

    // Takes the text without checking the result, which relies on the defaults being writable.
    std::string default_text() const { return *serialize_settings(default_settings()); }

    // Changes a single field. The default nickname is empty, so any name read back proves that a
    // file was used and not the defaults.
    static Settings with_nickname(std::string_view name) {
        Settings settings = default_settings();
        settings.nickname = name;
        return settings;
    }
};

TEST_F(SettingsFile, DefaultPlaceFollowsTheKnownFolder) {
    struct Case {
        std::string name;
        std::optional<std::string> appdata, xdg, home;
        // Absent when no variable gives a usable folder, and then no path may come back either.
        std::optional<std::string> expected;  // relative to the temporary folder
    };
    // The first variable that is set and not empty wins. HOME alone gets .local/share added, while
    // the other two name the data folder directly.
    const Case cases[] = {
        {"APPDATA first", "a", "x", "h", "a/fennix-clash/settings.toml"},
        {"then XDG_DATA_HOME", std::nullopt, "x", "h", "x/fennix-clash/settings.toml"},
        {"an empty variable is unset", "", "", "h", "h/.local/share/fennix-clash/settings.toml"},
        {"none usable", "", std::nullopt, std::nullopt, std::nullopt},
    };
    // Unset and empty values pass through unchanged. Joining an empty one to the temporary folder
    // would turn it into a usable path and defeat the case that needs it empty.
    auto under = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
        if (!v || v->empty()) return v;
        return (dir / *v).string();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedEnv a{"APPDATA", under(c.appdata)};
        testkit::ScopedEnv x{"XDG_DATA_HOME", under(c.xdg)};
        testkit::ScopedEnv h{"HOME", under(c.home)};
        auto path = default_settings_path();
        // When this holds, a path means that an expected path exists too, so the one below can be
        // dereferenced.
        ASSERT_EQ(path.has_value(), c.expected.has_value());
        if (path) {
            EXPECT_EQ(*path, dir / *c.expected);
        }
        // Without the variable the file used is the default one.
        EXPECT_EQ(settings_path(), path);
    }
}

TEST_F(SettingsFile, BadCopyNames) {
    // The extension is replaced by .toml.bad, or added if there is none: my.conf becomes
    // my.toml.bad. A dot in a folder name does not count, and neither does a leading one, so
    // .hidden has no extension and keeps its whole name.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/settings.toml", "/a/settings.toml.bad"},
        {"/a/settings", "/a/settings.toml.bad"},
        {"/a/my.conf", "/a/my.toml.bad"},
        {"/a.d/settings", "/a.d/settings.toml.bad"},
        {"/a/.hidden", "/a/.hidden.toml.bad"},
    };
    for (const auto& [path, bad] : cases) EXPECT_EQ(bad_copy_path(path), fs::path(bad)) << path;
}

TEST_F(SettingsFile, AnEmptyFileIsTheDefaultsQuietly) {
    // An empty file is a valid document without keys. It must not be mistaken for a damaged one,
    // which would bring a warning and a copy.
    dir.write("appdata/fennix-clash/settings.toml", "");
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(fs::exists(bad_copy_path(default_file())));
}

TEST_F(SettingsFile, AnUnusableFileIsKeptAsideBeforeTheDefaults) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string cause;
    };
    // The cases fail at different stages: syntax, encoding, the type of a value, and the meaning
    // of a key name. The nickname in some of them would show up in the result if a refused file
    // were used in part.
    const Case cases[] = {
        {"not TOML", "volume = = 2\nnickname = \"Ana\"\n", "line 1"},
        {"not UTF-8", "nickname = \"\xFF\xFE\"\n", "not valid UTF-8"},
        {"a wrong value", "nickname = \"Ana\"\nvolume = \"loud\"\n", "volume: expected a float, found a string"},
        {"a bad binding", "[keys]\na = \"keyx\"\n", "keys.a"},
    };
    fs::path bad = dir / "appdata" / "fennix-clash" / "settings.toml.bad";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the messages of earlier cases would still be there, and the count of one
        // below would fail from the second case on.
        log.clear();
        // Writes over the file of the case before, while its bad copy stays. So from the second
        // case on the copy has to be replaced.
        dir.write("appdata/fennix-clash/settings.toml", c.bytes);
        EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
        // The copy holds the original bytes, replacing an older copy; the
        // file itself is left for the next save.
        EXPECT_EQ(contents(bad), c.bytes);
        EXPECT_EQ(contents(default_file()), c.bytes);
        auto messages = warnings();
        ASSERT_EQ(messages.size(), 1u);
        // Together the three checks pin the whole warning: the file, the reason, and where the
        // copy lies.
        EXPECT_THAT(messages[0], HasSubstr("could not read " + default_file().string() + ", "));
        EXPECT_THAT(messages[0], HasSubstr(c.cause));
        EXPECT_THAT(messages[0], HasSubstr(", using the defaults, it is kept as " + bad.string()));
        // The copy must be complete under its final name, with no temporary file left next to it.
        EXPECT_FALSE(fs::exists(bad.string() + ".new"));
    }
}

TEST_F(SettingsFile, AnUnreadableFileIsKeptAsideToo) {
    fs::path file = dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    // Takes away every permission, so the file exists but opening it fails for an ordinary user.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // The super-user reads any file, so the check runs in a child process
    // that gives up its rights first.
    auto check = [&] {
        // The group has to go first, because a process that has given up its user rights may no
        // longer change its group. Exit code 2 keeps a failed change apart from a failed check.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        // The results are gathered in plain variables, since a failed expectation in the child
        // would not reach the parent. Only the exit code does.
        bool defaults = settings_equal(load_settings(), default_settings());
        auto messages = warnings();
        bool warned = messages.size() == 1 &&
                      messages[0].find("could not read " + file.string() + ", Permission denied, using the defaults") !=
                          std::string::npos;
        // Ends the child at once without running destructors, so the fixture objects it shares
        // with the parent are not torn down a second time.
        std::_Exit(defaults && warned ? 0 : 1);
    };
    // The statement runs in a child process, and the test passes only if that child exits with 0.
    // The parent keeps its own rights.
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
    ::chmod(file.c_str(), 0644);
}

TEST_F(SettingsFile, AnEmptyVariableIsUnset) {
    // Set but empty has to act like unset. Taken literally it would be an empty path, and the file
    // in the default place would be ignored.
    testkit::ScopedEnv empty{settings_path_variable, ""};
    EXPECT_EQ(settings_path(), default_file());
    dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    EXPECT_EQ(load_settings().nickname, "Ana");
}

TEST_F(SettingsFile, TheDefaultFileMovesToTheChosenPlaceOnce) {
    dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    // Neither of the two folders exists yet, so the migration has to create both before it can
    // copy.
    fs::path chosen_file = dir / "elsewhere" / "deep" / "mine.toml";
    testkit::ScopedEnv named{settings_path_variable, chosen_file.string()};
    EXPECT_EQ(load_settings().nickname, "Ana");
    // The copy holds the same bytes, not a document written anew, which would contain all the
    // other settings as well. The default file stays where it was.
    EXPECT_EQ(contents(chosen_file), "nickname = \"Ana\"\n");
    EXPECT_EQ(contents(default_file()), "nickname = \"Ana\"\n");
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(fs::exists(chosen_file.string() + ".new"));

    // From now on the chosen file is used as it is; the default one is not
    // copied again.
    ASSERT_TRUE(save_settings(with_nickname("Bo")));
    // A second migration would bring "Ana" back over the saved name.
    EXPECT_EQ(load_settings().nickname, "Bo");
    EXPECT_EQ(contents(default_file()), "nickname = \"Ana\"\n");
}

TEST_F(SettingsFile, WhenTheMigrationCannotCopy) {
    dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    dir.write("blocker", "a file, not a folder");
    // The parent of this path is a regular file, so no folder can be made there and the copy is
    // bound to fail.
    fs::path chosen_file = dir / "blocker" / "settings.toml";
    testkit::ScopedEnv named{settings_path_variable, chosen_file.string()};
    // A failed migration does not fall back to reading the default file: the nickname stored there
    // must not appear.
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    auto messages = warnings();
    // Only the first message is pinned. Others may follow it, so the count is a lower bound.
    ASSERT_GE(messages.size(), 1u);
    EXPECT_THAT(messages[0], HasSubstr("could not migrate settings from " + default_file().string() + " to " +
                                       chosen_file.string() + ", "));
    EXPECT_EQ(contents(default_file()), "nickname = \"Ana\"\n");
}

TEST_F(SettingsFile, NoMigrationWhenThereIsNothingToCarryOver) {
    struct Case {
        std::string name;
        // Lays out the default place, given the temporary folder and the default file.
        std::function<void(const testkit::TempDir&, const fs::path&)> prepare;
    };
    const Case cases[] = {
        {"no default file", [](const testkit::TempDir&, const fs::path&) {}},
        {"the default place is a folder",
         [](const testkit::TempDir&, const fs::path& file) { fs::create_directories(file); }},
        {"the default place is a link",
         [](const testkit::TempDir& root, const fs::path& file) {
             // The link leads to settings that could be read. That nothing is copied therefore
             // comes from its being a link and not from a missing or broken target.
             root.write("real.toml", "nickname = \"Ana\"\n");
             fs::create_directories(file.parent_path());
             fs::create_symlink(root / "real.toml", file);
         }},
    };
    fs::path chosen_file = dir / "chosen" / "settings.toml";
    testkit::ScopedEnv named{settings_path_variable, chosen_file.string()};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the layout of the case before. A link is removed as a link, so the file it names
        // outside this folder is left alone.
        fs::remove_all(dir / "appdata");
        c.prepare(dir, default_file());
        EXPECT_EQ(settings_path(), chosen_file);
        // Not even the parent folder may appear. With nothing to copy, asking for the path must
        // leave no trace on the disk.
        EXPECT_FALSE(fs::exists(dir / "chosen"));
        EXPECT_TRUE(warnings().empty());
    }
}

TEST_F(SettingsFile, TheDefaultFileNamedDifferentlyIsNotCopied) {
    dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    // Names the default file in another way. The "." makes the two paths unequal when compared
    // part by part, although they lead to the same file.
    std::string spelled = (dir / "appdata").string() + "//fennix-clash/./settings.toml";
    testkit::ScopedEnv named{settings_path_variable, spelled};
    // The path comes back as it was given, without being tidied.
    EXPECT_EQ(settings_path(), fs::path(spelled));
    EXPECT_EQ(load_settings().nickname, "Ana");
    EXPECT_TRUE(warnings().empty());
    // The settings file has to be the only entry, which rules out a bad copy and a leftover
    // temporary file in one check.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "appdata" / "fennix-clash"), fs::directory_iterator{}), 1);
}

TEST_F(SettingsFile, AFolderAtTheChosenPlace) {
    fs::path folder = dir / "a-folder";
    fs::create_directories(folder);
    dir.write("a-folder/inside", "x");
    // A usable default file is present on purpose. A folder at the chosen place must not be filled
    // from it, nor may its nickname be read instead.
    dir.write("appdata/fennix-clash/settings.toml", "nickname = \"Ana\"\n");
    testkit::ScopedEnv named{settings_path_variable, folder.string()};
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    EXPECT_TRUE(warnings().empty());
    // A bad copy is made for files that fail to read. A folder has no content to keep, so loading
    // passes over it silently.
    EXPECT_FALSE(fs::exists(bad_copy_path(folder)));

    auto saved = save_settings(default_settings());
    EXPECT_FALSE(saved);
    auto messages = warnings();
    ASSERT_EQ(messages.size(), 1u);
    // The path stands in the message twice, once as the goal of the save and once at the start of
    // the error's own text.
    EXPECT_EQ(messages[0], "could not save the settings to " + folder.string() + ", " + folder.string() +
                               ", not a regular file");
    // What was there is as it was, and no temporary file is left beside it.
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(contents(folder / "inside"), "x");
    EXPECT_FALSE(fs::exists(folder.string() + ".new"));
}

TEST_F(SettingsFile, APipeAtTheSettingsPathIsNeitherReadNorReplaced) {
    // Reading a pipe would block the start; replacing it would destroy it.
    fs::create_directories(default_file().parent_path());
    // No process has the other end open. If loading opened the pipe for reading, it would wait
    // there and the test would hang instead of failing.
    ASSERT_EQ(::mkfifo(default_file().c_str(), 0644), 0);
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    EXPECT_TRUE(warnings().empty());
    EXPECT_FALSE(save_settings(default_settings()));
    // Loading added nothing to the log, so this one message comes from the refused save.
    EXPECT_EQ(warnings().size(), 1u);
    EXPECT_EQ(fs::status(default_file()).type(), fs::file_type::fifo);
}

TEST_F(SettingsFile, NoPlaceAtAll) {
    // XDG_DATA_HOME and the variable for the chosen place are already unset by the fixture, so
    // these two leave nothing to build a path from.
    testkit::ScopedEnv a{"APPDATA", std::nullopt};
    testkit::ScopedEnv h{"HOME", std::nullopt};
    EXPECT_FALSE(settings_path());
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    auto saved = save_settings(with_nickname("Ana"));
    // Having no place is not an error. The result holds two layers: the save succeeded, and the
    // path inside it is absent because nothing was written.
    ASSERT_TRUE(saved);
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(SettingsFile, SavingWritesTheWholeDocumentThroughATemporaryFile) {
    auto saved = save_settings(default_settings());
    ASSERT_TRUE(saved) << saved.error().message;
    // A successful save reports the path it wrote to.
    EXPECT_EQ(*saved, default_file());
    std::string first = contents(default_file());
    EXPECT_EQ(first, default_text());
    // Saving over an existing file has to work like the first save and give the same bytes.
    ASSERT_TRUE(save_settings(default_settings()));
    EXPECT_EQ(contents(default_file()), first);
    EXPECT_FALSE(fs::exists(default_file().string() + ".new"));
    EXPECT_TRUE(warnings().empty());
    // A leftover temporary file from a crash does not get in the way.
    dir.write("appdata/fennix-clash/settings.toml.new", "half a fi");
    ASSERT_TRUE(save_settings(with_nickname("Ana")));
    EXPECT_EQ(load_settings().nickname, "Ana");
    EXPECT_FALSE(fs::exists(default_file().string() + ".new"));
}

TEST_F(SettingsFile, AFailedSaveLeavesTheFileAsItWas) {
    ASSERT_TRUE(save_settings(with_nickname("Ana")));
    std::string before = contents(default_file());
    Settings settings = default_settings();
    // The byte is not valid UTF-8, so the settings cannot be turned into text, although the place
    // itself can be written.
    settings.games = fs::path("/games/\xFF");
    auto saved = save_settings(settings);
    ASSERT_FALSE(saved);
    auto messages = warnings();
    ASSERT_EQ(messages.size(), 1u);
    // After the path comes the name of the field at fault, taken over from the error.
    EXPECT_THAT(messages[0], HasSubstr("could not save the settings to " + default_file().string() + ", games"));
    EXPECT_EQ(contents(default_file()), before);
    EXPECT_FALSE(fs::exists(default_file().string() + ".new"));
}

TEST_F(SettingsFile, ALinkAtTheSettingsPathStaysALink) {
    struct Case {
        std::string name;
        // A relative text is resolved from the folder that holds the link. Two steps up from
        // appdata/fennix-clash is the temporary folder, so "../../store/rel.toml" leads to
        // store/rel.toml there.
        std::string link_text;     // what the link holds
        std::string target;        // the file it names, relative to the temporary folder
    };
    const Case cases[] = {
        {"an absolute link", (dir / "store" / "real.toml").string(), "store/real.toml"},
        {"a relative link", "../../store/rel.toml", "store/rel.toml"},
        {"a dangling link to a new folder", "../../new/made.toml", "new/made.toml"},
    };
    fs::create_directories(default_file().parent_path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the link of the case before and not the file behind it.
        fs::remove(default_file());
        // The dangling case gets no target, and its folder is missing too, so the save has to
        // create both.
        if (c.name.find("dangling") == std::string::npos) dir.write(c.target, "nickname = \"Old\"\n");
        fs::create_symlink(c.link_text, default_file());
        EXPECT_EQ(load_settings().nickname, c.name.find("dangling") == std::string::npos ? "Old" : "");
        ASSERT_TRUE(save_settings(with_nickname("New")));
        // symlink_status looks at the link itself. Plain status would follow it and report a
        // regular file even while the link is in place.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(default_file())));
        // The text must be exactly as before. A relative link turned into an absolute one would
        // still work here but would break once the folders are moved.
        EXPECT_EQ(fs::read_symlink(default_file()), fs::path(c.link_text));
        EXPECT_EQ(load_settings().nickname, "New");
        EXPECT_EQ(contents(dir / c.target), *serialize_settings(with_nickname("New")));
        // The temporary file belongs beside the target, so that is where a leftover would be.
        EXPECT_FALSE(fs::exists(dir / (c.target + ".new")));
    }
    EXPECT_TRUE(warnings().empty());
}

TEST_F(SettingsFile, ALoopOfLinksIsAFailedSave) {
    fs::create_directories(default_file().parent_path());
    fs::path other = default_file().parent_path() / "other.toml";
    fs::create_symlink(other, default_file());
    // Each link now names the other, so following either of them never reaches a file.
    fs::create_symlink(default_file(), other);
    EXPECT_TRUE(settings_equal(load_settings(), default_settings()));
    EXPECT_FALSE(save_settings(default_settings()));
    auto messages = warnings();
    // The log was not cleared after loading, so a count of one shows that the load was silent and
    // only the save gave a warning.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_THAT(messages[0], HasSubstr("too many levels of symbolic links"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(default_file())));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(other)));
}

}  // namespace

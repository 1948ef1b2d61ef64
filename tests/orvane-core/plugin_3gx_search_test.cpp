// Where a booting title's 3GX plugin is looked for, and in which order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin_3gx_fixture.h"

namespace {

using namespace plugin_test;
using namespace orvane_core::plugin_3gx_loader;

// Checks which plugin files are tried for a booting title, in which order, and when no search
// takes place. The order is read from the log: a file holding this junk is refused with a warning
// that names its path, so a row of junk files leaves a row of warnings, while a good plugin ends
// the search and leaves its path in plugin_path. The tests place such files under the data folder
// and its SD card folder, set the load parameters if needed, and call find. A loaded plugin has to
// be unloaded before the same title can search again.
const Bytes junk = testkit::to_bytes("not a plugin");

Bytes good_plugin() { return testkit::build_3gx(testkit::Plugin3gxSpec{}).bytes; }

// The paths of the warnings "<what> <path> was not loaded: ...", in order.
std::vector<std::string> refused(const testkit::LogCapture& log, const std::string& what) {
    std::vector<std::string> paths;
    const std::string prefix = what + " ";
    for (const std::string& message : log.messages(log_target)) {
        const std::size_t end = message.find(" was not loaded: ");
        // The prefix must stand at the very start of the message, so "3GX plugin" does not also
        // pick up the warnings for configured or default plugins.
        if (message.rfind(prefix, 0) == 0 && end != std::string::npos) {
            paths.push_back(message.substr(prefix.size(), end - prefix.size()));
        }
    }
    return paths;
}

// A title filter of 0 lets the path apply to whatever title is booting.
void configure(PluginTitle& t, std::string path, std::uint32_t title_filter = 0) {
    t.machine.plugin_loader.load_path = std::move(path);
    t.machine.plugin_loader.title_low_id = title_filter;
    t.machine.plugin_loader.load_parameters_set = true;
}

TEST(Plugin3gxSearch, ConfiguredPathTriesEachCandidateOnceInPathOrder) {
    PluginTitle t;
    testkit::LogCapture log;
    for (const char* at : {"user/sdmc/luma/plugins/x.3gx", "luma/plugins/x.3gx", "user/sdmc/plugins/x.3gx"}) {
        t.write(at, junk);
    }
    // The only good file is the second candidate, so one refusal is expected and the two junk
    // files on the SD card must not be reached.
    t.write("plugins/x.3gx", good_plugin());
    configure(t, "/luma/plugins/x.3gx");
    EXPECT_EQ(t.find(), 0x06FFF000u);
    EXPECT_EQ(refused(log, "configured 3GX plugin"),
              (std::vector<std::string>{(t.data() / "luma/plugins/x.3gx").string()}));
    EXPECT_EQ(t.machine.plugin_loader.plugin_path, (t.data() / "plugins/x.3gx").string());
    // A successful load uses up the request, while the failed search below leaves it set.
    EXPECT_FALSE(t.machine.plugin_loader.load_parameters_set);

    // With nothing loadable every candidate is tried once, in path order,
    // and a second search after an unload no longer uses the path.
    unload_3gx_plugin(t.machine);
    t.write("plugins/x.3gx", junk);
    log.clear();
    // Backslashes and the "." part must lead to the same four candidates: the path with and
    // without its leading "luma", first in the data folder and then on the SD card.
    configure(t, "luma\\plugins\\.\\x.3gx");
    EXPECT_FALSE(t.find().has_value());
    EXPECT_EQ(refused(log, "configured 3GX plugin"),
              (std::vector<std::string>{(t.data() / "luma/plugins/x.3gx").string(),
                                        (t.data() / "plugins/x.3gx").string(),
                                        (t.sdmc() / "luma/plugins/x.3gx").string(),
                                        (t.sdmc() / "plugins/x.3gx").string()}));
    EXPECT_TRUE(t.machine.plugin_loader.load_parameters_set);

    t.write("plugins/x.3gx", good_plugin());
    ASSERT_TRUE(t.find().has_value());
    unload_3gx_plugin(t.machine);
    log.clear();
    // The good file is still there, but the load above cleared the request and this file is
    // neither a title plugin nor the default.
    EXPECT_FALSE(t.find().has_value());
    EXPECT_TRUE(refused(log, "configured 3GX plugin").empty());
}

TEST(Plugin3gxSearch, ConfiguredPathForAnotherTitleIsNotUsed) {
    PluginTitle t;
    testkit::LogCapture log;
    t.write("plugins/x.3gx", junk);
    configure(t, "/plugins/x.3gx", 0x1234);
    EXPECT_FALSE(t.find().has_value());
    EXPECT_TRUE(refused(log, "configured 3GX plugin").empty());
    // The filter now equals the low half of the title ID 0004000000F1A200. The single refusal
    // proves that the path is used this time, and that candidates which do not exist give no
    // warning.
    configure(t, "/plugins/x.3gx", 0xF1A200);
    EXPECT_FALSE(t.find().has_value());
    EXPECT_EQ(refused(log, "configured 3GX plugin").size(), 1u);
}

TEST(Plugin3gxSearch, ConfiguredPathsThatLeaveTheFoldersOpenNothing) {
    // The paths climb out directly, after a folder that cancels one step, with backslashes, and by
    // two steps back into "user". The files placed outside are good plugins, so following any of
    // these paths to one of them would show as a load.
    for (const char* configured : {"../x.3gx", "/luma/../../x.3gx", "a\\..\\..\\x.3gx", "../../user/x.3gx"}) {
        PluginTitle t;
        testkit::LogCapture log;
        // Beside the data folder, and beside the SD card.
        t.write(t.dir / "x.3gx", good_plugin());
        t.write("user/x.3gx", good_plugin());
        configure(t, configured);
        EXPECT_FALSE(t.find().has_value()) << configured;
        EXPECT_FALSE(t.machine.plugin_loader.loaded) << configured;
        // The warning quotes the path as it was configured, before any clean-up of its separators.
        EXPECT_TRUE(log.contains(std::string{"configured 3GX plugin "} + configured +
                                 " was not loaded: the path leaves the SD card and data folders"))
            << configured;
    }
}

TEST(Plugin3gxSearch, FifoAtTheConfiguredPathIsSkipped) {
    PluginTitle t;
    fs::create_directories(t.data() / "luma/plugins");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a search
    // that opened it could hang the test.
    ASSERT_EQ(::mkfifo((t.data() / "luma/plugins/x.3gx").c_str(), 0600), 0);
    t.write("plugins/x.3gx", good_plugin());
    configure(t, "/luma/plugins/x.3gx");
    EXPECT_EQ(t.find(), 0x06FFF000u);
    EXPECT_EQ(t.machine.plugin_loader.plugin_path, (t.data() / "plugins/x.3gx").string());
}

TEST(Plugin3gxSearch, TitleFolderPluginsInPathOrderThenTheDefault) {
    PluginTitle t;
    testkit::LogCapture log;
    const fs::path folder = t.sdmc() / "luma/plugins/0004000000F1A200";
    t.write(folder / "B.3GX", junk);
    t.write(folder / "a.3gx", junk);
    // The text file and the file named just ".3gx" hold good plugins, so accepting either would
    // load it and change the result. The second has no extension in the sense of std::filesystem,
    // since its only dot comes first.
    t.write(folder / "notes.txt", good_plugin());
    t.write(folder / ".3gx", good_plugin());
    fs::create_directories(folder / "dir.3gx");
    ASSERT_EQ(::mkfifo((folder / "pipe.3gx").c_str(), 0600), 0);
    t.write("plugins/0004000000F1A200/c.3Gx", junk);
    t.write("plugins/default.3gx", good_plugin());
    EXPECT_EQ(t.find(), 0x06FFF000u);
    // The data folder's title folder comes before the SD card's, and "B" sorts before "a" because
    // upper case comes first in byte order. The extension matches in any case, and the folder and
    // the FIFO are passed over without a warning.
    EXPECT_EQ(refused(log, "3GX plugin"),
              (std::vector<std::string>{(t.data() / "plugins/0004000000F1A200/c.3Gx").string(),
                                        (folder / "B.3GX").string(), (folder / "a.3gx").string()}));
    EXPECT_EQ(t.machine.plugin_loader.plugin_path, (t.data() / "plugins/default.3gx").string());

    // A title plugin that loads keeps the default from being tried.
    unload_3gx_plugin(t.machine);
    t.write(folder / "a.3gx", good_plugin());
    // The default is junk now, so trying it would leave a warning.
    t.write("plugins/default.3gx", junk);
    log.clear();
    EXPECT_EQ(t.find(), 0x06FFF000u);
    EXPECT_EQ(t.machine.plugin_loader.plugin_path, (folder / "a.3gx").string());
    EXPECT_TRUE(refused(log, "default 3GX plugin").empty());
}

TEST(Plugin3gxSearch, NothingIsLookedForWhenSwitchedOffLoadedOrNoGame) {
    struct Case {
        const char* name;
        std::function<void(PluginTitle&)> change;
    };
    const Case cases[] = {
        {"option off", [](PluginTitle& t) { t.machine.config.plugins_3gx_enabled = false; }},
        {"plg:ldr off", [](PluginTitle& t) { t.machine.plugin_loader.enabled = false; }},
        {"already loaded", [](PluginTitle& t) { t.machine.plugin_loader.loaded = true; }},
        {"no data folder", [](PluginTitle& t) { t.machine.config.data_folder.reset(); }},
    };
    // Each case spoils one condition on a fresh title that has a loadable default plugin.
    for (const Case& c : cases) {
        PluginTitle t;
        t.write("plugins/default.3gx", good_plugin());
        c.change(t);
        EXPECT_FALSE(t.find().has_value()) << c.name;
    }
    // The same setup with nothing changed does load, so the empty results above come from the
    // switches and not from the file.
    PluginTitle t;
    t.write("plugins/default.3gx", good_plugin());
    EXPECT_EQ(t.find(), 0x06FFF000u);
}

}  // namespace

// Sound at start-up: "--mute", the settings' mute, and a device that fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "audio_fake_device.h"
#include "orvane/app.h"
#include "orvane/run.h"
#include "testkit/testkit.h"

namespace {

using namespace audio_test;

// What the event loop saw of the App's sound; filled by `SoundLoop`.
struct Seen {
    bool ran = false;
    bool had_audio = false;
    // Outside the 0 to 1 that settings can give, so a volume that was not read cannot pass for a
    // real one.
    float volume = -1.0f;
    std::vector<float> played;
    FakeAudioDevice* device = nullptr;
};
// The loop factory takes no arguments, so the running test hands its `Seen` to the loop through
// this pointer.
Seen* seen = nullptr;  // set by the running test only

class SoundLoop final : public orvane::EventLoop {
public:
    orvane::Result<void> run(orvane::App& app) override {
        seen->ran = true;
        seen->had_audio = app.audio.has_value();
        if (app.audio) {
            seen->volume = app.audio->volume;
            {
                std::lock_guard guard(app.audio->ring->lock);
                // Silence that gets the device playing at once and keeps enough queued for the
                // stretcher to pass the loud frames through unstretched.
                app.audio->ring->frames.assign(2048, {});
            }
            std::vector<std::uint32_t> loud(4096, packed(16384, -16384));
            push_audio(*app.audio, loud);
            // The 2048 silent frames last about 3000 device frames, so 6000 reach well into the
            // loud part. The pull has to happen here, while the App still owns its output.
            seen->played = seen->device->pull<float>(6000);
        }
        return {};
    }
};
orvane::Result<std::unique_ptr<orvane::EventLoop>> sound_loop() { return std::make_unique<SoundLoop>(); }

struct StartupCase {
    std::string name;
    std::vector<std::string> args;
    std::string settings;
    // Empty when the device is to start normally.
    std::optional<std::string> fails;
};

class AudioStartup : public testing::Test {
protected:
    // The settings file, the device's error and `seen` must all be in place before `run`, which
    // reads the settings and calls the loop before it returns.
    int start(const StartupCase& c) {
        dir.write("settings.toml", c.settings);
        std::vector<std::string> args{"--data", (dir / "D").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        device.start_error = c.fails;
        state.device = &device;
        seen = &state;
        int status = orvane::run(args, sound_loop, device.device());
        seen = nullptr;
        return status;
    }
    // Comes first because the two environment overrides below build their paths from it.
    testkit::TempDir dir;
    testkit::ScopedEnv settings_path{"FENNIX_CLASH_SETTINGS_PATH", (dir / "settings.toml").string()};
    testkit::ScopedEnv app_data{"APPDATA", (dir / "app").string()};
    testkit::LogCapture log{"info"};
    FakeAudioDevice device;
    Seen state;
};

TEST_F(AudioStartup, MuteOnTheCommandLineStartsNoOutput) {
    EXPECT_EQ(start({"mute", {"--mute"}, "", {}}), 0);
    EXPECT_TRUE(state.ran);
    // `--mute` does not even open the device, unlike a muted settings file, which opens it and
    // plays at volume 0.
    EXPECT_EQ(device.opens, 0);
    EXPECT_FALSE(state.had_audio);
}

TEST_F(AudioStartup, TheSettingsSetTheVolume) {
    EXPECT_EQ(start({"volume", {}, "volume = 0.25\n", {}}), 0);
    ASSERT_TRUE(state.had_audio);
    EXPECT_EQ(state.volume, 0.25f);
    // 16384 becomes 0.5, and 0.5 x 0.25 = 0.125 is exact in binary, so equality is a fair test.
    EXPECT_TRUE(std::any_of(state.played.begin(), state.played.end(), [](float s) { return s == 0.125f; }));
    EXPECT_EQ(device.closes, 1);  // dropped with the App
}

TEST_F(AudioStartup, MutedSettingsPlaySilence) {
    EXPECT_EQ(start({"muted", {}, "mute = true\nvolume = 0.75\n", {}}), 0);
    ASSERT_TRUE(state.had_audio);
    EXPECT_EQ(state.volume, 0.0f);
    // `all_of` is true for an empty range, so without this check a pull that gave nothing would
    // pass.
    ASSERT_FALSE(state.played.empty());
    EXPECT_TRUE(std::all_of(state.played.begin(), state.played.end(), [](float s) { return s == 0.0f; }));
}

TEST_F(AudioStartup, AFailedStartIsLoggedAndTheProgramGoesOn) {
    EXPECT_EQ(start({"boom", {}, "", "boom"}), 0);
    EXPECT_TRUE(state.ran);
    EXPECT_FALSE(state.had_audio);
    auto warnings = log.messages("orvane");
    EXPECT_NE(std::find(warnings.begin(), warnings.end(), "no sound, boom"), warnings.end());
}

}  // namespace

// The plugin loader's saved record: a fresh record's bytes, every field
// read back, whether plugins stay on after a load, and a loaded plugin
// undone at the game's exit in a machine that never loaded it.
#include <gtest/gtest.h>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/state/plugin_loader_record.h"
#include "plugin_3gx_fixture.h"
#include "state_fixture.h"

namespace {

using namespace state_test;
using orvane_core::config_page_address;
using orvane_core::services::PluginLoaderState;

// A word of the config page that loading a plugin changes and the game's exit puts back.
constexpr std::uint32_t app_memory_at = config_page_address + 0x40;

Bytes plugin_bytes(const PluginLoaderState& state) {
    return encoded([&](st::Encoder& e) { st::write_plugin_loader_state(e, state); });
}

// Four flags, two empty paths of one length byte each, 0xFFFFFFFF as a five-byte varint, nine
// zeros of one byte each, the 32 config words and two absent values: 54 bytes. A field added,
// dropped or widened in the record shows up here.
TEST(PluginLoaderRecord, AFreshRecordIsItsFieldsInOrder) {
    expect_golden({{"plugins off, none loaded", plugin_bytes(PluginLoaderState{}),
                    cat({Bytes(4, 0x00), {0x00, 0x00}, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, Bytes(9, 0x00), Bytes(32, 0x00),
                         {0x00, 0x00}})}});
}

// The fields are set away from the values of a fresh record, so one that is not written or not
// read comes back different and fails the comparison.
TEST(PluginLoaderRecord, EveryFieldReadsBack) {
    PluginLoaderState state;
    state.enabled = state.allowed = state.loaded = state.is_default_plugin = true;
    state.plugin_path = "data/user/sdmc/luma/plugins/default.3gx";
    state.load_path = "/luma/plugins/x.3gx";
    state.process_id = 0x28;
    state.memory_strategy = 7;
    state.memory_block = std::pair{0x23B00000u, 0x500000u};
    state.hook_address = 0x00100000;
    state.executable_size = 0x3000;
    state.heap_size = 0x4FD000;
    state.load_parameters_set = state.no_flash = true;
    state.requested_memory_strategy = 7;
    state.title_low_id = 0x00F1A200;
    // Each word is different and uses its top and bottom byte: 0x01000001 for 1, 0x1F00001F for
    // 31. Words swapped or cut short would show.
    for (std::uint32_t i = 0; i < 32; ++i) state.config[i] = 0x01000000 * i + i;
    state.hooked_words = std::pair{0xE92D4010u, 0xEB000001u};
    state.saved_app_memory = 0x04000000;
    expect_record_round_trip(state, st::write_plugin_loader_state, st::read_plugin_loader_state);
}

TEST(PluginLoaderRecord, BadBytesFailWithTheirKind) {
    Bytes bad_bool = plugin_bytes(PluginLoaderState{});
    // The third of the four flags at the start of the record; a bool may only be 0 or 1.
    bad_bool[2] = 0x02;
    // After the flags comes a path of length 2. 0xC3 opens a two-byte UTF-8 character, and 0x28
    // cannot continue one. The zeros behind it keep the input long enough that the text is what
    // fails, not the end of the bytes.
    Bytes bad_text = cat({Bytes(4, 0x00), {0x02, 0xC3, 0x28}, Bytes(50, 0x00)});
    const Bytes fresh = plugin_bytes(PluginLoaderState{});
    // Takes away the last config word and the two absent values after it.
    const Bytes cut(fresh.begin(), fresh.end() - 3);
    for (const auto& [bytes, kind] : std::vector<std::pair<Bytes, st::EncodingError>>{
             {bad_bool, st::EncodingError::InvalidBool},
             {bad_text, st::EncodingError::InvalidUtf8},
             {cut, st::EncodingError::InputEnded}}) {
        auto read = decoded(bytes, st::read_plugin_loader_state);
        ASSERT_FALSE(read.has_value()) << hex(bytes);
        EXPECT_EQ(read.error(), kind) << hex(bytes);
    }
}

// The running machine's setting alone decides `allowed`; the saved one has no say, as the last
// case shows. `enabled` needs both the saved value and the setting, so a load neither turns
// plugins on where they are forbidden nor turns them back on after the game switched them off.
TEST(PluginLoaderRecord, PluginsStayOnOnlyWhereTheRunningMachineAllowsThem) {
    struct Case {
        std::string label;
        bool saved_allowed;
        bool saved_enabled;
        bool config;
        bool allowed;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"on in the state, forbidden here", true, true, false, false, false},
        {"forbidden in the state, allowed here", false, false, true, true, false},
        {"switched off by the game, allowed here", true, false, true, true, false},
        {"on in the state, allowed here", true, true, true, true, true},
        {"on without leave in the state, allowed here", false, true, true, true, true},
    };
    for (const Case& c : cases) {
        PluginLoaderState saved;
        saved.allowed = c.saved_allowed;
        saved.enabled = c.saved_enabled;
        saved.load_path = "/kept";
        PluginLoaderState running;
        // The running machine starts with both flags at its setting. In the second and third case
        // the load therefore has to turn `enabled` from true to false, not just leave it alone.
        running.allowed = running.enabled = c.config;
        st::restore_plugin_loader_state(saved, running, c.config);
        EXPECT_EQ(running.allowed, c.allowed) << c.label;
        EXPECT_EQ(running.enabled, c.enabled) << c.label;
        EXPECT_EQ(running.load_path, "/kept") << c.label;
    }
}

// The source machine loads a plugin; the target runs the same title and gets only the changed
// memory words and the record. Its exit has to put the game's own values back from what the record
// carries.
TEST(PluginLoaderRecord, APluginLoadedInTheStateIsUndoneWhenTheGameExits) {
    plugin_test::PluginTitle source;
    plugin_test::PluginTitle target;
    // Read before anything changes the target, as these are the values the exit must bring back.
    const std::uint32_t game_words[] = {target.u32(plugin_test::entry), target.u32(plugin_test::entry + 4)};
    const std::uint32_t app_memory = target.u32(app_memory_at);
    source.machine.plugin_loader.requested_memory_strategy = 1;
    testkit::Plugin3gxSpec spec;
    spec.code.assign(0x1000, 0xA5);
    ASSERT_TRUE(source.load(source.write("p.3gx", testkit::build_3gx(spec).bytes)).has_value());
    // Without these two changes there would be nothing to undo, and the checks after the exit
    // would pass for no reason.
    ASSERT_NE(source.u32(plugin_test::entry), game_words[0]);
    ASSERT_NE(source.u32(app_memory_at), app_memory);

    // Memory travels in sections of its own: what the load changed in it
    // comes back with them.
    for (std::uint32_t address : {plugin_test::entry, plugin_test::entry + 4}) {
        orvane_core::memory::note_virtual_write(target.machine.memory, address, source.u32(address));
    }
    orvane_core::memory::write_physical_u32(target.machine.memory, app_memory_at, source.u32(app_memory_at));
    // Through bytes and not by a plain copy, so a value the exit needs but the record leaves out
    // would be missing here.
    auto back = decoded(plugin_bytes(source.machine.plugin_loader), st::read_plugin_loader_state);
    ASSERT_TRUE(back.has_value());
    st::restore_plugin_loader_state(std::move(*back), target.machine.plugin_loader,
                                    target.machine.config.plugins_3gx_enabled);
    ASSERT_TRUE(target.machine.plugin_loader.loaded);

    // The exit-process call. The target's memory holds the changed words at this point and it
    // never loaded the plugin, so the originals can only come from the restored record.
    orvane_core::kernel::dispatch_svc(target.machine, 0x03);
    EXPECT_EQ(target.u32(plugin_test::entry), game_words[0]);
    EXPECT_EQ(target.u32(plugin_test::entry + 4), game_words[1]);
    EXPECT_EQ(target.u32(app_memory_at), app_memory);
    EXPECT_FALSE(target.machine.plugin_loader.loaded);
}

}  // namespace

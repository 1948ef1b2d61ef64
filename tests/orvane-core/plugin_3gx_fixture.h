#pragma once
// A booted small title in a machine whose data folder is the folder "data"
// of a temporary folder, for the 3GX plugin loader's tests, and plugin files
// written there.
#include <cstdint>
#include <filesystem>
#include <string>

#include "boot_fixture.h"
#include "orvane_core/config_pages.h"
#include "orvane_core/loader/code_image.h"
#include "orvane_core/plugin_3gx_loader.h"
#include "platform/file.h"
#include "testkit/plugin_3gx_builder.h"

namespace plugin_test {

using boot_test::Bytes;
namespace fs = std::filesystem;
namespace mem = orvane_core::memory;

inline constexpr std::uint32_t entry = 0x00100000;

struct PluginTitle {
    testkit::TempDir dir;
    orvane_fs::RomImage image;
    orvane_core::Machine machine;

    explicit PluginTitle(orvane_core::MachineConfig config = orvane_core::default_machine_config())
        : image(boot_test::open_title(boot_test::small_title())), machine(make_machine(std::move(config), dir)) {
        orvane_core::map_config_pages(machine, orvane_core::boot_application_size);
        auto mapped = orvane_core::loader::map_code_bytes(machine, image, boot_test::numbered_code(0x3000), false);
        EXPECT_TRUE(mapped.has_value());
    }

    fs::path data() const { return dir / "data"; }
    fs::path sdmc() const { return data() / "user" / "sdmc"; }

    // Writes the bytes below the data folder (or, with an absolute path,
    // there).
    fs::path write(const fs::path& relative, const Bytes& bytes) const {
        const fs::path path = data() / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(platform::write_file_atomic(path, bytes).has_value());
        return path;
    }

    auto load(const fs::path& path) {
        return orvane_core::plugin_3gx_loader::load_3gx_plugin(machine, image, entry, path, false);
    }
    std::optional<std::uint32_t> find() {
        return orvane_core::plugin_3gx_loader::find_3gx_plugin(machine, image, entry);
    }

    std::uint32_t u32(std::uint32_t address) { return boot_test::guest_u32(machine, address); }

private:
    static orvane_core::Machine make_machine(orvane_core::MachineConfig config, const testkit::TempDir& dir) {
        config.data_folder = dir / "data";
        config.plugins_3gx_enabled = true;
        return boot_test::fresh_machine(std::move(config));
    }
};

}  // namespace plugin_test

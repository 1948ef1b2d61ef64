#pragma once
// A machine for the fs service's tests: the service machine with a data
// folder, a title from the dump builder (an update, DLC and a mods folder
// when asked), a GPU seam that records its write-backs, and files opened
// straight through the service's own functions.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "loader_fixture.h"
#include "orvane_core/gpu.h"
#include "orvane_core/loader/companions.h"
#include "orvane_core/mods.h"
#include "orvane_core/services/fs.h"
#include "services_fixture.h"

namespace fs_test {

namespace fsv = orvane_core::services::fs;
using loader_test::Bytes;

// Records every write-back with the guest bytes the range held at that
// moment, so a test can tell the write-back came before the write.
struct WriteBackLog {
    struct Call {
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        Bytes before;
    };
    std::vector<Call> calls;
};

class RecordingRasterizer final : public orvane_core::HardwareRasterizer {
public:
    explicit RecordingRasterizer(WriteBackLog& log) : log_(log) {}
    std::uint32_t resolution_scale() const override { return 1; }
    bool shows_screens() const override { return false; }
    void set_drawing_mode(bool) override {}
    orvane_core::ScreenSurface screen_surface(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                              std::uint32_t, std::span<const std::uint8_t>) override {
        return {};
    }
    std::expected<void, std::string> write_back_for_cpu(orvane_gpu::GpuMemory&, std::uint32_t, std::uint32_t,
                                                        std::uint32_t) override {
        return {};
    }
    std::expected<void, std::string> write_back_range(orvane_gpu::GpuMemory& memory, std::uint32_t,
                                                      std::uint32_t start, std::uint32_t length) override {
        Bytes before(std::min<std::uint32_t>(length, 0x10000));
        memory.read_bytes(start, before);
        log_.calls.push_back({start, length, std::move(before)});
        return {};
    }

private:
    WriteBackLog& log_;
};

struct TitleParts {
    bool update = false;
    bool dlc = false;
    bool mods = false;
};

inline constexpr std::uint64_t dlc_id = 0x0004008C00F1A200;
inline constexpr std::uint32_t buffer_address = services_test::data_start;

// A DLC content: an NCCH whose RomFS holds one file of its index's bytes.
inline Bytes dlc_ncch(std::uint16_t index) {
    testkit::NcchSpec spec;
    spec.program_id = spec.partition_id = dlc_id;
    spec.romfs = std::vector<testkit::RomfsFile>{{"item.bin", Bytes(0x300, static_cast<std::uint8_t>(index + 1))}};
    spec.romfs_options.level3_log2 = 9;
    return testkit::build_ncch(spec).bytes;
}

inline orvane_core::MachineConfig config_for(const loader_test::Place& place) {
    auto config = orvane_core::default_machine_config();
    config.data_folder = place.data();
    return config;
}

// Made before the machine, which takes its data folder.
struct PlaceHolder {
    loader_test::Place place;
};

struct FsMachine : PlaceHolder, services_test::ServiceMachine {
    WriteBackLog write_backs;

    FsMachine() : services_test::ServiceMachine(config_for(place)) {
        machine.gpu.rasterizer = std::make_unique<RecordingRasterizer>(write_backs);
    }

    void boot(TitleParts parts = {}, std::function<void(Bytes&)> damage_dlc = {}) {
        if (parts.mods) place.mod("romfs/data/file.bin", "modded file");
        machine.title = place.game();
        if (parts.update) {
            ASSERT_TRUE(orvane_core::loader::attach_update(*machine.title,
                                                           place.dump("update.cia", loader_test::update_cia())));
        }
        if (parts.mods) orvane_core::mods::lay_mods(*machine.title, place.data());
        if (parts.dlc) {
            Bytes cia = loader_test::dlc_cia(dlc_id, 0, {{.id = 0, .index = 0, .data = dlc_ncch(0)},
                                                         {.id = 1, .index = 1, .data = dlc_ncch(1)},
                                                         {.id = 2, .index = 2, .data = dlc_ncch(2)}});
            if (damage_dlc) damage_dlc(cia);
            const std::vector<std::filesystem::path> paths{place.dump("dlc.cia", cia)};
            machine.dlc = orvane_core::loader::attach_dlc(*machine.title, paths);
            ASSERT_EQ(machine.dlc.size(), 1u);
        }
    }

    std::uint32_t open(fsv::OpenFile file) { return fsv::store_open_file(machine.fs, std::move(file)); }
    std::uint32_t open_host(const std::filesystem::path& path) {
        return open(fsv::OpenFile{path.filename().string(), fsv::HostFile{path}});
    }

    // Puts the thread back to running, as the scheduler would before its
    // next request.
    void wake() {
        auto& thread = machine.kernel.threads[*machine.kernel.current];
        thread.state = orvane_core::kernel::ThreadState::Running;
        thread.wake_tick.reset();
    }

    // File command 0x802 on the file's session; the reply's count.
    std::uint32_t read(std::uint32_t id, std::uint64_t offset, std::uint32_t size,
                       std::uint32_t address = buffer_address) {
        wake();
        set_words({0x080201C2, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), size,
                   (size << 4) | 0xC, address});
        request(fsv::file_session_name, id);
        return word(2);
    }
    std::uint32_t write(std::uint32_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        orvane_core::memory::write_bytes(memory(), buffer_address, bytes);
        const auto size = static_cast<std::uint32_t>(bytes.size());
        set_words({0x08030102, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), size, 0,
                   (size << 4) | 0xA, buffer_address});
        request(fsv::file_session_name, id);
        return word(2);
    }
    std::uint64_t wake_tick() { return machine.kernel.threads[*machine.kernel.current].wake_tick.value_or(0); }
    const fsv::OpenFile& file(std::uint32_t id) { return machine.fs.open_files.at(id); }
};

}  // namespace fs_test

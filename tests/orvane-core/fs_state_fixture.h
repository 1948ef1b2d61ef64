#pragma once
// The loop title booted on a data folder the test names, so that two
// machines share their save folders as two runs of the player's do, with
// the fs:USER and file-session requests a game makes; and the fs service's
// part of a saved state: its record and the open files, checked against
// the machine that loads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loop_title_fixture.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dispatch.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/services/host_archive.h"
#include "orvane_core/state/fs_record.h"
#include "orvane_core/state/open_files_record.h"
#include "state_machine_fixture.h"

namespace state_test {

namespace fsv = orvane_core::services::fs;
namespace stdfs = std::filesystem;

// Where requests put their paths and buffers: the title's .data page.
inline constexpr std::uint32_t path_at = loop_data + 0x400;
inline constexpr std::uint32_t archive_path_at = loop_data + 0x500;
inline constexpr std::uint32_t buffer_at = loop_data + 0x600;

struct FolderMachine {
    explicit FolderMachine(const stdfs::path& data) {
        shell.config.data_folder = data;
        auto booted = orvane_core::loader::boot_title(shell, boot_test::write_title(data / "loop.cxi", loop_title()));
        if (!booted) ADD_FAILURE() << booted.error().message;
        orvane_core::kernel::schedule(machine());
    }
    FolderMachine(const FolderMachine&) = delete;
    FolderMachine& operator=(const FolderMachine&) = delete;

    orvane_core::Machine& machine() { return shell.machine(); }
    const stdfs::path& user() { return machine().fs.user_folder; }
    stdfs::path save_folder() {
        return orvane_core::services::host_archive::savedata_root(user(), machine().kernel.program_id);
    }

    orvane_core::services::CommandBuffer buffer() {
        auto& kernel = machine().kernel;
        return orvane_core::services::command_buffer_at(kernel.threads[*kernel.current].tls);
    }
    std::uint32_t word(std::uint32_t n) { return orvane_core::services::read_command_word(buffer(), machine().memory, n); }
    // The request in words 0, 1, ... on the service or session; the thread
    // is running again first, as it would be for its next request.
    void request(std::initializer_list<std::uint32_t> words, std::string name = "fs:USER",
                 std::optional<std::uint32_t> session = std::nullopt) {
        auto& thread = machine().kernel.threads[*machine().kernel.current];
        thread.state = orvane_core::kernel::ThreadState::Running;
        thread.wake_tick.reset();
        std::uint32_t i = 0;
        for (std::uint32_t value : words) {
            orvane_core::services::write_command_word(buffer(), machine().memory, i++, value);
        }
        orvane_core::services::dispatch_service_request(machine(),
                                                        orvane_core::services::ServiceRequest{std::move(name), session});
    }
    // An ASCII path with its NUL at `address`; its size.
    std::uint32_t put_path(std::uint32_t address, std::string_view text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        bytes.push_back(0);
        orvane_core::memory::write_bytes(machine().memory, address, bytes);
        return static_cast<std::uint32_t>(bytes.size());
    }
    std::uint32_t session_of(std::uint32_t handle) {
        auto& kernel = machine().kernel;
        auto object = orvane_core::kernel::resolve_handle(kernel, handle);
        const auto* session =
            object ? orvane_core::kernel::object_as<orvane_core::kernel::ClientSession>(kernel, *object) : nullptr;
        EXPECT_NE(session, nullptr) << "handle " << handle;
        return session != nullptr ? session->session : 0;
    }

    // Archive `id` with an empty path; its handle.
    std::uint64_t open_archive(std::uint32_t id) {
        orvane_core::memory::write_u32(machine().memory, archive_path_at, 0, 0);
        request({0x080C00C2, id, 1, 1, (1u << 14) | 2, archive_path_at});
        EXPECT_EQ(word(1), 0u) << std::hex << word(1);
        return std::uint64_t{word(2)} | std::uint64_t{word(3)} << 32;
    }
    // A file of the archive, read and written, made when missing; its id.
    std::uint32_t open_file(std::uint64_t archive, std::string_view path) {
        const std::uint32_t size = put_path(path_at, path);
        request({0x080201C2, 0, static_cast<std::uint32_t>(archive), static_cast<std::uint32_t>(archive >> 32), 3, size,
                 7, 0, (size << 14) | 2, path_at});
        EXPECT_EQ(word(1), 0u) << std::hex << word(1);
        return word(1) == 0 ? session_of(word(3)) : 0;
    }
    std::uint32_t open_directory(std::uint64_t archive, std::string_view path) {
        const std::uint32_t size = put_path(path_at, path);
        request({0x080B0102, static_cast<std::uint32_t>(archive), static_cast<std::uint32_t>(archive >> 32), 3, size,
                 (size << 14) | 2, path_at});
        EXPECT_EQ(word(1), 0u) << std::hex << word(1);
        return word(1) == 0 ? session_of(word(3)) : 0;
    }
    std::vector<std::uint8_t> read(std::uint32_t file, std::uint64_t offset, std::uint32_t size) {
        request({0x080201C2, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), size,
                 (size << 4) | 0xC, buffer_at},
                fsv::file_session_name, file);
        std::vector<std::uint8_t> bytes(word(2));
        orvane_core::memory::read_bytes(machine().memory, buffer_at, bytes);
        return bytes;
    }
    std::uint32_t write(std::uint32_t file, std::uint64_t offset, std::string_view text) {
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        orvane_core::memory::write_bytes(machine().memory, buffer_at, bytes);
        const auto size = static_cast<std::uint32_t>(bytes.size());
        request({0x08030102, static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(offset >> 32), size, 0,
                 (size << 4) | 0xA, buffer_at},
                fsv::file_session_name, file);
        return word(2);
    }
    // Up to `count` entries of the directory; the first UTF-16 unit of each
    // name.
    std::vector<char> read_directory(std::uint32_t directory, std::uint32_t count) {
        request({0x08010042, count, 0, buffer_at}, fsv::directory_session_name, directory);
        std::vector<char> initials;
        for (std::uint32_t k = 0; k < word(2); ++k) {
            initials.push_back(static_cast<char>(orvane_core::memory::interp_read8(machine().memory, buffer_at + k * 0x228)));
        }
        return initials;
    }

    boot_test::FakeShell shell;
};

// The fs record and the open files, as the save writes them and as a load
// into `running` reads, checks and puts them in place.
inline SavedPart fs_part(orvane_core::Machine* running) {
    SavedPart part;
    part.name = "fs";
    part.write = [](st::Encoder& encoder, const core::Machine& machine) {
        EXPECT_TRUE(st::write_fs_state(encoder, machine.fs).has_value());
        auto files = st::save_open_files(machine.fs.open_files, st::list_game_images(machine.title, machine.dlc));
        if (!files) {
            ADD_FAILURE() << files.error().message;
            return;
        }
        EXPECT_TRUE(st::write_open_files(encoder, *files).has_value());
    };
    part.read = [running](st::Decoder& decoder,
                          const k::Kernel&) -> core::Result<std::function<void(core::Machine&)>> {
        auto fs = st::read_fs_state(decoder);
        if (!fs) return std::unexpected(st::read_failure(fs.error()));
        auto files = st::read_open_files(decoder);
        if (!files) return std::unexpected(st::read_failure(files.error()));
        if (auto checked = st::check_fs_archives(*fs, running->fs.user_folder, running->kernel.program_id); !checked) {
            return std::unexpected(checked.error());
        }
        auto table =
            st::reopen_open_files(*files, st::list_game_images(running->title, running->dlc), running->fs.user_folder);
        if (!table) return std::unexpected(table.error());
        auto held = std::make_shared<std::pair<fsv::FsState, std::map<std::uint32_t, fsv::OpenFile>>>(
            std::move(*fs), std::move(*table));
        return [held](core::Machine& machine) {
            st::restore_fs_state(std::move(held->first), machine.fs, std::move(held->second));
        };
    };
    return part;
}

}  // namespace state_test

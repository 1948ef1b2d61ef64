#pragma once
// The console's file service: the "fs:USER" session on which the game opens
// archives, files and directories, and one "FSFile" or "FSDirectory" session
// per open file or directory. The state all of them share lives in the
// machine; the host folders behind the writable archives are host_archive's,
// the read-only title and system archives come from the game image.
//
// Log target "orvane_core::services::fs".
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/host_archive.h"
#include "orvane_fs/layered.h"
#include "orvane_fs/mapped_dump.h"
#include "orvane_fs/rom_image.h"

namespace orvane_core {
struct Machine;
}
namespace orvane_core::kernel {
struct Kernel;
}

namespace orvane_core::services::fs {

inline constexpr char log_target[] = "orvane_core::services::fs";

inline constexpr ResultCode result_archive_handle_not_found{0xC8A0445A};
inline constexpr ResultCode result_no_host_folder{0xE0C04702};
inline constexpr ResultCode result_open_failed{0xC8804478};

inline constexpr std::uint32_t archive_self_ncch = 3;
inline constexpr std::uint32_t archive_save_data = 4;
inline constexpr std::uint32_t archive_extdata = 6;
inline constexpr std::uint32_t archive_shared_extdata = 7;
inline constexpr std::uint32_t archive_system_save = 8;
inline constexpr std::uint32_t archive_sdmc = 9;
inline constexpr std::uint32_t archive_ncch = 0x2345678A;

// Archive paths and the UTF-16 and ASCII file paths are read up to this many
// bytes.
inline constexpr std::uint32_t max_path_bytes = 0x400;
// Reads and writes move through host buffers of at most this size.
inline constexpr std::size_t transfer_chunk = 1 << 20;

inline constexpr char file_session_name[] = "FSFile";
inline constexpr char directory_session_name[] = "FSDirectory";

struct NcchArchivePath {
    std::uint32_t low_program_id = 0;
    std::uint32_t high_program_id = 0;
    std::uint8_t media_type = 0;  // 0 NAND, 1 SD card, 2 game card
    bool operator==(const NcchArchivePath&) const = default;
};

// "NcchArchivePath { low_program_id: 1, high_program_id: 2, media_type: 0 }"
std::string debug_text(const NcchArchivePath& path);

struct OpenArchive {
    std::optional<std::filesystem::path> host_folder;
    std::optional<NcchArchivePath> ncch_path;
    std::uint32_t archive_id = 0;
    bool operator==(const OpenArchive&) const = default;
};

// A window on the bytes of a dump: the title's RomFS, or a DLC content's.
struct RomWindow {
    orvane_fs::SharedDump dump;
    std::uint64_t base = 0;
    std::uint64_t length = 0;
};
struct HostFile {
    std::filesystem::path path;
};
struct Bytes {
    std::vector<std::uint8_t> bytes;
};
// A RomFS with mods laid over it, and the dump its game bytes come from.
struct Layered {
    std::shared_ptr<const orvane_fs::LayeredRomfs> romfs;
    orvane_fs::SharedDump dump;
};
using FileData = std::variant<RomWindow, HostFile, Bytes, Layered>;

struct OpenFile {
    std::string path;  // for log lines only
    FileData data;
};

struct DirListing {
    std::vector<host_archive::DirectoryEntry> entries;
    std::uint64_t cursor = 0;  // the next entry to hand out: how many were read
    bool operator==(const DirListing&) const = default;
};

// Storage latency: index 0 is the storage behind every file that is no host
// file, index 1 the storage behind host files.
inline constexpr std::size_t game_storage = 0;
inline constexpr std::size_t host_storage = 1;

// Fields in the order saved states record them, the user folder and the
// open files apart.
struct FsState {
    std::filesystem::path user_folder;  // the save root: data folder/"user", or "user"
    std::map<std::uint64_t, OpenArchive> archives;
    std::map<std::uint32_t, OpenFile> open_files;
    std::map<std::uint32_t, DirListing> directories;
    std::uint64_t last_archive_handle = 0;
    std::array<std::uint64_t, 2> reserved{};  // the two storages' busy-until ticks
    std::uint32_t last_file_handle = 0;
    std::uint32_t last_directory_handle = 0;
    std::uint32_t priority = 0;  // the word fs:USER stores and returns
};

// What a guest path names, as text: "" (type 1), "<binary [..]>" (2), ASCII
// (3), UTF-16 (4), "<invalid>" (others). Types 3 and 4 read at most 0x400
// bytes.
std::string path_text(memory::Memory& memory, std::uint32_t type, std::uint32_t size, std::uint32_t address);

// The host folder of an open archive.
host_archive::HostResult<std::filesystem::path> lookup_host_archive(const FsState& state, std::uint64_t handle);

// "FSFile" and "FSDirectory" sessions for a file or directory id, and a
// handle to each.
std::uint32_t new_file_session(kernel::Kernel& kernel, std::uint32_t file_id);
std::uint32_t new_directory_session(kernel::Kernel& kernel, std::uint32_t directory_id);

std::uint32_t store_open_file(FsState& state, OpenFile file);

// The size command's answer for a file.
std::uint64_t file_size(const OpenFile& file);

// Ticks a read of n bytes keeps its storage busy: 582,778 ns plus 94 ns a
// byte, at least 80,346 ns of the latter.
std::uint64_t storage_read_ticks(std::uint64_t n);
// Queues a read on the storage and puts the current thread to sleep until
// the storage would have delivered it.
void charge_storage_read(Machine& machine, std::size_t storage, std::uint64_t n);

// The commands of the "fs:USER" session itself; false for those it does not
// serve.
bool handle_fs_user(Machine& machine, CommandBuffer buffer, std::uint32_t header);

// The read-only archives: archive 3 (the running title), 0x2345678A (an NCCH
// by program id and media type) and anything unknown (which fails). The new
// file's id on success.
std::optional<std::uint32_t> open_virtual_file(Machine& machine, std::uint32_t archive_id,
                                               const std::optional<NcchArchivePath>& ncch_path, std::uint32_t type,
                                               std::uint32_t size, std::uint32_t address);
std::optional<std::uint32_t> open_title_file(Machine& machine, std::uint32_t type, bool take_update, bool selected);
std::optional<std::uint32_t> open_sd_title_file(Machine& machine, std::uint64_t program_id,
                                                std::uint16_t content_index, std::uint32_t type);
// "exefs:/.code": the NCCH's own code, decompressed when it says so.
std::optional<OpenFile> ncch_code_file(const orvane_fs::RomImage& ncch);

}  // namespace orvane_core::services::fs

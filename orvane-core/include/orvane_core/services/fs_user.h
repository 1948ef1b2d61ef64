#pragma once
// What the fs:USER commands share with the rest of the service and its tests:
// the host folders of the writable archives and the open-file reply.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "orvane_core/services/fs.h"

namespace orvane_core::services::fs {

// The host folder of archives 4, 6, 7, 8 and 9 (save data, extra data,
// shared extra data, system save data, the SD card) for an archive path;
// none for every other archive.
std::optional<std::filesystem::path> host_archive_root(const Machine& machine, std::uint32_t archive_id,
                                                       std::span<const std::uint8_t> path);
// The archive's host folder once it exists: the SD card folder is made when
// missing, shared extra data 0xF000000B is formatted with its "gamecoin.dat"
// on first use, every other folder must exist already.
host_archive::HostResult<std::filesystem::path> mount_host_archive(Machine& machine, std::uint32_t archive_id,
                                                                   std::span<const std::uint8_t> path);
// The reply of the open-file commands: the failure's code, or a new "FSFile"
// session for the file id in `value`.
void reply_open_file(Machine& machine, CommandBuffer buffer, std::uint32_t command, bool failed,
                     std::uint32_t value);

}  // namespace orvane_core::services::fs

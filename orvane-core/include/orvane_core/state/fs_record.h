#pragma once
// The fs service's saved record: the open archives, the directories being
// listed, the three handle counters, the priority and the two storages'
// busy-until ticks. The service's host folder is the running machine's and
// is never saved; the open files travel in a record of their own
// (open_files_record.h).
#include <cstdint>
#include <filesystem>
#include <map>

#include "orvane_core/error.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/state/encoding.h"
#include "orvane_core/state/refusals.h"

namespace orvane_core::state {

// WriteRefused for a host folder that is not UTF-8.
Encoded<void> write_fs_state(Encoder& encoder, const services::fs::FsState& state);
// A record with an empty user folder and no open files.
Encoded<services::fs::FsState> read_fs_state(Decoder& decoder);

// Whether every archive's host folder is one the running service would
// have opened: under `user_folder`, the folder of the archive's id, and for
// save data the running title's own. Judged on the names alone, never by
// following links, so a save folder the player linked elsewhere still
// passes. Refused with archive_outside_refused.
Result<void> check_fs_archives(const services::fs::FsState& state, const std::filesystem::path& user_folder,
                               std::uint64_t program_id);

// Puts a read record in place of the running one with the reopened files.
// The running user folder stays. Each counter is raised to its map's
// largest key, so the next handle never replaces an entry that is there;
// a directory read past its end reads nothing more.
void restore_fs_state(services::fs::FsState saved, services::fs::FsState& running,
                      std::map<std::uint32_t, services::fs::OpenFile> open_files);

}  // namespace orvane_core::state

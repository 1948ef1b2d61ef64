/*
 * Stores the state of the file system service, checks its archive folders and puts it back into a
 * running service. The stream holds archives, directory listings, the last handles, the priority
 * and two reserved values, but not the user folder or the open files. Loading takes three steps in
 * order: read_fs_state, check_fs_archives with the current user folder, then restore_fs_state,
 * which adds the two missing parts. Neither of the other steps runs the check itself.
 */
#include "orvane_core/state/fs_record.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "orvane_core/services/host_archive.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

namespace fsv = services::fs;
namespace ha = services::host_archive;
namespace stdfs = std::filesystem;

Encoded<void> write_archive(Encoder& encoder, const fsv::OpenArchive& archive) {
    encoder.write_u32(archive.archive_id);
    // Tag and fields are written by hand here, in the layout that read_archive takes apart with
    // read_optional and read_ncch_path.
    encoder.write_option_tag(archive.ncch_path.has_value());
    if (archive.ncch_path) {
        encoder.write_u32(archive.ncch_path->low_program_id);
        encoder.write_u32(archive.ncch_path->high_program_id);
        encoder.write_u8(archive.ncch_path->media_type);
    }
    // write_path refuses a folder that is not valid UTF-8, which is why this writer returns a
    // result. The fields above are already in the encoder by then.
    return write_optional(encoder, archive.host_folder, write_path);
}

Encoded<fsv::NcchArchivePath> read_ncch_path(Decoder& decoder) {
    fsv::NcchArchivePath path;
    EncodingError error{};
    if (!take(decoder.read_u32(), path.low_program_id, error) ||
        !take(decoder.read_u32(), path.high_program_id, error) || !take(decoder.read_u8(), path.media_type, error)) {
        return std::unexpected(error);
    }
    return path;
}

Encoded<stdfs::path> read_path_item(Decoder& decoder) { return decoder.read_path(); }

// The host folder is accepted as stored. Judging it needs the user folder and the program id,
// which check_fs_archives receives.
Encoded<fsv::OpenArchive> read_archive(Decoder& decoder) {
    fsv::OpenArchive archive;
    EncodingError error{};
    if (!take(decoder.read_u32(), archive.archive_id, error) ||
        !take(read_optional<fsv::NcchArchivePath>(decoder, read_ncch_path), archive.ncch_path, error) ||
        !take(read_optional<stdfs::path>(decoder, read_path_item), archive.host_folder, error)) {
        return std::unexpected(error);
    }
    return archive;
}

void write_entry(Encoder& encoder, const ha::DirectoryEntry& entry) {
    encoder.write_text(entry.name);
    encoder.write_bool(entry.is_directory);
    encoder.write_u64(entry.size);
}

Encoded<ha::DirectoryEntry> read_entry(Decoder& decoder) {
    ha::DirectoryEntry entry;
    EncodingError error{};
    if (!take(decoder.read_text(), entry.name, error) || !take(decoder.read_bool(), entry.is_directory, error) ||
        !take(decoder.read_u64(), entry.size, error)) {
        return std::unexpected(error);
    }
    return entry;
}

Encoded<void> write_listing(Encoder& encoder, const fsv::DirListing& listing) {
    if (auto written = write_list(encoder, listing.entries, write_entry); !written) return written;
    encoder.write_u64(listing.cursor);
    return {};
}

// The cursor is not compared with the number of entries here; restore_fs_state limits it.
Encoded<fsv::DirListing> read_listing(Decoder& decoder) {
    fsv::DirListing listing;
    EncodingError error{};
    if (!take(read_list<ha::DirectoryEntry>(decoder, read_entry), listing.entries, error) ||
        !take(decoder.read_u64(), listing.cursor, error)) {
        return std::unexpected(error);
    }
    return listing;
}

// One id as host_archive names its folders: hexadecimal digits, at most
// the sixteen of a u64.
bool id_component(const stdfs::path& name) {
    const std::string text = name.string();
    // The empty test is needed because all_of is true for an empty range. The lambda takes
    // unsigned char because isxdigit is undefined for negative char values.
    return !text.empty() && text.size() <= 16 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Lexically the same path, element by element.
bool same_path(const stdfs::path& a, const stdfs::path& b) { return a.compare(b) == 0; }

// An id folder directly in `parent`, which is the folder host_archive uses
// for the archive id.
bool id_folder_in(const stdfs::path& folder, const stdfs::path& parent) {
    // Allows exactly one level below parent: parent/00ab passes, parent/00ab/1 fails on its parent
    // and parent/xyz fails on its name.
    return same_path(folder.parent_path(), parent) && id_component(folder.filename());
}

bool archive_folder_allowed(const fsv::OpenArchive& archive, const stdfs::path& user, std::uint64_t program_id) {
    // An archive without a host folder has no path to compare.
    if (!archive.host_folder) return true;
    const stdfs::path& folder = *archive.host_folder;
    switch (archive.archive_id) {
        // Save data must match the folder of this very program, so the folder of another program
        // id is refused.
        case fsv::archive_save_data: return same_path(folder, ha::savedata_root(user, program_id));
        // The id 0 is a placeholder that parent_path cuts off again, which leaves the folder that
        // holds the ids. The same holds for the next two cases.
        case fsv::archive_extdata: return id_folder_in(folder, ha::extdata_root(user, 0, false).parent_path());
        case fsv::archive_shared_extdata: return id_folder_in(folder, ha::extdata_root(user, 0, true).parent_path());
        case fsv::archive_system_save: return id_folder_in(folder, ha::system_save_root(user, 0).parent_path());
        case fsv::archive_sdmc: return same_path(folder, ha::sdmc_root(user));
        // An archive id not listed above must not come with a host folder.
        default: return false;
    }
}

template <class Map>
auto largest_key(const Map& map, typename Map::key_type floor) {
    // The map is ordered, so its last key is the largest. With floor 5, keys 2 and 9 give 9, while
    // keys 2 and 3 or an empty map give 5.
    return map.empty() ? floor : std::max(floor, map.rbegin()->first);
}

}  // namespace

Encoded<void> write_fs_state(Encoder& encoder, const fsv::FsState& state) {
    // A refusal returns at once and leaves the output written so far in the encoder, so the caller
    // should discard it.
    if (auto written = write_map(encoder, state.archives, write_u64_item, write_archive); !written) return written;
    encoder.write_u64(state.last_archive_handle);
    encoder.write_u32(state.last_file_handle);
    if (auto written = write_map(encoder, state.directories, write_u32_item, write_listing); !written) return written;
    encoder.write_u32(state.last_directory_handle);
    encoder.write_u32(state.priority);
    encoder.write_u64(state.reserved[0]);
    encoder.write_u64(state.reserved[1]);
    return {};
}

Encoded<fsv::FsState> read_fs_state(Decoder& decoder) {
    fsv::FsState state;
    // The stream has no user folder, so any default is cleared and the field stays empty until
    // restore_fs_state fills it.
    state.user_folder.clear();
    EncodingError error{};
    const bool read =
        take(read_sorted_map<std::map<std::uint64_t, fsv::OpenArchive>>(decoder, read_u64_item, read_archive),
             state.archives, error) &&
        take(decoder.read_u64(), state.last_archive_handle, error) &&
        take(decoder.read_u32(), state.last_file_handle, error) &&
        take(read_sorted_map<std::map<std::uint32_t, fsv::DirListing>>(decoder, read_u32_item, read_listing),
             state.directories, error) &&
        take(decoder.read_u32(), state.last_directory_handle, error) &&
        take(decoder.read_u32(), state.priority, error) && take(decoder.read_u64(), state.reserved[0], error) &&
        take(decoder.read_u64(), state.reserved[1], error);
    if (!read) return std::unexpected(error);
    return state;
}

Result<void> check_fs_archives(const fsv::FsState& state, const stdfs::path& user_folder, std::uint64_t program_id) {
    // One folder out of place refuses the whole state, and a state without archives passes.
    for (const auto& [handle, archive] : state.archives) {
        if (!archive_folder_allowed(archive, user_folder, program_id)) {
            return std::unexpected(refusal(archive_outside_refused));
        }
    }
    return {};
}

void restore_fs_state(fsv::FsState saved, fsv::FsState& running, std::map<std::uint32_t, fsv::OpenFile> open_files) {
    // Must happen before the last line, which overwrites running.
    saved.user_folder = std::move(running.user_folder);
    saved.open_files = std::move(open_files);
    saved.last_archive_handle = largest_key(saved.archives, saved.last_archive_handle);
    // The open files have to be in place by now, as their keys count here. Raising each last
    // handle to the largest key keeps it from lying below a handle that is in use.
    saved.last_file_handle = largest_key(saved.open_files, saved.last_file_handle);
    saved.last_directory_handle = largest_key(saved.directories, saved.last_directory_handle);
    for (auto& [id, listing] : saved.directories) {
        // Keeps the cursor inside the listing: a stored 9 with 4 entries becomes 4, which is the
        // end of the list.
        listing.cursor = std::min<std::uint64_t>(listing.cursor, listing.entries.size());
    }
    // Replaces the running state in one step after all adjustments, including its previous open
    // files.
    running = std::move(saved);
}

}  // namespace orvane_core::state

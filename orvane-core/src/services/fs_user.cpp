// The commands of the "fs:USER" session: archives, opening files and
// directories, the host-archive operations, formatting, extra data and the
// fixed queries.
#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "orvane_core/services/fs_user.h"
#include "platform/file.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services::fs {

namespace {

namespace log = platform::log;
namespace ha = host_archive;
namespace stdfs = std::filesystem;

// The answer for save data that was never formatted: from the format info query when there is no
// record, and from mount_host_archive when the folder is absent.
inline constexpr ResultCode result_save_not_found{0xC8A04554};

// u32 little-endian at `at`, 0 where the bytes end.
std::uint32_t path_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (bytes.size() < at + 4) return 0;
    // The bytes are widened to unsigned 32 bits first, since a plain byte would become a signed
    // int and a high bit could be shifted into its sign. Bytes 0B 00 00 F0 give 0xF000000B.
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
           std::uint32_t{bytes[at + 3]} << 24;
}

// The id starts at byte 4, low word first; the word at byte 0 is ignored. An 8-byte path has no
// high word and gets 0 for it, and a path under 8 bytes gives id 0.
std::uint64_t extdata_id(std::span<const std::uint8_t> path) {
    const std::uint64_t high = path.size() >= 12 ? path_u32(path, 8) : 0;
    return high << 32 | path_u32(path, 4);
}

// The word order is the reverse of extdata_id: the high word comes first, at byte 0. Bytes 01 00
// 00 00 02 00 00 00 give 0x0000000100000002. A path of 4 to 7 bytes fills just the high word, and
// a shorter one gives 0.
std::uint64_t system_save_id(std::span<const std::uint8_t> path) {
    if (path.size() >= 8) return std::uint64_t{path_u32(path, 0)} << 32 | path_u32(path, 4);
    if (path.size() >= 4) return std::uint64_t{path_u32(path, 0)} << 32;
    return 0;
}

// The size comes from the guest, so it is capped at max_path_bytes before memory is reserved. A
// longer path is cut off there without an error.
std::vector<std::uint8_t> read_archive_path(memory::Memory& memory, std::uint32_t size, std::uint32_t address) {
    std::vector<std::uint8_t> bytes(std::min(size, max_path_bytes));
    memory::read_bytes(memory, address, bytes);
    return bytes;
}

// The record's fields are passed by position, so their order must stay in step with the members of
// NcchArchivePath. An unreadable record gives nothing, and open_virtual_file then works with a
// default path.
std::optional<NcchArchivePath> parse_ncch_archive_path(memory::Memory& memory, std::uint32_t size,
                                                       std::uint32_t address) {
    auto record = memory::read_archive_path_record(memory, address, size);
    if (!record) return std::nullopt;
    return NcchArchivePath{record->word0, record->word1, record->byte8};
}

// "Ok(())" or "Err(ResultCode(...))".
std::string outcome_text(const ha::HostResult<void>& outcome) {
    return outcome ? std::string{"Ok(())"} : fmt::format("Err({})", long_text(outcome.error()));
}
template <class T>
std::string outcome_text(const ha::HostResult<T>& outcome) {
    // The value is dropped, so an opened file logs the same "Ok(())" as an operation without a
    // result. For a void outcome the plain overload above is chosen over this template.
    return outcome ? std::string{"Ok(())"} : fmt::format("Err({})", long_text(outcome.error()));
}

// For commands whose reply is a result code and nothing more; success is sent as result_success.
void reply_outcome(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command,
                   const ha::HostResult<void>& outcome) {
    reply_result(buffer, memory, command, outcome ? result_success : outcome.error());
}

// A path as the guest describes it. It holds an address and not the bytes, so guest memory is read
// when text_of or open_virtual_file needs them.
struct GuestPath {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint32_t address = 0;
};

std::string text_of(Machine& machine, const GuestPath& path) {
    return path_text(machine.memory, path.type, path.size, path.address);
}

// The default "gamecoin.dat" of shared extra data 0xF000000B.
constexpr std::uint8_t gamecoin[20] = {0x00, 0x4F, 0x00, 0x00, 0x2A, 0x00, 0, 0, 0, 0,
                                       0,    0,    0,    0,    0x00, 0x00, 0xDE, 0x07, 0x0C, 0x1D};

// symlink_status doesn't follow links, so a link to a folder doesn't count as one. The error-code
// overload makes a missing or unreadable path come out as false rather than throw.
bool folder_exists(const stdfs::path& path) {
    std::error_code ec;
    return stdfs::symlink_status(path, ec).type() == stdfs::file_type::directory && !ec;
}

// Step 6: a host file of an archive, stored as an open file.
ha::HostResult<std::uint32_t> open_host_archive_file(Machine& machine, const stdfs::path& archive,
                                                     const GuestPath& path, std::uint32_t flags) {
    const std::string text = text_of(machine, path);
    // Of the open flags just the bit worth 4 reaches the host layer: flags 6 pass true, flags 3
    // pass false.
    auto opened = ha::open_host_file(archive, text, (flags & 4) != 0);
    log::debug(log_target, "fs: open '{}' (flags 0x{:X}) -> {}", text, flags, outcome_text(opened));
    if (!opened) return std::unexpected(opened.error());
    // The open host file moves into the stored entry, which owns it from here on. The caller gets
    // the entry's id.
    return store_open_file(machine.fs, OpenFile{text, HostFile{std::move(*opened)}});
}

// Opens a file through an archive handle from open_archive. The request holds the handle from word
// 2, the path's type, size and address in words 4, 5 and 9, and the flags in word 6.
void open_file(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const std::uint64_t handle = read_command_u64(buffer, memory, 2);
    const GuestPath path{read_command_word(buffer, memory, 4), read_command_word(buffer, memory, 5),
                         read_command_word(buffer, memory, 9)};
    const std::uint32_t flags = read_command_word(buffer, memory, 6);
    // Starts as the error for an unknown handle, so a failed lookup below needs no branch of its
    // own.
    ha::HostResult<std::uint32_t> outcome = std::unexpected(result_archive_handle_not_found);
    if (auto it = machine.fs.archives.find(handle); it != machine.fs.archives.end()) {
        // A copy, so nothing done while opening the file can leave a dangling reference into the
        // archive map.
        const OpenArchive archive = it->second;
        // Whether host_folder is set was decided when the archive was opened. With it the file is
        // on the host; without it the archive id and the saved NCCH path choose a read-only file.
        if (archive.host_folder) {
            outcome = open_host_archive_file(machine, *archive.host_folder, path, flags);
        } else if (auto id = open_virtual_file(machine, archive.archive_id, archive.ncch_path, path.type, path.size,
                                               path.address)) {
            outcome = *id;
        } else {
            outcome = std::unexpected(result_open_failed);
        }
    }
    if (!outcome) {
        log::error(log_target,
                   "fs: OpenFile FAILED archive_handle=0x{:016X} path_type={} path_size={} path='{}' flags=0x{:X} "
                   "result={} (0x{:08X})",
                   handle, path.type, path.size, text_of(machine, path), flags, long_text(outcome.error()),
                   outcome.error().raw);
    }
    // The last argument has two meanings: the id of the open file on success, or the raw result
    // code on failure. The flag before it tells reply_open_file which.
    reply_open_file(machine, buffer, 0x802, !outcome, outcome ? *outcome : outcome.error().raw);
}

// Opens an archive and a file in one request. The archive gets no handle and no entry in the
// archive map, so there is nothing for command 0x80E to close.
void open_file_directly(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t archive_id = read_command_word(buffer, memory, 2);
    const std::uint32_t archive_size = read_command_word(buffer, memory, 4);
    const GuestPath path{read_command_word(buffer, memory, 5), read_command_word(buffer, memory, 6),
                         read_command_word(buffer, memory, 12)};
    const std::uint32_t flags = read_command_word(buffer, memory, 7);
    const std::uint32_t archive_address = read_command_word(buffer, memory, 10);

    const std::vector<std::uint8_t> archive_path = read_archive_path(memory, archive_size, archive_address);
    std::optional<NcchArchivePath> ncch;
    std::string archive_text;
    if (archive_id == archive_ncch) {
        // Read again from guest memory as a record, not from the capped bytes in archive_path,
        // which serve the host archives and the log.
        ncch = parse_ncch_archive_path(memory, archive_size, archive_address);
        archive_text = ncch ? fmt::format("Some({})", debug_text(*ncch)) : std::string{"None"};
    } else {
        archive_text = platform::format_byte_list(archive_path);
    }

    // The answer when open_virtual_file finds nothing, as it reports no reason of its own.
    ha::HostResult<std::uint32_t> outcome = std::unexpected(result_open_failed);
    // host_archive_root is used here just as a test for a host folder. mount_host_archive works
    // out the same path again and checks that the archive can be opened.
    if (!host_archive_root(machine, archive_id, archive_path)) {
        if (auto id = open_virtual_file(machine, archive_id, ncch, path.type, path.size, path.address)) outcome = *id;
    } else if (auto mounted = mount_host_archive(machine, archive_id, archive_path); !mounted) {
        outcome = std::unexpected(mounted.error());
    } else {
        outcome = open_host_archive_file(machine, *mounted, path, flags);
    }
    if (!outcome) {
        log::error(log_target,
                   "fs: OpenFileDirectly FAILED archive_id=0x{:08X} archive_path={} archive_path_size={} "
                   "file_path_type={} file_path_size={} file_path='{}' flags=0x{:X} result={} (0x{:08X})",
                   archive_id, archive_text, archive_size, path.type, path.size, text_of(machine, path), flags,
                   long_text(outcome.error()), outcome.error().raw);
    }
    reply_open_file(machine, buffer, 0x803, !outcome, outcome ? *outcome : outcome.error().raw);
}

// Mounts a host archive at once and can fail there. An archive without a host folder gets a handle
// in any case, even for an unknown id or NCCH, and that error appears when a file is opened in it.
void open_archive(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t archive_id = read_command_word(buffer, memory, 1);
    const std::uint32_t size = read_command_word(buffer, memory, 3);
    const std::uint32_t address = read_command_word(buffer, memory, 5);
    const std::vector<std::uint8_t> path = read_archive_path(memory, size, address);
    OpenArchive archive;
    archive.archive_id = archive_id;
    if (host_archive_root(machine, archive_id, path)) {
        auto mounted = mount_host_archive(machine, archive_id, path);
        if (!mounted) {
            log::debug(log_target, "fs: archive 0x{:08X} {} -> {}", archive_id, platform::format_byte_list(path),
                       long_text(mounted.error()));
            reply_result(buffer, memory, 0x80C, mounted.error());
            return;
        }
        archive.host_folder = std::move(*mounted);
    }
    // Parsed now and kept with the archive, because OpenFile later sends the handle and not the
    // archive path.
    if (archive_id == archive_ncch) archive.ncch_path = parse_ncch_archive_path(memory, size, address);
    FsState& state = machine.fs;
    // Handles count upwards and closed ones aren't taken up again, so a stale handle finds no
    // archive instead of somebody else's.
    const std::uint64_t handle = ++state.last_archive_handle;
    state.archives.insert_or_assign(handle, std::move(archive));
    log::debug(log_target, "fs: opened archive 0x{:08X} -> {}", archive_id, handle);
    // The 64-bit handle goes out low word first: handle 5 is sent as 5, 0.
    const std::uint32_t words[] = {static_cast<std::uint32_t>(handle), static_cast<std::uint32_t>(handle >> 32)};
    reply_ok(buffer, memory, 0x80C, words);
}

// 0x804 to 0x80A: one operation on an open host archive.
void host_operation(Machine& machine, CommandBuffer buffer, std::uint32_t command) {
    memory::Memory& memory = machine.memory;
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    const std::uint64_t handle = read_command_u64(buffer, memory, 2);
    // The type and size of the first path are in the same words for all seven commands, but its
    // address isn't. Each case therefore fills in the address itself, and the 0 here is never
    // read.
    const GuestPath path{word(4), word(5), 0};
    // A failed lookup isn't answered right away. Each case still reads its path for the log line
    // and then replies with the lookup's error.
    auto archive = lookup_host_archive(machine.fs, handle);
    switch (command) {
        case 0x804:
        case 0x806:
        case 0x807: {
            const std::string text = text_of(machine, {path.type, path.size, word(7)});
            // Success here is a placeholder: with a valid archive the call below replaces it, and
            // with a failed lookup the error is already in place.
            ha::HostResult<void> outcome = archive ? ha::HostResult<void>{} : std::unexpected(archive.error());
            if (archive) {
                // The two directory commands share one call and differ in its last argument, which
                // is true for 0x807 and false for 0x806.
                outcome = command == 0x804 ? ha::delete_host_file(*archive, text)
                                           : ha::delete_host_directory(*archive, text, command == 0x807);
            }
            log::debug(log_target, "fs: delete '{}' (command 0x{:04X}) -> {}", text, command, outcome_text(outcome));
            reply_outcome(buffer, memory, command, outcome);
            return;
        }
        case 0x805:
        case 0x80A: {
            // Two paths push the addresses back: the old name has its address in word 11, and the
            // new name has type, size and address in words 8, 9 and 13.
            const std::string from = text_of(machine, {path.type, path.size, word(11)});
            const std::string to = text_of(machine, {word(8), word(9), word(13)});
            ha::HostResult<void> outcome = archive ? ha::HostResult<void>{} : std::unexpected(archive.error());
            if (archive) {
                outcome = command == 0x805 ? ha::rename_host_file(*archive, from, to)
                                           : ha::rename_host_directory(*archive, from, to);
            }
            log::debug(log_target, "fs: rename '{}' -> '{}' -> {}", from, to, outcome_text(outcome));
            reply_outcome(buffer, memory, command, outcome);
            return;
        }
        case 0x808: {
            // The size is 64 bits wide and takes words 7 and 8, which is why the path's address is
            // as late as word 10.
            const std::uint64_t size = read_command_u64(buffer, memory, 7);
            const std::string text = text_of(machine, {path.type, path.size, word(10)});
            ha::HostResult<void> outcome = archive ? ha::create_host_file(*archive, text, size)
                                                   : ha::HostResult<void>{std::unexpected(archive.error())};
            log::debug(log_target, "fs: create file '{}' of 0x{:X} bytes -> {}", text, size, outcome_text(outcome));
            reply_outcome(buffer, memory, command, outcome);
            return;
        }
        case 0x809: {
            const std::string text = text_of(machine, {path.type, path.size, word(8)});
            ha::HostResult<void> outcome = archive ? ha::create_host_directory(*archive, text)
                                                   : ha::HostResult<void>{std::unexpected(archive.error())};
            log::debug(log_target, "fs: create directory '{}' -> {}", text, outcome_text(outcome));
            reply_outcome(buffer, memory, command, outcome);
            return;
        }
        // handle_fs_user passes on just 0x804 to 0x80A, so this isn't reached from there. A new
        // command routed here needs its own case, or the guest gets no reply.
        default: return;
    }
}

// The handle starts at word 1 here, one word earlier than in the file commands, and the path words
// move up with it. Archives without a host folder can't be listed, as the listing needs a folder
// from lookup_host_archive.
void open_directory(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const std::uint64_t handle = read_command_u64(buffer, memory, 1);
    const std::string text = text_of(machine, {read_command_word(buffer, memory, 3),
                                               read_command_word(buffer, memory, 4),
                                               read_command_word(buffer, memory, 6)});
    auto archive = lookup_host_archive(machine.fs, handle);
    // The whole folder is read here and stored with the new directory, before the guest asks for
    // an entry.
    auto listed = archive ? ha::list_host_directory(*archive, text)
                          : ha::HostResult<std::vector<ha::DirectoryEntry>>{std::unexpected(archive.error())};
    if (!listed) {
        log::debug(log_target, "fs: directory '{}' -> {}", text, long_text(listed.error()));
        reply_result(buffer, memory, 0x80B, listed.error());
        return;
    }
    log::debug(log_target, "fs: opened directory '{}' ({} entries)", text, listed->size());
    FsState& state = machine.fs;
    const std::uint32_t id =
        ha::register_open_directory(state.directories, state.last_directory_handle, DirListing{std::move(*listed), 0});
    // The kernel session carries the directory's id, so the listing must be registered before the
    // session is made.
    reply_moved_handle(buffer, memory, 0x80B, new_directory_session(machine.kernel, id));
}

// The guest gives the size in blocks of 512 bytes: 0x400 blocks become a total_size of 0x80000.
// The product is 32 bits wide, which holds up to 0x7FFFFF blocks. Any duplicate word other than 0
// counts as true.
ha::FormatInfo format_info(std::uint32_t blocks, std::uint32_t directories, std::uint32_t files,
                           std::uint32_t duplicate) {
    return ha::FormatInfo{blocks * 512, directories, files, duplicate != 0};
}

// Reads the record from the archive's root without mounting it, so asking doesn't go through the
// steps that create folders. An archive with no host folder and one with no record get the same
// answer, which a title can take as the cue to format.
void format_info_query(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t archive_id = read_command_word(buffer, memory, 1);
    const auto path =
        read_archive_path(memory, read_command_word(buffer, memory, 3), read_command_word(buffer, memory, 5));
    auto root = host_archive_root(machine, archive_id, path);
    auto info = root ? ha::read_format_info(*root) : std::nullopt;
    if (!info) {
        log::debug(log_target, "fs: format info of archive 0x{:08X}: not formatted", archive_id);
        reply_result(buffer, memory, 0x845, result_save_not_found);
        return;
    }
    const std::uint32_t words[] = {info->total_size, info->directories, info->files, info->duplicate_data ? 1u : 0u};
    reply_ok(buffer, memory, 0x845, words);
}

void format_save_data(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    const std::uint32_t archive_id = word(1);
    const auto path = read_archive_path(memory, word(3), word(11));
    // The block, directory and file counts are words 4, 5 and 6, and the duplicate flag is word 9.
    // format_own_save_data gets the same four values from words 1, 2, 3 and 6, as its request has
    // no archive id or path.
    const ha::FormatInfo info = format_info(word(4), word(5), word(6), word(9));
    auto root = host_archive_root(machine, archive_id, path);
    // Stays the answer for every archive but save data. Other ids may well have a root, but this
    // command must not format them.
    ha::HostResult<void> outcome = std::unexpected(ha::result_invalid_path);
    if (archive_id == archive_save_data && root) outcome = ha::format_archive_folder(*root, info);
    log::debug(log_target, "fs: format archive 0x{:08X} with {} -> {}", archive_id, ha::debug_text(info),
               outcome_text(outcome));
    reply_outcome(buffer, memory, 0x84C, outcome);
}

// Takes no archive id: the folder follows from the running program's id, the same one
// host_archive_root gives for save data.
void format_own_save_data(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    auto word = [&](std::uint32_t n) { return read_command_word(buffer, memory, n); };
    const ha::FormatInfo info = format_info(word(1), word(2), word(3), word(6));
    auto outcome = ha::format_archive_folder(ha::savedata_root(machine.fs.user_folder, machine.kernel.program_id), info);
    reply_outcome(buffer, memory, 0x80F, outcome);
}

// Words 1 to 4 of the request as the 16 bytes of an extra-data info.
std::vector<std::uint8_t> extdata_info(CommandBuffer buffer, memory::Memory& memory) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t n = 1; n <= 4; ++n) {
        const std::uint32_t value = read_command_word(buffer, memory, n);
        // Lays each word out lowest byte first, so the result reads like an archive path and
        // extdata_id can take it. Word 2 lands in bytes 4 to 7 as the low half of the id and word
        // 3 in bytes 8 to 11 as the high half: words 2 and 3 of 0x123 and 0 give id 0x123.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return bytes;
}

// Creates extra data for the id in the request. The reply is written by hand because it returns
// words 10 and 11 of the request after the result, which reply_outcome has no room for.
void create_extdata(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const auto info = extdata_info(buffer, memory);
    const std::uint32_t directories = read_command_word(buffer, memory, 5);
    const std::uint32_t files = read_command_word(buffer, memory, 6);
    const std::uint32_t w10 = read_command_word(buffer, memory, 10);
    const std::uint32_t w11 = read_command_word(buffer, memory, 11);
    const stdfs::path root = ha::extdata_root(machine.fs.user_folder, extdata_id(info), false);
    ha::HostResult<void> outcome;
    // An existing folder is left as it is and the command still succeeds, since outcome starts as
    // success. Formatting again would put the title's stored data at risk.
    if (!folder_exists(root)) outcome = ha::format_archive_folder(root, ha::FormatInfo{0, directories, files, false});
    log::debug(log_target, "fs: create extra data {} -> {}", platform::format_byte_list(info), outcome_text(outcome));
    // The command number sits in the upper half of the header, so this is 0x08510042.
    write_command_word(buffer, memory, 0, (0x851u << 16) | 0x42);
    write_command_word(buffer, memory, 1, outcome ? 0 : outcome.error().raw);
    write_command_word(buffer, memory, 2, w10);
    write_command_word(buffer, memory, 3, w11);
}

// The id is read as in create_extdata, and the false again picks the title's own extra data rather
// than the shared kind, so both commands reach the same folder.
void delete_extdata(Machine& machine, CommandBuffer buffer) {
    memory::Memory& memory = machine.memory;
    const auto info = extdata_info(buffer, memory);
    reply_outcome(buffer, memory, 0x852,
                  ha::delete_archive_folder(ha::extdata_root(machine.fs.user_folder, extdata_id(info), false)));
}

// Answers success and hands words 6 to 9 of the request back as words 2 to 5. No archive is looked
// up and nothing is written to the host.
void echo_buffers(CommandBuffer buffer, memory::Memory& memory) {
    std::uint32_t words[4];
    for (std::uint32_t i = 0; i < 4; ++i) words[i] = read_command_word(buffer, memory, 6 + i);
    write_command_word(buffer, memory, 0, (0x80Du << 16) | 0x44);
    write_command_word(buffer, memory, 1, 0);
    for (std::uint32_t i = 0; i < 4; ++i) write_command_word(buffer, memory, 2 + i, words[i]);
}

}  // namespace

// Maps an archive id to its host folder, and an empty result marks an archive that has none.
// open_archive and open_file_directly use that to choose between host and read-only files, so a
// new host archive needs a case here. The path counts for the extra data and system save ids; save
// data goes by the running program and the SD card by the user folder.
std::optional<stdfs::path> host_archive_root(const Machine& machine, std::uint32_t archive_id,
                                             std::span<const std::uint8_t> path) {
    const stdfs::path& user = machine.fs.user_folder;
    switch (archive_id) {
        case archive_save_data: return ha::savedata_root(user, machine.kernel.program_id);
        case archive_extdata: return ha::extdata_root(user, extdata_id(path), false);
        case archive_shared_extdata: return ha::extdata_root(user, extdata_id(path), true);
        case archive_system_save: return ha::system_save_root(user, system_save_id(path));
        case archive_sdmc: return ha::sdmc_root(user);
        default: return std::nullopt;
    }
}

// Gives the host folder of an archive once it is there to be used. The SD card folder is made on
// demand and one shared extra data is filled with its default; save data, extra data and system
// saves must already exist, or the guest gets a not-found result.
ha::HostResult<stdfs::path> mount_host_archive(Machine& machine, std::uint32_t archive_id,
                                               std::span<const std::uint8_t> path) {
    auto root = host_archive_root(machine, archive_id, path);
    if (!root) return std::unexpected(result_open_failed);
    if (archive_id == archive_sdmc) {
        std::error_code ec;
        stdfs::create_directories(*root, ec);
        // The card still opens; its files fail on their own.
        if (ec) log::warn(log_target, "fs: the SD card folder {} can't be made: {}", root->string(), ec.message());
        return *root;
    }
    // The low id word is at byte 4, so the path needs 8 bytes to name this archive. As the folder
    // must also be missing, an existing gamecoin.dat is never replaced by the default.
    if (archive_id == archive_shared_extdata && path.size() > 7 && path_u32(path, 4) == 0xF000000B &&
        !folder_exists(*root)) {
        // Runs before the file is written, so that the archive's folder is set up for it. The
        // exact error is dropped for the general host failure.
        if (auto formatted = ha::format_archive_folder(*root, ha::FormatInfo{}); !formatted) {
            return std::unexpected(ha::result_host_failure);
        }
        auto file = ha::resolve_archive_path(*root, "gamecoin.dat");
        if (!file) return std::unexpected(file.error());
        if (!platform::write_file_atomic(*file, std::span<const std::uint8_t>(gamecoin))) {
            return std::unexpected(result_save_not_found);
        }
    }
    // Checked after the step above, so a freshly made shared archive passes as well.
    if (folder_exists(*root)) return *root;
    // Missing extra data has a result code of its own; save data, system saves and shared extra
    // data share the other one.
    return std::unexpected(archive_id == archive_extdata ? ha::result_archive_not_found : result_save_not_found);
}

// Shared end of both open commands. value is a raw result code when failed is set and an open
// file's id otherwise, so mixing up the flag would send an id as an error.
void reply_open_file(Machine& machine, CommandBuffer buffer, std::uint32_t command, bool failed,
                     std::uint32_t value) {
    if (failed) {
        reply_result(buffer, machine.memory, command, ResultCode{value});
        return;
    }
    // The session is made on success alone, so a failed open leaves no kernel object behind.
    reply_moved_handle(buffer, machine.memory, command, new_file_session(machine.kernel, value));
}

// Picks the handler by command number. True means a reply is in the buffer; false means the
// command isn't known here and the buffer is untouched, so the caller has to deal with it.
bool handle_fs_user(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    // Returns true so that a case can reply and leave in one statement. An empty list sends the
    // result with no further words.
    auto ok = [&](std::initializer_list<std::uint32_t> words) {
        reply_ok(buffer, memory, command, std::span<const std::uint32_t>(words.begin(), words.size()));
        return true;
    };
    switch (command) {
        // These commands change nothing here; the guest just needs to hear that they succeeded.
        case 0x801:
        case 0x840:
        case 0x85A:
        case 0x85D:
        case 0x861:
        case 0x86E: return ok({});
        case 0x802: open_file(machine, buffer); return true;
        case 0x803: open_file_directly(machine, buffer); return true;
        case 0x804:
        case 0x805:
        case 0x806:
        case 0x807:
        case 0x808:
        case 0x809:
        case 0x80A: host_operation(machine, buffer, command); return true;
        case 0x80B: open_directory(machine, buffer); return true;
        case 0x80C: open_archive(machine, buffer); return true;
        case 0x80D: echo_buffers(buffer, memory); return true;
        case 0x80E:
            // Erasing an unknown handle does nothing, and the guest still gets success. Files
            // opened through the archive are stored apart from it and stay open.
            machine.fs.archives.erase(read_command_u64(buffer, memory, 1));
            return ok({});
        case 0x80F: format_own_save_data(machine, buffer); return true;
        case 0x812: return ok({0x20000000, 0});  // 512 MiB free
        case 0x813: return ok({0});
        case 0x814:
        case 0x815:
        // Clusters of 0x4000 bytes times 0x80000 make 8 GiB, and the equal last two words report
        // all of it as free.
        case 0x849: return ok({0x200, 0x4000, 0x80000, 0x80000});  // sectors, clusters, clusters in all and free
        case 0x817:
        case 0x818:
        case 0x821:
        case 0x83D: return ok({1});
        case 0x845: format_info_query(machine, buffer); return true;
        case 0x84C: format_save_data(machine, buffer); return true;
        case 0x851: create_extdata(machine, buffer); return true;
        case 0x852: delete_extdata(machine, buffer); return true;
        case 0x862:
            // Kept so that 0x863 can return it; no other command here reads it.
            machine.fs.priority = read_command_word(buffer, memory, 1);
            return ok({});
        case 0x863: return ok({machine.fs.priority});
        case 0x86F: return ok({0, 0, 0, 0});
        default: return false;
    }
}

}  // namespace orvane_core::services::fs

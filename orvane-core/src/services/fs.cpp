// The fs service's sessions: routing, the FSFile and FSDirectory commands,
// path texts and the storage latency of reads.
#include "orvane_core/services/fs.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "orvane_core/front_end.h"
#include "orvane_core/gpu.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace fs {

namespace {

namespace stdfs = std::filesystem;
namespace log = platform::log;

// Serves the sessions of opened files and directories. handle_fs routes a request by its session
// name to file_command or directory_command, and the rest to handle_fs_user; the session's id then
// finds the OpenFile or DirListing in the shared FsState. Reads depend on what backs the file (a
// window of a dump, owned bytes, a layered RomFS or a host file) but all reach guest memory in
// chunks through write_guest_flush. A file read also reserves time on its storage and puts the
// calling thread to sleep until that time has passed.
constexpr std::uint32_t entry_record_size = 0x228;
// 261 UTF-16 units take 522 bytes, up to 0x20A, which leaves one zero unit before the short name
// at 0x20C.
constexpr std::size_t entry_name_units = 261;

// Moves `n` bytes from `offset` of the file to the guest, one chunk at a
// time. `fill` gives the bytes of one chunk; they go to the guest after the
// GPU has written back what it holds there.
template <class Fill>
void move_to_guest(Machine& machine, std::uint32_t address, std::uint64_t n, Fill&& fill) {
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t done = 0; done < n;) {
        // For n of two and a half chunks, the passes move a full chunk, another full one and a
        // half. One vector serves them all, so a large n never needs a large host buffer.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(transfer_chunk, n - done));
        chunk.resize(count);
        fill(done, std::span<std::uint8_t>(chunk));
        write_guest_flush(machine, address + static_cast<std::uint32_t>(done), chunk);
        done += count;
    }
}

// Bytes that already lie in host memory go to the guest straight from their
// source, a chunk at a time.
void write_span_to_guest(Machine& machine, std::uint32_t address, std::span<const std::uint8_t> bytes) {
    // No staging buffer is needed here, since subspan only points into the source; an empty span
    // writes nothing.
    for (std::size_t done = 0; done < bytes.size(); done += transfer_chunk) {
        const std::size_t count = std::min(transfer_chunk, bytes.size() - done);
        write_guest_flush(machine, address + static_cast<std::uint32_t>(done), bytes.subspan(done, count));
    }
}

// A window's bytes that lie inside its dump, as a span of it. Bounds are
// 64-bit against the length the dump was mapped with; a window that runs
// past the dump serves what lies inside it and warns.
std::span<const std::uint8_t> window_bytes(const RomWindow& window, std::uint64_t offset, std::uint32_t size) {
    // Reading at or past the window's end is an ordinary end of file: no bytes and no warning. It
    // also keeps the subtraction below from wrapping.
    if (offset >= window.length || !window.dump) return {};
    const std::uint64_t n = std::min<std::uint64_t>(size, window.length - offset);
    const std::uint64_t dump_size = window.dump->size();
    std::uint64_t start = 0;
    // A sum that overflows counts as past the dump, as does a start at its very end.
    if (__builtin_add_overflow(window.base, offset, &start) || start >= dump_size) {
        log::warn(log_target, "fs: read past the end of the ROM image");
        return {};
    }
    std::uint64_t end = 0;
    // With base 0x1000, length 0x800 and a dump of 0x1600 bytes, reading 0x400 bytes at offset
    // 0x400 starts at 0x1400 and would end at 0x1800; the end is cut to 0x1600 and 0x200 bytes are
    // served.
    if (__builtin_add_overflow(start, n, &end) || end > dump_size) {
        log::warn(log_target, "fs: read past the end of the ROM image");
        end = dump_size;
    }
    return window.dump->bytes().subspan(start, end - start);
}

// A failure comes with a count of 0. A default value means that nothing was read but the read
// succeeded, which is what an offset past the end gives.
struct ReadOutcome {
    std::uint64_t count = 0;
    std::optional<ResultCode> failure;  // a host file that could not be read
};

ReadOutcome read_file_to_guest(Machine& machine, const OpenFile& file, std::uint64_t offset, std::uint32_t size,
                               std::uint32_t address) {
    if (const auto* window = std::get_if<RomWindow>(&file.data)) {
        const auto bytes = window_bytes(*window, offset, size);
        write_span_to_guest(machine, address, bytes);
        return {bytes.size(), std::nullopt};
    }
    if (const auto* owned = std::get_if<Bytes>(&file.data)) {
        if (offset >= owned->bytes.size()) return {};
        const std::uint64_t n = std::min<std::uint64_t>(size, owned->bytes.size() - offset);
        write_span_to_guest(machine, address, std::span(owned->bytes).subspan(offset, n));
        return {n, std::nullopt};
    }
    if (const auto* layered = std::get_if<Layered>(&file.data)) {
        const std::uint64_t total = layered->romfs->total_size;
        if (offset >= total) return {};
        const std::uint64_t n = std::min<std::uint64_t>(size, total - offset);
        // Layered files may have no dump; the reader then gets an empty span in its place.
        const auto dump = layered->dump ? layered->dump->bytes() : std::span<const std::uint8_t>{};
        move_to_guest(machine, address, n, [&](std::uint64_t done, std::span<std::uint8_t> chunk) {
            // The callback's position counts from the start of this read, so the file offset is
            // added to it for each chunk.
            orvane_fs::read_layered_at(*layered->romfs, dump, offset + done, chunk);
        });
        return {n, std::nullopt};
    }
    // Host files are the last kind left. std::get throws on any other, so a new kind of data needs
    // its own branch above this line.
    const auto& host = std::get<HostFile>(file.data);
    // Clamped to what the file holds, so the request's size never sizes a
    // host buffer by itself.
    std::vector<std::uint8_t> chunk;
    std::uint64_t done = 0;
    while (done < size) {
        chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(transfer_chunk, size - done)));
        auto got = host_archive::read_host_file(host.path, offset + done, chunk);
        if (!got) {
            // Only a failure before anything reached the guest fails the
            // read; later it ends the read short.
            if (done == 0) return {0, got.error()};
            break;
        }
        // Zero bytes mean the end of the file; without this check the loop would never finish.
        if (*got == 0) break;
        write_guest_flush(machine, address + static_cast<std::uint32_t>(done),
                          std::span(chunk).first(static_cast<std::size_t>(*got)));
        done += *got;
        // A short chunk also ends the read, which saves one more call to the host.
        if (*got < chunk.size()) break;
    }
    return {done, std::nullopt};
}

std::string closed_or_path(const FsState& state, std::uint32_t id) {
    auto it = state.open_files.find(id);
    return it == state.open_files.end() ? std::string{"<closed>"} : it->second.path;
}

// An id that is no longer open still gets a success reply with 0 bytes, and the read is charged as
// game storage. Only a host file's error gives an error reply.
void file_read(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    const std::uint64_t offset = read_command_u64(buffer, memory, 1);
    const std::uint32_t size = read_command_word(buffer, memory, 3);
    const std::uint32_t address = read_command_word(buffer, memory, 5);
    log::trace(log_target, "fs: file {} read offset 0x{:X} size 0x{:X}", id, offset, size);

    std::size_t storage = game_storage;
    ReadOutcome outcome;
    if (auto it = machine.fs.open_files.find(id); it != machine.fs.open_files.end()) {
        if (std::holds_alternative<HostFile>(it->second.data)) storage = host_storage;
        // Only as far as the guest's buffer is mapped: what lies beyond
        // could not arrive, and the count says what did.
        const auto room = static_cast<std::uint32_t>(memory::writable_run(memory, address, size));
        outcome = read_file_to_guest(machine, it->second, offset, room, address);
    }
    if (outcome.failure) {
        reply_result(buffer, memory, 0x802, *outcome.failure);
    } else {
        // The header is the command 0x802 shifted left by 16, plus 2 << 6 for the two plain words
        // (result and count), plus 2 for the descriptor and address that follow.
        write_command_word(buffer, memory, 0, 0x08020082);
        write_command_word(buffer, memory, 1, 0);
        write_command_word(buffer, memory, 2, static_cast<std::uint32_t>(outcome.count));
        // The descriptor repeats the size the guest asked for, not the number of bytes that
        // arrived: a size of 0x100 gives 0x100C.
        write_command_word(buffer, memory, 3, (size << 4) | 0xC);
        write_command_word(buffer, memory, 4, address);
    }
    // Charged after the reply and on the bytes actually moved; a failed or empty read still costs
    // the minimum time.
    charge_storage_read(machine, storage, outcome.count);
}

void file_write(Machine& machine, CommandBuffer buffer, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    const std::uint64_t offset = read_command_u64(buffer, memory, 1);
    const std::uint32_t size = read_command_word(buffer, memory, 3);
    const std::uint32_t address = read_command_word(buffer, memory, 6);
    std::uint64_t written = 0;
    auto it = machine.fs.open_files.find(id);
    // Only host files can be written. For other kinds and closed ids the pointer is null, and the
    // guest gets success with 0 bytes written.
    const auto* host = it != machine.fs.open_files.end() ? std::get_if<HostFile>(&it->second.data) : nullptr;
    if (host != nullptr) {
        // Only what the guest's buffer really holds: a size past its mapped
        // end must not write zeros into the save folder.
        const std::uint64_t available = memory::readable_run(memory, address, size);
        std::vector<std::uint8_t> chunk;
        while (written < available) {
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(transfer_chunk, available - written)));
            memory::read_bytes(memory, address + static_cast<std::uint32_t>(written), chunk);
            auto done = host_archive::write_host_file(host->path, offset + written, chunk);
            // An error in any chunk becomes the whole reply, but chunks written before it remain
            // in the host file.
            if (!done) {
                reply_result(buffer, memory, 0x803, done.error());
                return;
            }
            written += *done;
        }
    }
    write_command_word(buffer, memory, 0, 0x08030082);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, static_cast<std::uint32_t>(written));
    write_command_word(buffer, memory, 3, (size << 4) | 0xA);
    write_command_word(buffer, memory, 4, address);
}

bool file_command(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    FsState& state = machine.fs;
    const std::uint32_t command = command_of(header);
    // Checked first so that the path is not looked up and copied when tracing is off.
    if (log::enabled(log::Level::Trace, log_target)) {
        log::trace(log_target, "fs: file {} ('{}') command 0x{:04X}", id, closed_or_path(state, id), command);
    }
    // May be the end iterator, since a session can outlive its file; the cases that use it test
    // for that.
    auto open = state.open_files.find(id);
    switch (command) {
        case 0x802: file_read(machine, buffer, id); return true;
        case 0x803: file_write(machine, buffer, id); return true;
        case 0x804: {
            const std::uint64_t size = open == state.open_files.end() ? 0 : file_size(open->second);
            // The low word goes first: a size of 0x100000010 is sent as 0x10, then 1.
            const std::uint32_t words[] = {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(size >> 32)};
            reply_ok(buffer, memory, command, words);
            return true;
        }
        case 0x805: {
            const std::uint64_t size = read_command_u64(buffer, memory, 1);
            if (open != state.open_files.end()) {
                // Only host files change size; for the others the request succeeds without effect.
                if (const auto* host = std::get_if<HostFile>(&open->second.data)) {
                    if (auto resized = host_archive::set_host_file_size(host->path, size); !resized) {
                        reply_result(buffer, memory, command, resized.error());
                        return true;
                    }
                }
            }
            reply_ok(buffer, memory, command);
            return true;
        }
        case 0x806:
        case 0x80B: {
            const std::uint32_t zero[] = {0};
            reply_ok(buffer, memory, command, zero);
            return true;
        }
        case 0x807:
        case 0x809:
        case 0x80A: reply_ok(buffer, memory, command); return true;
        case 0x808:
            // Closing an id twice is harmless, as the second time finds nothing to erase. The
            // iterator is invalid from here on.
            if (open != state.open_files.end()) state.open_files.erase(open);
            reply_ok(buffer, memory, command);
            return true;
        // The new session carries the same id, so both handles share one OpenFile, and closing
        // through one closes it for the other.
        case 0x80C: reply_moved_handle(buffer, memory, command, new_file_session(machine.kernel, id)); return true;
        default: return false;
    }
}

// ASCII letters a-z upper-cased, other bytes as they are, at most `n` bytes.
void short_form(std::string_view text, std::size_t n, std::span<std::uint8_t> out) {
    // The caller's span must hold at least n bytes. Bytes after a shorter text are left as they
    // were, which is zero in entry_record.
    for (std::size_t i = 0; i < std::min(n, text.size()); ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        out[i] = c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 'a' + 'A') : c;
    }
}

// Builds the fixed record the guest reads for one entry: the UTF-16 name from 0, the short name at
// 0x20C, the extension at 0x216, the flag bytes from 0x21A and the size at 0x220, whose 8 bytes
// end at 0x228. Fields not filled stay zero.
std::array<std::uint8_t, entry_record_size> entry_record(const host_archive::DirectoryEntry& entry) {
    std::array<std::uint8_t, entry_record_size> record{};
    std::vector<std::uint8_t> name = platform::utf16le_encode(entry.name);
    // Cutting the name here keeps the copy below from running into the short name.
    name.resize(std::min(name.size(), entry_name_units * 2));
    std::memcpy(record.data(), name.data(), name.size());

    std::string_view stem = entry.name;
    std::string_view extension;
    if (!entry.is_directory) {
        // The last dot splits the name, so "a.tar.gz" gives "A.TAR" and "GZ". A directory named
        // "v1.0" is not split and keeps its dot in the short name.
        if (const std::size_t dot = entry.name.rfind('.'); dot != std::string::npos) {
            stem = std::string_view(entry.name).substr(0, dot);
            extension = std::string_view(entry.name).substr(dot + 1);
        }
    }
    short_form(stem, 8, std::span(record).subspan(0x20C, 8));
    short_form(extension, 3, std::span(record).subspan(0x216, 3));
    record[0x21A] = 1;
    record[0x21C] = entry.is_directory ? 1 : 0;
    record[0x21E] = entry.is_directory ? 0 : 1;
    // Least significant byte first: a size of 0x1234 puts 0x34 at 0x220 and 0x12 at 0x221.
    for (int i = 0; i < 8; ++i) record[0x220 + i] = static_cast<std::uint8_t>(entry.size >> (8 * i));
    return record;
}

bool directory_command(Machine& machine, CommandBuffer buffer, std::uint32_t header, std::uint32_t id) {
    memory::Memory& memory = machine.memory;
    FsState& state = machine.fs;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x801: {
            const std::uint32_t count = read_command_word(buffer, memory, 1);
            const std::uint32_t descriptor = read_command_word(buffer, memory, 2);
            const std::uint32_t address = read_command_word(buffer, memory, 3);
            std::uint32_t written = 0;
            if (auto it = state.directories.find(id); it != state.directories.end()) {
                DirListing& listing = it->second;
                const std::uint64_t total = listing.entries.size();
                // The cursor carries over from one read to the next. With 5 entries, a cursor of 3
                // and a count of 10, entries 3 and 4 are sent, the cursor becomes 5, and the next
                // read returns 0, which shows the guest the end. Taking the smaller of count and
                // what remains also keeps the sum from overflowing.
                const std::uint64_t first = std::min(listing.cursor, total);
                const std::uint64_t last = first + std::min<std::uint64_t>(count, total - first);
                for (std::uint32_t k = 0; first + k < last; ++k) {
                    const auto record = entry_record(listing.entries[first + k]);
                    const std::uint32_t at = address + k * entry_record_size;
                    // Done before the record is written; otherwise data the GPU still holds for
                    // this range could later land on top of it.
                    gpu_write_back(machine, at, entry_record_size);
                    memory::write_bytes(memory, at, record);
                }
                written = static_cast<std::uint32_t>(last - first);
                listing.cursor = last;
            }
            write_command_word(buffer, memory, 0, 0x08010082);
            write_command_word(buffer, memory, 1, 0);
            write_command_word(buffer, memory, 2, written);
            // Unlike the file replies, this hands the guest's own descriptor back unchanged.
            write_command_word(buffer, memory, 3, descriptor);
            write_command_word(buffer, memory, 4, address);
            return true;
        }
        case 0x802:
            // On a directory session 0x802 closes the listing, while on a file session the same
            // number reads. Erasing an unknown id does nothing, and the reply is success either
            // way.
            state.directories.erase(id);
            reply_result(buffer, memory, command, result_success);
            return true;
        default: return false;
    }
}

// The name and id stored in the session are what handle_fs later routes by, so the name must be
// one of the two it compares with.
std::uint32_t new_session(kernel::Kernel& kernel, std::string_view name, std::uint32_t id) {
    const std::uint32_t object = kernel::insert_object(kernel, kernel::ClientSession{std::string{name}, id});
    return kernel::new_handle(kernel, object, name);
}

}  // namespace

std::string debug_text(const NcchArchivePath& path) {
    return fmt::format("NcchArchivePath {{ low_program_id: {}, high_program_id: {}, media_type: {} }}",
                       path.low_program_id, path.high_program_id, path.media_type);
}

// Turns a guest path into text according to its type: 1 is empty, 2 binary, 3 a C string and 4
// UTF-16. The size comes from the guest, so each type that reads memory caps it first.
std::string path_text(memory::Memory& memory, std::uint32_t type, std::uint32_t size, std::uint32_t address) {
    switch (type) {
        case 1: return {};
        case 2: {
            // At most 64 bytes are shown, so two longer binary paths that differ only later give
            // the same text.
            std::vector<std::uint8_t> bytes(std::min<std::uint32_t>(size, 64));
            memory::read_bytes(memory, address, bytes);
            return "<binary " + platform::format_byte_list(bytes) + ">";
        }
        case 3: return memory::read_c_string(memory, address, std::min(size, max_path_bytes));
        case 4: {
            // Clearing the lowest bit drops half a unit at the end: a size of 7 reads 6 bytes, or
            // three units.
            std::vector<std::uint8_t> bytes(std::min(size, max_path_bytes) & ~1u);
            memory::read_bytes(memory, address, bytes);
            return platform::utf16le_decode_lossy_nul(bytes);
        }
        default: return "<invalid>";
    }
}

// Separates two failures: a handle that is not open, and an open archive with no folder on the
// host.
host_archive::HostResult<std::filesystem::path> lookup_host_archive(const FsState& state, std::uint64_t handle) {
    auto it = state.archives.find(handle);
    if (it == state.archives.end()) return std::unexpected(result_archive_handle_not_found);
    if (!it->second.host_folder) return std::unexpected(result_no_host_folder);
    return *it->second.host_folder;
}

std::uint32_t new_file_session(kernel::Kernel& kernel, std::uint32_t file_id) {
    return new_session(kernel, file_session_name, file_id);
}

std::uint32_t new_directory_session(kernel::Kernel& kernel, std::uint32_t directory_id) {
    return new_session(kernel, directory_session_name, directory_id);
}

std::uint32_t store_open_file(FsState& state, OpenFile file) {
    return host_archive::register_open_file(state.open_files, state.last_file_handle, std::move(file));
}

// A window reports its full length even where the dump ends earlier, so reads may return less than
// this promises. A host file is asked anew at each call, because writes and resizes change it.
std::uint64_t file_size(const OpenFile& file) {
    if (const auto* window = std::get_if<RomWindow>(&file.data)) return window->length;
    if (const auto* owned = std::get_if<Bytes>(&file.data)) return owned->bytes.size();
    if (const auto* layered = std::get_if<Layered>(&file.data)) return layered->romfs->total_size;
    const auto& host = std::get<HostFile>(file.data);
    auto size = host_archive::host_file_size(host.path);
    if (!size) {
        log::error(host_archive::log_target, "fs: host filesystem error: {} can't be read", host.path.string());
        // The guest sees an unreadable host file as an empty one; the cause goes to the log only.
        return 0;
    }
    return *size;
}

std::uint64_t storage_read_ticks(std::uint64_t n) {
    // Each byte costs 94 ns, with a floor of 80'346 ns that applies up to 854 bytes, on top of a
    // fixed 582'778 ns. 1000 bytes take 94'000 + 582'778 = 676'778 ns, and an empty read 663'124
    // ns. Saturating arithmetic keeps a huge n from wrapping round to a short delay.
    const std::uint64_t per_bytes = kernel::saturating_mul(94, n);
    const std::uint64_t ns = kernel::saturating_add(582'778, std::max<std::uint64_t>(per_bytes, 80'346));
    return kernel::nanoseconds_to_ticks(ns);
}

void charge_storage_read(Machine& machine, std::size_t storage, std::uint64_t n) {
    std::uint64_t& busy = machine.fs.reserved[storage];
    // Reads of one storage queue up behind each other. At tick 1000 with the storage busy until
    // 1500, a read costing 300 ends at 1800; had it been free since 800, the read would end at
    // 1300. The new end must be stored before the thread sleeps, so that the next read lines up
    // behind it.
    const std::uint64_t start = std::max(busy, machine.ticks);
    busy = kernel::saturating_add(start, storage_read_ticks(n));
    kernel::sleep_current_until(machine, busy);
}

}  // namespace fs

bool handle_fs(Machine& machine, CommandBuffer buffer, std::uint32_t header, const ServiceRequest& request) {
    if (request.name == fs::file_session_name) {
        // A session without an id is treated as id 0.
        return fs::file_command(machine, buffer, header, request.session.value_or(0));
    }
    if (request.name == fs::directory_session_name) {
        return fs::directory_command(machine, buffer, header, request.session.value_or(0));
    }
    return fs::handle_fs_user(machine, buffer, header);
}

}  // namespace orvane_core::services

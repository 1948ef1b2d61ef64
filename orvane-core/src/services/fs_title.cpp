// The fs service's read-only archives: the running title's own NCCH, NCCH
// archives chosen by program id and media type (the title, its update, its
// downloadable content, the console's NAND system archives), and the files
// made from them.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "orvane_core/machine.h"
#include "orvane_core/mods.h"
#include "orvane_core/services/fs.h"
#include "orvane_core/services/system_archives.h"
#include "orvane_fs/lz77.h"
#include "platform/log.h"

namespace orvane_core::services::fs {

namespace {

namespace log = platform::log;

// Ties a system archive's program id, split into its two words, to its contents. The name shows up
// both in the log and in the path of the file that open_nand_archive stores.
struct NandArchive {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::string_view name;
    std::vector<std::uint8_t> (*build)(const Machine&) = nullptr;  // null: served empty
};

// The error-code overload keeps current_path from throwing when the working folder can't be read;
// "." then stands in, so the search still has a folder to start from.
std::vector<std::uint8_t> mii_data(const Machine& machine) {
    std::error_code ec;
    std::filesystem::path working = std::filesystem::current_path(ec);
    return system_archives::build_mii_data(ec ? std::filesystem::path{"."} : working, machine.config.data_folder);
}
std::vector<std::uint8_t> region_manifest(const Machine&) { return system_archives::build_region_manifest(); }
std::vector<std::uint8_t> bad_word_list(const Machine&) { return system_archives::build_bad_word_list(); }

// Lookup needs both words to match, as four rows share the high word 0x0004009B. A row with a null
// builder still opens, as a file of 0 bytes, whereas an id that has no row fails to open. To add
// an archive, add a row and, if it has contents, a builder.
const NandArchive nand_archives[] = {
    {0x0004009B, 0x00010202, "Mii data", mii_data},
    {0x0004009B, 0x00010402, "region manifest", region_manifest},
    {0x0004009B, 0x00010602, "TLS root certificates", nullptr},
    {0x0004009B, 0x00014002, "shared font", nullptr},
    {0x000400DB, 0x00010302, "bad word list", bad_word_list},
};

std::uint32_t guest_u32(Machine& machine, std::uint32_t address) {
    return memory::read_u32(machine.memory, address, 0);
}

// The image's RomFS as a file: the layered one when mods lie over it, else a
// window from the level-3 start to the RomFS end.
std::optional<FileData> romfs_data(const orvane_fs::RomImage& ncch) {
    // Tested before ncch.romfs, so the layered file is served even for an image that has no RomFS
    // of its own.
    if (ncch.layered) return Layered{ncch.layered, ncch.mapping};
    if (!ncch.romfs) return std::nullopt;
    // level3_offset is used as it stands, while the end is summed from the NCCH's place in the
    // mapping; both count from the start of the mapping. With the NCCH at 0x4000, its RomFS at
    // 0x1000 and a size of 0x10000, the end is 0x15000, and a level-3 start of 0x6000 leaves
    // 0xF000 bytes.
    const std::uint64_t start = ncch.romfs->level3_offset;
    const std::uint64_t end = ncch.ncch_offset + ncch.ncch.romfs_offset + ncch.ncch.romfs_size;
    // The offsets are unsigned, so a start past the end would wrap to a huge size; such an image
    // gets an empty window instead.
    return RomWindow{ncch.mapping, start, end > start ? end - start : 0};
}

// file_size takes a whole OpenFile, so the data is copied into a temporary one with an empty path.
// It serves the log lines below.
std::uint64_t size_of(const FileData& data) { return file_size(OpenFile{{}, data}); }

// Builds the contents afresh on every open and keeps them in memory as the open file. The file
// path the guest sent plays no part: the archive is the file.
std::optional<std::uint32_t> open_nand_archive(Machine& machine, const NcchArchivePath& path) {
    const NandArchive* found = nullptr;
    for (const NandArchive& archive : nand_archives) {
        // The loop runs on after a match, so of two rows with the same id the later one would win.
        // The rows above all differ.
        if (archive.high == path.high_program_id && archive.low == path.low_program_id) found = &archive;
    }
    if (found == nullptr) {
        log::warn(log_target, "fs: unknown NAND shared archive {:08X}/{:08X}", path.high_program_id,
                  path.low_program_id);
        return std::nullopt;
    }
    std::vector<std::uint8_t> contents = found->build != nullptr ? found->build(machine) : std::vector<std::uint8_t>{};
    log::debug(log_target, "fs: opened the system's {} ({} bytes)", found->name, contents.size());
    return store_open_file(machine.fs, OpenFile{fmt::format("nand:/{}", found->name), Bytes{std::move(contents)}});
}

}  // namespace

// Gives the code of exactly the NCCH passed in, without mods or an update applied here, or nothing
// when exefs_code finds none.
std::optional<OpenFile> ncch_code_file(const orvane_fs::RomImage& ncch) {
    auto code = orvane_fs::exefs_code(ncch);
    if (!code) return std::nullopt;
    return OpenFile{"exefs:/.code", Bytes{std::move(*code)}};
}

// Path types 0 and 5 give a RomFS, 1 and 2 the program code. take_update reads from the update's
// NCCH instead of the base. selected means the caller named one NCCH, so its own code is returned;
// otherwise the code is that of the running title. The result is the id of the stored open file,
// or nothing on failure.
std::optional<std::uint32_t> open_title_file(Machine& machine, std::uint32_t type, bool take_update, bool selected) {
    if (!machine.title) return std::nullopt;
    const orvane_fs::RomImage& base = *machine.title;
    const orvane_fs::RomImage* update = base.update ? &base.update->image : nullptr;
    // An update asked for by its own id must not quietly turn into the base title's data.
    if (take_update && update == nullptr) return std::nullopt;
    // Type 5 prefers the update but falls back to the base, while type 0 stays with the base
    // unless take_update is set. With an update attached and take_update false, type 0 opens
    // "romfs:/" and type 5 opens "patch:/".
    const bool use_update = take_update || (type == 5 && update != nullptr);
    const orvane_fs::RomImage& ncch = use_update ? *update : base;
    const std::uint64_t ncch_title = use_update ? base.update->title_id : base.program_id();

    std::optional<OpenFile> file;
    switch (type) {
        case 0:
        case 5: {
            auto data = romfs_data(ncch);
            if (!data) return std::nullopt;
            file = OpenFile{use_update ? "patch:/" : "romfs:/", std::move(*data)};
            log::debug(log_target, "fs: opened {}, {} MiB", file->path, size_of(file->data) >> 20);
            break;
        }
        case 1:
        case 2: {
            if (selected) {
                file = ncch_code_file(ncch);
            } else if (type == 1) {
                std::optional<std::filesystem::path> mods_location;
                // With mods turned off the location stays empty, and title_code is still the one
                // to supply the code.
                if (machine.config.mods_enabled) mods_location = machine.config.data_folder;
                if (auto code = mods::title_code(base, mods_location)) {
                    file = OpenFile{"exefs:/.code", Bytes{std::move(code->code)}};
                }
            } else {
                // The newest NCCH of the chain: the update's when attached.
                const orvane_fs::RomImage& newest = update != nullptr ? *update : base;
                if (auto section = orvane_fs::exefs_section(base, ".code")) {
                    if (newest.code_compressed) {
                        if (auto code = orvane_fs::blz_decompress(*section)) {
                            file = OpenFile{"exefs:/.code", Bytes{std::move(*code)}};
                        }
                    } else {
                        file = OpenFile{"exefs:/.code", Bytes{{section->begin(), section->end()}}};
                    }
                }
            }
            // One check for all the routes above: each leaves file empty when it gets no code.
            if (!file) return std::nullopt;
            const std::uint64_t title = selected ? ncch_title : base.program_id();
            log::info(log_target, "fs: opened {} .code for title {:016X}, {} bytes (path type {})",
                      selected ? "selected NCCH" : "runtime", title, size_of(file->data), type);
            break;
        }
        default: log::warn(log_target, "fs: SelfNCCH path type {} is not implemented", type); return std::nullopt;
    }
    return store_open_file(machine.fs, std::move(*file));
}

// Looks the id up among the running title, its update and then the loaded DLC. content_index
// matters to DLC alone; the first two pass on just the path type.
std::optional<std::uint32_t> open_sd_title_file(Machine& machine, std::uint64_t program_id,
                                                std::uint16_t content_index, std::uint32_t type) {
    if (!machine.title) return std::nullopt;
    const orvane_fs::RomImage& base = *machine.title;
    if (program_id == base.program_id()) return open_title_file(machine, type, false, true);
    if (base.update && program_id == base.update->title_id) return open_title_file(machine, type, true, true);
    for (const loader::DlcImage& dlc : machine.dlc) {
        if (dlc.title_id != program_id) continue;
        if (type != 0) {
            log::warn(log_target, "fs: DLC {:016X} opened as path type {}, which DLC does not have", program_id,
                      type);
            return std::nullopt;
        }
        // A DLC without a mapping is handled like a missing content, which also keeps the null
        // mapping from being dereferenced.
        auto range = dlc.mapping ? orvane_fs::content_romfs_range(dlc.contents, *dlc.mapping, content_index)
                                 : std::nullopt;
        if (!range) {
            log::warn(log_target, "fs: DLC {:016X} has no content {}", program_id, content_index);
            return std::nullopt;
        }
        log::debug(log_target, "fs: opened DLC {:016X} content {}, {} KiB", program_id, content_index,
                   range->size >> 10);
        return store_open_file(machine.fs, OpenFile{fmt::format("dlc:/{}", content_index),
                                                    RomWindow{dlc.mapping, range->offset, range->size}});
    }
    log::warn(log_target, "fs: {:016X} is not on the SD card", program_id);
    return std::nullopt;
}

// Opens files of archives that have no host folder. type, size and address describe the file path
// in guest memory, and ncch_path is the archive path parsed earlier. Both callers answer an empty
// result with result_open_failed.
std::optional<std::uint32_t> open_virtual_file(Machine& machine, std::uint32_t archive_id,
                                               const std::optional<NcchArchivePath>& ncch_path, std::uint32_t type,
                                               std::uint32_t size, std::uint32_t address) {
    if (archive_id == archive_self_ncch) {
        // A path of another type, or one too short to hold a word, counts as path type 0 and opens
        // the RomFS.
        const std::uint32_t file_type = type == 2 && size >= 4 ? guest_u32(machine, address) : 0;
        return open_title_file(machine, file_type, false, false);
    }
    // Twelve bytes cover the three words read below: access type at 0, content index at 4 and path
    // type at 8.
    if (archive_id == archive_ncch && type == 2 && size >= 12) {
        const std::uint32_t access = guest_u32(machine, address);
        if (access != 0) {
            log::warn(log_target, "fs: NCCH archive access type {} is not implemented", access);
            return std::nullopt;
        }
        const NcchArchivePath path = ncch_path.value_or(NcchArchivePath{});
        // The high word is widened before the shift, or its bits would be lost. High 0x00040000
        // and low 0x00001200 give 0x0004000000001200.
        const std::uint64_t program_id = std::uint64_t{path.high_program_id} << 32 | path.low_program_id;
        switch (path.media_type) {
            case 0: return open_nand_archive(machine, path);
            case 1: {
                // The index is the low half of its word: 0x00010003 selects content 3.
                const auto index = static_cast<std::uint16_t>(memory::read_u32(machine.memory, address + 4, 0));
                return open_sd_title_file(machine, program_id, index, guest_u32(machine, address + 8));
            }
            // Goes straight to the running title; program_id isn't compared.
            case 2: return open_title_file(machine, guest_u32(machine, address + 8), false, true);
            default:
                log::warn(log_target, "fs: NCCH archive media type {} is not implemented ({:08X}{:08X})",
                          path.media_type, path.high_program_id, path.low_program_id);
                return std::nullopt;
        }
    }
    // An NCCH archive whose file path isn't type 2, or is under 12 bytes, ends here too, so this
    // warning doesn't always mean a strange archive id.
    log::warn(log_target, "fs: unknown archive 0x{:08X}", archive_id);
    return std::nullopt;
}

}  // namespace orvane_core::services::fs

#pragma once
// The recompiler's own reader of a game dump: finds the executable NCCH in a
// cartridge image, a .cia or a bare NCCH, refuses what is not a decrypted
// game, and keeps the file open so the code and single RomFS files can be
// read later without loading the dump. Uses none of orvane-fs's container
// readers (only its decoder of compressed code).
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/file.h"
#include "vantrel/error.h"

namespace vantrel {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view short_read_text = "failed to fill whole buffer";

// The code set of the extended header.
struct CodeSetInfo {
    std::string name;
    std::uint32_t text_address = 0;
    std::uint32_t text_pages = 0;
    std::uint32_t text_size = 0;
    std::uint32_t ro_address = 0;
    std::uint32_t ro_pages = 0;
    std::uint32_t ro_size = 0;
    std::uint32_t data_address = 0;
    std::uint32_t data_pages = 0;
    std::uint32_t data_size = 0;
    std::uint32_t bss_size = 0;
    bool compressed = false;
    bool operator==(const CodeSetInfo&) const = default;
};

// The two metadata tables of the RomFS's level 3 and where its file data starts.
struct RomfsTables {
    Bytes dir_table;
    Bytes file_table;
    std::uint64_t data_offset = 0;  // absolute file offset
};

struct RomfsDir {
    std::string name;
    std::uint32_t entry_offset = 0;
    std::uint32_t first_dir = 0;
    std::uint32_t first_file = 0;
    std::uint32_t next_sibling = 0;
    bool operator==(const RomfsDir&) const = default;
};

struct RomfsFile {
    std::string name;
    std::uint32_t entry_offset = 0;
    std::uint32_t next_sibling = 0;
    std::uint64_t data_offset = 0;  // from the tables' data_offset
    std::uint64_t data_size = 0;
    bool operator==(const RomfsFile&) const = default;
};

struct CodeSegments {
    Bytes text;
    std::uint32_t text_address = 0;
    Bytes ro;
    std::uint32_t ro_address = 0;
    Bytes data;
    std::uint32_t data_address = 0;
    std::uint32_t base = 0;  // text_address
};

// A lock whose holder may stop abnormally: a guard that is left by an
// exception marks it abandoned (C++ mutexes carry no such mark), and every
// later holder sees the mark.
class AbandonableLock {
public:
    class Guard {
    public:
        explicit Guard(AbandonableLock& lock) : lock_(lock), held_(lock.mutex_), exceptions_(std::uncaught_exceptions()) {}
        ~Guard() {
            if (std::uncaught_exceptions() > exceptions_) lock_.abandoned_ = true;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        bool abandoned() const { return lock_.abandoned_; }

    private:
        AbandonableLock& lock_;
        std::lock_guard<std::mutex> held_;
        int exceptions_;
    };

private:
    std::mutex mutex_;
    bool abandoned_ = false;
};

// The dump file under its lock. Reads of one dump are never interleaved.
class LockedFile {
public:
    explicit LockedFile(platform::File file) : state_(std::make_unique<State>(std::move(file))) {}

    // Runs `work(file)` holding the lock; "the dump was left half read" when
    // an earlier holder stopped by an exception.
    template <class Work>
    auto with_file(Work&& work) const -> std::invoke_result_t<Work, const platform::File&> {
        AbandonableLock::Guard guard(state_->lock);
        if (guard.abandoned()) return fail("the dump was left half read");
        return work(state_->file);
    }

    std::uint64_t size() const { return state_->file.size(); }

private:
    struct State {
        explicit State(platform::File f) : file(std::move(f)) {}
        platform::File file;
        AbandonableLock lock;
    };
    std::unique_ptr<State> state_;
};

struct Dump {
    CodeSetInfo code_set;
    std::optional<RomfsTables> romfs;
    LockedFile file;
    std::uint64_t program_id = 0;
    std::uint64_t code_offset = 0;  // absolute offset of the ".code" data
    std::uint32_t code_size = 0;    // as stored, before decompression
};

// Fills `buffer` from `offset`, retrying interrupted reads; a read of zero
// bytes before it is full fails with "failed to fill whole buffer".
Result<void> read_exact(const platform::File& file, std::uint64_t offset, std::span<std::uint8_t> buffer);
// Exactly `length` bytes at `offset`. Past the size known at open (or on an
// overflowing sum) it fails before allocating anything.
Result<Bytes> read_at(const platform::File& file, std::uint64_t offset, std::uint64_t length);

Result<Dump> open_dump(const std::filesystem::path& path);
Result<Bytes> read_dump_bytes(const Dump& dump, std::uint64_t offset, std::uint64_t length);
Result<Bytes> read_module_code(const Dump& dump);
Result<Bytes> decompress_code(std::span<const std::uint8_t> input);

CodeSetInfo read_code_set_info(std::span<const std::uint8_t> exheader);
CodeSegments code_segments(const CodeSetInfo& code_set, std::span<const std::uint8_t> code);

// The ExeFS file header of ".code" among the first ten 16-byte headers.
struct ExefsFileHeader {
    std::string name;
    std::uint32_t offset = 0;  // from the end of the 0x200-byte ExeFS header
    std::uint32_t size = 0;
};
std::optional<ExefsFileHeader> find_code_header(std::span<const std::uint8_t> exefs_header);

Result<RomfsTables> open_romfs(const platform::File& file, std::uint64_t offset);
Result<RomfsDir> romfs_entry_name(const RomfsTables& tables);
std::vector<RomfsDir> romfs_subdirectories(const RomfsTables& tables, const RomfsDir& dir);
std::vector<RomfsFile> romfs_directory_files(const RomfsTables& tables, const RomfsDir& dir);
Result<RomfsFile> romfs_file(const RomfsTables& tables, std::string_view path);

// ASCII letters compared without case, every other byte exactly.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace vantrel

#pragma once
// Guest memory: the 4 GiB virtual space in 4 KiB pages, resolved through four
// flat tables of host pointers into the physical blocks. Native code and the
// fast paths use read_pages and write_pages; a null entry there sends the
// access to the slow path, which runs the watches, the write generations and
// the write log, and counts accesses to unmapped addresses.
#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "orvane_core/memory/generations.h"
#include "orvane_core/memory/physical.h"
#include "platform/zeroed_reservation.h"
#include "orvane_core/memory/watch.h"
#include "orvane_core/memory/write_log.h"

namespace orvane_core::memory {

inline constexpr char log_target[] = "orvane_core::memory";

inline constexpr std::uint32_t page_count = 0x100000;

// 1,048,576 host page pointers, all null until set. The entries live at a
// fixed host address for the table's whole life (native code holds it), and
// an untouched table costs no resident memory.
class PageTable {
public:
    PageTable() : storage_(page_count * sizeof(std::uint8_t*)) {}

    std::uint8_t*& operator[](std::uint32_t page) { return entries()[page & (page_count - 1)]; }
    std::uint8_t* operator[](std::uint32_t page) const { return entries()[page & (page_count - 1)]; }
    std::uint8_t** data() { return entries(); }
    std::uint8_t* const* data() const { return entries(); }
    // Every entry null again, and the table's pages handed back.
    void clear() { storage_.zero_all(); }

private:
    std::uint8_t** entries() { return reinterpret_cast<std::uint8_t**>(storage_.data()); }
    std::uint8_t* const* entries() const { return reinterpret_cast<std::uint8_t* const*>(storage_.data()); }
    ZeroedReservation storage_;
};

// The console kernel's memory states, as svcQueryMemory reports them.
enum class MemoryState : std::uint8_t {
    Free = 0,
    Reserved = 1,
    Io = 2,
    Static = 3,
    Code = 4,
    Private = 5,
    Shared = 6,
    Continuous = 7,
    Aliased = 8,
    Alias = 9,
    AliasCode = 10,
    Locked = 11,
};

inline constexpr std::uint32_t permission_read = 1;
inline constexpr std::uint32_t permission_write = 2;
inline constexpr std::uint32_t permission_execute = 4;

// Fields in the order saved states encode them.
struct Mapping {
    std::uint32_t start = 0;  // page-aligned
    std::uint32_t size = 0;   // whole pages
    std::uint32_t physical = 0;
    std::uint32_t permissions = 0;
    MemoryState state = MemoryState::Free;
    bool operator==(const Mapping&) const = default;
};

// What svcQueryMemory answers.
struct MemoryInfo {
    std::uint32_t base = 0;
    std::uint32_t size = 0;
    std::uint32_t permissions = 0;
    MemoryState state = MemoryState::Free;
    bool operator==(const MemoryInfo&) const = default;
};

struct Memory {
    PhysicalMemory physical;

    PageTable full_read_pages;   // every page mapped readable
    PageTable full_write_pages;  // every page mapped writable
    PageTable read_pages;        // full_read_pages less the read-watched pages
    PageTable write_pages;       // full_write_pages less write-watched and tracked pages

    std::map<std::uint32_t, Mapping> mappings;  // by start
    std::map<std::uint32_t, std::uint32_t> unmapped_pages;  // page address -> accesses
    std::uint64_t unmapped_accesses = 0;

    WatchMap read_watches;
    WatchMap write_watches;
    std::optional<WatchHooks> watch_hooks;
    std::unordered_map<std::uint32_t, std::uint64_t> page_generations;  // physical page -> generation
    std::uint64_t generation = 0;
    std::optional<WriteLog> write_log;
    // Interpreter accesses that left the fast path. While guest code runs
    // only these change the tables (a watch's callback runs inside one), so
    // a host pointer taken from a table stands while the count stays.
    std::uint64_t slow_accesses = 0;
};

Memory new_memory(std::uint8_t new_3ds, std::uint32_t application_size);

// Fills the tables for the range's pages (their host pages found from
// `physical`) and records the Mapping, also for size 0.
void map_range(Memory& memory, std::uint32_t virtual_start, std::uint32_t physical, std::uint32_t size,
               std::uint32_t permissions, MemoryState state);
// Clears the tables over the range's whole pages and cuts the mappings; the
// physical pages stay allocated.
void unmap_range(Memory& memory, std::uint32_t virtual_start, std::uint32_t size);
// Maps the destination onto the physical pages behind the source, state 9
// with read and write added; false when part of the source is unmapped.
bool mirror_range(Memory& memory, std::uint32_t destination, std::uint32_t source, std::uint32_t size);
std::optional<Mapping> find_mapping(const Memory& memory, std::uint32_t address);
MemoryInfo query_memory(const Memory& memory, std::uint32_t address);

// The slow paths: the watch checks (and for writes the generation note),
// then the page's full-table entry or null.
std::uint8_t* read_page(Memory& memory, std::uint32_t address, std::uint32_t length);
std::uint8_t* write_page(Memory& memory, std::uint32_t address, std::uint32_t length);

// Bulk copies through the full tables in chunks that end at page ends; no
// watch is consulted and the write log is not fed. An unmapped chunk reads
// as zeros, is not written, and is noted as an unmapped access.
void read_bytes(Memory& memory, std::uint32_t address, std::span<std::uint8_t> destination);
void write_bytes(Memory& memory, std::uint32_t address, std::span<const std::uint8_t> source);

// How many of the `count` bytes from `address` on can be read (or written),
// page after page, before the first page that cannot, or the end of the
// address space. A guest buffer is moved only that far, so that a size the
// guest gives never makes the host move more than the buffer it has.
std::uint64_t readable_run(const Memory& memory, std::uint32_t address, std::uint64_t count);
std::uint64_t writable_run(const Memory& memory, std::uint32_t address, std::uint64_t count);

std::uint32_t read_u32(Memory& memory, std::uint32_t base, std::uint32_t offset);
void write_u32(Memory& memory, std::uint32_t base, std::uint32_t offset, std::uint32_t value);

// The whole read and write roads for an access of `size` bytes (1, 2 or 4):
// the page crossing, the fast table, the slow path, the unmapped road; and
// for writes the write log's note first.
std::uint32_t read_guest(Memory& memory, std::uint32_t address, unsigned size);
void write_guest(Memory& memory, std::uint32_t address, unsigned size, std::uint32_t value);

// The interpreter's memory: any alignment, little-endian, never a fault. The
// common case (an access within one page that the fast table holds, and for
// writes no write log) is served here; everything else takes the roads above.
namespace fast {

// N little-endian bytes at `at` as one host access: a copy the compiler
// turns into a single load or store, swapped on a big-endian host.
template <unsigned N>
inline std::uint32_t load_le(const std::uint8_t* at) {
    using Unit = std::conditional_t<N == 1, std::uint8_t, std::conditional_t<N == 2, std::uint16_t, std::uint32_t>>;
    Unit value;
    std::memcpy(&value, at, N);
    if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    return value;
}

template <unsigned N>
inline void store_le(std::uint8_t* at, std::uint32_t value) {
    using Unit = std::conditional_t<N == 1, std::uint8_t, std::conditional_t<N == 2, std::uint16_t, std::uint32_t>>;
    auto unit = static_cast<Unit>(value);
    if constexpr (std::endian::native == std::endian::big) unit = std::byteswap(unit);
    std::memcpy(at, &unit, N);
}

template <unsigned N>
inline bool within_page(std::uint32_t address) {
    return (address & (page_size - 1)) <= page_size - N;
}

template <unsigned N>
inline std::uint32_t read(Memory& memory, std::uint32_t address) {
    const std::uint8_t* page = memory.read_pages[address >> 12];
    if (page == nullptr || !within_page<N>(address)) [[unlikely]] return read_guest(memory, address, N);
    return load_le<N>(page + (address & (page_size - 1)));
}

template <unsigned N>
inline void write(Memory& memory, std::uint32_t address, std::uint32_t value) {
    std::uint8_t* page = memory.write_pages[address >> 12];
    if (page == nullptr || !within_page<N>(address) || memory.write_log) [[unlikely]] {
        return write_guest(memory, address, N, value);
    }
    store_le<N>(page + (address & (page_size - 1)), value);
}

}  // namespace fast

inline std::uint8_t interp_read8(Memory& memory, std::uint32_t address) {
    return static_cast<std::uint8_t>(fast::read<1>(memory, address));
}
inline std::uint16_t interp_read16(Memory& memory, std::uint32_t address) {
    return static_cast<std::uint16_t>(fast::read<2>(memory, address));
}
inline std::uint32_t interp_read32(Memory& memory, std::uint32_t address) { return fast::read<4>(memory, address); }
inline void interp_write8(Memory& memory, std::uint32_t address, std::uint8_t value) {
    fast::write<1>(memory, address, value);
}
inline void interp_write16(Memory& memory, std::uint32_t address, std::uint16_t value) {
    fast::write<2>(memory, address, value);
}
inline void interp_write32(Memory& memory, std::uint32_t address, std::uint32_t value) {
    fast::write<4>(memory, address, value);
}

// A 32-bit value stored high halfword first.
std::uint32_t read_guest_u16(Memory& memory, std::uint32_t address);
// Bytes up to a NUL, an unmapped page or `maximum`, decoded as lossy UTF-8.
std::string read_c_string(Memory& memory, std::uint32_t address, std::uint32_t maximum);
// Patches a word through the read table, so read-only code can be patched;
// false when a byte is unmapped (the bytes before it stay written).
bool note_virtual_write(Memory& memory, std::uint32_t address, std::uint32_t value);
// Counts the access; the first one to each unmapped page is logged.
void note_unmapped_access(Memory& memory, std::uint32_t address);

// The 12-byte binary path of an archive: two words and a byte.
struct ArchivePathRecord {
    std::uint32_t word0 = 0;
    std::uint32_t word1 = 0;
    std::uint8_t byte8 = 0;
    bool operator==(const ArchivePathRecord&) const = default;
};
std::optional<ArchivePathRecord> read_archive_path_record(Memory& memory, std::uint32_t address,
                                                          std::uint32_t path_size);

// One downloadable-content content as am:app lists it.
struct ContentRecord {
    std::uint16_t index = 0;
    std::uint16_t type = 0;
    std::uint32_t id = 0;
    std::uint64_t size = 0;
    bool present = false;  // its data is in the attached downloadable content
};
void write_am_content_record(Memory& memory, std::uint32_t address, const ContentRecord& record);

}  // namespace orvane_core::memory

// Guest reads and writes: the fast tables first, then the slow paths with
// their watch checks and write notes, then the unmapped road.
#include <algorithm>
#include <cstring>
#include <vector>

#include "orvane_core/memory/memory.h"
#include "platform/text.h"

namespace orvane_core::memory {

namespace {

using fast::load_le;
using fast::store_le;

// Low 12 bits of an address, its place within a page; the matching table index is address >> 12.
constexpr std::uint32_t offset_mask = page_size - 1;

// Notes a write of the physical page behind a host page, when anything is
// tracked at all (the common case skips even the lookup).
void note_host_page_written(Memory& memory, const std::uint8_t* host) {
    // A null host is the table entry of an unmapped page, which has no physical page to mark.
    if (memory.page_generations.empty() || host == nullptr) return;
    // One byte is enough here, because generations are kept per whole page.
    if (auto physical = physical_address_of(memory.physical, host)) note_physical_write(memory, *physical, 1);
}

template <unsigned N>
bool crosses_page(std::uint32_t address) {
    // With N = 4, offset 0xFFC gives exactly 0x1000 and stays on the page, while 0xFFE gives
    // 0x1002 and crosses. For N = 1 this is never true.
    return (address & offset_mask) + N > page_size;
}

// Reads N bytes at any alignment. A value within one page tries the fast table, then read_page; a
// value over two pages goes through a byte buffer, since neighbouring guest pages need not be
// neighbours on the host.
template <unsigned N>
std::uint32_t read_value(Memory& memory, std::uint32_t address) {
    if (crosses_page<N>(address)) {
        // read_bytes does no watch check of its own, so the whole span is checked here before the
        // read is split.
        check_read_watch(memory, address, N);
        std::uint8_t bytes[N];
        // Fills all N bytes even when a page is unmapped, with zeros for that part, so the load
        // below never sees unset bytes.
        read_bytes(memory, address, bytes);
        return load_le<N>(bytes);
    }
    const std::uint32_t offset = address & offset_mask;
    // A null fast entry means unmapped or watched, not just unmapped, so a miss has to ask the
    // full table before it counts as a bad access.
    if (const std::uint8_t* page = memory.read_pages[address >> 12]) return load_le<N>(page + offset);
    if (const std::uint8_t* page = read_page(memory, address, N)) return load_le<N>(page + offset);
    note_unmapped_access(memory, address);
    return 0;
}

template <unsigned N>
void write_value(Memory& memory, std::uint32_t address, std::uint32_t value) {
    // Stands ahead of the path choice, so a store through the fast table is checked as well.
    if (memory.write_log) check_code_write(memory, address, N);
    if (crosses_page<N>(address)) {
        // The watch check is made here for the whole span; write_bytes only takes care of the
        // generation notes.
        check_write_watch(memory, address, N);
        std::uint8_t bytes[N];
        store_le<N>(bytes, value);
        write_bytes(memory, address, bytes);
        return;
    }
    const std::uint32_t offset = address & offset_mask;
    // A fast write entry is kept null while its page is write-watched or its physical page is
    // tracked. A hit may therefore store at once, without a check or a note.
    if (std::uint8_t* page = memory.write_pages[address >> 12]) return store_le<N>(page + offset, value);
    if (std::uint8_t* page = write_page(memory, address, N)) return store_le<N>(page + offset, value);
    note_unmapped_access(memory, address);
}

// Calls `chunk(address, page entry index, offset into the buffer, length)`
// for each piece of [address, address + count) that ends at a page end.
template <class F>
void for_each_chunk(std::uint32_t address, std::size_t count, F&& chunk) {
    std::size_t done = 0;
    while (done < count) {
        std::uint32_t at = address + static_cast<std::uint32_t>(done);
        // For address 0x1FF0 and count 0x30 the pieces are 0x10 bytes at 0x1FF0 and 0x20 bytes at
        // 0x2000. The address wraps in 32 bits, so a range past the top goes on at 0.
        std::size_t length = std::min<std::size_t>(page_size - (at & offset_mask), count - done);
        chunk(at, done, length);
        done += length;
    }
}

}  // namespace

// Returns the host start of the page, not of the address, so callers add the offset themselves;
// null means unmapped. The length matters only to the watch check.
std::uint8_t* read_page(Memory& memory, std::uint32_t address, std::uint32_t length) {
    check_read_watch(memory, address, length);
    return memory.full_read_pages[address >> 12];
}

std::uint8_t* write_page(Memory& memory, std::uint32_t address, std::uint32_t length) {
    // Notes just the page of the address, so the access must not cross a page. The note can also
    // put the fast entry back, which lets later writes to the page skip this path.
    note_host_page_written(memory, memory.full_write_pages[address >> 12]);
    check_write_watch(memory, address, length);
    return memory.full_write_pages[address >> 12];
}

namespace {

// Counts the bytes from the address up to the first unmapped page, at most `count`. From 0x1F00
// with count 0x300, the first page gives 0x100 and the second raises it to 0x1100, cut to 0x300;
// with the second page unmapped the result is 0x100.
template <class Pages>
std::uint64_t mapped_run(const Pages& pages, std::uint32_t address, std::uint64_t count) {
    // Needs 64 bits: at address 0 the space left is 2^32. Unlike for_each_chunk, a run ends at the
    // top of the space and does not wrap.
    const std::uint64_t space_left = (std::uint64_t{1} << 32) - address;
    const std::uint64_t wanted = std::min(count, space_left);
    std::uint64_t done = 0;
    while (done < wanted) {
        const std::uint64_t at = address + done;
        if (pages[static_cast<std::uint32_t>(at >> 12)] == nullptr) break;
        done += page_size - (at & offset_mask);
    }
    return std::min(done, wanted);
}

}  // namespace

// Asks the full table, so watched pages count as readable, and an unmapped page ends the run
// without being noted as an access.
std::uint64_t readable_run(const Memory& memory, std::uint32_t address, std::uint64_t count) {
    return mapped_run(memory.full_read_pages, address, count);
}

std::uint64_t writable_run(const Memory& memory, std::uint32_t address, std::uint64_t count) {
    return mapped_run(memory.full_write_pages, address, count);
}

// Copies page by page without watch checks. An unmapped piece reads as zeros and is noted once per
// piece, and the pages after it are still read.
void read_bytes(Memory& memory, std::uint32_t address, std::span<std::uint8_t> destination) {
    for_each_chunk(address, destination.size(), [&](std::uint32_t at, std::size_t done, std::size_t length) {
        std::uint8_t* to = destination.data() + done;
        if (const std::uint8_t* page = memory.full_read_pages[at >> 12]) {
            std::memcpy(to, page + (at & offset_mask), length);
        } else {
            std::memset(to, 0, length);
            note_unmapped_access(memory, at);
        }
    });
}

void write_bytes(Memory& memory, std::uint32_t address, std::span<const std::uint8_t> source) {
    for_each_chunk(address, source.size(), [&](std::uint32_t at, std::size_t done, std::size_t length) {
        // Uses the full table, which also holds tracked pages, hence the note after each copy.
        // Unmapped pieces are dropped and the rest is still written.
        if (std::uint8_t* page = memory.full_write_pages[at >> 12]) {
            std::memcpy(page + (at & offset_mask), source.data() + done, length);
            note_host_page_written(memory, page);
        } else {
            note_unmapped_access(memory, at);
        }
    });
}

std::uint32_t read_u32(Memory& memory, std::uint32_t base, std::uint32_t offset) {
    return read_value<4>(memory, base + offset);
}

void write_u32(Memory& memory, std::uint32_t base, std::uint32_t offset, std::uint32_t value) {
    write_value<4>(memory, base + offset, value);
}

std::uint32_t read_guest(Memory& memory, std::uint32_t address, unsigned size) {
    memory.slow_accesses += 1;
    switch (size) {
    case 1: return read_value<1>(memory, address);
    case 2: return read_value<2>(memory, address);
    // Any size other than 1 or 2 is handled as 4 bytes.
    default: return read_value<4>(memory, address);
    }
}

void write_guest(Memory& memory, std::uint32_t address, unsigned size, std::uint32_t value) {
    memory.slow_accesses += 1;
    switch (size) {
    case 1: return write_value<1>(memory, address, value);
    case 2: return write_value<2>(memory, address, value);
    default: return write_value<4>(memory, address, value);
    }
}

// The halfword at the lower address becomes the upper half: 0x1234 followed by 0x5678 gives
// 0x12345678.
std::uint32_t read_guest_u16(Memory& memory, std::uint32_t address) {
    std::uint32_t high = read_value<2>(memory, address);
    std::uint32_t low = read_value<2>(memory, address + 2);
    return (high << 16) | low;
}

// Stops at a zero byte, after `maximum` bytes or at the first unmapped page, and returns what was
// gathered so far. The zero is not part of the result.
std::string read_c_string(Memory& memory, std::uint32_t address, std::uint32_t maximum) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = 0; i < maximum; ++i) {
        std::uint32_t at = address + i;
        const std::uint8_t* page = memory.read_pages[at >> 12];
        // The table is looked up again for each byte, so a string may run over pages that are
        // apart on the host.
        if (page == nullptr) page = read_page(memory, at, 1);
        if (page == nullptr) {
            note_unmapped_access(memory, at);
            break;
        }
        std::uint8_t byte = page[at & offset_mask];
        if (byte == 0) break;
        bytes.push_back(byte);
    }
    return platform::utf8_lossy(std::span<const std::uint8_t>(bytes));
}

// Stores through the read table, so a page mapped without write permission is written too. Returns
// false when a page it needs is not in that table.
bool note_virtual_write(Memory& memory, std::uint32_t address, std::uint32_t value) {
    note_host_page_written(memory, memory.full_read_pages[address >> 12]);
    // When the value stays on one page this names the same page again, which the first note has
    // already dropped from tracking.
    note_host_page_written(memory, memory.full_read_pages[(address + 3) >> 12]);
    if ((address & offset_mask) <= page_size - 4) {
        std::uint8_t* page = memory.full_read_pages[address >> 12];
        if (page == nullptr) return false;
        store_le<4>(page + (address & offset_mask), value);
        return true;
    }
    // Across a page end each byte finds its own page, low byte first, matching store_le. Bytes on
    // the first page are already stored if the second turns out unmapped.
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint32_t at = address + i;
        std::uint8_t* page = memory.full_read_pages[at >> 12];
        if (page == nullptr) return false;
        page[at & offset_mask] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return true;
}

std::optional<ArchivePathRecord> read_archive_path_record(Memory& memory, std::uint32_t address,
                                                          std::uint32_t path_size) {
    if (path_size < 12) return std::nullopt;
    ArchivePathRecord record;
    record.word0 = read_u32(memory, address, 0);
    record.word1 = read_u32(memory, address, 4);
    record.byte8 = interp_read8(memory, address + 8);
    return record;
}

void write_am_content_record(Memory& memory, std::uint32_t address, const ContentRecord& record) {
    // Index fills the low half and type starts at bit 16: index 1 with type 2 gives 0x00020001.
    write_u32(memory, address, 0, std::uint32_t{record.index} | (std::uint32_t{record.type} << 16));
    write_u32(memory, address, 4, record.id);
    write_u32(memory, address, 8, static_cast<std::uint32_t>(record.size));
    write_u32(memory, address, 12, static_cast<std::uint32_t>(record.size >> 32));
    // Bit 1 is set either way; bit 0 tells whether the content is present.
    write_u32(memory, address, 16, record.present ? 3 : 2);
    write_u32(memory, address, 20, 0);
}

}  // namespace orvane_core::memory

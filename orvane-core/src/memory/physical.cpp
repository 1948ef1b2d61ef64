/*
 * Holds the guest's physical memory as four host blocks and hands out pages of FCRAM. An address
 * is matched to a block, then the whole range is checked against the block's size before a host
 * pointer is given; physical_address_of goes the other way. Writes that take a Memory report the
 * range to note_physical_write before touching bytes, so that cached copies count as stale, while
 * physical_pointer and config_page give direct access without such a note. The allocator keeps one
 * use byte per FCRAM page and searches only within the pages of the region asked for.
 */
#include "orvane_core/memory/physical.h"

#include <algorithm>
#include <cstring>

#include "orvane_core/memory/memory.h"
#include "platform/log.h"

namespace orvane_core::memory {

namespace {

constexpr std::uint32_t fcram_size_small = 0x8000000;
// The system region gets at most this much, 32 MiB; what is left beyond it goes to the base
// region.
constexpr std::uint32_t system_region_limit = 0x2000000;

struct BlockRef {
    std::uint32_t base;
    std::size_t length;
    // Host start of the block as an integer; locate takes 0 as a block without storage.
    std::uintptr_t host;
};

// The block tests in their order: VRAM, DSP RAM, AXI WRAM, then everything
// from FCRAM's base upwards.
std::optional<BlockRef> block_of(const PhysicalMemory& physical, std::uint32_t address) {
    const ZeroedReservation* block = nullptr;
    std::uint32_t base = 0;
    // One unsigned test does both bounds: an address below the base wraps to a huge value and
    // fails.
    if (address - vram_base < vram_size) {
        block = &physical.vram;
        base = vram_base;
    } else if ((address >> 19) == 0x3FE) {
        block = &physical.dsp_ram;
        base = dsp_ram_base;
    } else if ((address >> 19) == 0x3FF) {
        block = &physical.axi_wram;
        base = axi_wram_base;
    } else if (address >= fcram_base) {
        block = &physical.fcram;
        base = fcram_base;
    } else {
        return std::nullopt;
    }
    return BlockRef{base, block->size(), reinterpret_cast<std::uintptr_t>(block->data())};
}

// Gives the host address of a range that lies wholly inside one block, or 0. A range running from
// one block into the next is refused, as the blocks are separate on the host.
std::uintptr_t locate(const PhysicalMemory& physical, std::uint32_t address, std::uint64_t length) {
    auto block = block_of(physical, address);
    if (!block || block->host == 0) return 0;
    // 64 bits: a length near 2^32 must not wrap past the test.
    std::uint64_t offset = address - block->base;
    // The first test keeps the subtraction in the second from wrapping. An empty range exactly at
    // the block's end passes.
    if (offset > block->length || length > block->length - offset) return 0;
    return block->host + offset;
}

// The region's pages, limited to the pages FCRAM has: a saved state brings
// its own region table, which must not send the scans past the use bytes.
struct PageSpan {
    std::size_t first;
    // Exclusive, and never below `first`, since both are cut to the same page count.
    std::size_t end;
};

std::optional<PageSpan> region_pages(const PhysicalMemory& physical, std::uint8_t region) {
    if (region >= physical.regions.size()) return std::nullopt;
    const Region& r = physical.regions[region];
    std::size_t count = physical.fcram_pages.size();
    std::size_t first = std::min<std::size_t>(r.first_page, count);
    // Added in 64 bits so that a large first page and count cannot wrap to a small end.
    std::size_t end = std::min<std::size_t>(std::uint64_t{r.first_page} + r.page_count, count);
    return PageSpan{first, end};
}

// Finds `n` free pages in a row, from the top or the bottom of the region, and marks them used.
// Nothing is changed when no run is long enough.
std::optional<FcramAllocation> fcram_alloc(PhysicalMemory& physical, std::uint8_t region, std::uint32_t size,
                                           bool from_top) {
    // 64 bits: a size above 0xFFFFF000 must not round to 0 pages.
    std::uint64_t n = (std::uint64_t{size} + page_size - 1) / page_size;
    // An empty request succeeds without taking a page, even for a region number that does not
    // exist.
    if (n == 0) return FcramAllocation{fcram_base, 0};
    auto pages = region_pages(physical, region);
    if (!pages || n > pages->end - pages->first) return std::nullopt;

    auto& use = physical.fcram_pages;
    std::uint64_t count = 0;
    std::size_t lowest = 0;
    bool found = false;
    if (from_top) {
        // The test comes before the decrement, so the unsigned index stops properly even when the
        // region starts at page 0.
        for (std::size_t j = pages->end; j-- > pages->first;) {
            // A used page starts the count again. For two pages in a region of pages 0 to 7 with
            // page 6 used, page 7 counts 1, page 6 resets, and pages 5 and 4 complete the run, so
            // the lowest is 4.
            count = use[j] != 1 ? count + 1 : 0;
            if (count == n) {
                lowest = j;
                found = true;
                break;
            }
        }
    } else {
        for (std::size_t j = pages->first; j < pages->end; ++j) {
            count = use[j] != 1 ? count + 1 : 0;
            if (count == n) {
                // Going up, j is the last page of the run: with n = 2 and j = 2 the run starts at
                // page 1.
                lowest = j + 1 - n;
                found = true;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    std::fill_n(use.begin() + static_cast<std::ptrdiff_t>(lowest), n, std::uint8_t{1});
    return FcramAllocation{static_cast<std::uint32_t>(fcram_base + page_size * lowest),
                           static_cast<std::uint32_t>(page_size * n)};
}

void log_unbacked_write(std::uint64_t length, std::uint32_t address) {
    platform::log::error(log_target, "write of {} bytes to unbacked physical address 0x{:08X}", length, address);
}

}  // namespace

PhysicalMemory new_physical_memory(std::uint8_t new_3ds, std::uint32_t application_size) {
    // A flag of 0 gives 128 MiB and 1 gives 256 MiB, as 1 << 27 equals the small size.
    std::uint32_t fcram_size = (std::uint32_t{new_3ds} << 27) + fcram_size_small;
    // Capping the application's share at the FCRAM size keeps the subtraction below from wrapping.
    std::uint32_t application = std::min(application_size, fcram_size);
    std::uint32_t rest = fcram_size - application;
    std::uint32_t system = std::min(rest, system_region_limit);

    PhysicalMemory physical;
    physical.fcram_pages.assign(fcram_size / page_size, 0);
    physical.fcram = ZeroedReservation(fcram_size);
    physical.vram = ZeroedReservation(vram_size);
    physical.dsp_ram = ZeroedReservation(dsp_ram_size);
    physical.axi_wram = ZeroedReservation(axi_wram_size);

    // The three regions lie end to end and fill FCRAM. With 128 MiB and an application size of
    // 0x4000000 they start at pages 0, 0x4000 and 0x6000.
    Region app{0, application / page_size};
    Region sys{app.first_page + app.page_count, system / page_size};
    Region base{sys.first_page + sys.page_count, (rest - system) / page_size};
    // This order sets the region numbers the allocator takes: 0 application, 1 system, 2 base.
    physical.regions = {app, sys, base};
    return physical;
}

std::uint8_t* physical_pointer(PhysicalMemory& physical, std::uint32_t address, std::uint64_t length) {
    return reinterpret_cast<std::uint8_t*>(locate(physical, address, length));
}

const std::uint8_t* physical_pointer(const PhysicalMemory& physical, std::uint32_t address, std::uint64_t length) {
    return reinterpret_cast<const std::uint8_t*>(locate(physical, address, length));
}

std::optional<std::uint32_t> physical_address_of(const PhysicalMemory& physical, const std::uint8_t* host) {
    const struct {
        const ZeroedReservation& block;
        std::uint32_t base;
    } blocks[] = {{physical.vram, vram_base},
                  {physical.dsp_ram, dsp_ram_base},
                  {physical.axi_wram, axi_wram_base},
                  {physical.fcram, fcram_base}};
    auto at = reinterpret_cast<std::uintptr_t>(host);
    for (const auto& b : blocks) {
        auto start = reinterpret_cast<std::uintptr_t>(b.block.data());
        // A host address below the block wraps to a large difference, so this single test also
        // rejects it. Blocks without storage are passed over.
        if (start != 0 && at - start < b.block.size()) return static_cast<std::uint32_t>(b.base + (at - start));
    }
    return std::nullopt;
}

bool read_physical(const PhysicalMemory& physical, std::uint32_t address, std::span<std::uint8_t> destination) {
    const std::uint8_t* from = physical_pointer(physical, address, destination.size());
    if (from == nullptr) {
        // A range that is only partly backed reads as zeros throughout, not as a partial copy.
        std::fill(destination.begin(), destination.end(), std::uint8_t{0});
        return false;
    }
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!destination.empty()) std::memcpy(destination.data(), from, destination.size());
    return true;
}

bool write_physical(Memory& memory, std::uint32_t address, std::span<const std::uint8_t> source) {
    // Comes before the range is checked, so a write that then fails still ends the tracking of the
    // pages it names.
    note_physical_write(memory, address, source.size());
    std::uint8_t* to = physical_pointer(memory.physical, address, source.size());
    if (to == nullptr) {
        log_unbacked_write(source.size(), address);
        return false;
    }
    if (!source.empty()) std::memcpy(to, source.data(), source.size());
    return true;
}

bool zero_physical(Memory& memory, std::uint32_t address, std::uint32_t length) {
    note_physical_write(memory, address, length);
    std::uint8_t* to = physical_pointer(memory.physical, address, length);
    if (to == nullptr) {
        platform::log::error(log_target, "zeroing unbacked physical address 0x{:08X}", address);
        return false;
    }
    std::memset(to, 0, length);
    return true;
}

bool write_physical_u16(Memory& memory, std::uint32_t address, std::uint16_t value) {
    // The bytes are split by hand, low byte first, so the guest layout does not depend on the
    // host's byte order.
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    return write_physical(memory, address, bytes);
}

bool write_physical_u32(Memory& memory, std::uint32_t address, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    return write_physical(memory, address, bytes);
}

void write_motion_entry(Memory& memory, std::uint32_t ring_address, RingTicks& ticks, std::uint32_t index,
                        std::uint64_t tick, std::uint64_t sample) {
    // Index 0 begins a new round: the last round's tick moves to `previous`. For other indexes
    // both ticks are written again unchanged.
    if (index == 0) {
        ticks.previous = ticks.newest;
        // Bit 63 is cleared, so the stored tick is never negative when read as signed.
        ticks.newest = tick & ~(std::uint64_t{1} << 63);
    }
    const std::uint32_t r = ring_address;
    write_physical_u32(memory, r + 0, static_cast<std::uint32_t>(ticks.newest));
    write_physical_u32(memory, r + 4, static_cast<std::uint32_t>(ticks.newest >> 32));
    write_physical_u32(memory, r + 8, static_cast<std::uint32_t>(ticks.previous));
    write_physical_u32(memory, r + 12, static_cast<std::uint32_t>(ticks.previous >> 32));
    write_physical_u32(memory, r + 16, index);

    // Three 16-bit parts from the low 48 bits of the sample; the top 16 bits are not used.
    const std::uint16_t components[3] = {static_cast<std::uint16_t>(sample), static_cast<std::uint16_t>(sample >> 16),
                                         static_cast<std::uint16_t>(sample >> 32)};
    // Entries are 6 bytes each, after a 32-byte header: index 7 lies at offset 32 + 42 = 74.
    const std::uint32_t slot = r + 32 + 6 * index;
    for (std::uint32_t c = 0; c < 3; ++c) {
        // The newest sample is also kept in the header at offset 24, apart from its place in the
        // ring.
        write_physical_u16(memory, r + 24 + 2 * c, components[c]);
        write_physical_u16(memory, slot + 2 * c, components[c]);
    }
}

std::optional<FcramAllocation> fcram_alloc_top(PhysicalMemory& physical, std::uint8_t region, std::uint32_t size) {
    return fcram_alloc(physical, region, size, true);
}

std::optional<FcramAllocation> fcram_alloc_bottom(PhysicalMemory& physical, std::uint8_t region, std::uint32_t size) {
    return fcram_alloc(physical, region, size, false);
}

void fcram_free(PhysicalMemory& physical, std::uint32_t address, std::uint32_t size) {
    // Page numbers are taken in 64 bits so that a range starting below FCRAM
    // frees only its pages inside FCRAM instead of wrapping to the top.
    std::int64_t offset = std::int64_t{address} - std::int64_t{fcram_base};
    // Rounds down for negative offsets too, where plain division would round toward zero. Offset
    // -0x1800 gives page -2, so a size of 0x3000 ends at page 1 and frees just page 0.
    std::int64_t first = offset >= 0 ? offset / page_size : -((-offset + page_size - 1) / page_size);
    // The size is rounded down to whole pages, so a partial page at the end stays in use.
    std::int64_t end = first + size / page_size;
    auto count = static_cast<std::int64_t>(physical.fcram_pages.size());
    first = std::clamp<std::int64_t>(first, 0, count);
    end = std::clamp<std::int64_t>(end, 0, count);
    for (std::int64_t p = first; p < end; ++p) physical.fcram_pages[static_cast<std::size_t>(p)] = 0;
}

std::uint32_t fcram_region_used(const PhysicalMemory& physical, std::uint8_t region) {
    auto pages = region_pages(physical, region);
    if (!pages) return 0;
    std::uint32_t sum = 0;
    // The allocator and fcram_free store only 1 and 0, so the sum of the use bytes is the number
    // of used pages.
    for (std::size_t p = pages->first; p < pages->end; ++p) sum += physical.fcram_pages[p];
    return sum * page_size;
}

// The config page is the first page of AXI WRAM, and changes made through the span are at once
// visible to the guest.
std::span<std::uint8_t, page_size> config_page(PhysicalMemory& physical) {
    return std::span<std::uint8_t, page_size>(physical.axi_wram.data(), page_size);
}

}  // namespace orvane_core::memory

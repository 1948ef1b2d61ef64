// TLS pages and resource-limit figures.
#include "orvane_core/kernel/resources.h"

#include <algorithm>
#include <array>

#include "orvane_core/kernel/svc.h"
#include "platform/log.h"

namespace orvane_core::kernel {

namespace {

constexpr std::uint32_t tls_block_size = 0x200;

// What the console's application resource limit allows, by category:
// priority, commit (the region's size, filled in), threads, events,
// mutexes, semaphores, timers, shared memory blocks, address arbiters.
constexpr std::array<std::uint64_t, 9> limit_values{24, 0, 128, 128, 64, 32, 16, 32, 8};
constexpr std::uint32_t category_priority = 0;
constexpr std::uint32_t category_commit = 1;
constexpr std::uint32_t category_threads = 2;

}  // namespace

void alloc_tls_page(memory::Memory& memory, const Thread& thread) {
    std::uint32_t page = thread.tls & ~(memory::page_size - 1);
    if (memory::find_mapping(memory, page)) {
        // Eight blocks share a page; an earlier thread mapped this one.
        static constexpr std::array<std::uint8_t, tls_block_size> zeros{};
        memory::write_bytes(memory, thread.tls, zeros);
        return;
    }
    memory::PhysicalMemory& physical = memory.physical;
    const memory::Region& base = physical.regions[memory::region_base];
    std::size_t end = std::min<std::size_t>(std::size_t{base.first_page} + base.page_count, physical.fcram_pages.size());
    for (std::size_t p = base.first_page; p < end; ++p) {
        if (physical.fcram_pages[p] == 1) continue;
        physical.fcram_pages[p] = 1;
        auto address = static_cast<std::uint32_t>(memory::fcram_base + memory::page_size * p);
        memory::map_range(memory, page, address, memory::page_size, memory::permission_read | memory::permission_write,
                          memory::MemoryState::Locked);
        memory::zero_physical(memory, address, memory::page_size);
        return;
    }
    platform::log::error(orvane_core::log_target, "out of memory allocating a TLS page");
}

std::uint64_t resource_limit_value(const Machine& machine, std::uint32_t category, bool current) {
    const Kernel& kernel = machine.kernel;
    const memory::PhysicalMemory& physical = machine.memory.physical;
    if (category == category_priority) return limit_values[category_priority];
    if (category == category_commit) {
        // A region number past the three regions (only from a bad state)
        // has nothing to commit.
        if (kernel.memory_region >= physical.regions.size()) return 0;
        if (current) return memory::fcram_region_used(physical, kernel.memory_region);
        return std::uint64_t{physical.regions[kernel.memory_region].page_count} * memory::page_size;
    }
    if (current) {
        if (category != category_threads) return 0;
        return static_cast<std::uint64_t>(std::ranges::count_if(
            kernel.threads, [](const Thread& thread) { return thread.state != ThreadState::Exited; }));
    }
    return category < limit_values.size() ? limit_values[category] : 0;
}

void resource_limit_values(Machine& machine, bool current) {
    std::uint32_t output = machine.cpu.regs[0];
    std::uint32_t categories = machine.cpu.regs[2];
    std::uint32_t count = machine.cpu.regs[3];
    // The console knows ten categories. A count of billions would keep the
    // host busy for minutes on one call, so only the first entries are
    // answered.
    if (count > max_resource_categories) {
        platform::log::warn(svc_log_target, "{} with {} categories, answering the first {}",
                            current ? "svcGetResourceLimitCurrentValues" : "svcGetResourceLimitLimitValues", count,
                            max_resource_categories);
        count = max_resource_categories;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        // Offsets wrap at 32 bits like the guest's own address arithmetic.
        std::uint32_t category = memory::read_u32(machine.memory, categories, 4u * i);
        std::uint64_t value = resource_limit_value(machine, category, current);
        memory::write_u32(machine.memory, output, 8u * i, static_cast<std::uint32_t>(value));
        memory::write_u32(machine.memory, output, 8u * i + 4u, static_cast<std::uint32_t>(value >> 32));
    }
    machine.cpu.regs[0] = 0;
}

}  // namespace orvane_core::kernel

// The memory calls: ControlMemory, QueryMemory, the memory-block calls and
// ControlProcess. Sizes, page counts and address sums are worked out in 64
// bits, so a guest size near 4 GiB can neither wrap to a small allocation
// nor make a mapping that ends below its start.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "kernel/svc_calls.h"
#include "platform/log.h"

namespace orvane_core::kernel {

namespace {

namespace mem = memory;

// One past the highest guest address. It needs 64 bits to hold, and a block may end exactly on it,
// which is why find_free_run tests with > and not >=.
constexpr std::uint64_t address_space_end = std::uint64_t{1} << 32;

// The low byte of the guest's operation word picks one of these. The linear flag below sits
// outside that byte, so 0x10003 is a commit with the flag set.
enum ControlOperation : std::uint32_t {
    operation_free = 1,
    operation_reserve = 2,
    operation_commit = 3,
    operation_map = 4,
    operation_unmap = 5,
    operation_protect = 6,
};
constexpr std::uint32_t operation_linear = 0x10000;

// Saturates instead of wrapping. A heap block at 0xFFFFF000 of 0x1000 bytes ends at 0x100000000,
// which a plain cast would turn into 0 and so lose from the heap_end and linear_end maxima. Here
// it becomes 0xFFFFFFFF.
std::uint32_t clamp_to_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
}

// Rounds up, so a partly used last page counts whole and size 0 gives 0 pages. The sum is made in
// 64 bits because adding page_size - 1 to a size near 4 GiB would wrap to a tiny count.
std::uint32_t page_count_of(std::uint32_t size) {
    return static_cast<std::uint32_t>((std::uint64_t{size} + mem::page_size - 1) / mem::page_size);
}

// How many bytes of a mapping of `size` bytes from `physical` have physical
// memory behind them, in whole pages from the start. Mapping pages with
// nothing behind them maps nothing and logs each one, so a guest size of
// almost 4 GiB over a small block would flood the log with a million
// lines; the callers map only the backed part.
std::uint32_t backed_size(const mem::PhysicalMemory& physical, std::uint32_t address, std::uint32_t size) {
    // Held in 64 bits so that n * page_size in the lambda below cannot wrap when the rounded size
    // reaches 4 GiB.
    const std::uint64_t pages = page_count_of(size);
    auto backed = [&](std::uint64_t n) {
        return n == 0 || mem::physical_pointer(physical, address, n * mem::page_size) != nullptr;
    };
    // The common case costs one test and returns the size as given, not rounded to pages.
    // map_backed relies on that: it compares the result with its own size to decide whether to
    // warn.
    if (backed(pages)) return size;
    // Backing is a prefix: the largest backed page count lies in [lo, hi).
    std::uint64_t lo = 0;
    // The full count has just failed and zero pages count as backed, so both ends of the search
    // hold from the start.
    std::uint64_t hi = pages;
    // Each turn keeps lo backed and hi not backed. With 8 pages asked for and 5 backed, mid goes 4
    // (lo = 4), 6 (hi = 6), 5 (lo = 5), and the loop stops with 5 pages.
    while (hi - lo > 1) {
        std::uint64_t mid = lo + (hi - lo) / 2;
        (backed(mid) ? lo : hi) = mid;
    }
    // At this point lo is below the page count, so the product stays under 4 GiB and the cast
    // loses nothing.
    return static_cast<std::uint32_t>(lo * mem::page_size);
}

// Shared by control_map and svc_map_memory_block. A shortfall is logged once per call and not
// reported to the caller, so the guest still gets success when only part of its range was mapped,
// or none of it.
void map_backed(Machine& machine, std::string_view call, std::uint32_t address, std::uint32_t physical,
                std::uint32_t size, std::uint32_t permissions, mem::MemoryState state) {
    std::uint32_t backed = backed_size(machine.memory.physical, physical, size);
    if (backed != size) {
        platform::log::warn(svc_log_target,
                            "{}: only 0x{:X} of the 0x{:X} bytes from physical 0x{:08X} exist, mapping those", call,
                            backed, size, physical);
    }
    mem::map_range(machine.memory, address, physical, backed, permissions, state);
}

// Works in two passes: first the physical pages are given back, then the range is unmapped. The
// first pass reads the mappings to find the physical addresses, so the unmap has to come last.
void control_free(Machine& machine, std::uint32_t address, std::uint32_t size) {
    mem::Memory& memory = machine.memory;
    const std::uint64_t end = std::uint64_t{address} + size;
    // Heap and linear pages go back to FCRAM; code, stacks and shared blocks
    // belong to someone else and only lose their mapping.
    for (auto it = memory.mappings.begin(); it != memory.mappings.end() && it->first < end; ++it) {
        const mem::Mapping& m = it->second;
        if (m.state != mem::MemoryState::Private && m.state != mem::MemoryState::Continuous) continue;
        std::uint64_t m_end = std::uint64_t{m.start} + m.size;
        std::uint64_t from = std::max<std::uint64_t>(m.start, address);
        // Only the overlap is freed. For a mapping at 0x08000000 of 0x5000 bytes and a free of
        // 0x2000 bytes at 0x08002000, from is 0x08002000 and to is 0x08004000, so the pages on
        // both sides stay allocated.
        std::uint64_t to = std::min(m_end, end);
        // The loop starts at the lowest mapping, so it also meets those that end before the range.
        // They give an empty overlap here, as does a free of size 0.
        if (from >= to) continue;
        // The offset into the mapping carries over to its physical side: 0x2000 bytes into the
        // mapping means 0x2000 bytes past m.physical.
        auto physical = static_cast<std::uint32_t>(m.physical + (from - m.start));
        mem::fcram_free(memory.physical, physical, static_cast<std::uint32_t>(to - from));
    }
    mem::unmap_range(memory, address, size);
    reg(machine, 0) = 0;
    reg(machine, 1) = address;
}

// Takes physical memory from the top of the region, while the linear heap takes it from the
// bottom, so the two grow towards each other. On failure neither heap_end nor the mappings have
// changed.
void control_commit_heap(Machine& machine, std::uint32_t address, std::uint32_t size, std::uint32_t permissions) {
    Kernel& kernel = machine.kernel;
    // Address 0 means the guest leaves the place to the kernel, and the block then goes right
    // after the highest heap block so far.
    if (address == 0) address = kernel.heap_end;
    auto allocation = mem::fcram_alloc_top(machine.memory.physical, kernel.memory_region, size);
    if (!allocation) {
        if (svc_first_warning(machine.cpu, "ControlMemory out of heap"))
            platform::log::error(svc_log_target, "out of heap memory allocating 0x{:X}", size);
        reg(machine, 0) = result_out_of_memory;
        return;
    }
    // The size mapped is the one the allocator reports, not the one the guest asked for, and
    // heap_end below uses the same figure so that the two agree. Read permission is added whatever
    // the guest passed.
    mem::map_range(machine.memory, address, allocation->address, allocation->size,
                   permissions | mem::permission_read, mem::MemoryState::Private);
    // The maximum keeps heap_end from moving back when the guest commits at an address below it.
    kernel.heap_end = std::max(kernel.heap_end, clamp_to_u32(std::uint64_t{address} + allocation->size));
    platform::log::debug(svc_log_target, "heap alloc 0x{:X} at 0x{:08X}", size, address);
    reg(machine, 0) = 0;
    reg(machine, 1) = address;
}

// The guest's address is not passed in, because a linear block's virtual address follows from
// where its physical memory lies.
void control_commit_linear(Machine& machine, std::uint32_t size, std::uint32_t permissions) {
    Kernel& kernel = machine.kernel;
    auto allocation = mem::fcram_alloc_bottom(machine.memory.physical, kernel.memory_region, size);
    if (!allocation) {
        if (svc_first_warning(machine.cpu, "ControlMemory out of linear"))
            platform::log::error(svc_log_target, "out of linear memory allocating 0x{:X}", size);
        reg(machine, 0) = result_out_of_memory;
        return;
    }
    // Virtual and physical addresses differ by one constant across the whole linear heap: a block
    // 0x300000 bytes above fcram_base appears 0x300000 bytes above linear_base. Placing a block
    // anywhere else would break that relation.
    std::uint32_t address = allocation->address + kernel.linear_base - mem::fcram_base;
    mem::map_range(machine.memory, address, allocation->address, allocation->size,
                   permissions | mem::permission_read, mem::MemoryState::Continuous);
    kernel.linear_end = std::max(kernel.linear_end, clamp_to_u32(std::uint64_t{address} + allocation->size));
    platform::log::debug(svc_log_target, "linear alloc 0x{:X} -> va 0x{:08X} pa 0x{:08X}", size, address,
                         allocation->address);
    reg(machine, 0) = 0;
    reg(machine, 1) = address;
}

// Makes a second view of memory that is already mapped at `source`. No memory is allocated, and
// the Aliased state makes control_free skip the view, so freeing it does not return the pages to
// FCRAM.
void control_map(Machine& machine, std::uint32_t address, std::uint32_t source, std::uint32_t size,
                 std::uint32_t permissions) {
    reg(machine, 1) = address;
    auto m = mem::find_mapping(machine.memory, source);
    if (!m) {
        if (svc_first_warning(machine.cpu, "ControlMemory unmapped source"))
            platform::log::warn(svc_log_target, "svcControlMemory MAP of unmapped source 0x{:X}", source);
        reg(machine, 0) = result_unmapped_address;
        return;
    }
    // Turns the source into a physical address through its offset in the mapping: 0x08003000, in a
    // mapping that starts at 0x08000000 with physical 0x20000000, gives 0x20003000. The view is
    // readable and writable whatever the guest asked for.
    map_backed(machine, "svcControlMemory MAP", address, source - m->start + m->physical, size,
               permissions | mem::permission_read | mem::permission_write, mem::MemoryState::Aliased);
    reg(machine, 0) = 0;
}

// The lowest page-aligned address from 0x10000000 up at which `size` bytes
// of whole pages meet no mapped page; none when no such run fits below 4 GiB.
// Gives the same place as testing candidates page by page, moving on one
// page at a time, but jumps past each mapping it meets instead.
std::optional<std::uint32_t> find_free_run(const mem::Memory& memory, std::uint32_t size) {
    const std::uint64_t length = std::uint64_t{page_count_of(size)} * mem::page_size;
    auto page_up = [](std::uint64_t a) { return (a + mem::page_size - 1) & ~std::uint64_t{mem::page_size - 1}; };
    std::uint64_t candidate = shared_block_search_start;
    // Mappings in order of their start; the pages a mapping covers are those
    // whose first byte lies inside it.
    for (const auto& [start, m] : memory.mappings) {
        // Rounding the start up as well matches the rule on first bytes. With 4 KiB pages, a
        // mapping of 0x400 bytes at 0x10000800 has both first and end at 0x10001000, so it covers
        // no page and the next line skips it.
        std::uint64_t first = page_up(m.start);
        std::uint64_t end = page_up(std::uint64_t{m.start} + m.size);
        if (first >= end || end <= candidate) continue;
        // The gap before this mapping is large enough. Later mappings start no lower, so they
        // cannot reach into the run either, and the walk can stop.
        if (first >= candidate + length) break;
        // The mapping overlaps the run, so the next possible place is just past it. Looking for
        // 0x2000 bytes at 0x10000000 with 0x10001000 to 0x10003000 mapped moves the candidate to
        // 0x10003000.
        candidate = end;
    }
    if (candidate + length > address_space_end) return std::nullopt;
    return static_cast<std::uint32_t>(candidate);
}

// Tells other parts of the machine where the guest sees a block they use. The match is on the
// block's name, so blocks from svc_create_memory_block, named "MemoryBlock@" and an address, pass
// through without effect.
void note_named_block(Machine& machine, const std::string& name, std::uint32_t address, std::uint32_t physical) {
    if (name == "SharedFont") {
        if (machine.relocate_shared_font) machine.relocate_shared_font(machine.memory, address, physical);
    } else if (name == "GSP") {
        machine.gsp.shared_memory_address = address;
    } else if (name == "HID") {
        machine.hid.mapped_address = address;
        machine.hid.physical_address = physical;
    }
}

}  // namespace

// Takes the operation, address, source, size and permissions from registers 0 to 4. They are
// copied out first because the answers are written back to registers 0 and 1. Permissions keep
// their low three bits only.
void svc_control_memory(Machine& machine) {
    const std::uint32_t operation = reg(machine, 0);
    const std::uint32_t address = reg(machine, 1);
    const std::uint32_t source = reg(machine, 2);
    const std::uint32_t size = reg(machine, 3);
    const std::uint32_t permissions = reg(machine, 4) & 7;

    // Checked before the switch, so each operation below can count on whole pages. Size 0 passes.
    if (size % mem::page_size != 0) {
        if (svc_first_warning(machine.cpu, "ControlMemory unaligned size"))
            platform::log::warn(svc_log_target, "svcControlMemory with unaligned size 0x{:X}", size);
        reg(machine, 0) = result_unaligned_size;
        return;
    }
    switch (operation & 0xFF) {
        case operation_free:
            control_free(machine, address, size);
            return;
        // Both answer success and leave the mappings as they are. Register 1 still holds the
        // address the guest passed in.
        case operation_reserve:
        case operation_protect:
            reg(machine, 0) = 0;
            return;
        case operation_commit:
            // The linear flag matters for a commit only; the other operations ignore it.
            if (operation & operation_linear) {
                control_commit_linear(machine, size, permissions);
            } else {
                control_commit_heap(machine, address, size, permissions);
            }
            return;
        case operation_map:
            control_map(machine, address, source, size, permissions);
            return;
        // Unlike a free, this returns nothing to FCRAM, which suits aliased views, since their
        // pages belong to another mapping.
        case operation_unmap:
            mem::unmap_range(machine.memory, address, size);
            reg(machine, 0) = 0;
            reg(machine, 1) = address;
            return;
        default:
            if (svc_first_warning(machine.cpu, "ControlMemory unknown operation"))
                platform::log::warn(svc_log_target, "svcControlMemory with unknown operation 0x{:X}", operation);
            reg(machine, 0) = result_unknown_operation;
            return;
    }
}

void svc_query_memory(Machine& machine) {
    // The address to look up arrives in register 2, which the answer overwrites, so the query has
    // to finish before the first write.
    mem::MemoryInfo info = mem::query_memory(machine.memory, reg(machine, 2));
    reg(machine, 0) = 0;
    reg(machine, 1) = info.base;
    reg(machine, 2) = info.size;
    reg(machine, 3) = info.permissions;
    reg(machine, 4) = static_cast<std::uint32_t>(info.state);
    reg(machine, 5) = 0;  // page flags
}

// A block comes about in two ways. With address 0 it gets fresh, zeroed memory; otherwise it
// describes memory the guest already has mapped, and nothing is allocated or cleared.
void svc_create_memory_block(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t address = reg(machine, 1);
    const std::uint32_t size = reg(machine, 2);
    std::uint32_t physical = 0;
    if (address == 0) {
        std::uint8_t region = kernel.shared_device_memory ? kernel.memory_region : mem::region_base;
        auto allocation = mem::fcram_alloc_bottom(machine.memory.physical, region, size);
        if (!allocation) {
            reg(machine, 0) = result_out_of_memory;
            return;
        }
        physical = allocation->address;
        mem::zero_physical(machine.memory, allocation->address, allocation->size);
    } else {
        auto m = mem::find_mapping(machine.memory, address);
        if (!m) {
            reg(machine, 0) = result_unmapped_address;
            return;
        }
        physical = address - m->start + m->physical;
    }
    // The address is stored even when it is 0. svc_map_memory_block takes a stored 0 as having no
    // preferred place and then searches for a free run.
    SharedMemory block{fmt::format("MemoryBlock@{:08X}", address), std::nullopt, address, size, physical};
    std::uint32_t id = insert_object(kernel, std::move(block));
    reg(machine, 0) = 0;
    reg(machine, 1) = new_handle(kernel, id, "MemoryBlock");
}

void svc_map_memory_block(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    const std::uint32_t requested = reg(machine, 1);
    // Keeps bits 1 and 2 and forces bit 0 on: 0 becomes 1, 2 becomes 3 and 6 becomes 7. Higher
    // bits are dropped.
    const std::uint32_t permissions = (reg(machine, 2) & 6) + 1;

    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    const SharedMemory* found = id ? object_as<SharedMemory>(kernel, *id) : nullptr;
    if (found == nullptr) {
        answer_invalid_handle(machine, "svcMapMemoryBlock", handle);
        return;
    }
    // A copy: the shared-font seam may touch the kernel.
    const SharedMemory block = *found;

    // The place is chosen in order: the address in this call, then the one the block was created
    // with, then the lowest free run. Only the last can fail for want of room.
    std::uint32_t address = requested != 0 ? requested : block.address;
    if (address == 0) {
        std::optional<std::uint32_t> free = find_free_run(machine.memory, block.size);
        if (!free) {
            platform::log::warn(svc_log_target, "svcMapMemoryBlock: no room for 0x{:X} bytes above 0x{:08X}",
                                block.size, shared_block_search_start);
            reg(machine, 0) = result_out_of_memory;
            return;
        }
        address = *free;
    }
    map_backed(machine, "svcMapMemoryBlock", address, block.physical, block.size, permissions,
               mem::MemoryState::Shared);
    // `block` is a copy, so the new address has to be written to the object itself. It is looked
    // up again here instead of going through the older pointer.
    if (auto* held = object_as<SharedMemory>(kernel, *id)) held->mapped_at = address;
    note_named_block(machine, block.name, address, block.physical);
    platform::log::debug(svc_log_target, "mapped {} block handle 0x{:X} at 0x{:08X} (0x{:X} bytes)", block.name,
                         handle, address, block.size);
    reg(machine, 0) = 0;
}

void svc_unmap_memory_block(Machine& machine) {
    Kernel& kernel = machine.kernel;
    std::optional<std::uint32_t> id = resolve_handle(kernel, reg(machine, 0));
    // The length comes from the block and the start from the guest. A handle that is unknown or of
    // another kind unmaps nothing, and the call still answers success.
    if (const SharedMemory* block = id ? object_as<SharedMemory>(kernel, *id) : nullptr) {
        // `mapped_at` stays: the block remembers where it was last mapped.
        mem::unmap_range(machine.memory, reg(machine, 1), block->size);
    }
    reg(machine, 0) = 0;
}

void svc_control_process(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    const std::uint32_t operation = reg(machine, 1);
    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    if (!id || object_as<Process>(kernel, *id) == nullptr) {
        answer_invalid_handle(machine, "svcControlProcess", handle);
        return;
    }
    // Operation 1 is the only one carried out. The handle is checked first, so a bad handle is
    // reported as such whatever the operation.
    if (operation != 1) {
        if (svc_first_warning(machine.cpu, "ControlProcess operation"))
            platform::log::warn(svc_log_target, "svcControlProcess operation {} is not implemented", operation);
        reg(machine, 0) = result_not_implemented;
        return;
    }
    // Every mapping readable, writable and executable, in address order.
    std::vector<mem::Mapping> mappings;
    // Works from a copy because map_range acts on the same memory, and changing the mappings while
    // walking them could upset the loop. Each range goes back with its own physical address and
    // state, so only the permissions differ.
    mappings.reserve(machine.memory.mappings.size());
    for (const auto& [start, m] : machine.memory.mappings) mappings.push_back(m);
    for (const mem::Mapping& m : mappings) {
        mem::map_range(machine.memory, m.start, m.physical, m.size,
                       mem::permission_read | mem::permission_write | mem::permission_execute, m.state);
    }
    reg(machine, 0) = 0;
}

}  // namespace orvane_core::kernel

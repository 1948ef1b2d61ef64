/*
 * Builds a fresh guest memory for a test and reaches its bytes by physical address, past the guest
 * page tables, so a test can prepare or inspect backing memory without using the paths it checks.
 * Two callbacks append each watch hook call to a HookLog. install_hooks stores the log's address
 * in the memory, so the log must stay alive while that memory can still call a hook.
 */
#pragma once
// Small helpers shared by the guest-memory tests.
#include <cstdint>
#include <utility>
#include <vector>

#include "orvane_core/memory/memory.h"

namespace memory_test {

namespace mem = orvane_core::memory;

// A 128 MiB console with 64 MiB for the application, as the machine builds
// before a title boots.
inline mem::Memory fresh_memory() { return mem::new_memory(0, 0x4000000); }

inline std::uint8_t phys_byte(mem::Memory& memory, std::uint32_t address) {
    // The pointer is used without a check, so the address must lie in backed physical memory.
    return *mem::physical_pointer(memory.physical, address, 1);
}

inline void set_phys_byte(mem::Memory& memory, std::uint32_t address, std::uint8_t value) {
    *mem::physical_pointer(memory.physical, address, 1) = value;
}

// Hook calls as (start, length), with the context and linear base checked.
struct HookLog {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
    std::uint32_t linear_base_seen = 0;
};

inline void record_read(void* context, std::uint32_t linear_base, mem::Memory&, std::uint32_t start,
                        std::uint32_t length) {
    // The context is the log address that install_hooks passed in; any other pointer there would
    // make this cast invalid.
    auto* log = static_cast<HookLog*>(context);
    log->reads.emplace_back(start, length);
    log->linear_base_seen = linear_base;
}

inline void record_write(void* context, std::uint32_t linear_base, mem::Memory&, std::uint32_t start,
                         std::uint32_t length) {
    auto* log = static_cast<HookLog*>(context);
    log->writes.emplace_back(start, length);
    log->linear_base_seen = linear_base;
}

inline void install_hooks(mem::Memory& memory, HookLog& log, std::uint32_t linear_base = 0x14000000) {
    memory.watch_hooks = mem::WatchHooks{record_read, record_write, &log, linear_base};
}

inline void add_read_watch(mem::Memory& memory, std::uint32_t start, std::uint32_t length) {
    // Hooks are not needed to add a watch, so a test can watch a page without recording calls.
    mem::take_overlapping_ranges(memory.read_watches, memory.read_pages, start, length);
}

inline void add_write_watch(mem::Memory& memory, std::uint32_t start, std::uint32_t length) {
    mem::take_overlapping_ranges(memory.write_watches, memory.write_pages, start, length);
}

}  // namespace memory_test

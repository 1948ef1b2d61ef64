#pragma once
// Small pieces the services share: objects a service keeps a reference of
// its own to, and guest buffers named by a translate pair.
#include <cstdint>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/memory/memory.h"
#include "orvane_core/services/command_buffer.h"

namespace orvane_core::services {

// Stores the object with one reference, the service's own.
inline std::uint32_t insert_held_object(kernel::Kernel& kernel, kernel::KernelObject object) {
    std::uint32_t id = kernel::insert_object(kernel, std::move(object));
    kernel.objects.slots[id]->refs = 1;
    return id;
}

// The size a buffer descriptor gives, bits 14 to 31.
constexpr std::uint32_t descriptor_size(std::uint32_t descriptor) { return descriptor >> 14; }

// `size` bytes from guest memory; address 0 gives zeros without touching
// memory, an unmapped page reads as zeros. Callers bound the size (a
// descriptor's size is at most 256 KiB).
inline std::vector<std::uint8_t> read_guest_buffer(memory::Memory& memory, std::uint32_t address,
                                                   std::uint32_t size) {
    std::vector<std::uint8_t> bytes(size);
    if (address != 0 && size != 0) memory::read_bytes(memory, address, bytes);
    return bytes;
}

// Success copying one handle: (command << 16) | 0x42, 0, 0, handle.
inline void reply_copied_handle(CommandBuffer buffer, memory::Memory& memory, std::uint32_t command,
                                std::uint32_t handle) {
    write_command_word(buffer, memory, 0, (command << 16) | 0x42);
    write_command_word(buffer, memory, 1, 0);
    write_command_word(buffer, memory, 2, copy_one_handle);
    write_command_word(buffer, memory, 3, handle);
}

}  // namespace orvane_core::services

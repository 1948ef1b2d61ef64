#pragma once
// Small pieces the audio services share: a reply written as the header the
// table gives, the result and the values; and a reference a service keeps on
// a kernel object it remembers.
#include <cstdint>
#include <initializer_list>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/command_buffer.h"

namespace orvane_core::services {

inline void reply_words(CommandBuffer buffer, memory::Memory& memory, std::uint32_t header, std::uint32_t result,
                        std::initializer_list<std::uint32_t> values = {}) {
    write_command_word(buffer, memory, 0, header);
    write_command_word(buffer, memory, 1, result);
    std::uint32_t i = 2;
    for (std::uint32_t value : values) write_command_word(buffer, memory, i++, value);
}

// One more reference on a live object; an id with no object is left alone.
inline void hold_object(kernel::Kernel& kernel, std::uint32_t id) {
    auto& slots = kernel.objects.slots;
    if (id < slots.size() && slots[id]) slots[id]->refs += 1;
}

}  // namespace orvane_core::services

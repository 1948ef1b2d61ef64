#pragma once
// Making and ending guest threads.
#include <cstdint>
#include <string_view>

#include "orvane_core/kernel/kernel.h"

namespace orvane_core::kernel {

// A Ready thread at the lowest exited index nobody references any more (its
// old record and Thread object forgotten), else a new index. The TLS block
// comes from `free_tls` or is the next new one; the caller makes its memory
// usable (alloc_tls_page). Priorities above 63, negative ones included, are
// 63.
std::uint32_t create_thread(Kernel& kernel, std::string_view name, std::uint32_t entry, std::uint32_t stack_top,
                            std::uint32_t argument, std::uint32_t priority, std::int32_t processor);

// Ends the thread's wait, marks it Exited, returns its TLS block and frees
// every mutex it holds. The record stays until create_thread reuses the
// index. An index past the table is ignored.
void exit_thread(Kernel& kernel, std::uint32_t index);

// The thread whose registers are in the CPU state, or null.
Thread* current_thread(Kernel& kernel);
const Thread* current_thread(const Kernel& kernel);

// Some thread other than the current one is Running or Ready.
bool other_runnable(const Kernel& kernel);

}  // namespace orvane_core::kernel

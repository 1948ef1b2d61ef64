#pragma once
// The supervisor calls the dispatcher's table points at, and what they share.
// Each call takes its arguments from the CPU state's registers and leaves its
// results there.
#include <cstdint>
#include <optional>
#include <string_view>

#include "orvane_core/kernel/svc.h"
#include "orvane_core/machine.h"

namespace orvane_core::kernel {

using SvcCall = void (*)(Machine& machine);

// Register n of the current thread.
inline std::uint32_t& reg(Machine& machine, unsigned n) { return machine.cpu.regs[n]; }

// Two registers as one 64-bit value, low word first.
inline std::uint64_t reg_pair(Machine& machine, unsigned low, unsigned high) {
    return std::uint64_t{machine.cpu.regs[low]} | (std::uint64_t{machine.cpu.regs[high]} << 32);
}
inline void set_reg_pair(Machine& machine, unsigned low, unsigned high, std::uint64_t value) {
    machine.cpu.regs[low] = static_cast<std::uint32_t>(value);
    machine.cpu.regs[high] = static_cast<std::uint32_t>(value >> 32);
}

// The common answer to a handle that names nothing, or not what the call
// needs: a warning with the call's name, r0 = 0xD8E007F7.
void answer_invalid_handle(Machine& machine, std::string_view call, std::uint32_t handle);

// A signed guest duration in nanoseconds as ticks; none when it is negative.
std::optional<std::uint64_t> timeout_ticks(std::int64_t ns);

// Memory calls.
void svc_control_memory(Machine& machine);
void svc_query_memory(Machine& machine);
void svc_create_memory_block(Machine& machine);
void svc_map_memory_block(Machine& machine);
void svc_unmap_memory_block(Machine& machine);
void svc_control_process(Machine& machine);

// Threads.
void svc_exit_process(Machine& machine);
void svc_create_thread(Machine& machine);
void svc_exit_thread(Machine& machine);
void svc_sleep_thread(Machine& machine);
void svc_get_thread_priority(Machine& machine);
void svc_set_thread_priority(Machine& machine);
void svc_get_thread_id(Machine& machine);

// Synchronisation objects and handles.
void svc_create_mutex(Machine& machine);
void svc_release_mutex(Machine& machine);
void svc_create_semaphore(Machine& machine);
void svc_release_semaphore(Machine& machine);
void svc_create_event(Machine& machine);
void svc_signal_event(Machine& machine);
void svc_clear_event(Machine& machine);
void svc_create_timer(Machine& machine);
void svc_set_timer(Machine& machine);
void svc_cancel_timer(Machine& machine);
void svc_clear_timer(Machine& machine);
void svc_create_address_arbiter(Machine& machine);
void svc_arbitrate_address(Machine& machine);
void svc_close_handle(Machine& machine);
void svc_wait_synchronization1(Machine& machine);
void svc_wait_synchronization_n(Machine& machine);
void svc_duplicate_handle(Machine& machine);

// IPC, information and debugging.
void svc_answer_zero(Machine& machine);
void svc_get_system_tick(Machine& machine);
void svc_get_system_info(Machine& machine);
void svc_get_process_info(Machine& machine);
void svc_connect_to_port(Machine& machine);
void svc_send_sync_request(Machine& machine);
void svc_get_process_id(Machine& machine);
void svc_get_resource_limit(Machine& machine);
void svc_get_resource_limit_limit_values(Machine& machine);
void svc_get_resource_limit_current_values(Machine& machine);
void svc_break(Machine& machine);
void svc_output_debug_string(Machine& machine);
void svc_kernel_set_state(Machine& machine);

}  // namespace orvane_core::kernel

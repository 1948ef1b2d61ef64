#pragma once
// The supervisor calls: guest code's SVC instruction lands here with its
// number once r15 has moved past it. Arguments come from the current
// thread's registers in the CPU state and results go back there, r0
// receiving the result code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvane_core/kernel/kernel.h"
#include "orvane_cpu/state.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::kernel {

inline constexpr char svc_log_target[] = "orvane_core::kernel::svc";

// Result codes the calls answer with.
inline constexpr std::uint32_t result_invalid_handle = 0xD8E007F7;
inline constexpr std::uint32_t result_not_implemented = 0xD8C003FF;
inline constexpr std::uint32_t result_unknown_operation = 0xD8E00405;
inline constexpr std::uint32_t result_unaligned_size = 0xE0E01BF2;
inline constexpr std::uint32_t result_unmapped_address = 0xE0E01BF5;
inline constexpr std::uint32_t result_out_of_memory = 0xD86007F3;

// How long a thread sleeps after a service request that left it running.
inline constexpr std::uint64_t request_delay = 0x28D8;
// How far GetSystemTick moves the clock.
inline constexpr std::uint64_t tick_cost = 150;
// SleepThread(0) while another thread could run.
inline constexpr std::uint64_t yield_ticks = 20'000;
// WaitSynchronizationN reads at most this many handles; a larger count is
// refused before anything is read.
inline constexpr std::uint32_t max_wait_synchronization_handles = 256;
// Where MapMemoryBlock looks for room when neither the call nor the block
// names an address.
inline constexpr std::uint32_t shared_block_search_start = 0x10000000;

// The most of the guest's debug output the machine keeps.
inline constexpr std::size_t guest_output_limit = std::size_t{1} << 20;
// Past the limit, the newest guest_output_limit bytes stay, older text
// dropped a whole line at a time.
void keep_newest_guest_output(std::string& output);

// Serves one supervisor call; unserved numbers are logged and answered.
void dispatch_svc(Machine& machine, std::uint32_t number);

// The console's name of a served call ("ControlMemory", ...); none for the
// numbers nothing serves.
std::optional<std::string_view> svc_call_name(std::uint32_t number);

// Where the SVC instruction lies: r15 has already moved past it, by 4 in ARM
// state and by 2 in Thumb state.
inline std::uint32_t svc_call_address(const orvane_cpu::CpuState& cpu) {
    return cpu.regs[15] - (cpu.cpsr.t ? 2u : 4u);
}

// Puts the current thread to sleep until `wake` (no objects, no arbiter);
// nothing without a current thread. Services that make the caller wait (the
// fs service's storage latency) use it too.
void sleep_current_until(Machine& machine, std::uint64_t wake);

// A guest can make the same bad call in a loop for ever: its warning is
// logged the first time per kind and call site, later ones only counted.
bool svc_first_warning(const orvane_cpu::CpuState& cpu, std::string_view kind);

// Nanoseconds as ticks of the 268,111,856 Hz clock, split so nothing
// overflows: whole seconds times the rate, plus the rest scaled.
std::uint64_t nanoseconds_to_ticks(std::uint64_t ns);

// The thread a handle names for the priority and id calls: 0xFFFF8000 is the
// current thread; any other handle must be in the handle table and name a
// Thread object. 0xFFFF8001 names none.
std::optional<std::uint32_t> thread_by_handle(const Kernel& kernel, std::uint32_t handle);

}  // namespace orvane_core::kernel

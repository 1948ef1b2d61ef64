// The supervisor-call dispatcher: the trace line, the table of calls by
// number, the answer to numbers nothing serves, and the helpers the calls
// share.
#include <array>

#include "kernel/svc_calls.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "platform/log.h"

namespace orvane_core::kernel {

namespace {

constexpr std::uint32_t table_size = 0xB4;  // numbers 0x00 to 0xB3

// One line of the readable list below; build_table spreads these rows into the array that dispatch
// indexes.
struct SvcRow {
    std::uint32_t number;
    std::string_view name;
    SvcCall call;
};

// The served numbers. Cache maintenance has nothing to do here: the
// interpreter and native code see every write at once.
constexpr SvcRow svc_rows[] = {
    {0x01, "ControlMemory", svc_control_memory},
    {0x02, "QueryMemory", svc_query_memory},
    {0x03, "ExitProcess", svc_exit_process},
    {0x08, "CreateThread", svc_create_thread},
    {0x09, "ExitThread", svc_exit_thread},
    {0x0A, "SleepThread", svc_sleep_thread},
    {0x0B, "GetThreadPriority", svc_get_thread_priority},
    {0x0C, "SetThreadPriority", svc_set_thread_priority},
    {0x11, "GetCurrentProcessorNumber", svc_answer_zero},
    {0x13, "CreateMutex", svc_create_mutex},
    {0x14, "ReleaseMutex", svc_release_mutex},
    {0x15, "CreateSemaphore", svc_create_semaphore},
    {0x16, "ReleaseSemaphore", svc_release_semaphore},
    {0x17, "CreateEvent", svc_create_event},
    {0x18, "SignalEvent", svc_signal_event},
    {0x19, "ClearEvent", svc_clear_event},
    {0x1A, "CreateTimer", svc_create_timer},
    {0x1B, "SetTimer", svc_set_timer},
    {0x1C, "CancelTimer", svc_cancel_timer},
    {0x1D, "ClearTimer", svc_clear_timer},
    {0x1E, "CreateMemoryBlock", svc_create_memory_block},
    {0x1F, "MapMemoryBlock", svc_map_memory_block},
    {0x20, "UnmapMemoryBlock", svc_unmap_memory_block},
    {0x21, "CreateAddressArbiter", svc_create_address_arbiter},
    {0x22, "ArbitrateAddress", svc_arbitrate_address},
    {0x23, "CloseHandle", svc_close_handle},
    {0x24, "WaitSynchronization1", svc_wait_synchronization1},
    {0x25, "WaitSynchronizationN", svc_wait_synchronization_n},
    {0x27, "DuplicateHandle", svc_duplicate_handle},
    {0x28, "GetSystemTick", svc_get_system_tick},
    {0x2A, "GetSystemInfo", svc_get_system_info},
    {0x2B, "GetProcessInfo", svc_get_process_info},
    {0x2D, "ConnectToPort", svc_connect_to_port},
    {0x32, "SendSyncRequest", svc_send_sync_request},
    {0x35, "GetProcessId", svc_get_process_id},
    {0x37, "GetThreadId", svc_get_thread_id},
    {0x38, "GetResourceLimit", svc_get_resource_limit},
    {0x39, "GetResourceLimitLimitValues", svc_get_resource_limit_limit_values},
    {0x3A, "GetResourceLimitCurrentValues", svc_get_resource_limit_current_values},
    {0x3C, "Break", svc_break},
    {0x3D, "OutputDebugString", svc_output_debug_string},
    {0x54, "InvalidateProcessDataCache", svc_answer_zero},
    {0x55, "StoreProcessDataCache", svc_answer_zero},
    {0x56, "FlushProcessDataCache", svc_answer_zero},
    {0x7C, "KernelSetState", svc_kernel_set_state},
    {0x94, "InvalidateEntireInstructionCache", svc_answer_zero},
    {0xB3, "ControlProcess", svc_control_process},
};

// A null call marks a number that nothing serves. Dispatch and svc_call_name both test for it.
struct SvcEntry {
    std::string_view name;
    SvcCall call = nullptr;
};

// Places each row at the index equal to its number, so dispatch needs one lookup and no search.
// Numbers without a row, such as 0x04, keep the null call.
constexpr std::array<SvcEntry, table_size> build_table() {
    std::array<SvcEntry, table_size> table{};
    for (const SvcRow& row : svc_rows) {
        // A number out of range or listed twice stops the build.
        if (row.number >= table_size || table[row.number].call != nullptr) throw "bad supervisor-call row";
        table[row.number] = SvcEntry{row.name, row.call};
    }
    return table;
}

// Being constexpr, this forces build_table to run during compilation, which is what turns its
// throw into a build error.
constexpr std::array<SvcEntry, table_size> svc_table = build_table();

void trace_call(Machine& machine, std::uint32_t number) {
    const Thread* thread = current_thread(machine.kernel);
    // Calls can be traced while no thread is current, and the name is then shown as a question
    // mark.
    std::string_view name = thread != nullptr ? std::string_view{thread->name} : std::string_view{"?"};
    const auto& r = machine.cpu.regs;
    platform::log::trace(svc_log_target, "[{}] svc 0x{:02X} r0={:08X} r1={:08X} r2={:08X} r3={:08X} @0x{:08X} lr 0x{:08X}",
                         name, number, r[0], r[1], r[2], r[3], svc_call_address(machine.cpu), r[14]);
}

}  // namespace

void dispatch_svc(Machine& machine, std::uint32_t number) {
    // The level is tested first so that the thread lookup and the formatting cost nothing on each
    // call when tracing is off.
    if (platform::log::enabled(platform::log::Level::Trace, svc_log_target)) trace_call(machine, number);
    // The range test must come before the index: 0xB4 is already past the end, while 0x04 is
    // inside the table but has no call.
    if (number < table_size && svc_table[number].call != nullptr) {
        svc_table[number].call(machine);
        return;
    }
    const auto& r = machine.cpu.regs;
    if (svc_first_warning(machine.cpu, "unimplemented svc"))
        platform::log::warn(svc_log_target, "unimplemented svc 0x{:02X} at 0x{:08X} (r0={:08X} r1={:08X} r2={:08X} r3={:08X})",
                        number, svc_call_address(machine.cpu), r[0], r[1], r[2], r[3]);
    // The guest gets this result on every unserved call, whether or not the warning was printed,
    // and carries on running.
    machine.cpu.regs[0] = result_not_implemented;
}

// Uses the same test as dispatch_svc, so it returns none for exactly the numbers that are answered
// as not implemented.
std::optional<std::string_view> svc_call_name(std::uint32_t number) {
    if (number >= table_size || svc_table[number].call == nullptr) return std::nullopt;
    return svc_table[number].name;
}

// Converts whole seconds and the remainder separately, so that the multiplication by the rate
// keeps its precision without a wider type. For 1,500,000,000 ns the parts are 268,111,856 and
// 134,055,928, together 402,167,784 ticks.
std::uint64_t nanoseconds_to_ticks(std::uint64_t ns) {
    constexpr std::uint64_t per_second = 1'000'000'000;
    constexpr std::uint64_t rate = 268'111'856;
    // (2^64 / 10^9) * rate would overflow for the largest durations; such a
    // time-out means "never", so the whole-second part saturates.
    std::uint64_t whole = saturating_mul(ns / per_second, rate);
    // The remainder is below 10^9, so the product stays under 2.7 * 10^17 and fits in 64 bits. The
    // division rounds down: 3 ns gives 0 ticks and 4 ns gives 1.
    std::uint64_t rest = (ns % per_second) * rate / per_second;
    return saturating_add(whole, rest);
}

// Gives an index into kernel.threads, not an object id. Callers must handle none, which covers an
// unknown handle and a handle to another kind of object.
std::optional<std::uint32_t> thread_by_handle(const Kernel& kernel, std::uint32_t handle) {
    // This value stands for whichever thread is running and is resolved without the handle map.
    if (handle == current_thread_handle) {
        if (current_thread(kernel) == nullptr) return std::nullopt;
        return kernel.current;
    }
    auto it = kernel.handles.map.find(handle);
    if (it == kernel.handles.map.end()) return std::nullopt;
    const auto* object = object_as<ThreadObject>(kernel, it->second);
    // A Thread object naming no thread can only come from a state that
    // disagrees with itself.
    if (object == nullptr || object->thread >= kernel.threads.size()) return std::nullopt;
    return object->thread;
}

bool svc_first_warning(const orvane_cpu::CpuState& cpu, std::string_view kind) {
    // The text and the call address together form the key, so different problems at one call site
    // need different texts to be reported separately.
    return platform::log::first_time(kind, svc_call_address(cpu));
}

void answer_invalid_handle(Machine& machine, std::string_view call, std::uint32_t handle) {
    // The call's name doubles as the key for the first-time check; r0 is set below in either case.
    if (svc_first_warning(machine.cpu, call))
        platform::log::warn(svc_log_target, "{}: handle 0x{:X} does not exist (called from 0x{:08X})", call, handle,
                        svc_call_address(machine.cpu));
    machine.cpu.regs[0] = result_invalid_handle;
}

std::optional<std::uint64_t> timeout_ticks(std::int64_t ns) {
    // The sign is tested before the cast, because -1 as an unsigned number would become a huge
    // duration. Zero is a valid time-out of 0 ticks and differs from none.
    if (ns < 0) return std::nullopt;
    return nanoseconds_to_ticks(static_cast<std::uint64_t>(ns));
}

// Puts the current thread to sleep until the given absolute tick, not for a duration. The
// scheduler wakes a sleeper without an outcome, so schedule leaves r0 and r1 as the call set them.
void sleep_current_until(Machine& machine, std::uint64_t wake) {
    Kernel& kernel = machine.kernel;
    Thread* thread = current_thread(kernel);
    if (thread == nullptr) return;
    // Any earlier wait is ended before the new wake tick and state are stored.
    end_wait(kernel, *kernel.current);
    thread->wake_tick = wake;
    thread->state = ThreadState::Sleeping;
    // The thread stays current, with its registers still in the CPU state, until the scheduling
    // pass requested here saves them and picks another.
    kernel.reschedule = true;
}

}  // namespace orvane_core::kernel

// The IPC, information and debugging calls: ports and service requests,
// ticks, system and process figures, resource limits, the guest's debug
// output and its fatal stops.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kernel/svc_calls.h"
#include "orvane_core/front_end.h"
#include "orvane_core/kernel/resources.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/kernel/ticks.h"
#include "orvane_core/kernel/waits.h"
#include "orvane_core/services/dispatch.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::kernel {

namespace {

constexpr std::uint32_t port_name_limit = 12;
// Bounds the host buffer for one string, since the guest may pass any 32-bit length.
constexpr std::uint32_t debug_string_limit = 4096;
constexpr std::size_t break_history_lines = 24;
constexpr std::uint32_t info_memory = 0;
constexpr std::uint32_t info_threads = 2;
constexpr std::uint32_t info_fixed_five = 0x1A;
constexpr std::uint32_t info_emulator = 0x20000;
constexpr std::uint32_t state_reboot = 7;
constexpr std::uint32_t state_emulation_speed = 0x20000;

// Exited threads stay in the table, so its size would count too many.
std::uint64_t live_threads(const Kernel& kernel) {
    return static_cast<std::uint64_t>(std::ranges::count_if(
        kernel.threads, [](const Thread& thread) { return thread.state != ThreadState::Exited; }));
}

// Host nanoseconds since the first such query in this process: every
// machine shares the instant, taken once (the static's initialisation is
// the once-cell).
std::uint64_t host_ns_since_first_query() {
    const platform::Clock& clock = platform::system_clock();
    static const std::uint64_t start = clock.monotonic_ns();
    return ticks_since(clock.monotonic_ns(), start);
}

// Answers one figure by type and parameter. Pairs it does not know, such as memory with parameter
// 4 or threads with parameter 1, fall through to the debug line and give 0.
std::uint64_t system_info(Machine& machine, std::uint32_t type, std::uint32_t parameter) {
    const memory::PhysicalMemory& physical = machine.memory.physical;
    if (type == info_memory && parameter <= 3) {
        // Parameters 1 to 3 name regions 0 to 2, and parameter 0 asks for the sum of all three.
        if (parameter != 0) return memory::fcram_region_used(physical, static_cast<std::uint8_t>(parameter - 1));
        std::uint64_t sum = 0;
        for (std::uint8_t region = 0; region < 3; ++region) sum += memory::fcram_region_used(physical, region);
        return sum;
    }
    if (type == info_threads && parameter == 0) return live_threads(machine.kernel);
    if (type == info_fixed_five) return 5;
    if (type == info_emulator) {
        switch (parameter) {
            case 0:
                platform::log::info(svc_log_target,
                                    "svcGetSystemInfo(0x20000, 0): reporting identifier 2, the value by which the "
                                    "CTGP-7 plugin recognises an emulator");
                return 2;
            // This is host time and not machine.ticks, so two runs of the same guest can see
            // different values.
            case 1: return host_ns_since_first_query();
            case 2: return machine.emulation_speed;
            default: break;
        }
    }
    platform::log::debug(svc_log_target, "svcGetSystemInfo({}, {}) is not implemented", type, parameter);
    return 0;
}

std::string_view break_reason(std::uint32_t reason) {
    switch (reason) {
        case 0: return "panic";
        case 1: return "assert";
        case 2: return "user";
        default: return "unknown";
    }
}

// Only trailing white space goes: the guest's indentation is kept.
std::string_view trim_end(std::string_view text) {
    std::string_view trimmed = platform::trim_white_space(text);
    // An empty view need not point into the text, so the pointer subtraction below must not be
    // reached with one.
    if (trimmed.empty()) return {};
    // The trimmed view points into text, so its offset is the length of the leading white space.
    // For two spaces, "hi" and a newline, the offset 2 plus the size 2 keeps the first four
    // characters.
    return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

// Serves several rows of the call table: the processor number, which is 0, and the cache calls,
// for which 0 is the result code.
void svc_answer_zero(Machine& machine) { reg(machine, 0) = 0; }

void svc_get_system_tick(Machine& machine) {
    // This call has no result code: r0 and r1 carry the low and high words of the count.
    set_reg_pair(machine, 0, 1, machine.ticks);
    // The cost is added after the value is read, so a guest polling in a loop sees time move on
    // with each call.
    machine.ticks += tick_cost;
}

void svc_get_system_info(Machine& machine) {
    // Both arguments are read before any result is written, because r2 is also the high word of
    // the answer.
    std::uint64_t value = system_info(machine, reg(machine, 1), reg(machine, 2));
    reg(machine, 0) = 0;
    set_reg_pair(machine, 1, 2, value);
}

void svc_get_process_info(Machine& machine) {
    const Kernel& kernel = machine.kernel;
    std::uint32_t value = 0;
    switch (reg(machine, 2)) {
        // The offset from linear_base to fcram_base, which wraps modulo 2^32 when linear_base is
        // the larger.
        case 20: value = memory::fcram_base - kernel.linear_base; break;
        case 2: value = memory::fcram_region_used(machine.memory.physical, kernel.memory_region); break;
        // An unknown type still succeeds, with the value 0.
        default: break;
    }
    reg(machine, 0) = 0;
    reg(machine, 1) = value;
    // The answer is a 64-bit pair in r1 and r2. The values here have 32 bits, so the high word is
    // zero, which also overwrites the type passed in r2.
    reg(machine, 2) = 0;
}

void svc_get_process_id(Machine& machine) {
    reg(machine, 0) = 0;
    reg(machine, 1) = machine.kernel.process_id;
}

void svc_connect_to_port(Machine& machine) {
    std::string name = memory::read_c_string(machine.memory, reg(machine, 1), port_name_limit);
    platform::log::debug(svc_log_target, "svcConnectToPort(\"{}\")", name);
    // No port is looked up: every name connects, and requests on the port
    // go to the service of that name.
    std::uint32_t id = insert_object(machine.kernel, ClientPort{name});
    reg(machine, 0) = 0;
    reg(machine, 1) = new_handle(machine.kernel, id, name);
}

// Turns a handle into a service name, and for a session its number too, then lets the service
// layer handle the request. A handle that is unknown or of another kind gets the invalid-handle
// result and no request is made.
void svc_send_sync_request(Machine& machine) {
    Kernel& kernel = machine.kernel;
    const std::uint32_t handle = reg(machine, 0);
    std::optional<std::uint32_t> id = resolve_handle(kernel, handle);
    if (!id) {
        if (svc_first_warning(machine.cpu, "SendSyncRequest invalid handle"))
            platform::log::warn(svc_log_target, "svcSendSyncRequest on invalid handle 0x{:X}", handle);
        reg(machine, 0) = result_invalid_handle;
        return;
    }
    const KernelObject* object = object_at(kernel, *id);
    services::ServiceRequest request;
    if (const auto* session = object != nullptr ? std::get_if<ClientSession>(object) : nullptr) {
        request = services::ServiceRequest{session->name, session->session};
    } else if (const auto* port = object != nullptr ? std::get_if<ClientPort>(object) : nullptr) {
        // A port has no session number, so the service is told of none.
        request = services::ServiceRequest{port->name, std::nullopt};
    } else {
        std::string_view kind = object != nullptr ? kind_name(kind_of(*object)) : std::string_view{"missing"};
        if (svc_first_warning(machine.cpu, "SendSyncRequest wrong handle kind"))
            platform::log::warn(svc_log_target, "svcSendSyncRequest on a {} handle", kind);
        reg(machine, 0) = result_invalid_handle;
        return;
    }
    // Success is written before the dispatch so that a handler can still replace it.
    reg(machine, 0) = 0;
    services::dispatch_service_request(machine, request);
    // A handler that made the thread wait or sleep has decided for itself.
    const Thread* thread = current_thread(kernel);
    if (thread != nullptr && thread->state == ThreadState::Running) {
        // A thread that is still running sleeps for request_delay, which lets other threads run.
        // Waking from this sleep writes no result, so the registers filled by the handler reach
        // the guest unchanged.
        sleep_current_until(machine, saturating_add(machine.ticks, request_delay));
    }
}

void svc_get_resource_limit(Machine& machine) {
    // Each call inserts a new object and handle. The object carries none of the figures:
    // resource_limit_values works from the machine's state and does not read the handle in r1.
    std::uint32_t id = insert_object(machine.kernel, ResourceLimit{});
    reg(machine, 0) = 0;
    reg(machine, 1) = new_handle(machine.kernel, id, "ResourceLimit");
}

void svc_get_resource_limit_limit_values(Machine& machine) { resource_limit_values(machine, false); }

void svc_get_resource_limit_current_values(Machine& machine) { resource_limit_values(machine, true); }

// Logs the reason, the registers and the latest instructions, then marks the machine as faulted.
// No result is written to r0.
void svc_break(Machine& machine) {
    platform::log::error(svc_log_target, "guest called svcBreak ({}) at 0x{:08X}", break_reason(reg(machine, 0)),
                         svc_call_address(machine.cpu));
    platform::log::error(svc_log_target, "{}", orvane_cpu::format_cpu_state(machine.cpu));
    platform::log::error(svc_log_target, "the instructions leading here were:");
    std::vector<std::uint32_t> history = history_in_order(machine);
    // With 30 entries this starts at 6 and prints the last 24. The comparison keeps the unsigned
    // subtraction from wrapping when the history is shorter.
    std::size_t first = history.size() > break_history_lines ? history.size() - break_history_lines : 0;
    for (std::size_t i = first; i < history.size(); ++i) {
        std::uint32_t entry = history[i];
        // The lowest bit of an entry is a flag and not part of the address: 0x00100001 prints as
        // 0x00100000 T.
        platform::log::error(svc_log_target, "  0x{:08X} {}", entry & ~1u, (entry & 1) != 0 ? "T" : "A");
    }
    machine.faulted = true;
}

// The guest's text is kept for the report and saved states, but a guest
// printing in a loop must not fill the host's memory: only the newest
// guest_output_limit bytes stay, older text dropped a whole line at a time.
void keep_newest_guest_output(std::string& output) {
    // Past this return the output is longer than the limit, so cut is at least 1 and cut - 1
    // cannot wrap.
    if (output.size() <= guest_output_limit) return;
    std::size_t cut = output.size() - guest_output_limit;
    // Starting one byte early keeps a line that begins exactly at the cut. With a limit of 10 and
    // 14 bytes, cut is 4: a newline at 3 keeps all 10 newest bytes, while one at 5 moves the cut
    // to 6 and keeps 8.
    std::size_t line_end = output.find('\n', cut - 1);
    cut = line_end == std::string::npos ? output.size() : line_end + 1;
    output.erase(0, cut);
}

static void append_guest_output(std::string& output, std::string_view text) {
    output.append(text);
    // Each text ends with a newline, which the trimming relies on to find line starts. A single
    // line longer than the limit is therefore dropped whole.
    output.push_back('\n');
    keep_newest_guest_output(output);
}

void svc_output_debug_string(Machine& machine) {
    const std::uint32_t address = reg(machine, 0);
    // The length is clamped before the buffer is allocated, and text past the limit is left out
    // without a warning.
    const std::uint32_t length = std::min(reg(machine, 1), debug_string_limit);
    std::vector<std::uint8_t> bytes(length);
    memory::read_bytes(machine.memory, address, bytes);
    std::string decoded = platform::utf8_lossy(std::span<const std::uint8_t>(bytes));
    std::string_view text = trim_end(decoded);
    platform::log::info(svc_log_target, "[guest] {}", text);
    append_guest_output(machine.guest_output, text);
    reg(machine, 0) = 0;
}

void svc_kernel_set_state(Machine& machine) {
    const std::uint32_t type = reg(machine, 0);
    const std::uint32_t first = reg(machine, 1);
    const std::uint32_t second = reg(machine, 2);
    if (type == state_reboot) {
        platform::log::warn(svc_log_target, "svcKernelSetState requested a reboot; reboot is not implemented");
    } else if (type == state_emulation_speed) {
        auto speed = static_cast<std::uint16_t>(first & 0xFFFF);
        // Only the low 16 bits count, and 0xFFFF selects 100, so 0x1FFFF does too. Other values, 0
        // included, are stored as they are and can be read back through svc_get_system_info.
        machine.emulation_speed = speed == 0xFFFF ? 100 : speed;
        platform::log::info(svc_log_target, "svcKernelSetState: emulation speed is now {}", machine.emulation_speed);
    } else {
        platform::log::debug(svc_log_target, "svcKernelSetState({}, {}, {})", type, first, second);
    }
    // Every type is answered with success, including those that are only logged.
    reg(machine, 0) = 0;
}

}  // namespace orvane_core::kernel

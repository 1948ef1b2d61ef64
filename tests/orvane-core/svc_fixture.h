#pragma once
// A machine with one running thread whose TLS page is mapped, for the
// supervisor-call tests: registers are set in the CPU state and the call is
// dispatched as the run loop would after an SVC at 0x00100000 (ARM).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_core/kernel/kernel.h"
#include "orvane_core/kernel/resources.h"
#include "orvane_core/kernel/svc.h"
#include "orvane_core/kernel/threads.h"
#include "orvane_core/machine.h"
#include "testkit/testkit.h"

namespace svc_test {

namespace core = orvane_core;
namespace k = orvane_core::kernel;
namespace mem = orvane_core::memory;

inline constexpr std::uint32_t call_site = 0x00100000;
// A writable data area of eight pages from the system region.
inline constexpr std::uint32_t data_start = 0x00200000;
inline constexpr std::uint32_t data_size = 0x8000;

struct SvcMachine {
    testkit::FakeClock clock;
    core::Machine machine;
    std::uint32_t data_physical = 0;

    SvcMachine() : machine(make()) {
        k::Kernel& kernel = machine.kernel;
        std::uint32_t main = k::create_thread(kernel, "main", call_site, 0x10000000, 0, 0x30, 0);
        k::alloc_tls_page(machine.memory, kernel.threads[main]);
        kernel.threads[main].state = k::ThreadState::Running;
        kernel.current = main;
        kernel.reschedule = false;
        machine.cpu.regs[15] = call_site + 4;

        auto data = mem::fcram_alloc_bottom(machine.memory.physical, mem::region_system, data_size);
        data_physical = data->address;
        mem::map_range(machine.memory, data_start, data_physical, data_size, 3, mem::MemoryState::Private);
    }

    static core::Machine make() {
        testkit::FakeClock clock;
        core::MachineConfig config;
        config.fixed_clock_ms = 0;
        return core::new_machine(std::move(config), clock);
    }

    // Sets r0, r1, ... in order and serves the call.
    void call(std::uint32_t number, std::initializer_list<std::uint32_t> registers = {}) {
        std::uint32_t n = 0;
        for (std::uint32_t value : registers) machine.cpu.regs[n++] = value;
        k::dispatch_svc(machine, number);
    }
    std::uint32_t r(unsigned n) const { return machine.cpu.regs[n]; }

    k::Kernel& kernel() { return machine.kernel; }
    mem::Memory& memory() { return machine.memory; }
    k::Thread& thread(std::uint32_t index) { return machine.kernel.threads.at(index); }
    k::Thread& current() { return thread(*machine.kernel.current); }

    // A second thread, Ready; its index.
    std::uint32_t add_thread(std::uint32_t priority = 0x30) {
        auto n = static_cast<std::uint32_t>(machine.kernel.threads.size());
        return k::create_thread(machine.kernel, "thread" + std::to_string(n), call_site + 0x100 * n,
                                0x0F000000 - 0x1000 * n, 0, priority, 0);
    }

    // The object a handle names (no pseudo-handles).
    std::uint32_t object(std::uint32_t handle) { return machine.kernel.handles.map.at(handle); }
    template <class Kind>
    Kind& as(std::uint32_t handle) {
        Kind* found = k::object_as<Kind>(machine.kernel, object(handle));
        if (found == nullptr) throw std::runtime_error("handle names another kind");
        return *found;
    }

    std::uint32_t word(std::uint32_t address) { return mem::read_u32(machine.memory, address, 0); }
    void set_word(std::uint32_t address, std::uint32_t value) { mem::write_u32(machine.memory, address, 0, value); }
    void set_bytes(std::uint32_t address, std::string_view bytes) {
        mem::write_bytes(machine.memory, address,
                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
};

// The messages of captured records at one level on the supervisor calls'
// own target.
inline std::vector<std::string> svc_messages(const testkit::LogCapture& log, platform::log::Level level) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.level == level && record.target == k::svc_log_target) out.push_back(record.message);
    }
    return out;
}

}  // namespace svc_test

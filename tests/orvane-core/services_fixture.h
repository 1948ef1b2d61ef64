#pragma once
// A machine with one current thread whose TLS page is mapped, for the
// service tests: requests go at TLS + 0x80, static-buffer descriptors at
// TLS + 0x180.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "orvane_core/kernel/thread.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dispatch.h"
#include "testkit/testkit.h"

namespace services_test {

namespace core = orvane_core;
namespace mem = orvane_core::memory;
namespace svc = orvane_core::services;

inline constexpr std::uint32_t tls = core::kernel::tls_first;
inline constexpr std::uint32_t tls_physical = 0x20000000;
// A writable data area of eight pages for the buffers requests name.
inline constexpr std::uint32_t data_start = 0x08000000;
inline constexpr std::uint32_t data_physical = 0x20010000;
inline constexpr std::uint32_t data_size = 0x8000;
// A pattern no reply writes, to see which words a reply left alone.
inline constexpr std::uint32_t untouched = 0xA5A5A5A5;

struct ServiceMachine {
    testkit::FakeClock clock;
    core::Machine machine;

    explicit ServiceMachine(core::MachineConfig config = core::default_machine_config())
        : machine(core::new_machine(std::move(config), clock)) {
        mem::map_range(machine.memory, tls, tls_physical, mem::page_size, 3, mem::MemoryState::Locked);
        mem::map_range(machine.memory, data_start, data_physical, data_size, 3, mem::MemoryState::Private);
        core::kernel::Thread thread;
        thread.index = 0;
        thread.tls = tls;
        thread.state = core::kernel::ThreadState::Running;
        machine.kernel.threads.push_back(thread);
        machine.kernel.current = 0;
        fill(16, untouched);
    }

    svc::CommandBuffer buffer() const { return svc::command_buffer_at(tls); }
    mem::Memory& memory() { return machine.memory; }

    void fill(std::uint32_t count, std::uint32_t value) {
        for (std::uint32_t i = 0; i < count; ++i) svc::write_command_word(buffer(), memory(), i, value);
    }
    // Words 0, 1, ... of the request.
    void set_words(std::initializer_list<std::uint32_t> values) {
        std::uint32_t i = 0;
        for (std::uint32_t value : values) svc::write_command_word(buffer(), memory(), i++, value);
    }
    void set_word_list(const std::vector<std::uint32_t>& values) {
        for (std::uint32_t i = 0; i < values.size(); ++i) svc::write_command_word(buffer(), memory(), i, values[i]);
    }
    std::uint32_t word(std::uint32_t n) { return svc::read_command_word(buffer(), memory(), n); }
    std::vector<std::uint32_t> words(std::uint32_t count) {
        std::vector<std::uint32_t> out;
        for (std::uint32_t i = 0; i < count; ++i) out.push_back(word(i));
        return out;
    }

    void request(std::string name, std::optional<std::uint32_t> session = std::nullopt) {
        svc::dispatch_service_request(machine, svc::ServiceRequest{std::move(name), session});
    }
    void request(std::string name, const svc::ServiceHandlers& handlers) {
        svc::dispatch_service_request(machine, svc::ServiceRequest{std::move(name), std::nullopt}, handlers);
    }

    // Static buffer i of the thread: its descriptor ((size << 14) | 2) and
    // address at TLS + 0x180 + 8 * i.
    void set_static_buffer(std::uint32_t i, std::uint32_t address, std::uint32_t size) {
        mem::write_u32(memory(), tls, svc::static_buffer_offset + 8 * i, (size << 14) | 2);
        mem::write_u32(memory(), tls, svc::static_buffer_offset + 8 * i + 4, address);
    }

    std::vector<std::uint8_t> bytes(std::uint32_t address, std::uint32_t count) {
        std::vector<std::uint8_t> out(count);
        mem::read_bytes(memory(), address, out);
        return out;
    }
};

// The messages of captured records at one level on one exact target.
inline std::vector<std::string> messages_at(const testkit::LogCapture& log, platform::log::Level level,
                                            std::string_view target) {
    std::vector<std::string> out;
    for (const auto& record : log.records()) {
        if (record.level == level && record.target == target) out.push_back(record.message);
    }
    return out;
}

}  // namespace services_test

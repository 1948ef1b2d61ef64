#pragma once
// A booted loop title whose current thread sends service requests through
// the dispatcher, for the tests of saved service records: states are made
// by the services' own commands, saved, and loaded into a second console
// booted from the same title.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loop_title_fixture.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/command_buffer.h"
#include "orvane_core/services/dispatch.h"
#include "state_machine_fixture.h"

namespace state_test {

using Words = std::vector<std::uint32_t>;

// Request buffers and what replies copy out, in the title's .data page.
inline constexpr std::uint32_t scratch = loop_data + 0x400;
inline constexpr std::uint32_t received = loop_data + 0x800;

struct Console : LoopMachine {
    Console() { schedule(); }

    orvane_core::services::CommandBuffer buffer() {
        return orvane_core::services::command_buffer_at(kernel().threads.at(*kernel().current).tls);
    }
    // Sends the words through the dispatcher; the reply's first `count` words.
    Words send(const std::string& service, const Words& words, std::uint32_t count = 4) {
        for (std::uint32_t i = 0; i < words.size(); ++i) {
            orvane_core::services::write_command_word(buffer(), machine().memory, i, words[i]);
        }
        orvane_core::services::dispatch_service_request(machine(),
                                                        orvane_core::services::ServiceRequest{service, std::nullopt});
        return reply(count);
    }
    Words reply(std::uint32_t count) {
        Words out;
        for (std::uint32_t i = 0; i < count; ++i) {
            out.push_back(orvane_core::services::read_command_word(buffer(), machine().memory, i));
        }
        return out;
    }
    void put_bytes(std::uint32_t address, std::span<const std::uint8_t> bytes) {
        orvane_core::memory::write_bytes(machine().memory, address, bytes);
    }
    Bytes bytes(std::uint32_t address, std::uint32_t count) {
        Bytes out(count);
        orvane_core::memory::read_bytes(machine().memory, address, out);
        return out;
    }
    // Static buffer 0 of the current thread, where replies copy bytes to.
    void set_static_buffer(std::uint32_t address, std::uint32_t size) {
        const std::uint32_t tls = kernel().threads.at(*kernel().current).tls;
        orvane_core::memory::write_u32(machine().memory, tls, orvane_core::services::static_buffer_offset,
                                       (size << 14) | 2);
        orvane_core::memory::write_u32(machine().memory, tls, orvane_core::services::static_buffer_offset + 4,
                                       address);
    }

    std::uint32_t object_of(std::uint32_t handle) { return kernel().handles.map.at(handle); }
    std::size_t slots() { return kernel().objects.slots.size(); }
    // A new shared memory block of `size` bytes the kernel takes from FCRAM;
    // its handle.
    std::uint32_t shared_block(std::uint32_t size) { return made(0x1E, {0, 0, size, 3, 3}); }
    const orvane_core::kernel::SharedMemory& shared_object(std::uint32_t handle) {
        return *orvane_core::kernel::object_as<orvane_core::kernel::SharedMemory>(kernel(), object_of(handle));
    }
};

// Saves `source` with `parts` and loads the state into `target`.
inline void reload(Console& source, Console& target, const std::vector<SavedPart>& parts) {
    auto loaded = load(target.machine(), save(source.machine(), parts), parts);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
}

// A load that must be refused with `message`, leaving `target` as it was.
inline void expect_refused(Console& source, Console& target, const std::vector<SavedPart>& parts,
                           std::string_view message) {
    const CoreParts before = core_parts(target.machine());
    auto loaded = load(target.machine(), save(source.machine(), parts), parts);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message, message);
    EXPECT_TRUE(core_parts(target.machine()) == before);
}

}  // namespace state_test

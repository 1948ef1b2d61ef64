// srv, the service manager: sessions to any service by name, the
// notification semaphore, and the registration commands a game sends at
// start. No name is refused; a service that is not emulated is answered by
// the dispatcher's stub or no-network replies.
#include <algorithm>
#include <array>

#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace {

constexpr char notification_name[] = "srv:notification";
constexpr std::int32_t notification_maximum = 16;

std::uint32_t notification_semaphore(Machine& machine) {
    SrvState& srv = machine.srv;
    if (srv.notification_semaphore) return *srv.notification_semaphore;
    std::uint32_t id =
        kernel::insert_object(machine.kernel, kernel::Semaphore{notification_name, 0, notification_maximum});
    std::uint32_t handle = kernel::new_handle(machine.kernel, id, notification_name);
    srv.notification_semaphore = handle;
    return handle;
}

// GetServiceHandle: words 1 and 2 hold up to eight bytes of the name, word 3
// says how many count.
std::uint32_t get_service_handle(Machine& machine, CommandBuffer buffer) {
    std::array<std::uint8_t, 8> bytes{};
    for (std::uint32_t w = 0; w < 2; ++w) {
        std::uint32_t word = read_command_word(buffer, machine.memory, 1 + w);
        for (std::uint32_t b = 0; b < 4; ++b) bytes[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    std::uint32_t length = std::min<std::uint32_t>(read_command_word(buffer, machine.memory, 3), 8);
    std::string name = platform::utf8_lossy(std::span<const std::uint8_t>(bytes.data(), length));

    std::uint32_t session = name == "csnd:SND" ? open_csnd_session(machine.csnd) : 0;
    std::uint32_t id = kernel::insert_object(machine.kernel, kernel::ClientSession{name, session});
    std::uint32_t handle = kernel::new_handle(machine.kernel, id, name);
    platform::log::debug(srv_log_target, "srv:GetServiceHandle(\"{}\") -> 0x{:X}", name, handle);
    return handle;
}

}  // namespace

bool handle_srv_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    if (header < 0x00010000 || header > 0x000EFFFF) return false;
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x1:
        case 0x9:
        case 0xA:
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0x2:  // EnableNotification
            reply_moved_handle(buffer, memory, command, notification_semaphore(machine));
            return true;
        case 0x5:  // GetServiceHandle
            reply_moved_handle(buffer, memory, command, get_service_handle(machine, buffer));
            return true;
        case 0xB: {  // ReceiveNotification: the newest first
            std::vector<std::uint32_t>& pending = machine.srv.pending_notifications;
            std::uint32_t id = 0;
            if (!pending.empty()) {
                id = pending.back();
                pending.pop_back();
            }
            const std::uint32_t values[] = {id};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0xE: {  // every service counts as registered
            const std::uint32_t values[] = {1};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orvane_core::services

// The nfc service: the scanning state machine and the tag events, which
// are never signalled.
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

// Keeps a state number and a pair of events in machine.nfc. Commands 0x1 and 0x6 set the number to
// 1, 0x5 to 2 and 0x2 to 0, whatever it was before, and 0xD reads it back. 0xB and 0xC give out
// handles to the events, and an unknown command returns false with the buffer untouched.
constexpr char event_handle_name[] = "nfc:u event";

std::pair<std::uint32_t, std::uint32_t> tag_events(Machine& machine) {
    NfcState& nfc = machine.nfc;
    // Both events are made together on the first request for either, and their ids are kept, so
    // repeated requests give handles to the same two events.
    if (!nfc.tag_events) {
        std::uint32_t in_range = insert_held_object(machine.kernel, kernel::Event{"nfc:u:TagInRange"});
        std::uint32_t out_of_range = insert_held_object(machine.kernel, kernel::Event{"nfc:u:TagOutOfRange"});
        nfc.tag_events = std::pair{in_range, out_of_range};
    }
    return *nfc.tag_events;
}

}  // namespace

bool handle_nfc_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0x1: machine.nfc.state = 1; break;
        case 0x2: machine.nfc.state = 0; break;
        // Accepted with plain success, leaving the state as it is.
        case 0x3: case 0x4: case 0x8: break;
        case 0x5: machine.nfc.state = 2; break;
        case 0x6: machine.nfc.state = 1; break;
        case 0xB:
        case 0xC: {
            auto [in_range, out_of_range] = tag_events(machine);
            std::uint32_t event = command == 0xB ? in_range : out_of_range;
            reply_copied_handle(buffer, memory, command, kernel::new_handle(machine.kernel, event, event_handle_name));
            return true;
        }
        case 0xD: {
            const std::uint32_t values[] = {machine.nfc.state};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0xF: {
            const std::uint32_t values[] = {2};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0x12: {
            const std::uint32_t values[] = {0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            return false;
    }
    reply_result(buffer, memory, command, result_success);
    return true;
}

}  // namespace orvane_core::services

// cecd, the StreetPass service: it hands out its two events and keeps a
// state word; nothing is ever exchanged.
#include "orvane_core/services/cecd.h"

#include "orvane_core/kernel/waits.h"
#include "orvane_core/machine.h"
#include "orvane_core/services/handlers.h"
#include "service_objects.h"

namespace orvane_core::services {

namespace {

constexpr char handle_name[] = "cecd:u event";

// Creates the events on first need, and later calls return early, so a handle given out before
// still refers to the event that gets signalled.
void make_events(Machine& machine) {
    CecdState& cecd = machine.cecd;
    if (cecd.info_event && cecd.change_state_event) return;
    cecd.info_event = insert_held_object(machine.kernel, kernel::Event{"cecd:u:InfoEvent"});
    cecd.change_state_event = insert_held_object(machine.kernel, kernel::Event{"cecd:u:ChangeStateEvent"});
}

// Each request makes a new handle to the same event object, so asking twice does not create a
// second event.
void reply_event_handle(Machine& machine, CommandBuffer buffer, std::uint32_t command, std::uint32_t event) {
    reply_copied_handle(buffer, machine.memory, command, kernel::new_handle(machine.kernel, event, handle_name));
}

}  // namespace

// Returns true once a reply has been written, and false with the buffer untouched for a command it
// does not know.
bool handle_cecd_request(Machine& machine, CommandBuffer buffer, std::uint32_t header) {
    memory::Memory& memory = machine.memory;
    const std::uint32_t command = command_of(header);
    switch (command) {
        case 0xB:
        case 0xC:
            machine.cecd.state = command == 0xB ? 0 : 1;
            // Must come before the signal: the guest may change the state before it has asked for
            // an event handle, and the optional dereferenced next would still be empty. The signal
            // is sent even when the state word keeps its value.
            make_events(machine);
            kernel::signal_event(machine.kernel, *machine.cecd.change_state_event);
            reply_result(buffer, memory, command, result_success);
            return true;
        case 0xE: {
            const std::uint32_t values[] = {machine.cecd.state};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        case 0xF:
            make_events(machine);
            reply_event_handle(machine, buffer, command, *machine.cecd.info_event);
            return true;
        case 0x10:
            make_events(machine);
            reply_event_handle(machine, buffer, command, *machine.cecd.change_state_event);
            return true;
        case 0x12: {
            // The answer is a constant zero and does not depend on the state word.
            const std::uint32_t values[] = {0};
            reply_ok(buffer, memory, command, values);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace orvane_core::services

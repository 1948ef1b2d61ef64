#pragma once
// The hid service's saved record: `HidState` field by field, then the
// console input of the current frame (kept by the machine beside it), which
// the frame's hid update, ir:rst and ir:USER read. Ring indexes and event
// lists are read as they stand: the update masks each index and signals
// only the events its list holds.
#include "orvane_core/console_input.h"
#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/hid_state.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

struct SavedHid {
    services::HidState hid;
    ConsoleInput input;
    bool operator==(const SavedHid&) const = default;
};

void write_hid_state(Encoder& encoder, const services::HidState& hid, const ConsoleInput& input);
Encoded<SavedHid> read_hid_state(Decoder& decoder);

// Buttons, the circle pad and C-stick, the touch as an optional (x, y), and
// the tilt.
void write_console_input(Encoder& encoder, const ConsoleInput& input);
Encoded<ConsoleInput> read_console_input(Decoder& decoder);

// The five events name live Events. The block's and the events' handles are
// the game's to close and are not checked.
Result<void> check_hid_ids(const SavedHid& saved, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

#pragma once
// The applet manager's saved record: `AptState` field by field, then the
// software-keyboard session the game started and that has not answered yet
// (kept by the machine beside APT's state). Handles APT keeps are the
// game's to close and are not checked on load; the capture memory APT holds
// a reference on must still be there.
#include <optional>

#include "orvane_core/error.h"
#include "orvane_core/kernel/kernel.h"
#include "orvane_core/services/apt.h"
#include "orvane_core/services/keyboard.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

struct SavedApt {
    services::AptState apt;
    std::optional<services::PendingKeyboard> keyboard;
    bool operator==(const SavedApt&) const = default;
};

void write_apt_state(Encoder& encoder, const services::AptState& apt,
                     const std::optional<services::PendingKeyboard>& keyboard);
// A keyboard limit past 32 bits is ReadRefused; a parameter block shorter
// than the keyboard's own is padded with zeros, since the answer is written
// into it at fixed offsets.
Encoded<SavedApt> read_apt_state(Decoder& decoder);

void write_keyboard_session(Encoder& encoder, const services::PendingKeyboard& keyboard);
Encoded<services::PendingKeyboard> read_keyboard_session(Decoder& decoder);

// The capture memory names a live SharedMemory.
Result<void> check_apt_ids(const SavedApt& saved, const kernel::Kernel& kernel);

}  // namespace orvane_core::state

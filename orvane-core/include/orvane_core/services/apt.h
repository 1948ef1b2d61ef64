#pragma once
// APT, the console's applet manager, as the machine keeps it: the start-up
// objects, the one parameter slot, the prepared library applet and what the
// game stored or asked for. There is no second applet here: library applets
// answer at once, the software keyboard goes to the keyboard operations
// below.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "orvane_core/machine_config.h"

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

inline constexpr char apt_log_target[] = "orvane_core::services::apt";

// Applet ids APT names.
inline constexpr std::uint32_t applet_application = 0x300;
inline constexpr std::uint32_t applet_keyboard_registered = 0x400;
inline constexpr std::uint32_t applet_software_keyboard = 0x401;

// Parameter commands.
inline constexpr std::uint32_t apt_wake_up = 1;
inline constexpr std::uint32_t apt_response = 3;
inline constexpr std::uint32_t apt_wake_up_by_exit = 0xA;

// What receiving answers when the slot is empty.
inline constexpr std::uint32_t apt_no_parameter = 0xC8A0CFFC;

struct AptParameter {
    std::uint32_t sender = 0;       // applet id
    std::uint32_t destination = 0;  // applet id
    std::uint32_t command = 0;
    std::vector<std::uint8_t> buffer;
    std::optional<std::uint32_t> object;  // kernel object id, handed out on receive
    bool operator==(const AptParameter&) const = default;
};

struct AptSharedFont {
    std::uint32_t address = 0;  // guest address of the mapping
    std::uint32_t handle = 0;
    bool operator==(const AptSharedFont&) const = default;
};

struct AptCapture {
    std::uint32_t object = 0;  // the "APT:capture" SharedMemory; APT holds a reference
    std::uint32_t size = 0;    // bytes, whole pages
    bool operator==(const AptCapture&) const = default;
};

struct AptState {
    std::optional<std::uint32_t> lock;  // handle of the Mutex "APT:lock"
    std::optional<std::uint32_t> notification_event;
    std::optional<std::uint32_t> parameter_event;
    std::optional<AptParameter> parameter;
    std::uint32_t cpu_time_limit = 0;
    bool initialized = false;  // command 0x2 was seen
    std::optional<AptSharedFont> shared_font;
    std::optional<std::uint32_t> prepared_applet;
    std::optional<AptCapture> capture;
    std::vector<std::uint8_t> stored_argument;
    bool operator==(const AptState&) const = default;
};

// What APT asks of the software keyboard. Starting hands over the parameter
// buffer of the start request and the object behind its handle (when it
// resolves); the answer reaches the game later through
// `signal_event_handle`. While a request is open, APT counts applet 0x400 as
// registered.
struct SoftwareKeyboardCalls {
    std::function<void(Machine&, std::span<const std::uint8_t>, std::optional<std::uint32_t>)> start;
    std::function<bool(const Machine&)> request_open;
};

// This build's keyboard: it opens no request and warns once per machine.
SoftwareKeyboardCalls missing_software_keyboard();

// Puts the parameter into the slot (replacing an unread one) and signals
// the parameter event when the game has one.
void signal_event_handle(Machine& machine, AptParameter parameter);

// The 132 bytes the Mii selector answers with: the console's own Mii.
std::vector<std::uint8_t> mii_selector_result(const MachineConfig& config);

}  // namespace orvane_core::services

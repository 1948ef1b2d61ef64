#pragma once
// The software keyboard applet. The console's keyboard is not drawn: the
// game's parameter block becomes a `Request` that waits in the machine until
// the player answers in the overlay, and the answer goes back the way the
// applet would send it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane_core {
struct Machine;
}

namespace orvane_core::services {

struct SoftwareKeyboardCalls;

inline constexpr char keyboard_log_target[] = "orvane_core::services::keyboard";
inline constexpr std::size_t keyboard_block_size = 332;

// Numbered as in the parameter block.
enum class ValidInput : std::uint8_t { Anything, NotEmpty, NotEmptyNotBlank, NotBlank, FixedLength };

struct Request {
    std::string hint;
    std::string text;  // the initial text
    std::uint32_t max_length = 0;  // UTF-16 units
    std::vector<std::string> buttons;  // 1 to 3, leftmost first
    ValidInput valid = ValidInput::Anything;
    bool operator==(const Request&) const = default;
};

struct PendingKeyboard {
    Request request;
    std::vector<std::uint8_t> block;      // the parameter block, at least 332 bytes
    std::optional<std::uint32_t> memory;  // the game's shared memory, as an object id
    bool operator==(const PendingKeyboard&) const = default;
};

// Opens the request, replacing one still pending.
void start_software_keyboard(Machine& machine, std::span<const std::uint8_t> block,
                             std::optional<std::uint32_t> memory);
// Answers the pending request with the text and the chosen button; nothing
// without one.
void finish_software_keyboard(Machine& machine, std::string_view answer, std::uint32_t button);

// Little-endian units up to a 0 unit or the limit, decoded (an unpaired
// surrogate becomes U+FFFD).
std::string read_utf16_text(std::span<const std::uint8_t> bytes, std::size_t max_units);
// At most n units of the text; a pair that would be cut is left out.
std::vector<std::uint16_t> encode_utf16_limited(std::string_view text, std::size_t n);

std::string_view valid_input_name(ValidInput valid);

// What APT calls: these two functions over the machine's pending request.
SoftwareKeyboardCalls software_keyboard_calls();

}  // namespace orvane_core::services

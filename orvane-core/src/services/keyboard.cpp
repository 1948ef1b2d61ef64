// The software keyboard: the game's parameter block read into a request,
// and the player's answer written back into the game's shared memory and
// the block, which returns to the game as the applet's closing parameter.
#include "orvane_core/services/keyboard.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "orvane_core/machine.h"
#include "orvane_core/services/apt.h"
#include "platform/log.h"
#include "platform/text.h"

namespace orvane_core::services {

namespace {

constexpr std::uint32_t button_count_offset = 0x04;
constexpr std::uint32_t valid_offset = 0x08;
constexpr std::uint32_t max_length_offset = 0x20;
// Three label slots of 34 bytes start at 0x26, 0x48 and 0x6A and end at 0x8C, just before the
// hint.
constexpr std::uint32_t labels_offset = 0x26;
constexpr std::uint32_t label_stride = 34;
constexpr std::size_t label_units = 17;
constexpr std::uint32_t hint_offset = 0x90;
constexpr std::size_t hint_units = 65;
constexpr std::uint32_t initial_text_offset = 0x120;
constexpr std::uint32_t result_offset = 0x138;
constexpr std::uint32_t answer_offset = 0x144;
constexpr std::uint32_t answer_length_offset = 0x148;
constexpr std::uint32_t default_max_length = 64;
constexpr std::uint32_t closed_signal = 10;
constexpr std::uint32_t closed_destination = 3;

// Uses memcpy because the offset need not be aligned in the byte buffer. There is no bounds check:
// the block must already have been padded to keyboard_block_size, as start_software_keyboard does.
std::uint32_t read_u32(std::span<const std::uint8_t> block, std::uint32_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, block.data() + at, 4);
    return value;
}

std::uint16_t read_u16(std::span<const std::uint8_t> block, std::uint32_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, block.data() + at, 2);
    return value;
}

void write_u32(std::vector<std::uint8_t>& block, std::uint32_t at, std::uint32_t value) {
    std::memcpy(block.data() + at, &value, 4);
}

void write_u16(std::vector<std::uint8_t>& block, std::uint32_t at, std::uint16_t value) {
    std::memcpy(block.data() + at, &value, 2);
}

// `count` must be 1 to 3, since it is used as an index after subtracting one. The table is static,
// so the returned reference stays valid.
const std::vector<std::string>& default_labels(std::size_t count) {
    static const std::array<std::vector<std::string>, 3> labels{
        std::vector<std::string>{"OK"}, std::vector<std::string>{"Cancel", "OK"},
        std::vector<std::string>{"Cancel", "I Forgot", "OK"}};
    return labels[count - 1];
}

// The block slots the buttons' labels come from.
std::vector<std::uint32_t> label_slots(std::span<const std::uint8_t> block, std::uint32_t count) {
    if (count == 1) return {0};
    if (count == 3) return {0, 1, 2};
    // With two buttons the second label may lie in the middle or the last slot: a non-empty middle
    // label selects slots 0 and 1, an empty one selects 0 and 2. In every case the list has
    // exactly `count` entries.
    std::string middle = read_utf16_text(block.subspan(labels_offset + label_stride, label_stride), label_units);
    return middle.empty() ? std::vector<std::uint32_t>{0, 2} : std::vector<std::uint32_t>{0, 1};
}

// Resolves the id on each use, since the object may disappear while the keyboard is open; null
// covers both no id and an id that no longer names shared memory.
const kernel::SharedMemory* shared_memory(Machine& machine, const std::optional<std::uint32_t>& object) {
    return object ? kernel::object_as<kernel::SharedMemory>(machine.kernel, *object) : nullptr;
}

// The initial text: up to `units` units at the offset, when the whole range
// is backed; else empty.
std::string initial_text(Machine& machine, const kernel::SharedMemory& memory, std::uint32_t offset,
                         std::uint32_t max_length) {
    // Also guards the subtraction below, which would wrap for an offset past the end.
    if (offset >= memory.size) return {};
    // Takes the smaller of what the block still holds and the limit plus one unit for a
    // terminator. A 0x100-byte block at offset 0xF0 with a limit of 64 gives min(8, 65) = 8 units.
    // The 64-bit sum keeps a limit of 0xFFFFFFFF from wrapping to 0.
    const std::uint64_t units = std::min<std::uint64_t>((std::uint64_t{memory.size} - offset) / 2,
                                                         std::uint64_t{max_length} + 1);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(units * 2));
    const std::uint64_t start = std::uint64_t{memory.physical} + offset;
    if (start > 0xFFFFFFFFull ||
        !memory::read_physical(machine.memory.physical, static_cast<std::uint32_t>(start), bytes)) {
        return {};
    }
    return read_utf16_text(bytes, static_cast<std::size_t>(units));
}

}  // namespace

std::string read_utf16_text(std::span<const std::uint8_t> bytes, std::size_t max_units) {
    std::size_t units = 0;
    // Stops at a zero unit, at max_units or at the end of the bytes, ignoring an odd trailing
    // byte. Both halves are tested together because a unit such as 0x0100 has a zero low byte
    // without ending the text.
    while (units < max_units && 2 * units + 1 < bytes.size() && (bytes[2 * units] | bytes[2 * units + 1]) != 0) {
        ++units;
    }
    return platform::utf16le_decode_lossy(bytes.first(2 * units));
}

// `n` counts UTF-16 units, not characters or UTF-8 bytes, which matches the limits computed from
// the memory size.
std::vector<std::uint16_t> encode_utf16_limited(std::string_view text, std::size_t n) {
    return platform::utf16_units_limited(text, n);
}

std::string_view valid_input_name(ValidInput valid) {
    // Indexed by the enum's numeric value, so the names must follow the enum's order and the value
    // must be 0 to 4; start_software_keyboard ensures that for values read from a block.
    constexpr std::array<std::string_view, 5> names{"anything", "not empty", "not empty or blank", "not blank",
                                                    "fixed length"};
    return names[static_cast<std::size_t>(valid)];
}

void start_software_keyboard(Machine& machine, std::span<const std::uint8_t> given,
                             std::optional<std::uint32_t> object) {
    PendingKeyboard pending;
    pending.block.assign(given.begin(), given.end());
    // Padding a short block with zeros puts every fixed offset inside it, here and when the answer
    // is written. A longer block keeps its extra bytes and goes back whole.
    if (pending.block.size() < keyboard_block_size) pending.block.resize(keyboard_block_size, 0);
    // This span points into pending.block, so the vector must not be resized while it is in use.
    const std::span<const std::uint8_t> block = pending.block;
    Request& request = pending.request;

    // The block stores the button count less one: 0 means one button, 2 means three, and anything
    // larger is held at three.
    const std::uint32_t count = std::min<std::uint32_t>(read_u32(block, button_count_offset), 2) + 1;
    const std::vector<std::string>& defaults = default_labels(count);
    std::vector<std::uint32_t> slots = label_slots(block, count);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        std::string label = read_utf16_text(block.subspan(labels_offset + label_stride * slots[i], label_stride), label_units);
        // The fallback goes by button position, not slot: with slots 0 and 2, an empty slot 2
        // becomes defaults[1], "OK".
        request.buttons.push_back(label.empty() ? defaults[i] : std::move(label));
    }

    const kernel::SharedMemory* memory = shared_memory(machine, object);
    // Kept only if the id resolves now, so that finish_software_keyboard can tell a block that has
    // since vanished from one never given.
    if (memory != nullptr) pending.memory = object;
    const std::uint16_t given_max = read_u16(block, max_length_offset);
    if (given_max != 0) {
        request.max_length = given_max;
    } else if (memory != nullptr) {
        // One unit is reserved for the terminator, so 0x100 bytes allow 127 units. Sizes below 2
        // are handled apart because 0 - 1 would wrap to a huge limit.
        request.max_length = memory->size < 2 ? 0 : memory->size / 2 - 1;
    } else {
        request.max_length = default_max_length;
    }
    if (memory != nullptr) {
        request.text = initial_text(machine, *memory, read_u32(block, initial_text_offset), request.max_length);
    }
    request.hint = read_utf16_text(block.subspan(hint_offset, 2 * hint_units), hint_units);
    const std::uint32_t valid = read_u32(block, valid_offset);
    // Values above 4 fall back to Anything, which also keeps the lookup in valid_input_name within
    // its table.
    request.valid = valid <= 4 ? static_cast<ValidInput>(valid) : ValidInput::Anything;

    // The texts may be a password or a real name: the info line gives only
    // the request's shape.
    platform::log::info(keyboard_log_target, "keyboard: a title asks for text, {} buttons, at most {} units, {}",
                        request.buttons.size(), request.max_length, valid_input_name(request.valid));
    platform::log::trace(keyboard_log_target, "keyboard: hint \"{}\", initial text \"{}\"", request.hint, request.text);
    machine.keyboard_request = std::move(pending);
}

void finish_software_keyboard(Machine& machine, std::string_view answer, std::uint32_t button) {
    if (!machine.keyboard_request) return;
    // The request is taken out and cleared before anything else, so request_open already reports
    // false when the closing parameter is signalled, and a second call does nothing.
    PendingKeyboard pending = std::move(*machine.keyboard_request);
    machine.keyboard_request.reset();
    const Request& request = pending.request;
    const auto count = static_cast<std::uint32_t>(request.buttons.size());
    // A request restored from a saved state may hold no buttons at all.
    const std::uint32_t i = count == 0 ? 0 : std::min(button, count - 1);

    std::uint32_t limit = request.max_length;
    const kernel::SharedMemory* memory = shared_memory(machine, pending.memory);
    if (pending.memory && memory == nullptr && platform::log::first_time("keyboard memory gone", 0)) {
        platform::log::warn(keyboard_log_target, "keyboard: the game's memory block is gone, the text goes nowhere");
    }
    // Checked again because a limit given by the game was never compared with the memory size: a
    // limit of 200 on a 0x100-byte block is cut to 127 here.
    if (memory != nullptr) limit = std::min(limit, memory->size < 2 ? 0 : memory->size / 2 - 1);
    std::vector<std::uint16_t> units = encode_utf16_limited(answer, limit);
    // Without shared memory to take it the text reaches the game nowhere,
    // so the length says none arrived.
    std::uint16_t length = 0;
    if (memory != nullptr && memory->size >= 2) {
        // The extra zeroed unit is the terminator. With the limit above, the buffer never exceeds
        // the block: 127 units plus one make exactly 0x100 bytes, and a 2-byte block takes the
        // terminator alone.
        std::vector<std::uint8_t> bytes(2 * (units.size() + 1), 0);
        for (std::size_t u = 0; u < units.size(); ++u) {
            bytes[2 * u] = static_cast<std::uint8_t>(units[u]);
            bytes[2 * u + 1] = static_cast<std::uint8_t>(units[u] >> 8);
        }
        // The answer goes to the start of the shared memory, not to the initial text's offset,
        // which is why answer_offset is set to 0 below. The length stays 0 unless this write
        // succeeds.
        if (memory::write_physical(machine.memory, memory->physical, bytes)) {
            length = static_cast<std::uint16_t>(units.size());
        }
    }
    // Each layout has its own range of codes: one button gives 0, two give 1 or 2, three give 3 to
    // 5, counting in label order.
    const std::uint32_t result = count == 1 ? 0 : count == 2 ? i + 1 : i + 3;
    write_u32(pending.block, result_offset, result);
    write_u32(pending.block, answer_offset, 0);
    write_u16(pending.block, answer_length_offset, length);

    platform::log::info(keyboard_log_target, "keyboard: closed with {} units on button {}", length, i);
    platform::log::trace(keyboard_log_target, "keyboard: answer \"{}\"", answer);
    // The block is moved into the parameter, so all three result fields must be written before
    // this call.
    signal_event_handle(machine, AptParameter{applet_software_keyboard, closed_destination, closed_signal,
                                              std::move(pending.block), std::nullopt});
}

SoftwareKeyboardCalls software_keyboard_calls() {
    SoftwareKeyboardCalls calls;
    calls.start = [](Machine& machine, std::span<const std::uint8_t> block, std::optional<std::uint32_t> memory) {
        start_software_keyboard(machine, block, memory);
    };
    // True from the moment a request is stored until finish_software_keyboard takes it out.
    calls.request_open = [](const Machine& machine) { return machine.keyboard_request.has_value(); };
    return calls;
}

}  // namespace orvane_core::services

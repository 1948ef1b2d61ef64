/*
 * Turns the APT service's state and a pending keyboard session into a flat record and back. The
 * fields carry no names, so each reader must take them in exactly the order its writer put them.
 * Every read goes through take, which fills a field or sets the error, and the first failure ends
 * the chain and is returned. Reading does not look at the kernel: check_apt_ids is the separate
 * step that holds a read state against the kernel's objects.
 */
#include "orvane_core/state/apt_record.h"

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::AptCapture;
using services::AptParameter;
using services::AptSharedFont;
using services::AptState;
using services::PendingKeyboard;
using services::Request;
using services::ValidInput;

// Passed to read_variant as the number of ValidInput choices, so it has to follow that enum.
constexpr std::uint32_t valid_input_count = 5;

void write_parameter(Encoder& encoder, const AptParameter& parameter) {
    encoder.write_u32(parameter.sender);
    encoder.write_u32(parameter.destination);
    encoder.write_u32(parameter.command);
    encoder.write_byte_string(parameter.buffer);
    write_optional_u32(encoder, parameter.object);
}

Encoded<AptParameter> read_parameter(Decoder& decoder) {
    AptParameter parameter;
    EncodingError error{};
    // The || chain runs left to right and stops at the first failure, so the order of these terms
    // is the order of the record.
    if (!take(decoder.read_u32(), parameter.sender, error) || !take(decoder.read_u32(), parameter.destination, error) ||
        !take(decoder.read_u32(), parameter.command, error) ||
        !take(decoder.read_byte_string(), parameter.buffer, error) ||
        !take(read_optional_u32(decoder), parameter.object, error)) {
        return std::unexpected(error);
    }
    return parameter;
}

void write_shared_font(Encoder& encoder, const AptSharedFont& font) {
    // Address first, then handle; read_shared_font relies on this order, and as both are plain
    // 32-bit words a swap would go unnoticed.
    write_u32_pair(encoder, {font.address, font.handle});
}

Encoded<AptSharedFont> read_shared_font(Decoder& decoder) {
    return map_encoded(read_u32_pair(decoder), [](U32Pair pair) { return AptSharedFont{pair.first, pair.second}; });
}

void write_capture(Encoder& encoder, const AptCapture& capture) {
    write_u32_pair(encoder, {capture.object, capture.size});
}

Encoded<AptCapture> read_capture(Decoder& decoder) {
    // Object first, then size, as write_capture puts them.
    return map_encoded(read_u32_pair(decoder), [](U32Pair pair) { return AptCapture{pair.first, pair.second}; });
}

// No running machine asks for more than 32 bits of UTF-16 units.
Encoded<std::uint32_t> read_max_length(Decoder& decoder) {
    auto length = decoder.read_u64();
    if (!length) return std::unexpected(length.error());
    // The length takes 64 bits in the record but is kept in 32. A stored 0x100000000 is refused
    // here; the cast below would turn it into 0.
    if (*length > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(EncodingError::ReadRefused);
    return static_cast<std::uint32_t>(*length);
}

}  // namespace

// The length is written as 64 bits to match read_max_length, and the input choice as a variant
// number.
void write_keyboard_session(Encoder& encoder, const PendingKeyboard& keyboard) {
    const Request& request = keyboard.request;
    encoder.write_text(request.hint);
    encoder.write_text(request.text);
    encoder.write_u64(request.max_length);
    (void)write_list(encoder, request.buttons, write_text_item);
    encoder.write_variant(static_cast<std::uint32_t>(request.valid));
    encoder.write_byte_string(keyboard.block);
    write_optional_u32(encoder, keyboard.memory);
}

// Fills the request and the session around it in one chain, so a failure part way returns only the
// error and no half-read session.
Encoded<PendingKeyboard> read_keyboard_session(Decoder& decoder) {
    PendingKeyboard keyboard;
    Request& request = keyboard.request;
    EncodingError error{};
    if (!take(decoder.read_text(), request.hint, error) || !take(decoder.read_text(), request.text, error) ||
        !take(read_max_length(decoder), request.max_length, error) ||
        !take(read_string_list(decoder), request.buttons, error) ||
        !take(decoder.read_variant(valid_input_count), request.valid, error) ||
        !take(decoder.read_byte_string(), keyboard.block, error) ||
        !take(read_optional_u32(decoder), keyboard.memory, error)) {
        return std::unexpected(error);
    }
    // A shorter block is filled up with zeros, so that a session read back has at least
    // keyboard_block_size bytes; a longer one keeps its length.
    if (keyboard.block.size() < services::keyboard_block_size) keyboard.block.resize(services::keyboard_block_size, 0);
    return keyboard;
}

// The keyboard is held apart from the APT state but shares its record, always as the last field.
// An absent optional is still written, so the reader can tell that it is missing.
void write_apt_state(Encoder& encoder, const AptState& apt, const std::optional<PendingKeyboard>& keyboard) {
    write_optional_u32(encoder, apt.lock);
    write_optional_u32(encoder, apt.notification_event);
    write_optional_u32(encoder, apt.parameter_event);
    (void)write_optional(encoder, apt.parameter, write_parameter);
    encoder.write_u32(apt.cpu_time_limit);
    encoder.write_bool(apt.initialized);
    (void)write_optional(encoder, apt.shared_font, write_shared_font);
    write_optional_u32(encoder, apt.prepared_applet);
    (void)write_optional(encoder, apt.capture, write_capture);
    encoder.write_byte_string(apt.stored_argument);
    (void)write_optional(encoder, keyboard, write_keyboard_session);
}

Encoded<SavedApt> read_apt_state(Decoder& decoder) {
    SavedApt saved;
    AptState& apt = saved.apt;
    EncodingError error{};
    // The same order as in write_apt_state; a field added to one must be added at the same place
    // in the other.
    bool read = take(read_optional_u32(decoder), apt.lock, error) &&
                take(read_optional_u32(decoder), apt.notification_event, error) &&
                take(read_optional_u32(decoder), apt.parameter_event, error) &&
                take(read_optional<AptParameter>(decoder, read_parameter), apt.parameter, error) &&
                take(decoder.read_u32(), apt.cpu_time_limit, error) &&
                take(decoder.read_bool(), apt.initialized, error) &&
                take(read_optional<AptSharedFont>(decoder, read_shared_font), apt.shared_font, error) &&
                take(read_optional_u32(decoder), apt.prepared_applet, error) &&
                take(read_optional<AptCapture>(decoder, read_capture), apt.capture, error) &&
                take(decoder.read_byte_string(), apt.stored_argument, error) &&
                take(read_optional<PendingKeyboard>(decoder, read_keyboard_session), saved.keyboard, error);
    if (!read) return std::unexpected(error);
    return saved;
}

// Only the capture's object is checked, and it must be shared memory. Without a capture the list
// is empty.
Result<void> check_apt_ids(const SavedApt& saved, const kernel::Kernel& kernel) {
    // The kind is the position of SharedMemory among the KernelObject alternatives, taken from a
    // sample value so that it follows a reordering of them.
    constexpr auto shared_memory_kind =
        static_cast<std::uint32_t>(kernel::KernelObject(kernel::SharedMemory{}).index());
    std::vector<ServiceId> ids;
    if (saved.apt.capture) ids.push_back({saved.apt.capture->object, shared_memory_kind});
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

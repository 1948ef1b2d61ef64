/*
 * Encodes and decodes two small service records: the notification state, made of an optional
 * semaphore and a pending list, and the map of unhandled commands. A map key is a pair, written as
 * its text and then its 16-bit number, with a 32-bit value beside it. Each reader follows its
 * writer's field order and gives back either a whole value or the first error.
 */
#include "orvane_core/state/srv_record.h"

#include <string>
#include <utility>

#include "record_fields.h"

namespace orvane_core::state {
namespace {

using Key = services::UnhandledCommands::key_type;

void write_key(Encoder& encoder, const Key& key) {
    encoder.write_text(key.first);
    encoder.write_u16(key.second);
}

Encoded<Key> read_key(Decoder& decoder) {
    Key key;
    EncodingError error{};
    if (!take(decoder.read_text(), key.first, error) || !take(decoder.read_u16(), key.second, error)) {
        return std::unexpected(error);
    }
    return key;
}

}  // namespace

void write_srv_state(Encoder& encoder, const services::SrvState& state) {
    write_optional_u32(encoder, state.notification_semaphore);
    write_u32_list(encoder, state.pending_notifications);
}

Encoded<services::SrvState> read_srv_state(Decoder& decoder) {
    services::SrvState state;
    EncodingError error{};
    if (!take(read_optional_u32(decoder), state.notification_semaphore, error) ||
        !take(read_u32_list(decoder), state.pending_notifications, error)) {
        return std::unexpected(error);
    }
    return state;
}

void write_unhandled_commands(Encoder& encoder, const services::UnhandledCommands& commands) {
    // The map's own order is the record's key order.
    (void)write_map(encoder, commands, write_key, write_u32_item);
}

Encoded<services::UnhandledCommands> read_unhandled_commands(Decoder& decoder) {
    // Reads the keys as a sorted run, so the writer must go on writing them in the map's order.
    return read_sorted_map<services::UnhandledCommands>(decoder, read_key, read_u32_item);
}

}  // namespace orvane_core::state

/*
 * Saves the CSND sound service: its channels, the sessions opened on it, the capture units taken
 * and the master volume. Fields of equal width are handled in loops over lists, with the writer
 * listing values and the reader listing pointers to the same members in the same order. Decoding
 * builds a new state and corrects one field, the ADPCM index. Whether the kernel objects named by
 * the sessions exist is left to check_csnd_ids, which runs on the finished state.
 */
#include "orvane_core/state/csnd_record.h"

#include <algorithm>
#include <vector>

#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::CsndChannel;
using services::CsndSession;
using services::CsndSharedMemory;

// The highest step index a channel keeps after being read. Values from 0 to 88 pass unchanged, and
// a stored 200 becomes 88.
constexpr std::uint8_t adpcm_index_limit = 88;

// A session may have no such block; write_csnd_session wraps this in an optional, so these two
// words appear only when there is one.
void write_shared_memory(Encoder& encoder, const CsndSharedMemory& block) {
    encoder.write_u32(block.physical);
    encoder.write_u32(block.size);
}

Encoded<CsndSharedMemory> read_shared_memory(Decoder& decoder) {
    CsndSharedMemory block;
    EncodingError error{};
    if (!take(decoder.read_u32(), block.physical, error) || !take(decoder.read_u32(), block.size, error)) {
        return std::unexpected(error);
    }
    return block;
}

// These two give a plain bool the same shape as the other item functions, so that the fixed-array
// helpers can be used for capture_unit_taken.
void write_bool_item(Encoder& encoder, bool value) { encoder.write_bool(value); }
Encoded<bool> read_bool_item(Decoder& decoder) { return decoder.read_bool(); }

}  // namespace

// Writes eight 16-bit values, then eight 32-bit values, then the fields of mixed width one by one.
// The ADPCM decoder's position, nibble, predictor and index are all included, so a sound can go on
// from the middle of its data.
void write_csnd_channel(Encoder& encoder, const CsndChannel& c) {
    for (std::uint16_t value : {c.control, c.timer, c.volume_left, c.volume_right, c.set_volume_left,
                                c.set_volume_right, c.capture_volume_left, c.capture_volume_right}) {
        encoder.write_u16(value);
    }
    for (std::uint32_t value : {c.start_address, c.size, c.loop_address, c.adpcm_state, c.loop_adpcm_state,
                                c.current_address, c.current_size, c.position}) {
        encoder.write_u32(value);
    }
    encoder.write_bool(c.hold);
    encoder.write_bool(c.adpcm_high_nibble);
    encoder.write_u32(c.timer_accumulator);
    encoder.write_i16(c.previous_sample);
    encoder.write_i16(c.sample);
    encoder.write_i16(c.adpcm_predictor);
    encoder.write_u8(c.adpcm_index);
}

Encoded<CsndChannel> read_csnd_channel(Decoder& decoder) {
    CsndChannel c;
    EncodingError error{};
    // Each pointer stands where its value stands in the writer's list. Two entries swapped on one
    // side only would still decode, but would exchange those fields, so both lists have to be
    // edited together.
    for (std::uint16_t* slot : {&c.control, &c.timer, &c.volume_left, &c.volume_right, &c.set_volume_left,
                                &c.set_volume_right, &c.capture_volume_left, &c.capture_volume_right}) {
        if (!take(decoder.read_u16(), *slot, error)) return std::unexpected(error);
    }
    // These reads begin only once all eight 16-bit values are in. Moving a member between the
    // loops would change both its width and its place in the record.
    for (std::uint32_t* slot : {&c.start_address, &c.size, &c.loop_address, &c.adpcm_state, &c.loop_adpcm_state,
                                &c.current_address, &c.current_size, &c.position}) {
        if (!take(decoder.read_u32(), *slot, error)) return std::unexpected(error);
    }
    const bool read = take(decoder.read_bool(), c.hold, error) &&
                      take(decoder.read_bool(), c.adpcm_high_nibble, error) &&
                      take(decoder.read_u32(), c.timer_accumulator, error) &&
                      take(decoder.read_i16(), c.previous_sample, error) && take(decoder.read_i16(), c.sample, error) &&
                      take(decoder.read_i16(), c.adpcm_predictor, error) &&
                      take(decoder.read_u8(), c.adpcm_index, error);
    if (!read) return std::unexpected(error);
    // A running channel never holds a step index past the table's last;
    // one read past it sounds as the last.
    c.adpcm_index = std::min(c.adpcm_index, adpcm_index_limit);
    return c;
}

// The block and the two kernel object ids may be absent and are written as optionals. The handles
// and offsets that follow are always written, zero or not.
void write_csnd_session(Encoder& encoder, const CsndSession& s) {
    (void)write_optional(encoder, s.shared_memory, write_shared_memory);
    write_optional_u32(encoder, s.shared_memory_object);
    write_optional_u32(encoder, s.mutex_object);
    for (std::uint32_t value : {s.shared_memory_handle, s.mutex_handle, s.status_offset, s.channel_info_offset,
                                s.capture_info_offset, s.fourth_offset, s.channel_mask}) {
        encoder.write_u32(value);
    }
    encoder.write_u8(s.capture_units);
}

Encoded<CsndSession> read_csnd_session(Decoder& decoder) {
    CsndSession s;
    EncodingError error{};
    // The optionals are read first because they decide how much data they take up; the seven words
    // after them start wherever these end.
    if (!take(read_optional<CsndSharedMemory>(decoder, read_shared_memory), s.shared_memory, error) ||
        !take(read_optional_u32(decoder), s.shared_memory_object, error) ||
        !take(read_optional_u32(decoder), s.mutex_object, error)) {
        return std::unexpected(error);
    }
    for (std::uint32_t* slot : {&s.shared_memory_handle, &s.mutex_handle, &s.status_offset, &s.channel_info_offset,
                                &s.capture_info_offset, &s.fourth_offset, &s.channel_mask}) {
        if (!take(decoder.read_u32(), *slot, error)) return std::unexpected(error);
    }
    if (!take(decoder.read_u8(), s.capture_units, error)) return std::unexpected(error);
    return s;
}

// The channels and capture units are arrays of fixed size, while the sessions are a map that can
// be empty. next_session_id is saved beside the map, so numbering carries on from where it stood.
void write_csnd_state(Encoder& encoder, const services::CsndState& state) {
    (void)write_fixed_array(encoder, state.channels, write_csnd_channel);
    (void)write_map(encoder, state.sessions, write_u32_item, write_csnd_session);
    encoder.write_u32(state.next_session_id);
    (void)write_fixed_array(encoder, state.capture_unit_taken, write_bool_item);
    encoder.write_u16(state.master_volume);
}

Encoded<services::CsndState> read_csnd_state(Decoder& decoder) {
    services::CsndState state;
    EncodingError error{};
    // Sessions are read into an ordered map keyed by session id, the same kind of container that
    // the state holds.
    const bool read =
        take(read_fixed_array<CsndChannel, services::csnd_channel_count>(decoder, read_csnd_channel), state.channels,
             error) &&
        take(read_sorted_map<std::map<std::uint32_t, CsndSession>>(decoder, read_u32_item, read_csnd_session),
             state.sessions, error) &&
        take(decoder.read_u32(), state.next_session_id, error) &&
        take(read_fixed_array<bool, 2>(decoder, read_bool_item), state.capture_unit_taken, error) &&
        take(decoder.read_u16(), state.master_volume, error);
    if (!read) return std::unexpected(error);
    return state;
}

// Collects the kernel objects the sessions refer to, each with the kind it must have. The session
// handles are not looked at here. With one session holding both objects and another only a mutex,
// three entries are checked.
Result<void> check_csnd_ids(const services::CsndState& state, const kernel::Kernel& kernel) {
    // Shared memory blocks and mutexes are different alternatives of the KernelObject variant, so
    // each gets its own index to be checked against.
    constexpr auto block_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::SharedMemory{}).index());
    constexpr auto mutex_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Mutex{}).index());
    std::vector<ServiceId> ids;
    for (const auto& [id, session] : state.sessions) {
        if (session.shared_memory_object) ids.push_back({*session.shared_memory_object, block_kind});
        if (session.mutex_object) ids.push_back({*session.mutex_object, mutex_kind});
    }
    // One refusal covers the whole list and does not say which session was at fault.
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(sound_ids_refused));
    return {};
}

}  // namespace orvane_core::state

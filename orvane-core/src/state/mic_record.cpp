/*
 * Encodes the microphone service's state, decodes it, and checks the kernel ids it holds. A
 * sampling run is a nested optional record with its own writer and reader, so a state without one
 * is kept as such. Decoding does not look at what the ids refer to; check_mic_ids does that
 * against a kernel and needs to run once both are decoded.
 */
#include "orvane_core/state/mic_record.h"

#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {
namespace {

using services::MicSampling;
using services::MicState;

// Besides the settings, the current position and the tick of the next sample are kept, so a run
// under way can go on from where it stood.
void write_sampling(Encoder& encoder, const MicSampling& sampling) {
    encoder.write_u8(sampling.encoding);
    encoder.write_u8(sampling.rate);
    encoder.write_u32(sampling.offset);
    encoder.write_u32(sampling.size);
    encoder.write_bool(sampling.looping);
    encoder.write_u32(sampling.position);
    encoder.write_u64(sampling.next_sample_tick);
}

// The || chain ends at the first failed read, and the partly filled record is dropped. Its order
// has to match write_sampling field by field.
Encoded<MicSampling> read_sampling(Decoder& decoder) {
    MicSampling sampling;
    EncodingError error{};
    if (!take(decoder.read_u8(), sampling.encoding, error) || !take(decoder.read_u8(), sampling.rate, error) ||
        !take(decoder.read_u32(), sampling.offset, error) || !take(decoder.read_u32(), sampling.size, error) ||
        !take(decoder.read_bool(), sampling.looping, error) || !take(decoder.read_u32(), sampling.position, error) ||
        !take(decoder.read_u64(), sampling.next_sample_tick, error)) {
        return std::unexpected(error);
    }
    return sampling;
}

}  // namespace

// Returns nothing, so a caller has no failure to handle. The optional values record their absence
// too, which lets the reader tell a missing id from an id of 0.
void write_mic_state(Encoder& encoder, const MicState& state) {
    write_optional_u32(encoder, state.shared_memory);
    encoder.write_u32(state.shared_memory_size);
    (void)write_optional(encoder, state.sampling, write_sampling);
    encoder.write_u8(state.gain);
    encoder.write_bool(state.power);
    encoder.write_bool(state.clamp);
    encoder.write_bool(state.allow_shell_closed);
    encoder.write_u32(state.client_version);
    write_optional_u32(encoder, state.buffer_full_event);
}

Encoded<MicState> read_mic_state(Decoder& decoder) {
    MicState state;
    EncodingError error{};
    // Follows the order of write_mic_state; a field moved in one must move in the other.
    bool read = take(read_optional_u32(decoder), state.shared_memory, error) &&
                take(decoder.read_u32(), state.shared_memory_size, error) &&
                take(read_optional<MicSampling>(decoder, read_sampling), state.sampling, error) &&
                take(decoder.read_u8(), state.gain, error) && take(decoder.read_bool(), state.power, error) &&
                take(decoder.read_bool(), state.clamp, error) &&
                take(decoder.read_bool(), state.allow_shell_closed, error) &&
                take(decoder.read_u32(), state.client_version, error) &&
                take(read_optional_u32(decoder), state.buffer_full_event, error);
    if (!read) return std::unexpected(error);
    return state;
}

Result<void> check_mic_ids(const MicState& state, const kernel::Kernel& kernel) {
    // The kind of a kernel object is its index in the KernelObject variant. Taking it from a
    // sample object keeps it right when the variant's alternatives are reordered.
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    constexpr auto shared_memory_kind =
        static_cast<std::uint32_t>(kernel::KernelObject(kernel::SharedMemory{}).index());
    std::vector<ServiceId> ids;
    // An id that is not set is left out, so a state with neither id asks nothing of the kernel.
    if (state.shared_memory) ids.push_back({*state.shared_memory, shared_memory_kind});
    if (state.buffer_full_event) ids.push_back({*state.buffer_full_event, event_kind});
    // The ids are checked together, and the refusal is the same whichever one failed.
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

/*
 * Encodes the NFC service's state number and optional pair of tag events, decodes them in the same
 * order, and checks the events against a kernel.
 */
#include "orvane_core/state/nfc_record.h"

#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {

void write_nfc_state(Encoder& encoder, const services::NfcState& state) {
    encoder.write_u32(state.state);
    write_optional_u32_pair(encoder, state.tag_events);
}

Encoded<services::NfcState> read_nfc_state(Decoder& decoder) {
    services::NfcState state;
    EncodingError error{};
    if (!take(decoder.read_u32(), state.state, error) || !take(read_optional_u32_pair(decoder), state.tag_events, error)) {
        return std::unexpected(error);
    }
    return state;
}

// Works on a decoded state, as reading accepts event ids unseen.
Result<void> check_nfc_ids(const services::NfcState& state, const kernel::Kernel& kernel) {
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    // The two events exist together or not at all, so either both ids are checked or none is. Both
    // must be kernel events.
    if (state.tag_events) {
        ids.push_back({state.tag_events->first, event_kind});
        ids.push_back({state.tag_events->second, event_kind});
    }
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

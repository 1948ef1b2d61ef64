/*
 * Saves and reads back the CECD service's state number and its two event ids, and checks those ids
 * against the kernel in a separate step after reading.
 */
#include "orvane_core/state/cecd_record.h"

#include <optional>
#include <vector>

#include "orvane_core/state/refusals.h"
#include "orvane_core/state/service_ids.h"
#include "record_fields.h"

namespace orvane_core::state {

void write_cecd_state(Encoder& encoder, const services::CecdState& state) {
    encoder.write_u32(state.state);
    std::optional<U32Pair> events;
    // The two ids share one optional pair in the record, so they are stored only when both are
    // set. With just one set, the pair is written as absent.
    if (state.info_event && state.change_state_event) events = U32Pair{*state.info_event, *state.change_state_event};
    write_optional_u32_pair(encoder, events);
}

Encoded<services::CecdState> read_cecd_state(Decoder& decoder) {
    services::CecdState state;
    std::optional<U32Pair> events;
    EncodingError error{};
    if (!take(decoder.read_u32(), state.state, error) || !take(read_optional_u32_pair(decoder), events, error)) {
        return std::unexpected(error);
    }
    // An absent pair leaves both ids empty, as they were in the fresh state.
    if (events) {
        state.info_event = events->first;
        state.change_state_event = events->second;
    }
    return state;
}

Result<void> check_cecd_ids(const services::CecdState& state, const kernel::Kernel& kernel) {
    constexpr auto event_kind = static_cast<std::uint32_t>(kernel::KernelObject(kernel::Event{}).index());
    std::vector<ServiceId> ids;
    // Each id is tested on its own, so the check also works on a state with only one set.
    if (state.info_event) ids.push_back({*state.info_event, event_kind});
    if (state.change_state_event) ids.push_back({*state.change_state_event, event_kind});
    if (!check_service_ids(kernel, ids)) return std::unexpected(refusal(service_ids_refused));
    return {};
}

}  // namespace orvane_core::state

// Numbering the sound-channel service's sessions.
#include "orvane_core/services/csnd_state.h"

namespace orvane_core::services {

namespace {

std::uint32_t following(std::uint32_t id) { return id == 0xFFFFFFFF ? 1 : id + 1; }

}  // namespace

std::uint32_t open_csnd_session(CsndState& state) {
    std::uint32_t id = state.next_session_id == 0 ? 1 : state.next_session_id;
    // Only after four billion sessions can an id come round while its entry
    // is still there. The loop ends: host memory holds far fewer entries than
    // there are ids.
    while (state.sessions.contains(id)) id = following(id);
    state.next_session_id = following(id);
    state.sessions.emplace(id, CsndSession{});
    return id;
}

}  // namespace orvane_core::services

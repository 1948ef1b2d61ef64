#pragma once
// Why a saved state is refused, as the player reads it. A record that does
// not decode carries its encoding error's message; a record that decodes but
// names what is not there (an object id, a thread) carries the text of its
// check. The load runs every check before it replaces anything, so a refused
// state leaves the running machine as it was.
#include <string>
#include <string_view>

#include "orvane_core/error.h"
#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

// "the state could not be read, " and the kind's message.
Error read_failure(EncodingError error);
// "the state could not be written, " and the kind's message.
Error write_failure(EncodingError error);

// A check's refusal: the text as it stands.
inline Error refusal(std::string_view text) { return Error{std::string(text)}; }

// The checks' texts, one per record that keeps ids of the kernel's.
inline constexpr std::string_view kernel_ids_refused =
    "the state could not be read, the kernel's state names something that is not there";
inline constexpr std::string_view uds_ids_refused =
    "the state could not be read, the local-wireless state names something that is not there";
inline constexpr std::string_view service_ids_refused =
    "the state could not be read, a service's state names something that is not there";

}  // namespace orvane_core::state

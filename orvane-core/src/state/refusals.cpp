/*
 * Words a failed decode or encode as an Error: a fixed lead-in, then the encoding error's own
 * message.
 */
#include "orvane_core/state/refusals.h"

#include <fmt/format.h>

namespace orvane_core::state {

Error read_failure(EncodingError error) {
    return Error{fmt::format("the state could not be read, {}", encoding_error_message(error))};
}

Error write_failure(EncodingError error) {
    return Error{fmt::format("the state could not be written, {}", encoding_error_message(error))};
}

}  // namespace orvane_core::state

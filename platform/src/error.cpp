/*
 * Builds an Error from an errno value, as the sentence "could not ACTION OBJECT, CAUSE" and the
 * cause alone.
 */
#include "platform/error.h"

#include <cstring>

#include <fmt/format.h>

namespace platform {

Error errno_error(std::string_view action, std::string_view object, int err) {
    const char* cause = std::strerror(err);
    return Error{fmt::format("could not {} {}, {}", action, object, cause), cause};
}

}  // namespace platform

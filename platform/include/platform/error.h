#pragma once
// The platform layer's one error type: a short lower-case message naming the
// object, a comma and the cause ("could not read /a/b, No such file or directory").
#include <expected>
#include <string>

namespace platform {

struct Error {
    std::string message;
    // The operating system's own words, when a caller needs them apart
    // (dlerror's text, strerror's); may be empty.
    std::string cause = {};
};

template <class T>
using Result = std::expected<T, Error>;

// "could not {action} {object}, {strerror(err)}", with strerror's text as the cause
Error errno_error(std::string_view action, std::string_view object, int err);

}  // namespace platform

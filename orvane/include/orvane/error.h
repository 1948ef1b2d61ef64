#pragma once
// The front end's one error type: a short lower-case message naming the
// object, a comma and the cause ("keys.a, expected a keyboard key name").
#include <expected>
#include <string>

namespace orvane {

struct Error {
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace orvane

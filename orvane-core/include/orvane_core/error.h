#pragma once
// The machine core's host-side error: a lower-case text naming the object,
// ", " and the cause, without a final period.
#include <expected>
#include <string>

namespace orvane_core {

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace orvane_core

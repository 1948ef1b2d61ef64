#pragma once
// vantrel's one error type: a short lower-case English text without a final
// period ("the .cia has no executable"). The build driver puts what failed in
// front of it ("could not load {path}, {text}").
#include <expected>
#include <string>

namespace vantrel {

struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error{std::move(message)}); }

}  // namespace vantrel

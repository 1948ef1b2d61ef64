#pragma once
// Callbacks of native code run host code that may throw; nothing may unwind
// through native frames, so a failure ends the program after its line.
#include <cstdlib>
#include <exception>
#include <string_view>

#include "platform/log.h"

namespace orvane_core::recompiled {

template <class F>
auto guarded(std::string_view target, const char* callback, F&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& error) {
        platform::log::error(target, "{} failed inside native code: {}", callback, error.what());
    } catch (...) {
        platform::log::error(target, "{} failed inside native code", callback);
    }
    std::abort();
}

}  // namespace orvane_core::recompiled

#pragma once
// Reading a record field by field: each read lands in its slot, and the
// first failure ends the record with its error.
#include <utility>

#include "orvane_core/state/encoding.h"

namespace orvane_core::state {

template <class T, class U>
bool take(Encoded<T> read, U& slot, EncodingError& error) {
    if (!read) {
        error = read.error();
        return false;
    }
    slot = static_cast<U>(std::move(*read));
    return true;
}

}  // namespace orvane_core::state

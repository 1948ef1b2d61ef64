/*
 * Reads hint lines with the vantrel reader and returns the values in ascending order without
 * repeats.
 */
#include "orvane_core/recompiled/hints.h"

#include "vantrel/abi/hints.h"

namespace orvane_core::recompiled {

std::set<std::uint32_t> parse_hint_lines(std::string_view text) {
    const auto values = vantrel::abi::read_hint_lines(text);
    return {values.begin(), values.end()};
}

}  // namespace orvane_core::recompiled

#pragma once
// The functions found in one code image: what discovery fills and code
// generation reads.
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "vantrel/flow.h"
#include "vantrel/image.h"

namespace vantrel {

struct FunctionInfo {
    std::vector<std::uint32_t> instructions;  // ascending; offsets in a module
    // Where control may enter: the start, branch targets and table entries
    // inside the function, return points after calls and supervisor calls,
    // and the joins of other traces. Every label is one of `instructions`.
    std::set<std::uint32_t> labels;
    bool thumb = false;
    StartKind kind = StartKind::EntryPoint;  // why its start was tried
    bool operator==(const FunctionInfo&) const = default;
};

struct Discovery {
    // By start address, without the Thumb bit.
    std::map<std::uint32_t, FunctionInfo> functions;
    bool operator==(const Discovery&) const = default;
};

}  // namespace vantrel
